#!/usr/bin/env python3
"""Ending the built program from outside in the middle of a soak run, on a virtual X display.

For each of SIGTERM, SIGINT and SIGHUP: a run on the stand-in library in instant mode, with one
stall in every test that the watchdog releases ("Auto Reset" ticked), goes until a few tests are
complete and the provisional log is on disk; then the signal. The program must end with status 0,
leaving exactly one file: the final log, whose table agrees with what the stand-in's record says
the run completed. The provisional log must be gone.

A second signal during the stop must not cut it short: the worker stalls on its 50th frame with
"Auto Reset" clear and the stand-in needs 200 resets to release it, so the stop sequence resets
the chip for a few seconds. The test sends SIGTERM, waits until the record shows the stop's first
reset, then sends SIGINT and SIGTERM, and checks that the stop went on resetting, that the program
ended with 0 and that the final log is there.

A signal while the device selection dialog is open (no device present) ends the program with 0
and writes nothing.

The display going away during a run (its X server ends) ends the program too, after the same
stop: the final log alone remains, agreeing with the record.

Usage: signal_e2e.py <path of the tolvane program>
Exits 77 (skipped) when Xvfb or xdotool is not installed.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (FINAL_LOG_RE, Failure, completed_tests, display_env,  # noqa: E402
                         log_agrees_with_record, parse_log, resets, run_e2e, stalls,
                         start_program, start_xvfb, stop, wait_for,
                         wait_for_tests_and_provisional, wait_for_window)

# One stall in the middle of every test, never on a test's last frame: a reset by the stop
# sequence then never completes a test, so the record and the log count the same resets.
STALL_EVERY_TEST = "instant=1;stall=none;stall.frames=" + ",".join(
    str(k) for k in range(50, 50000, 100))
TESTS_BEFORE_SIGNAL = 5


def final_log_only(program, what):
    """The one file left must be a final log; returns its name."""
    files = program.files()
    finals = program.logs(FINAL_LOG_RE)
    if len(finals) != 1 or files != finals:
        raise Failure(f"{what}: expected the final log alone, found {files}")
    return finals[0]


def signal_during_run(path, env, workdir, name, signum):
    program = start_program(path, env, workdir, name, STALL_EVERY_TEST)
    try:
        program.start_run(auto_reset=True)
        wait_for_tests_and_provisional(program, TESTS_BEFORE_SIGNAL)
        program.send(signum)
        code = program.wait_exit(name)
        if code != 0:
            raise Failure(f"{name}: the program ended with {code}")
        log = final_log_only(program, name)
        lines = program.lines()
        table = log_agrees_with_record(program, log, name)
        if sum(t for t, _ in table.values()) < TESTS_BEFORE_SIGNAL:
            raise Failure(f"{name}: the log lost tests: {table}")
        print(f"{name}: status 0, {log!r} holds {len(table)} rates, "
              f"{sum(t for t, _ in table.values())} tests, {stalls(lines)} stalls released; "
              f"agrees with the record")
    finally:
        program.kill()


def second_signal_during_stop(path, env, workdir):
    program = start_program(path, env, workdir, "second",
                            "instant=1;stall=none;stall.frames=50;resets=200")
    try:
        program.start_run(auto_reset=False)
        wait_for("the stall", lambda: stalls(program.lines()) == 1, 60, 0.05)
        if resets(program.lines()):
            raise Failure("the chip was reset before the stop, with Auto Reset clear")
        program.send(signal.SIGTERM)
        wait_for("the stop's first reset", lambda: resets(program.lines()) >= 1, 60, 0.01)
        program.send(signal.SIGINT)
        program.send(signal.SIGTERM)
        at_second = resets(program.lines())
        code = program.wait_exit("three signals")
        if code != 0:
            raise Failure(f"second signal: the program ended with {code}")
        total = resets(program.lines())
        if total <= at_second:
            raise Failure(f"the stop had ended ({total} resets) before the second signal came; "
                          f"the case shows nothing")
        log = final_log_only(program, "second signal")
        table = parse_log(program.read(log))
        if table or completed_tests(program.lines()):
            raise Failure(f"second signal: no test completed, yet the log says {table}")
        print(f"second signal: came after {at_second} of the stop's {total} resets; status 0, "
              f"{log!r} written")
    finally:
        program.kill()


def signal_in_selection_dialog(path, env, workdir):
    logdir = os.path.join(workdir, "dialog")
    os.mkdir(logdir)
    app_env = dict(env, QT_QPA_PLATFORM="xcb", PELDAQ_SIM="devices=none")
    with open(os.path.join(workdir, "tolvane.out"), "ab") as out:
        process = subprocess.Popen([path], cwd=logdir, env=app_env, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for_window(env, process, "USB Device Selection", "the selection dialog")
        time.sleep(0.3)  # the dialog's own message loop is running
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after SIGTERM in the selection dialog")
        if code != 0:
            raise Failure(f"SIGTERM in the selection dialog: the program ended with {code}")
        if os.listdir(logdir):
            raise Failure(f"files written without a run: {os.listdir(logdir)}")
        print("selection dialog: SIGTERM ends the program with status 0, nothing written")
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def display_lost(path, workdir):
    """The display goes away during a run: the toolkit ends the program from inside its message
    loop; the stop must still happen, final log included."""
    xvfb, display = start_xvfb(workdir)
    program = None
    try:
        program = start_program(path, display_env(display), workdir, "display", STALL_EVERY_TEST)
        program.start_run(auto_reset=True)
        wait_for_tests_and_provisional(program, TESTS_BEFORE_SIGNAL)
        stop(xvfb)
        code = program.wait_exit("the display went away")
        log = final_log_only(program, "display lost")
        table = log_agrees_with_record(program, log, "display lost")
        print(f"display lost: the program ended ({code}); {log!r} holds "
              f"{sum(t for t, _ in table.values())} tests; agrees with the record")
    finally:
        if program is not None:
            program.kill()
        stop(xvfb)


def run(path, workdir):
    xvfb, display = start_xvfb(workdir)
    try:
        env = display_env(display)
        for name, signum in (("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT),
                             ("SIGHUP", signal.SIGHUP)):
            signal_during_run(path, env, workdir, name, signum)
        second_signal_during_stop(path, env, workdir)
        signal_in_selection_dialog(path, env, workdir)
    finally:
        stop(xvfb)
    display_lost(path, workdir)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_e2e("tolvane-signal-", lambda workdir: run(os.path.abspath(sys.argv[1]), workdir),
                   timed=True)


if __name__ == "__main__":
    sys.exit(main())
