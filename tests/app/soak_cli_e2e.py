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
           --seed, thresholds held and exceeded (per band too), --play-once, --list
  verdicts --sequential accepting, rejecting and undecided at the limit, read back from the
           JUnit report with a real consumer of the format
  exits    every exit status: bad usage, no device or library, a device that goes away, a log
           directory or a final log that cannot be written, reports that cannot be written,
           output destinations a rename must not replace (a device node in a mount namespace
           of its own, where permitted) and outputs that would overwrite each other or a log
  signals  SIGINT, SIGTERM and SIGHUP during a run with and without a limit, a second signal
           during a stuck stop, a run interrupted before any test completed with a threshold
           given, --play-once interrupted, a run killed outright, a closed standard output
  devices  two devices at once, with stalls on one only; --device all

Every JSON summary a case produces is validated against docs/tolvane-soak.schema.json.

Usage: soak_cli_e2e.py <path of tolvane-soak> <group>...
"""

import errno
import json
import math
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from collections import Counter

try:
    import jsonschema
    import junitparser
except ImportError as missing:  # scripts/setup.sh installs both from Debian's packages
    print(f"SKIPPED: {missing.name} is not installed (python3-jsonschema, python3-junitparser)")
    sys.exit(77)

try:
    from scipy import stats as scipy_stats  # scripts/setup.sh installs python3-scipy
except ImportError:
    scipy_stats = None

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2e_support import Failure, parse_log, wait_for  # noqa: E402

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                       "tolvane-soak.schema.json")) as schema_file:
    SCHEMA = json.load(schema_file)
jsonschema.Draft202012Validator.check_schema(SCHEMA)

STAMP = r"\d{8} \d{6}"
FINAL_LOG_RE = re.compile(rf"({STAMP}) to ({STAMP})( device (\d+))?( \(\d+\))?\.log")
PROVISIONAL_LOG_RE = re.compile(rf"{STAMP}( device \d+)? \(running\)( \(\d+\))?\.log")
# Exit statuses, as --help gives them.
OK, THRESHOLD, USAGE, NO_DEVICE, NOT_ANSWERING, LOG_NOT_WRITTEN, INTERRUPTED = range(7)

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
        """The JSON summary, valid by the schema."""
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8") as f:
                summary = json.load(f)
        except (OSError, ValueError) as e:
            raise Failure(f"{self.name}: no readable JSON summary: {e}\n{self.err()}") from None
        check_schema(self.name, summary)
        return summary

    def junit(self, name="report.xml"):
        """{suite name: {case name: (kind or None, message)}} as a JUnit reader sees them."""
        try:
            xml = junitparser.JUnitXml.fromfile(os.path.join(self.dir, name))
        except (OSError, ValueError) as e:
            raise Failure(f"{self.name}: no readable JUnit report: {e}") from None
        suites = {}
        for suite in xml:
            cases = {}
            for case in suite:
                results = list(case.result)
                cases[case.name] = ((type(results[0]).__name__.lower(), results[0].message)
                                    if results else (None, None))
            suites[suite.name] = (cases, {p.name: p.value for p in suite.properties()})
        return suites

    def expect(self, status, code):
        if code != status:
            raise Failure(f"{self.name}: exit status {code}, expected {status}\n"
                          f"stdout:\n{self.out()[-2000:]}\nstderr:\n{self.err()[-2000:]}")

    def final_logs(self):
        """{device or None: log name}; every file in the directory must be a final log or the
        JSON summary."""
        logs = {}
        names = self.files()
        for name in names:
            # Each log's events file is beside it, of the same stem.
            if name.endswith(".events.jsonl"):
                if name[:-len(".events.jsonl")] + ".log" not in names:
                    raise Failure(f"{self.name}: events file {name!r} without its log")
                continue
            match = FINAL_LOG_RE.fullmatch(name)
            if match:
                device = int(match[4]) if match[4] is not None else None
                if device in logs:
                    raise Failure(f"{self.name}: two logs for device {device}: {self.files()}")
                logs[device] = name
            elif name not in ("summary.json", "report.xml"):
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


def check_schema(name, summary):
    errors = sorted(jsonschema.Draft202012Validator(SCHEMA).iter_errors(summary),
                    key=lambda e: list(e.path))
    if errors:
        raise Failure(f"{name}: the summary breaks the schema: " +
                      "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5]))


def iso_of(stamp):
    """The local ISO 8601 time (without its offset) of a log name's stamp."""
    return f"{stamp[0:4]}-{stamp[4:6]}-{stamp[6:8]}T{stamp[9:11]}:{stamp[11:13]}:{stamp[13:15]}"


def totals(table):
    return sum(t for t, _ in table.values()), sum(r for _, r in table.values())


