"""The signals group of soak_cli_e2e.py: SIGINT, SIGTERM and SIGHUP during a run with and without a
limit, a second signal during a stuck stop, a run interrupted before any test completed with a
threshold given, --play-once interrupted, a run killed outright, a closed standard output.
"""

import os
import signal
import subprocess

from soak_e2e_support import (Case, Failure, INTERRUPTED, OK, PROVISIONAL_LOG_RE,
                              STALL_EVERY_TEST, THRESHOLD, check_summary_device, record_of,
                              stalls, totals, wait_for)


# ----- signals -----

def signal_during_run(program, workdir):
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        name = signal.Signals(signum).name
        case = Case(program, workdir, name, "instant=1;stall=none;stall.frames=" +
                    STALL_EVERY_TEST)
        case.start("--json", "summary.json")
        try:
            wait_for(f"{name}: five tests and the provisional log", lambda: len(record_of(
                case.lines())[0]) >= 5 and any(PROVISIONAL_LOG_RE.fullmatch(n)
                                                for n in case.files()), 120, 0.05)
            case.process.send_signal(signum)
            case.expect(OK, case.wait())
        finally:
            case.kill()
        logs = case.final_logs()
        table = case.log_agrees(logs[None])
        summary = case.summary()
        check_summary_device(case, summary["devices"][0], table, logs[None])
        if not summary["interrupted"] or summary["devices"][0]["ended_by"] != "interrupted" or \
                totals(table)[0] < 5:
            raise Failure(f"{name}: summary {summary}")
        print(f"{name}: status 0, {totals(table)[0]} tests in the log, agrees with the record")


def second_signal_during_stop(program, workdir):
    # With Auto Reset off the worker stays stuck on frame 50; the stop needs 150 resets, one per
    # 14 ms interval, to release it.
    case = Case(program, workdir, "second", "instant=1;stall=none;stall.frames=50;resets=150")
    case.start("--no-auto-reset", "--json", "summary.json")
    try:
        wait_for("the stall", lambda: stalls(case.lines()) == 1, 120, 0.05)
        case.process.send_signal(signal.SIGINT)
        wait_for("the stop's first reset", lambda: record_of(case.lines())[2] >= 1, 120, 0.01)
        case.process.send_signal(signal.SIGINT)
        case.process.send_signal(signal.SIGTERM)
        at_second = record_of(case.lines())[2]
        case.expect(OK, case.wait())
    finally:
        case.kill()
    total = record_of(case.lines())[2]
    if total <= at_second or total < 150:
        raise Failure(f"second signal: {total} resets in all, {at_second} at the second signal")
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    device = case.summary()["devices"][0]
    if table or device["resets_while_stopping"] != total or device["resets_charged"] != 0:
        raise Failure(f"second signal: log {table}, summary {device}")
    print(f"second signal: came after {at_second} of the stop's {total} resets; the stop went on; "
          f"status 0, log written")


def interrupted_without_tests(program, workdir):
    """Zero completed tests is never a pass: a threshold then does not hold."""
    case = Case(program, workdir, "no-tests", "instant=1;stall=none;stall.frames=10")
    case.start("--no-auto-reset", "--max-resets-per-test", "1", "--json", "summary.json")
    try:
        wait_for("the stall", lambda: stalls(case.lines()) == 1, 120, 0.05)
        case.process.send_signal(signal.SIGTERM)
        case.expect(THRESHOLD, case.wait())
    finally:
        case.kill()
    threshold = case.summary()["thresholds"]["max_resets_per_test"]
    if threshold["held"] or threshold["value"] is not None or "nothing to judge" not in \
            case.out():
        raise Failure(f"no tests: threshold {threshold}, said {case.out()!r}")
    print("no tests: interrupted before any test completed, the threshold is not held: status 1")


