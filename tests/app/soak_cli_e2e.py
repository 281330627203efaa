#!/usr/bin/env python3
"""tolvane-soak as a script or a service runs it, against the stand-in device library in instant
mode, each case in a fresh working directory with the stand-in's record of every device call.

What a log must say is worked out from the record alone, per device: a test opens a stream, and
completes when its 100th frame has returned; the chip resets recorded from the previous test's
stream close (or from the start, so resets issued before the first stream opened belong to the
first test) up to this test's close are charged to it. A test whose stream did not open, or one
of whose frames failed with no reset recorded since before the frame before it (a reset counted
during one frame may take effect only in the next), failed: it is counted nowhere and its resets
are charged to no rate.

Groups (one per ctest case, so that they run side by side and time out alone):
  runs     --tests with the log against the record, --duration (and its plain progress lines),
           --seed, thresholds held and exceeded, --play-once, --list
  exits    every exit status: bad usage, no device or library, a device that goes away, a log
           directory or a final log that cannot be written
  signals  SIGINT, SIGTERM and SIGHUP during a run, a second signal during a stuck stop, and a
           run interrupted before any test completed with a threshold given
  devices  two devices at once, with stalls on one only

Usage: soak_cli_e2e.py <path of tolvane-soak> <group>...
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2e_support import Failure, parse_log, wait_for  # noqa: E402

STAMP = r"\d{8} \d{6}"
FINAL_LOG_RE = re.compile(rf"({STAMP}) to ({STAMP})( device (\d+))?( \(\d+\))?\.log")
PROVISIONAL_LOG_RE = re.compile(rf"{STAMP}( device \d+)? \(running\)( \(\d+\))?\.log")
# Exit statuses, as --help gives them.
OK, THRESHOLD, USAGE, NO_DEVICE, NOT_ANSWERING, LOG_NOT_WRITTEN = range(6)

# Stalls in the middle of tests (never on a 100th frame), so that no reset of a stop sequence
# can complete a test.
MID_TEST_STALLS = [37, 150, 263, 488, 555, 1010, 1234, 1777, 2222, 2468]
# One stall in the middle of every test, or of every third.
STALL_EVERY_TEST = ",".join(str(k) for k in range(50, 100000, 100))
STALL_EVERY_THIRD_TEST = ",".join(str(k) for k in range(50, 300000, 300))


# ----- the stand-in's record -----

def calls(lines, index):
    """(what, [fields], status) of each call on device index, in order; stall lines skipped."""
    for line in lines:
        parts = line.split()
        if len(parts) < 4 or parts[1] in ("stall", "GetDevices") or parts[-2] != "=":
            continue
        if int(parts[2]) == index:
            yield parts[1], parts[3:-2], int(parts[-1])


def record_of(lines, index=0):
    """What the record says device index did: ([(Hz, resets)] of its completed tests in order,
    failed tests, all resets, [clock of each stream open])."""
    completed = []
    failed_tests = 0
    opens = []
    pending = 0
    rate = None
    frames = 0
    failed = False
    since_frame = 0   # resets since the latest frame returned (or the stream opened)
    frame_before = 0  # resets between the two frames before that
    all_resets = 0
    for what, fields, status in calls(lines, index):
        if what in ("DACOutputOpen", "DIO_StreamSetClocks"):
            clock = float(fields[-1])
            opens.append(clock)
            rate = round(clock / 100) * 100
            frames = 0
            failed = status != 0
            since_frame = frame_before = 0
        elif what in ("DACOutputFrameRaw", "DIO_StreamFrame") and rate is not None:
            if status != 0 and since_frame + frame_before == 0:
                failed = True
            elif not failed:
                frames += 1
            frame_before, since_frame = since_frame, 0
        elif what == "PELDAQ_ResetChip":
            pending += 1
            all_resets += 1
            since_frame += 1
        elif what in ("DACOutputClose", "DIO_StreamClose") and rate is not None:
            if failed:
                failed_tests += 1
                pending = 0
            elif frames == 100:
                completed.append((rate, pending))
                pending = 0
            rate = None
    return completed, failed_tests, all_resets, opens


def table_of(tests):
    """{Hz: (tests, resets)} of a list of completed tests."""
    count = Counter(rate for rate, _ in tests)
    resets = Counter()
    for rate, charged in tests:
        resets[rate] += charged
    return {rate: (count[rate], resets[rate]) for rate in count}


def read_lines(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def stalls(lines):
    return sum(1 for line in lines if line.split()[1:2] == ["stall"])


# ----- running the program -----

class Case:
    """One run of tolvane-soak in its own working directory workdir/name, on the stand-in
    configured by sim, recording into workdir/name.rec."""

    def __init__(self, program, workdir, name, sim):
        self.program = program
        self.name = name
        self.dir = os.path.join(workdir, name)
        os.mkdir(self.dir)
        self.record = os.path.join(workdir, f"{name}.rec")
        self.out_path = os.path.join(workdir, f"{name}.out")
        self.err_path = os.path.join(workdir, f"{name}.err")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PELDAQ_")}
        self.env.update(LC_ALL="C.UTF-8", LANG="C.UTF-8",
                        PELDAQ_SIM=f"{sim};record={self.record}" if sim else
                        f"record={self.record}")
        self.process = None

    def start(self, *args):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([self.program, *args], cwd=self.dir, env=self.env,
                                            stdout=out, stderr=err, start_new_session=True)
        return self

    def wait(self, timeout=240):
        """The exit status; the timeout is a hang guard only."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure(f"{self.name}: the program did not end within {timeout} s") from None

    def run(self, *args, timeout=240):
        self.start(*args)
        return self.wait(timeout)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def out(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def lines(self):
        return read_lines(self.record)

    def files(self):
        return sorted(os.listdir(self.dir))

    def summary(self, name="summary.json"):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            raise Failure(f"{self.name}: no readable JSON summary: {e}\n{self.err()}") from None

    def expect(self, status, code):
        if code != status:
            raise Failure(f"{self.name}: exit status {code}, expected {status}\n"
                          f"stdout:\n{self.out()[-2000:]}\nstderr:\n{self.err()[-2000:]}")

    def final_logs(self):
        """{device or None: log name}; every file in the directory must be a final log or the
        JSON summary."""
        logs = {}
        for name in self.files():
            match = FINAL_LOG_RE.fullmatch(name)
            if match:
                device = int(match[4]) if match[4] is not None else None
                if device in logs:
                    raise Failure(f"{self.name}: two logs for device {device}: {self.files()}")
                logs[device] = name
            elif name != "summary.json":
                raise Failure(f"{self.name}: unexpected file {name!r} among {self.files()}")
        return logs

    def log_table(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return parse_log(f.read())

    def log_agrees(self, name, index=0):
        """The log's table, which must be the one the record gives for that device."""
        table = self.log_table(name)
        completed, _, _, _ = record_of(self.lines(), index)
        want = table_of(completed)
        if table != want:
            differ = sorted((hz, table.get(hz), want.get(hz)) for hz in set(table) | set(want)
                            if table.get(hz) != want.get(hz))
            raise Failure(f"{self.name}: the log {name!r} and the record of device {index} "
                          f"differ at (Hz, log, record): {differ[:20]}")
        return table


def totals(table):
    return sum(t for t, _ in table.values()), sum(r for _, r in table.values())


def check_summary_device(case, device, table, log_name, failed=0):
    """The JSON summary's figures of one device against its log's table."""
    tests, resets = totals(table)
    want = {"tests": tests, "resets_charged": resets, "rates_tested": len(table),
            "failed_tests": failed, "log_written": True}
    got = {key: device.get(key) for key in want}
    if got != want:
        raise Failure(f"{case.name}: the summary says {got}, the log {want}")
    # How often the host was late: a count, never missing.
    if not isinstance(device.get("host_late"), int) or device["host_late"] < 0:
        raise Failure(f"{case.name}: host_late is {device.get('host_late')!r}")
    if os.path.basename(device["log"]) != log_name or not os.path.isabs(device["log"]):
        raise Failure(f"{case.name}: the summary's log is {device['log']!r}, not {log_name!r}")
    match = FINAL_LOG_RE.fullmatch(log_name)
    if (device["start"], device["stop"]) != (match[1], match[2]):
        raise Failure(f"{case.name}: stamps {device['start']}..{device['stop']} are not the "
                      f"log's {log_name!r}")
    # The rates with the most resets per test, from the log itself.
    ranked = sorted(((r / t, hz) for hz, (t, r) in table.items() if r > 0), reverse=True)
    worst = [(rate["resets"] / rate["tests"], rate["hz"]) for rate in device["worst_rates"]]
    if [value for value, _ in worst] != [value for value, _ in ranked[:10]] or any(
            table.get(hz) != (rate["tests"], rate["resets"])
            for rate, (_, hz) in zip(device["worst_rates"], worst)):
        raise Failure(f"{case.name}: worst rates {device['worst_rates']} do not match the log's "
                      f"{ranked[:10]}")


# ----- runs -----

def tests_limit(program, workdir):
    sim = "instant=1;stall=none;stall.frames=" + ",".join(map(str, MID_TEST_STALLS))
    case = Case(program, workdir, "tests", sim)
    case.expect(OK, case.run("--tests", "30", "--json", "summary.json"))
    logs = case.final_logs()
    if list(logs) != [None]:
        raise Failure(f"tests: expected one log without a device in its name, found {logs}")
    table = case.log_agrees(logs[None])
    lines = case.lines()
    if stalls(lines) != len(MID_TEST_STALLS):
        raise Failure(f"tests: {stalls(lines)} stalls recorded, {len(MID_TEST_STALLS)} set")
    tests, resets = totals(table)
    if tests != 30 or resets < len(MID_TEST_STALLS):
        raise Failure(f"tests: the log holds {tests} tests and {resets} resets; expected 30 "
                      f"tests and at least a reset per stall")
    summary = case.summary()
    check_summary_device(case, summary["devices"][0], table, logs[None])
    if summary["exit_status"] != OK or summary["devices"][0]["ended_by"] != "test limit" or \
            summary["limits"]["tests"] != 30:
        raise Failure(f"tests: summary {summary}")
    print(f"tests: 30 tests at {len(table)} rates, {resets} resets; the log and the summary agree "
          f"with the record")


def duration(program, workdir):
    # A run of 11 s gives one plain progress line when standard output is not a terminal.
    case = Case(program, workdir, "duration", "instant=1;stall=none;stall.frames=" +
                STALL_EVERY_THIRD_TEST)
    case.expect(OK, case.run("--duration", "11s", "--json", "summary.json"))
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    device = case.summary()["devices"][0]
    if device["ended_by"] != "duration" or not 11 <= device["duration_s"] < 200:
        raise Failure(f"duration: ended by {device['ended_by']} after {device['duration_s']} s")
    check_summary_device(case, device, table, logs[None])
    progress = [line for line in case.out().splitlines()
                if re.match(r"\d\d:\d\d:\d\d device 0: \d+ tests \(.*/min\), rate \d+ Hz, "
                            r"\d+ resets charged.*, frames \d+/100.*left", line)]
    if not progress or "\r" in case.out() or "\x1b" in case.out():
        raise Failure(f"duration: no plain progress line, or terminal codes, in:\n{case.out()}")

    # Quiet: a short run says nothing unless asked; the forms of a duration are all taken.
    quiet = Case(program, workdir, "quiet", "instant=1;stall=none")
    quiet.expect(OK, quiet.run("--duration", "1.5", "--quiet"))
    if quiet.out() or quiet.err():
        raise Failure(f"quiet: output {quiet.out()!r} {quiet.err()!r}")
    if len(quiet.final_logs()) != 1:
        raise Failure(f"quiet: files {quiet.files()}")
    for text, seconds in (("90s", 90), ("45m", 2700), ("8h", 28800), ("90", 90), ("1.5h", 5400)):
        form = Case(program, workdir, f"form-{text}", "instant=1;stall=none")
        form.expect(OK, form.run("--duration", text, "--tests", "1", "--json", "summary.json"))
        summary = form.summary()
        if summary["limits"]["duration_s"] != seconds or \
                summary["devices"][0]["ended_by"] != "test limit":
            raise Failure(f"--duration {text}: summary limits {summary['limits']}, ended by "
                          f"{summary['devices'][0]['ended_by']}")
    print(f"duration: 11 s, {totals(table)[0]} tests, agrees with the record; "
          f"{len(progress)} plain progress line(s); quiet says nothing; 5 forms of a duration")


def seed(program, workdir):
    """A run's printed seed repeats its sequence of rates; another seed gives another."""
    def opens(name, *args):
        case = Case(program, workdir, name, "instant=1;stall=none")
        case.expect(OK, case.run("--tests", "12", "--json", "summary.json", *args))
        return case.summary()["seed"], record_of(case.lines())[3]

    drawn, first = opens("seed-drawn")
    given, again = opens("seed-given", "--seed", str(drawn))
    _, other = opens("seed-other", "--seed", str((drawn + 1) % 2**32))
    if given != drawn or again != first:
        raise Failure(f"seed {drawn}: rates {first[:5]}... then with --seed {again[:5]}...")
    if other == first or len(first) != 12:
        raise Failure(f"seed: {len(first)} opens; another seed gave the same rates")
    print(f"seed: --seed {drawn} repeats the drawn run's 12 rates; another seed does not")


def thresholds(program, workdir):
    # A stall on every 150th frame: 20 stalls over 30 tests, each needing one reset; rates are
    # drawn from 43660, so a rate with a stalled test has at least one reset per test.
    sim = "instant=1;stall=none;stall.every=150"
    cases = [
        # (name, options, {threshold: held}, status)
        ("held", ["--max-resets-per-test", "5", "--max-rate-resets-per-test", "50"],
         {"max_resets_per_test": True, "max_rate_resets_per_test": True}, OK),
        ("run-exceeded", ["--max-resets-per-test", "0.1"], {"max_resets_per_test": False},
         THRESHOLD),
        ("rate-exceeded", ["--max-resets-per-test", "5", "--max-rate-resets-per-test", "0.5"],
         {"max_resets_per_test": True, "max_rate_resets_per_test": False}, THRESHOLD),
    ]
    for name, options, held, status in cases:
        case = Case(program, workdir, f"threshold-{name}", sim)
        case.expect(status, case.run("--tests", "30", "--json", "summary.json", *options))
        logs = case.final_logs()
        table = case.log_agrees(logs[None])
        tests, resets = totals(table)
        summary = case.summary()
        got = {key: value["held"] for key, value in summary["thresholds"].items()}
        if got != held or summary["exit_status"] != status:
            raise Failure(f"threshold {name}: held {got}, status {summary['exit_status']}; "
                          f"expected {held}, {status}")
        device = summary["devices"][0]["thresholds"]
        worst_rate = max(r / t for t, r in table.values())
        if abs(device["max_resets_per_test"]["value"] - resets / tests) > 1e-12 or (
                "max_rate_resets_per_test" in device and
                abs(device["max_rate_resets_per_test"]["value"] - worst_rate) > 1e-12):
            raise Failure(f"threshold {name}: values {device}, the log's {resets}/{tests} and "
                          f"{worst_rate}")
        if status == THRESHOLD and "exceeded" not in case.out():
            raise Failure(f"threshold {name}: the summary text does not say so:\n{case.out()}")

    # No reset at all holds a threshold of 0.
    clean = Case(program, workdir, "threshold-zero", "instant=1;stall=none")
    clean.expect(OK, clean.run("--tests", "5", "--max-resets-per-test", "0",
                               "--max-rate-resets-per-test", "0"))
    print("thresholds: held, each exceeded (status 1), and 0 held by a run without resets; "
          "values agree with the log")


def play_once(program, workdir):
    cases = [("played", "instant=1;stall=none", r"played the frame once at 1000000 Hz", 0),
             ("stalled", "instant=1;stall=none;stall.frames=1;resets=2",
              r"stalled at 1000000 Hz and was released by (\d+) chip resets", 2)]
    for name, sim, says, needed in cases:
        case = Case(program, workdir, f"once-{name}", sim)
        case.expect(OK, case.run("--play-once", "--rate", "1000000"))
        ops = [what for what, _, _ in calls(case.lines(), 0)
               if what not in ("QueryDeviceInfo", "PELDAQ_ResetChip")]
        resets = sum(1 for what, _, _ in calls(case.lines(), 0) if what == "PELDAQ_ResetChip")
        said = re.search(says, case.out())
        if not said or ops != ["DACSetBoardRange", "DACOutputOpen", "DACOutputFrameRaw",
                               "DACOutputClose"] or resets < needed or case.files() or \
                (needed and int(said[1]) != resets):
            raise Failure(f"play once {name}: said {case.out()!r}, calls {ops}, {resets} resets, "
                          f"files {case.files()}")
    print("play once: played, and stalled then released by the helper's resets; no file written")


def list_devices(program, workdir):
    case = Case(program, workdir, "list",
                "device=0:0x8068:Board A;device=3:0x800D:Port;device=7:0x1234:Other")
    case.expect(OK, case.run("--list"))
    rows = case.out().splitlines()[1:]
    if len(rows) != 32:
        raise Failure(f"list: {len(rows)} rows:\n{case.out()}")
    want = {0: r"0\s+0x8068\s+yes, DAC\s+Board A", 3: r"3\s+0x800D\s+yes, DIO\s+Port",
            7: r"7\s+0x1234\s+no\s+Other", 5: r"5\s+-\s+-\s+<no device at this index>"}
    for index, pattern in want.items():
        if not re.fullmatch(r"\s*" + pattern, rows[index]):
            raise Failure(f"list: row {index} is {rows[index]!r}")
    print("list: 32 rows with product id, whether each can be driven, and name")


# ----- exit statuses -----

def usage(program, workdir):
    cases = [(["--rate", "5"], "--rate", "5"), (["--rate", "4410001"], "--rate", "4410001"),
             (["--timeout", "2"], "--timeout", "2"), (["--device", "32"], "--device", "32"),
             (["--device", "1", "--device", "1"], "--device", "1"),
             (["--duration", "5x"], "--duration", "5x"), (["--duration", "0"], "--duration", "0"),
             (["--tests", "0"], "--tests", "0"), (["--seed", "-1"], "--seed", "-1"),
             (["--max-resets-per-test", "-1"], "--max-resets-per-test", "-1"),
             (["--play-once", "--tests", "3"], "--play-once", "--tests"),
             (["--bogus"], "--bogus", "--bogus")]
    for args, option, value in cases:
        case = Case(program, workdir, "usage-" + "_".join(a.strip("-") for a in args),
                    "instant=1;stall=none")
        case.expect(USAGE, case.run(*args))
        err = case.err()
        if option not in err or value not in err or case.lines() or case.files():
            raise Failure(f"usage {args}: the message {err!r} must name {option} and {value}, "
                          f"and nothing may run (record {case.lines()[:3]}, files "
                          f"{case.files()})")
    for args in (["--help"], ["--version"]):
        case = Case(program, workdir, "usage-" + args[0].strip("-"), "")
        case.expect(OK, case.run(*args))
    help_text = Case(program, workdir, "usage-help-text", "")
    help_text.run("--help")
    for word in ("Examples:", "--json", "Exit status:", "  4  a device stopped answering"):
        if word not in help_text.out():
            raise Failure(f"--help lacks {word!r}")
    print(f"usage: {len(cases)} bad command lines give status 2 naming option and value")


def no_device(program, workdir):
    cases = [("none", "devices=none", [], "no device is present"),
             ("unsupported", "device=2:0x1234:Other", [], "is not one this program can drive"),
             ("two", "device=0:0x8068:A;device=1:0x8068:B", [], "more than one device"),
             ("absent", "device=0:0x8068:A", ["--device", "5"], "--device 5")]
    for name, sim, args, says in cases:
        case = Case(program, workdir, f"nodevice-{name}", sim)
        case.expect(NO_DEVICE, case.run("--tests", "1", *args))
        if says not in case.err() or "<no device at this index>" not in case.err() or \
                case.files():
            raise Failure(f"no device {name}: said {case.err()!r}, files {case.files()}")

    # Without the library: the program alone in a directory the loader does not search.
    alone = os.path.join(workdir, "nolib")
    os.mkdir(alone)
    shutil.copy(program, alone)
    case = Case(os.path.join(alone, os.path.basename(program)), workdir, "nodevice-library", "")
    case.env.pop("LD_LIBRARY_PATH", None)
    case.expect(NO_DEVICE, case.run("--tests", "1"))
    if "libPELDAQ.so" not in case.err():
        raise Failure(f"no library: the message does not name the library: {case.err()!r}")
    print("no device: none, unsupported, two without --device, absent index, no library: "
          "status 3 with the reason and the list")


def not_answering(program, workdir):
    # Gone at frame 550: five tests complete, the sixth fails mid-way, and the two after it
    # cannot open their stream.
    case = Case(program, workdir, "gone", "instant=1;stall=none;gone.at=550")
    case.expect(NOT_ANSWERING, case.run("--json", "summary.json"))
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    completed, failed, _, _ = record_of(case.lines())
    if totals(table)[0] != 5 or failed != 3:
        raise Failure(f"gone: the log holds {totals(table)[0]} tests, the record {failed} failed "
                      f"tests; expected 5 and 3")
    device = case.summary()["devices"][0]
    check_summary_device(case, device, table, logs[None], failed=3)
    if device["ended_by"] != "not answering" or device["last_failure_status"] != 55 or \
            "stopped answering" not in case.err() or "status 55" not in case.err():
        raise Failure(f"gone: ended by {device['ended_by']}, message {case.err()!r}")

    once = Case(program, workdir, "gone-once", "instant=1;stall=none;gone.at=1")
    once.expect(NOT_ANSWERING, once.run("--play-once"))
    if "status 55" not in once.err():
        raise Failure(f"gone, play once: message {once.err()!r}")
    print("gone: 5 tests in the log, 3 failed tests counted nowhere, status 4 naming status 55; "
          "play once too")


def log_dir_refused(program, workdir):
    blocker = os.path.join(workdir, "a-file")
    with open(blocker, "w") as f:
        f.write("not a directory\n")
    cases = [("file", ["--log-dir", blocker], blocker, "Not a directory"),
             ("missing", ["--log-dir", os.path.join(workdir, "missing")],
              os.path.join(workdir, "missing"), "No such file or directory"),
             ("json", ["--json", os.path.join(workdir, "missing", "s.json")],
              os.path.join(workdir, "missing", "s.json"), "No such file or directory")]
    for name, args, path, reason in cases:
        case = Case(program, workdir, f"logdir-{name}", "instant=1;stall=none")
        case.expect(LOG_NOT_WRITTEN, case.run("--tests", "1", *args))
        opened = [what for what, _, _ in calls(case.lines(), 0) if what == "DACOutputOpen"]
        if path not in case.err() or reason not in case.err() or opened or case.files():
            raise Failure(f"log dir {name}: said {case.err()!r}; opens {len(opened)}, files "
                          f"{case.files()}")

    # The directory goes away during the run: the provisional log's failure is shown at once,
    # and the stop, unable to write the final log, ends with 5 naming the file and the reason.
    case = Case(program, workdir, "logdir-gone", "instant=1;stall=none;stall.frames=" +
                STALL_EVERY_TEST)
    logdir = os.path.join(workdir, "vanishing")
    os.mkdir(logdir)
    case.start("--log-dir", logdir)
    try:
        wait_for("the provisional log", lambda: any(
            PROVISIONAL_LOG_RE.fullmatch(n) for n in os.listdir(logdir)), 120, 0.05)
        shutil.rmtree(logdir)
        wait_for("the provisional log's failure on stderr",
                 lambda: "provisional log could not be written" in case.err(), 120, 0.1)
        case.process.send_signal(signal.SIGTERM)
        case.expect(LOG_NOT_WRITTEN, case.wait())
    finally:
        case.kill()
    err = case.err()
    if not re.search(r'log could not be written: Cannot write ".*vanishing/' + STAMP + " to " +
                     STAMP + r'\.log": No such file or directory', err):
        raise Failure(f"log dir gone: message {err!r}")
    print("log dir: a file, a missing directory and a JSON file that cannot be made refuse the "
          "start with 5; a directory gone during the run is reported at once and gives 5")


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
    if threshold["held"] or threshold["worst"] is not None or "no test completed" not in \
            case.out():
        raise Failure(f"no tests: threshold {threshold}, said {case.out()!r}")
    print("no tests: interrupted before any test completed, the threshold is not held: status 1")


# ----- several devices -----

def two_devices(program, workdir):
    """Random stalls, drawn per device by the stand-in: the case takes the first stand-in seed
    under which device 0 stalls and device 1 does not, and checks that each log holds its own
    device's counts."""
    for sim_seed in range(1, 60):
        name = f"two-{sim_seed}"
        case = Case(program, workdir, name, "device=0:0x8068:A;device=1:0x8068:B;instant=1;"
                    f"stall=random;chance=0.002;seed={sim_seed}")
        case.expect(OK, case.run("--device", "0", "--device", "1", "--tests", "10", "--seed",
                                 "7", "--json", "summary.json"))
        lines = case.lines()
        stalled = [sum(1 for line in lines if re.fullmatch(rf"\d+ stall \S+ {i}", line))
                   for i in (0, 1)]
        logs = case.final_logs()
        if sorted(logs) != [0, 1]:
            raise Failure(f"{name}: logs {logs}")
        summary = case.summary()
        tables = []
        for i in (0, 1):
            table = case.log_agrees(logs[i], index=i)
            device = next(d for d in summary["devices"] if d["index"] == i)
            check_summary_device(case, device, table, logs[i])
            tables.append(table)
        if stalled[0] == 0 or stalled[1] != 0:
            shutil.rmtree(case.dir)
            continue
        resets = [totals(t)[1] for t in tables]
        if resets[0] < stalled[0] or resets[1] != 0 or totals(tables[1])[0] != 10:
            raise Failure(f"{name}: {stalled} stalls, resets in the logs {resets}")
        print(f"two devices: stand-in seed {sim_seed}: device 0 stalled {stalled[0]} times "
              f"({resets[0]} resets), device 1 never; each log agrees with its own record")
        return
    raise Failure("no stand-in seed up to 59 stalled device 0 alone; the case shows nothing")


GROUPS = {
    "runs": [tests_limit, duration, seed, thresholds, play_once, list_devices],
    "exits": [usage, no_device, not_answering, log_dir_refused],
    "signals": [signal_during_run, second_signal_during_stop, interrupted_without_tests],
    "devices": [two_devices],
}


def main():
    if len(sys.argv) < 3 or any(group not in GROUPS for group in sys.argv[2:]):
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="tolvane-soak-e2e-")
    started = time.monotonic()
    try:
        for group in sys.argv[2:]:
            for case in GROUPS[group]:
                case(program, workdir)
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"done in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