def garwood(resets, tests, level=0.95):
    """Resets per test and its exact interval, from SciPy's chi-squared quantiles."""
    a = 1 - level
    lower = 0.0 if resets == 0 else scipy_stats.chi2.ppf(a / 2, 2 * resets) / 2 / tests
    return resets / tests, lower, scipy_stats.chi2.isf(a / 2, 2 * resets + 2) / 2 / tests


def check_rate_interval(case, rate, resets, tests):
    """A summary's resets_per_test object against the counts."""
    if tests == 0:
        if rate is not None:
            raise Failure(f"{case.name}: resets_per_test {rate} without tests")
        return
    if not rate["lower"] <= rate["value"] <= rate["upper"] or \
            not math.isclose(rate["value"], resets / tests, rel_tol=1e-12):
        raise Failure(f"{case.name}: resets_per_test {rate} for {resets} resets in {tests} tests")
    if scipy_stats is not None:
        want = garwood(resets, tests)
        got = (rate["value"], rate["lower"], rate["upper"])
        if not all(math.isclose(g, w, rel_tol=1e-9, abs_tol=1e-300) for g, w in zip(got, want)):
            raise Failure(f"{case.name}: resets_per_test {got}, SciPy {want}")


def check_summary_device(case, device, table, log_name, failed=0):
    """The JSON summary's figures of one device against its log's table."""
    tests, resets = totals(table)
    check_rate_interval(case, device["resets_per_test"], resets, tests)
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
    events = log_name[:-len(".log")] + ".events.jsonl"
    if os.path.basename(device.get("events", "")) != events or not os.path.isfile(device["events"]):
        raise Failure(f"{case.name}: the summary's events file is {device.get('events')!r}, "
                      f"not {events!r} beside the log")
    with open(device["events"], encoding="utf-8") as f:
        kinds = [json.loads(line)["event"] for line in f]
    if kinds[:1] != ["start"] or kinds[-1:] != ["stop"]:
        raise Failure(f"{case.name}: the events file holds {kinds[:3]}...{kinds[-3:]}")
    match = FINAL_LOG_RE.fullmatch(log_name)
    if (device["start"][:19], device["stop"][:19]) != (iso_of(match[1]), iso_of(match[2])):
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
    case.expect(OK, case.run("--tests", "30", "--json", "summary.json", "--junit", "report.xml"))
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
    # The same interval in the summary line, the batch's figure and the JUnit properties.
    rate = summary["devices"][0]["resets_per_test"]
    check_rate_interval(case, summary["resets_per_test"], resets, tests)
    line = f"({rate['value']:.6g} per test, 95% interval {rate['lower']:.6g} to {rate['upper']:.6g})"
    if line not in case.out() or summary["confidence_level"] != 0.95:
        raise Failure(f"tests: no {line!r} in the summary text:\n{case.out()[-1500:]}")
    _, properties = next(iter(case.junit().values()))
    for key, value in (("resets_per_test", rate["value"]), ("resets_per_test_lower", rate["lower"]),
                       ("resets_per_test_upper", rate["upper"]), ("confidence_level", 0.95)):
        if not math.isclose(float(properties.get(key, "nan")), value, rel_tol=1e-8):
            raise Failure(f"tests: JUnit property {key} is {properties.get(key)}, not {value}")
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


def start_event(case, device):
    with open(device["events"], encoding="utf-8") as f:
        return json.loads(f.readline())