def interrupted_before_limit(program, workdir):
    """A signal before the --tests limit is no pass: status 6, logs and reports written, and
    the reason on stderr though quiet."""
    case = Case(program, workdir, "before-limit", "instant=1;stall=none;stall.frames=" +
                STALL_EVERY_TEST)
    case.start("--tests", "100000", "--max-resets-per-test", "5", "--quiet", "--json",
               "summary.json", "--junit", "report.xml")
    try:
        wait_for("five tests", lambda: len(record_of(case.lines())[0]) >= 5, 120, 0.05)
        case.process.send_signal(signal.SIGTERM)
        case.expect(INTERRUPTED, case.wait())
    finally:
        case.kill()
    table = case.log_agrees(case.final_logs()[None])
    summary = case.summary()
    run = next(iter(case.junit().values()))[0]["run"]
    if summary["exit_status"] != INTERRUPTED or not summary["interrupted"] or \
            "interrupted" not in case.err() or len(case.err().splitlines()) != 1 or \
            run[0] != "error" or "interrupted" not in run[1]:
        raise Failure(f"before limit: summary status {summary['exit_status']}, err "
                      f"{case.err()!r}, JUnit run {run}")
    print(f"before limit: SIGTERM after {totals(table)[0]} of 100000 tests gives 6, the log, the "
          f"summary and an error in the JUnit report; one line on stderr")


def killed_leaves_no_summary(program, workdir):
    case = Case(program, workdir, "killed", "instant=1;stall=none;stall.frames=" +
                STALL_EVERY_TEST)
    case.start("--json", "summary.json", "--junit", "report.xml")
    try:
        wait_for("five tests", lambda: len(record_of(case.lines())[0]) >= 5, 120, 0.05)
    finally:
        case.kill()
    # The provisional log and its events file stay as the run's record; nothing else.
    left = [n for n in case.files() if not PROVISIONAL_LOG_RE.fullmatch(n) and
            not (n.endswith(".events.jsonl") and
                 PROVISIONAL_LOG_RE.fullmatch(n[:-len(".events.jsonl")] + ".log"))]
    if left:
        raise Failure(f"killed: left {left}, not only the provisional log and its events file")
    print("killed: no summary and no report, not empty ones; only the provisional log")


def closed_output(program, workdir):
    """Standard output closed under the run (as by | head -n 2): the run goes on to its end and
    its log, and the failure is told once on stderr."""
    case = Case(program, workdir, "closed-output", "instant=1;stall=none")
    reader, writer = os.pipe()
    with open(case.err_path, "wb") as err:
        case.process = subprocess.Popen(
            [program, "--duration", "12s", "--tests", "40", "--json", "summary.json"],
            cwd=case.dir, env=case.env, stdout=writer, stderr=err, start_new_session=True)
    os.close(writer)
    os.read(reader, 10)
    os.close(reader)
    case.expect(OK, case.wait())
    summary = case.summary()
    told = [line for line in case.err().splitlines() if "standard output" in line]
    if len(told) != 1 or "output_error" not in summary or \
            summary["devices"][0]["tests"] != 40 or len(case.final_logs()) != 1:
        raise Failure(f"closed output: err {case.err()!r}, summary {summary.get('output_error')}")
    print("closed output: the run ends normally with its log and summary; told once on stderr")


def play_once_interrupted(program, workdir):
    # 400 resets at 44.1 kHz with the 12.5 timeout (12.8 s apart): it would wait for hours.
    case = Case(program, workdir, "once-interrupted",
                "instant=1;stall=none;stall.frames=1;resets=400")
    case.start("--play-once", "--rate", "44100", "--timeout", "12.5")
    try:
        wait_for("the stall", lambda: stalls(case.lines()) == 1, 120, 0.05)
        case.process.send_signal(signal.SIGINT)
        case.expect(INTERRUPTED, case.wait(timeout=60))
    finally:
        case.kill()
    if "did not play" not in case.err():
        raise Failure(f"play once interrupted: said {case.err()!r}")
    print("play once: SIGINT while the frame waits for resets ends it with 6, saying so")
