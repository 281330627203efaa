"""What the end-to-end tests that end the program from outside share: one program run on a
virtual display, and a strict reader of the log format.

The display, xdotool and the stand-in's record are handled as in soak_e2e.py, whose helpers are
used here.
"""

import os
import re
import signal
import subprocess
import time
from collections import Counter

from soak_e2e import (AUTO_RESET_AT, FRAME_RE, OPEN_RE, RESET_RE, STALL_RE, Failure,
                      record_lines, wait_for, xdotool)

FINAL_LOG_RE = re.compile(r"\d{8} \d{6} to \d{8} \d{6}( \(\d+\))?\.log")
PROVISIONAL_LOG_RE = re.compile(r"\d{8} \d{6} \(running\)( \(\d+\))?\.log")
HEADER = b"Hz\tTests\tResets/100"
DATA_RE = re.compile(rb"([1-9]\d*)\t([1-9]\d*)\t(\S+)")
# Windows-1252 bytes a log may hold: printable ASCII, tab, CR, LF and the ellipsis.
LOG_BYTES = set(range(0x20, 0x7F)) | {0x09, 0x0D, 0x0A, 0x85}


def display_env(display):
    """The environment for xdotool and the program on the given X display, free of the caller's
    Qt and stand-in settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "PELDAQ_"))}
    env.update(DISPLAY=f":{display}", LC_ALL="C.UTF-8", LANG="C.UTF-8")
    env.pop("WAYLAND_DISPLAY", None)
    return env


class Program:
    """One run of the built program in its own log directory, on the stand-in library configured
    by sim, with the record of every device call in record."""

    def __init__(self, path, env, logdir, sim, record, out):
        self.env = env
        self.logdir = logdir
        self.record = record
        app_env = dict(env, QT_QPA_PLATFORM="xcb", PELDAQ_SIM=f"{sim};record={record}")
        self.process = subprocess.Popen([path], cwd=logdir, env=app_env, stdout=out,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.window = wait_for("the main window", self._main_window, 60)
        time.sleep(0.3)  # let the window take its first paint and input

    def _main_window(self):
        if self.process.poll() is not None:
            raise Failure(f"the program ended early with {self.process.returncode}")
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tolvane$"],
                               env=self.env, capture_output=True, text=True, timeout=30)
        ids = found.stdout.split()
        return int(ids[0]) if ids else None

    def start_run(self, auto_reset):
        if auto_reset:
            xdotool(self.env, "mousemove", "--window", str(self.window),
                    *map(str, AUTO_RESET_AT), "click", "1")
        xdotool(self.env, "windowfocus", str(self.window))
        xdotool(self.env, "key", "alt+s")

    def stop_run(self):
        xdotool(self.env, "windowfocus", str(self.window))
        xdotool(self.env, "key", "alt+t")

    def send(self, signum):
        self.process.send_signal(signum)

    def wait_exit(self, what, timeout=60):
        """The exit status; a hang guard only."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {timeout} s after {what}") from None

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def files(self):
        return sorted(os.listdir(self.logdir))

    def logs(self, pattern):
        return [name for name in self.files() if pattern.fullmatch(name)]

    def read(self, name):
        with open(os.path.join(self.logdir, name), "rb") as f:
            return f.read()

    def lines(self):
        return record_lines(self.record)

    def frames(self):
        return sum(1 for line in self.lines() if FRAME_RE.match(line))


def general_quotient(value):
    """A quotient as the log writes it, through C's own general format: 15 significant digits,
    no trailing zeros, and the exponent, when there is one, in as few digits as it needs."""
    text = "%.15G" % value
    return re.sub(r"E([+-])0*(\d)", lambda m: "E" + ("-" if m.group(1) == "-" else "") +
                  m.group(2), text)


def parse_log(data):
    """Checks every byte of a log against its format and returns {Hz: (tests, resets)}.

    The header comes first; every line ends with CR LF and holds no other CR or LF; only
    Windows-1252 bytes of the format occur; data lines go up in 100 Hz steps within the rate
    range; a line holding only 0x85 comes exactly before a data line that follows rates without
    tests, never elsewhere; each quotient is resets / tests for a whole number of resets, written
    in the general format."""
    stray = set(data) - LOG_BYTES
    if stray:
        raise Failure(f"bytes outside the log's character set: {sorted(stray)}")
    if not data.endswith(b"\r\n"):
        raise Failure(f"the log does not end with CR LF (truncated?): ...{data[-40:]!r}")
    lines = data[:-2].split(b"\r\n")
    if any(b"\r" in line or b"\n" in line for line in lines):
        raise Failure("a line end other than CR LF")
    if lines[0] != HEADER:
        raise Failure(f"the first line is {lines[0]!r}, not the header")
    table = {}
    previous = 440  # the index before the first rate
    marker = False
    for line in lines[1:]:
        if line == b"\x85":
            if marker:
                raise Failure("two gap markers in a row")
            marker = True
            continue
        match = DATA_RE.fullmatch(line)
        if not match:
            raise Failure(f"malformed line {line!r}")
        hz, tests, quotient = int(match[1]), int(match[2]), match[3].decode("ascii")
        if hz % 100 or not 44100 <= hz <= 4410000:
            raise Failure(f"{hz} Hz is not a rate of the table")
        index = hz // 100
        if index <= previous:
            raise Failure(f"rates out of order at {hz}")
        if marker != (index > previous + 1):
            raise Failure(f"gap marker {'before' if marker else 'missing before'} {hz} Hz, "
                          f"which follows index {previous}")
        try:
            resets = round(float(quotient) * tests)
        except ValueError:
            raise Failure(f"{hz} Hz: quotient {quotient!r} is no number") from None
        if general_quotient(resets / tests) != quotient:
            raise Failure(f"{hz} Hz: quotient {quotient!r} is not {resets}/{tests} in the general "
                          f"format ({general_quotient(resets / tests)!r})")
        table[hz] = (tests, resets)
        previous = index
        marker = False
    if marker:
        raise Failure("a gap marker after the last data line")
    return table


def completed_tests(lines):
    """[(Hz, resets charged)] for each test in the order the record completed them: a test is
    complete when the 100th frame after a stream open returns, and the chip resets recorded
    since the previous completion (or the run's first open) are charged to it."""
    tests = []
    rate = None
    frames = 0
    pending = 0
    for line in lines:
        if OPEN_RE.match(line):
            rate = round(float(OPEN_RE.match(line).group(1)) / 100) * 100
            frames = 0
        elif FRAME_RE.match(line) and rate is not None:
            frames += 1
            if frames == 100:
                tests.append((rate, pending))
                pending = 0
        elif RESET_RE.match(line) and rate is not None:
            pending += 1
    return tests


def table_of(tests):
    """{Hz: (tests, resets)} of a list of completed tests."""
    count = Counter(rate for rate, _ in tests)
    resets = Counter()
    for rate, charged in tests:
        resets[rate] += charged
    return {rate: (count[rate], resets[rate]) for rate in count}


def stalls(lines):
    return sum(1 for line in lines if STALL_RE.match(line))


def resets(lines):
    return sum(1 for line in lines if RESET_RE.match(line))