def labels_and_rates(program, workdir):
    """--label in the events file, the JSON summary, JUnit and the metrics' build info;
    --rates keeps every rate of the run within its range (the start rate at its low end), and the
    log is the usual log; values outside are usage errors."""
    case = Case(program, workdir, "labels", "instant=1;stall=none")
    metrics = os.path.join(workdir, "labels.prom")
    case.expect(OK, case.run("--tests", "15", "--rates", "441000-445000", "--label",
                             "firmware=2.3.1-rc2", "--label", "serial=PEL0042", "--json",
                             "summary.json", "--junit", "report.xml", "--metrics-file", metrics))
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    opens = record_of(case.lines())[3]
    if opens[0] != 441000 or any(not 441000 <= hz <= 445000 for hz in opens) or \
            not all(441000 <= hz <= 445000 for hz in table) or len(opens) != 15:
        raise Failure(f"labels: opens {opens}, log rates {sorted(table)}")
    summary = case.summary()
    want = {"firmware": "2.3.1-rc2", "serial": "PEL0042"}
    device = summary["devices"][0]
    start = start_event(case, device)
    if list(summary["labels"].items()) != list(want.items()) or start["labels"] != want or \
            summary["rates"] != {"lowest_hz": 441000, "highest_hz": 445000} or \
            start["rates_hz"] != [441000, 445000]:
        raise Failure(f"labels: summary {summary['labels']} {summary['rates']}, start {start}")
    _, properties = next(iter(case.junit().values()))
    if properties.get("label.firmware") != "2.3.1-rc2" or properties.get("label.serial") != \
            "PEL0042":
        raise Failure(f"labels: JUnit properties {properties}")
    with open(metrics, encoding="utf-8") as f:
        info = [line for line in f if line.startswith("tolvane_soak_build_info{")]
    if len(info) != 1 or 'firmware="2.3.1-rc2"' not in info[0] or 'serial="PEL0042"' not in info[0]:
        raise Failure(f"labels: build info {info}")
    for args in (["--label", "firmware"], ["--label", "version=2"], ["--label", "a=1", "--label",
                 "a=2"], ["--label", "9x=1"], ["--rates", "441050-445000"],
                 ["--rates", "445000-441000"], ["--rates", "44000-45000"],
                 ["--rates", "441000-445000", "--rate", "4000000"]):
        refused = Case(program, workdir, f"labels-usage-{len(os.listdir(workdir))}", "instant=1")
        refused.expect(USAGE, refused.run("--tests", "1", *args))
        if args[-2] not in refused.err() and args[0] not in refused.err():
            raise Failure(f"labels: {args} refused without naming the option: {refused.err()}")
    print(f"labels: in the events file, the summary, JUnit and the metrics; {len(opens)} tests "
          f"within 441000 to 445000 Hz; bad labels and ranges refused")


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
    # Bands: one band of every rate holds all 30 tests; with 100 bands none has 20 tests, and
    # nothing judged is never a pass.
    for name, options, held, judged, status in (
            ("band-all", ["--band-width", "4366000", "--min-band-tests", "30"], True, 1, OK),
            ("band-exceeded", ["--band-width", "4366000", "--min-band-tests", "30",
                               "--max-band-resets-per-test", "0.1"], False, 1, THRESHOLD),
            ("band-too-few", [], False, 0, THRESHOLD)):
        case = Case(program, workdir, f"threshold-{name}", sim)
        limit = [] if "--max-band-resets-per-test" in options else \
            ["--max-band-resets-per-test", "5"]
        case.expect(status, case.run("--tests", "30", "--json", "summary.json", *limit, *options))
        tests, resets = totals(case.log_agrees(case.final_logs()[None]))
        band = case.summary()["devices"][0]["thresholds"]["max_band_resets_per_test"]
        if band["held"] != held or band["bands_judged"] != judged or (
                judged and abs(band["value"] - resets / tests) > 1e-12):
            raise Failure(f"threshold {name}: {band}, the log's {resets}/{tests}")
        if status != OK and "max_band_resets_per_test" not in case.err():
            raise Failure(f"threshold {name}: stderr does not say why: {case.err()!r}")
    print("thresholds: held, each exceeded (status 1), and 0 held by a run without resets; "
          "values agree with the log; a band judged, exceeded, and none with enough tests")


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
    want = [r"0\s+0x8068\s+yes, DAC\s+Board A", r"3\s+0x800D\s+if alone, DIO\s+Port",
            r"7\s+0x1234\s+no\s+Other"]
    if len(rows) != 3 or not all(re.fullmatch(r"\s*" + w, r) for w, r in zip(want, rows)):
        raise Failure(f"list: the rows of the devices present are not {want}:\n{case.out()}")
    every = Case(program, workdir, "list-all", "device=0:0x8068:Board A;device=3:0x800D:Port")
    every.expect(OK, every.run("--list", "--all"))
    rows = every.out().splitlines()[1:]
    if len(rows) != 32 or not re.fullmatch(r"\s*5\s+-\s+-\s+<no device at this index>",
                                           rows[5]) or "Port" not in rows[3]:
        raise Failure(f"list --all: {len(rows)} rows:\n{every.out()}")
    print("list: the 3 devices present with product id, whether each can be driven, and name; "
          "--all: 32 rows")


# ----- sequential verdicts -----

