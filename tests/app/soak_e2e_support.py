"""What the end-to-end tests of tolvane-soak share: the stand-in's record read back, a run of the
program in a working directory of its own (Case), and the checks of its JSON summary against the
schema, SciPy's intervals and the logs.

What a log must say is worked out from the record alone, per device: a test opens a stream, and
completes when its 100th frame has returned; the chip resets recorded from the previous test's
stream close (or from the start, so resets issued before the first stream opened belong to the
first test) up to this test's close are charged to it. A test whose stream did not open, or one
of whose frames failed with no reset recorded since before the frame before it (a reset counted
during one frame may take effect only in the next), failed: it is counted nowhere and its resets
are charged to no rate.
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


# ----- what several groups read -----


def start_event(case, device):
    with open(device["events"], encoding="utf-8") as f:
        return json.loads(f.readline())


def opens(case):
    """How many streams the run opened on device 0."""
    return sum(1 for what, _, _ in calls(case.lines(), 0) if what == "DACOutputOpen")