def verdicts(program, workdir):
    # X = 0.05, d = 2, risks 0.1: reject at resets >= 3.17 + 0.036 n, accept at
    # resets <= -3.17 + 0.036 n (88 tests without a reset).
    plan = ["--sequential", "--max-resets-per-test", "0.05", "--json", "summary.json",
            "--junit", "report.xml"]
    cases = [
        # (name, stand-in, options, status, verdict, ended_by)
        ("accept", "instant=1;stall=none", ["--tests", "100000"], OK, "accept", "verdict"),
        ("reject", "instant=1;stall=none;stall.every=150", ["--tests", "100000"], THRESHOLD,
         "reject", "verdict"),
        ("undecided", "instant=1;stall=none", ["--tests", "3"], OK, "undecided", "test limit"),
    ]
    for name, sim, options, status, verdict, ended_by in cases:
        case = Case(program, workdir, f"verdict-{name}", sim)
        case.expect(status, case.run(*plan, *options, "--quiet"))
        table = case.log_agrees(case.final_logs()[None])
        tests, resets = totals(table)
        summary = case.summary()
        device = summary["devices"][0]
        seq = device["sequential"]
        if seq["verdict"] != verdict or device["ended_by"] != ended_by or \
                seq["decided"] != (verdict != "undecided"):
            raise Failure(f"verdict {name}: {seq}, ended by {device['ended_by']}")
        # The verdict is judged after every test, so the run ends with the test at which its
        # figures cross the line, however fast the device: the log holds exactly those tests and
        # resets; a healthy board is accepted at the 88th.
        slope = 0.025 / math.log(2)
        h = math.log(9) / math.log(2)
        if verdict != "undecided" and (seq["tests"], seq["resets"]) != (tests, resets):
            raise Failure(f"verdict {name}: {seq}, {tests} tests and {resets} resets in the log")
        if verdict == "accept" and not (seq["resets"] == 0 and seq["tests"] == 88):
            raise Failure(f"verdict accept: {seq}, {tests} tests in the log")
        if verdict == "reject" and not (seq["resets"] >= h + slope * seq["tests"] and
                                        seq["resets"] - 1 < h + slope * seq["tests"]):
            raise Failure(f"verdict reject: {seq}, {tests} tests in the log")
        if verdict == "undecided" and (tests != 3 or seq["during_run"]):
            raise Failure(f"verdict undecided: {seq}, {tests} tests")
        # Quiet: nothing on stdout; a failure still says why on stderr, in one line.
        if case.out() or (status != OK) != bool(case.err().strip()) or \
                len(case.err().splitlines()) > 1 or (status != OK and "rejected" not in case.err()):
            raise Failure(f"verdict {name}, quiet: out {case.out()!r}, err {case.err()!r}")

        suites = case.junit()
        if len(suites) != 1:
            raise Failure(f"verdict {name}: JUnit suites {list(suites)}")
        cases_, properties = next(iter(suites.values()))
        want = {"accept": (None, None), "reject": ("failure", "rejected"),
                "undecided": ("skipped", "did not decide")}[verdict]
        kind, message = cases_["sequential test"]
        if kind != want[0] or (want[1] and want[1] not in message) or \
                cases_["run"] != (None, None) or \
                os.path.basename(properties["log"]) != case.final_logs()[None]:
            raise Failure(f"verdict {name}: JUnit cases {cases_}, properties {properties}")
        plain = cases_["max_resets_per_test <= 0.05"]
        if plain[0] != ("failure" if verdict == "reject" else None):
            raise Failure(f"verdict {name}: the threshold's case is {plain}")
    print("verdicts: accept at the 88th clean test, reject at the test that crosses the line on a "
          "stall every 150 frames (status "
          "1, one line on stderr though quiet), undecided at --tests 3 judged by the plain "
          "threshold; JUnit read back agrees")


# ----- exit statuses -----

def usage(program, workdir):
    cases = [(["--rate", "5"], "--rate", "5"), (["--rate", "4410001"], "--rate", "4410001"),
             (["--timeout", "2"], "--timeout", "2"), (["--device", "32"], "--device", "32"),
             (["--device", "1", "--device", "1"], "--device", "1"),
             (["--duration", "5x"], "--duration", "5x"), (["--duration", "0"], "--duration", "0"),
             (["--tests", "0"], "--tests", "0"), (["--seed", "-1"], "--seed", "-1"),
             (["--max-resets-per-test", "-1"], "--max-resets-per-test", "-1"),
             (["--play-once", "--tests", "3"], "--play-once", "--tests"),
             (["--bogus"], "--bogus", "--bogus"),
             # Plain decimal numbers only, and rates the slider can take.
             (["--rate", "100050"], "--rate", "100050"), (["--rate", "0x10"], "--rate", "0x10"),
             (["--tests", "1e3"], "--tests", "1e3"), (["--seed", "0x10"], "--seed", "0x10"),
             (["--duration", "1e3"], "--duration", "1e3"),
             (["--max-resets-per-test", "1e-2"], "--max-resets-per-test", "1e-2"),
             (["--device", "x"], "--device", "x"),
             (["--band-width", "99"], "--band-width", "99"),
             (["--sequential"], "--sequential", "--max-resets-per-test"),
             (["--sequential", "--max-resets-per-test", "0"], "--sequential", "above 0"),
             (["--sequential", "--max-resets-per-test", "1", "--risk", "0.6"], "--risk", "0.6"),
             (["--sequential", "--max-resets-per-test", "1", "--discrimination", "1"],
              "--discrimination", "1"),
             (["--junit", "-"], "--junit", "file")]
    # A plan whose acceptable rate underflows to 0 (1e-300 / 1e300) decides on nothing.
    cases += [(["--sequential", "--max-resets-per-test", "0." + "0" * 299 + "1",
                "--discrimination", "1" + "0" * 300], "--sequential", "cannot judge")]
    # An empty value (an unset variable in a script) is refused, never taken as not given.
    cases += [([option, ""], option, "empty") for option in (
        "--max-resets-per-test", "--max-rate-resets-per-test", "--max-band-resets-per-test",
        "--tests", "--json", "--junit", "--metrics-file", "--seed", "--rate", "--duration",
        "--log-dir", "--device", "--timeout", "--band-width", "--min-band-tests")]
    cases += [(["--sequential", "--max-resets-per-test", "1", option, ""], option, "empty")
              for option in ("--risk", "--discrimination")]
    for n, (args, option, value) in enumerate(cases):
        case = Case(program, workdir, f"usage-{n}-" + "_".join(a.strip("-") for a in args)[:80],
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
    for word in ("Usage: tolvane-soak", "Examples:", "--json", "--junit", "--sequential",
                 "Exit status:", "  4  a device stopped answering", "  6  interrupted"):
        if word not in help_text.out():
            raise Failure(f"--help lacks {word!r}")
    for clutter in ("INT in", "Excludes:", "TEXT", "[Option"):
        if clutter in help_text.out():
            raise Failure(f"--help shows the option parser's {clutter!r}")
    print(f"usage: {len(cases)} bad command lines give status 2 naming option and value")


def no_device(program, workdir):
    cases = [("none", "devices=none", [], "no device is present"),
             ("unsupported", "device=2:0x1234:Other", [], "is not one this program can drive"),
             ("two", "device=0:0x8068:A;device=1:0x8068:B", [], "more than one device"),
             ("absent", "device=0:0x8068:A", ["--device", "5"], "--device 5"),
             # A digital-I/O device is used only when it is the only one present.
             ("dio-by-index", "device=0:0x8068:A;device=4:0x800D:Port", ["--device", "4"],
              "only when it is the only device present"),
             ("all-none", "device=4:0x800D:Port;device=5:0x1234:X", ["--device", "all"],
              "--device all")]
    for name, sim, args, says in cases:
        case = Case(program, workdir, f"nodevice-{name}", sim)
        case.expect(NO_DEVICE, case.run("--tests", "1", *args))
        if says not in case.err() or "Index  Product" not in case.err() or case.files():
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


def library_named(program, workdir):
    """Every output names the library that was loaded and says when it is the stand-in; a library
    found that cannot be loaded is an error, never a fall-back to the stand-in beside the
    program; --require-device-library refuses the stand-in."""
    stand_in = os.path.realpath(os.path.join(os.path.dirname(program), "libPELDAQ.so"))
    case = Case(program, workdir, "library-stand-in", "instant=1;stall=none")
    case.expect(OK, case.run("--tests", "1", "--json", "summary.json", "--junit", "report.xml"))
    summary = case.summary()
    (_, properties), = case.junit().values()
    events = [n for n in case.files() if n.endswith(".events.jsonl")]
    with open(os.path.join(case.dir, events[0]), encoding="utf-8") as f:
        start = json.loads(f.readline())
    said = [(summary["library"], summary["library_path"]),
            (properties.get("library"), properties.get("library_path")),
            (start["library"], start["library_path"])]
    if said != [("stand-in", stand_in)] * 3 or \
            f"device library: {stand_in} (the stand-in" not in case.out():
        raise Failure(f"library: the outputs say {said}; the start said {case.out()!r}")

    required = Case(program, workdir, "library-required", "instant=1;stall=none")
    required.expect(NO_DEVICE, required.run("--tests", "1", "--require-device-library"))
    if "--require-device-library" not in required.err() or stand_in not in required.err() or \
            required.files() or opens(required):
        raise Failure(f"--require-device-library: said {required.err()!r}, files "
                      f"{required.files()}")
    # A library without the stand-in's own entry is the device library, and passes the gate.
    other = os.path.join(workdir, "other-library")
    os.mkdir(other)
    complete = os.path.join(os.path.dirname(program), "libPELDAQ_complete.so")
    if os.path.exists(complete):
        shutil.copy(complete, os.path.join(other, "libPELDAQ.so"))
        vendor = Case(program, workdir, "library-vendor", "")
        vendor.env["LD_LIBRARY_PATH"] = other
        vendor.expect(OK, vendor.run("--list", "--require-device-library"))

    # Found on the loader's search path but not loadable: status 3 with the path and the reason,
    # although the stand-in lies beside the program.
    broken = os.path.join(workdir, "broken-library")
    os.mkdir(broken)
    for name, source, reason in [("program", "/bin/ls", "position-independent executable"),
                                 ("text", None, "invalid ELF header")]:
        path = os.path.join(broken, "libPELDAQ.so")
        if source:
            shutil.copy(source, path)
        else:
            with open(path, "w") as f:
                f.write("not a library, but long enough for the loader to read its header\n" * 4)
        case = Case(program, workdir, f"library-broken-{name}", "instant=1;stall=none")
        case.env["LD_LIBRARY_PATH"] = broken
        case.expect(NO_DEVICE, case.run("--tests", "1"))
        if f"{path} was found but cannot be loaded" not in case.err() or reason not in case.err() \
                or case.files() or case.lines():
            raise Failure(f"broken library {name}: said {case.err()!r}, files {case.files()}, "
                          f"record {case.lines()[:3]}")
        os.remove(path)
    print("library: the stand-in named at start, in the summary, the JUnit properties and the "
          "events file; --require-device-library refuses it with 3; a library found that "
          "cannot be loaded gives 3 with its path and reason instead of the stand-in")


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
             ("under-a-file", ["--log-dir", os.path.join(blocker, "sub")],
              os.path.join(blocker, "sub"), "Not a directory"),
             ("json", ["--json", os.path.join(workdir, "missing", "s.json")],
              os.path.join(workdir, "missing", "s.json"), "No such file or directory"),
             ("junit", ["--junit", os.path.join(workdir, "missing", "r.xml")],
              os.path.join(workdir, "missing", "r.xml"), "No such file or directory")]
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
        # The run's own temporary files come and go meanwhile: one gone before it is removed here,
        # or a new one in the emptied directory, only means going round again.
        def vanished(func, name, info):
            if not (issubclass(info[0], FileNotFoundError) or
                    getattr(info[1], "errno", None) == errno.ENOTEMPTY):
                raise info[1]
        while os.path.isdir(logdir):
            shutil.rmtree(logdir, onerror=vanished)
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
    # A directory that does not exist yet is made, parents included, and the progress says so.
    made = Case(program, workdir, "logdir-made", "instant=1;stall=none")
    target = os.path.join(workdir, "new", "soak")
    made.expect(OK, made.run("--tests", "2", "--log-dir", target))
    if f"created the log directory {target}" not in made.out() or not any(
            FINAL_LOG_RE.fullmatch(n) for n in os.listdir(target)):
        raise Failure(f"log dir made: said {made.out()!r}")

    # A directory whose name is not UTF-8: the summary escapes it, valid JSON all the same.
    raw = os.path.join(os.fsencode(workdir), b"logs-\xff")
    os.mkdir(raw)
    odd = Case(program, workdir, "logdir-not-utf8", "instant=1;stall=none")
    odd.expect(OK, odd.run("--tests", "2", "--json", "summary.json", "--log-dir",
                           os.fsdecode(raw)))
    log = odd.summary()["devices"][0]["log"]
    if "logs-\\xFF" not in log or not os.listdir(raw):
        raise Failure(f"log dir not UTF-8: the summary names {log!r}")
    print("log dir: a file, a directory under a file, and JSON or JUnit files that cannot be made "
          "refuse the start with 5; a directory gone during the run is reported at once and "
          "gives 5; a missing one is made; one not in UTF-8 is escaped in the summary")


def opens(case):
    """How many streams the run opened on device 0."""
    return sum(1 for what, _, _ in calls(case.lines(), 0) if what == "DACOutputOpen")


def outputs_refused(program, workdir):
    """What a rename must not replace is refused at start with 5 and left as it was; outputs that
    would overwrite one another or the logs are refused with 2; the start check sees what the end
    will do."""
    base = os.path.join(workdir, "targets")
    os.mkdir(base)
    fifo, directory, sock, regular = (os.path.join(base, n) for n in ("fifo", "dir", "sock", "f"))
    os.mkfifo(fifo)
    os.mkdir(directory)
    with open(regular, "w") as f:
        f.write("kept\n")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(sock)
    kinds = [(fifo, "a FIFO"), (directory, "a directory"), (sock, "a socket"),
             ("/dev/null", "a character device"), ("/dev/stdout", "a symbolic link")]
    for name, target, says in [("fifo", fifo, "to a FIFO"), ("dir", directory, "to a directory"),
                               ("null", "/dev/null", "to a character device"),
                               ("file", regular, "to a file"),
                               ("nothing", os.path.join(base, "none"), "to nothing")]:
        os.symlink(target, os.path.join(base, "link-" + name))
        kinds.append((os.path.join(base, "link-" + name), "a symbolic link " + says))

    def node(path):
        info = os.lstat(path)
        return stat.S_IFMT(info.st_mode), info.st_ino, \
            os.readlink(path) if stat.S_ISLNK(info.st_mode) else None

    try:
        for n, (option, (path, says)) in enumerate(
                (o, k) for o in ("--json", "--junit", "--metrics-file") for k in kinds):
            before = node(path)
            case = Case(program, workdir, f"target-{n}", "instant=1;stall=none")
            case.expect(LOG_NOT_WRITTEN, case.run("--tests", "1", option, path))
            if f"{option}: cannot write \"{path}\": it is {says}" not in case.err() or \
                    opens(case) or case.files() or node(path) != before:
                raise Failure(f"{option} {path}: said {case.err()!r}, opens {opens(case)}, files "
                              f"{case.files()}, the node {before} is now {node(path)}")
    finally:
        listener.close()

    # Outputs on one file, on the log directory or above it, or named as a log in it.
    log_name = "20261219 101010 to 20261219 111111.log"
    os.link(regular, os.path.join(base, "hard"))
    clashes = [(["--json", "x", "--junit", "x"], "--junit", "--json file"),
               (["--json", "x", "--metrics-file", "./x"], "--metrics-file", "--json file"),
               (["--junit", "a/../x", "--metrics-file", "x"], "--metrics-file", "--junit file"),
               (["--json", regular, "--junit", os.path.join(base, "hard")], "--junit",
                "--json file"),
               (["--log-dir", "logs2", "--json", "logs2"], "--json", "log directory"),
               (["--log-dir", "logs2/sub", "--junit", "logs2/"], "--junit", "log directory"),
               (["--json", log_name], "--json", "named as the run's logs"),
               (["--log-dir", "l", "--junit", "l/20261219 101010 (running).log"], "--junit",
                "named as the run's logs"),
               (["--log-dir", "l", "--metrics-file", "l/" + log_name[:-4] + ".events.jsonl"],
                "--metrics-file", "named as the run's logs")]
    for n, (args, option, says) in enumerate(clashes):
        case = Case(program, workdir, f"clash-{n}", "instant=1;stall=none")
        case.expect(USAGE, case.run("--tests", "1", *args))
        if f"{option}: " not in case.err() or says not in case.err() or case.lines() or \
                case.files():
            raise Failure(f"clash {args}: said {case.err()!r}, files {case.files()}")

    # The start check refuses what the end could not write, and takes what the run will make.
    long_name = Case(program, workdir, "target-long-name", "instant=1;stall=none")
    long_name.expect(LOG_NOT_WRITTEN, long_name.run("--tests", "1", "--json", "s" * 300))
    if "File name too long" not in long_name.err() or opens(long_name) or long_name.files():
        raise Failure(f"long name: said {long_name.err()!r}, files {long_name.files()}")
    made = Case(program, workdir, "target-made", "instant=1;stall=none")
    made.expect(OK, made.run("--tests", "1", "--log-dir", "new/sub", "--json", "new/sub/s.json"))
    made.summary("new/sub/s.json")
    undone = Case(program, workdir, "target-undone", "instant=1;stall=none")
    undone.expect(LOG_NOT_WRITTEN, undone.run("--tests", "1", "--log-dir", "made/sub", "--junit",
                                              "made/sub/missing/r.xml"))
    if undone.files() or opens(undone):
        raise Failure(f"refused start: left {undone.files()}")
    proc = Case(program, workdir, "target-proc", "instant=1;stall=none")
    proc.expect(LOG_NOT_WRITTEN, proc.run("--tests", "1", "--log-dir", "/proc/self"))
    if "makes no files" not in proc.err():
        raise Failure(f"log dir /proc/self: said {proc.err()!r}")
    txt = Case(program, workdir, "target-not-prom", "instant=1;stall=none")
    txt.expect(OK, txt.run("--tests", "1", "--metrics-file", "m.txt"))
    if "*.prom" not in txt.err():
        raise Failure(f"--metrics-file m.txt: no word of *.prom: {txt.err()!r}")
    print(f"outputs: {3 * len(kinds)} destinations a rename must not replace refused with 5 and "
          f"left as they were; {len(clashes)} clashing outputs refused with 2; a name too long "
          "refused at start; a directory the run makes taken, and removed again on a refusal")


def device_node_kept(program, workdir):
    """As root in a mount namespace of its own, with a /dev of its own: --junit /dev/null leaves
    the device node a device node."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("device node: skipped (needs root and unshare)")
        return
    case = Case(program, workdir, "device-node", "instant=1;stall=none")
    script = ('mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 || exit 99; '
              '"$0" --tests 1 --quiet --junit /dev/null; echo "status $?"; stat -c %F /dev/null')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                           program], cwd=case.dir, env=case.env, capture_output=True, text=True,
                          timeout=240)
    if done.returncode == 99 or "unshare failed" in done.stderr:
        print(f"device node: skipped (no private mount namespace here: {done.stderr.strip()})")
        return
    if f"status {LOG_NOT_WRITTEN}\ncharacter special file" not in done.stdout or \
            "it is a character device" not in done.stderr:
        raise Failure(f"device node: {done.stdout!r} {done.stderr!r}")
    print("device node: --junit /dev/null refused with 5, /dev/null still a character device")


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


def batch_seeds(program, workdir):
    """In a batch each device draws from its own seed, derived from the batch's by the rule in
    --help and recorded per device; --same-rates gives every device the batch's seed, and so the
    same rates."""
    def batch(name, *args):
        case = Case(program, workdir, name, "device=0:0x8068:A;device=3:0x8068:B;instant=1;"
                    "stall=none")
        case.expect(OK, case.run("--device", "0", "--device", "3", "--tests", "12", "--seed", "7",
                                 "--json", "summary.json", *args))
        summary = case.summary()
        seeds = {d["index"]: d["seed"] for d in summary["devices"]}
        starts = {d["index"]: start_event(case, d)["seed"] for d in summary["devices"]}
        opens = {i: record_of(case.lines(), i)[3] for i in (0, 3)}
        return summary, seeds, starts, opens

    summary, seeds, starts, opens = batch("seeds-own")
    want = {i: (7 + i * 2654435769) % 2**32 for i in (0, 3)}
    if summary["seed"] != 7 or seeds != want or starts != want or summary["same_rates"]:
        raise Failure(f"seeds: batch {summary['seed']}, devices {seeds}, start events {starts}")
    if opens[0][1:] == opens[3][1:]:
        raise Failure(f"seeds: both devices stepped through the same rates {opens[0][:5]}")
    _, same, starts, opens = batch("seeds-same", "--same-rates")
    if same != {0: 7, 3: 7} or starts != same or opens[0] != opens[3]:
        raise Failure(f"seeds: --same-rates gave seeds {same}, rates {opens[0][:4]} and "
                      f"{opens[3][:4]}")
    print(f"seeds: devices 0 and 3 of a batch seeded 7 ran with {want[0]} and {want[3]}; with "
          f"--same-rates both with 7 and the same rates")


def terminal_block(program, workdir):
    """Four devices on an 80-column terminal: a block of one line per device, each fitting the
    width, redrawn in place; streams that do not move show for how long."""
    import fcntl
    import pty
    import select
    import struct
    import termios
    case = Case(program, workdir, "terminal", ";".join(
        f"device={i}:0x8068:Board {i} with a name long enough to matter" for i in range(4)) +
        ";instant=1;stall=none;stall.frames=50;resets=100")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    with open(case.err_path, "wb") as err:
        case.process = subprocess.Popen(
            [program, "--device", "all", "--no-auto-reset"], cwd=case.dir, env=case.env,
            stdout=slave, stderr=err, start_new_session=True)
    os.close(slave)
    out = b""
    signalled = False
    try:
        deadline = time.monotonic() + 240  # a hang guard only
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the program has ended and closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            if not signalled and all(f"{i}: " in out.decode(errors="replace") for i in range(4)) \
                    and b"stalled for" in out:
                case.process.send_signal(signal.SIGINT)
                signalled = True
        case.expect(OK, case.wait())
    finally:
        case.kill()
        os.close(master)
    text = out.decode(errors="replace")
    # The progress lines: what lies between the cursor and clearing codes.
    pieces = re.split(r"\r|\n|\x1b\[\d*A|\x1b\[J|\x1b\[K", text)
    progress = [p for p in pieces if re.match(r" ?\d: \d+ tests", p)]
    too_wide = [p for p in progress if len(p) >= 80]
    shown = {int(p.split(":")[0]) for p in progress}
    if not signalled or too_wide or shown != {0, 1, 2, 3} or \
            not any("stalled for" in p for p in progress) or "\x1b[4A" not in text:
        raise Failure(f"terminal: devices shown {shown}, lines too wide {too_wide[:2]}, "
                      f"output {text[-1500:]!r}")
    print(f"terminal: {len(progress)} progress lines of 4 devices, each under 80 columns, "
          f"redrawn as a block; stalled streams show for how long")


def all_devices(program, workdir):
    """--device all: every device present that can be chosen by its index, one log each."""
    case = Case(program, workdir, "all", "device=1:0x8068:A;device=4:0x800D:Port;"
                "device=6:0x8068:B;device=9:0x1234:X;instant=1;stall=none")
    case.expect(OK, case.run("--device", "all", "--tests", "4", "--json", "summary.json"))
    indices = [d["index"] for d in case.summary()["devices"]]
    if indices != [1, 6] or sorted(case.final_logs()) != [1, 6]:
        raise Failure(f"all: ran on {indices}, logs {case.final_logs()}")
    print("all: ran on devices 1 and 6 (the DACs), not on the digital-I/O or other device")


GROUPS = {
    "runs": [tests_limit, duration, seed, labels_and_rates, thresholds, play_once, list_devices],
    "verdicts": [verdicts],
    "exits": [usage, no_device, library_named, not_answering, log_dir_refused, outputs_refused,
              device_node_kept],
    "signals": [signal_during_run, second_signal_during_stop, interrupted_without_tests,
                interrupted_before_limit, killed_leaves_no_summary, closed_output,
                play_once_interrupted],
    "devices": [two_devices, batch_seeds, all_devices, terminal_block],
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
