"""What the end-to-end tests share: a virtual display and xdotool, one program run on it, the
stand-in's record, a strict reader of the log format, and the frame of each test's main.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
from collections import Counter

SKIP = 77  # the exit status ctest counts as skipped

# Client-area positions in the main window (its layout: the rate label and slider above, then
# "Auto Reset" 32 px high from y 48, then the timeout group from y 80 with its items 16 px down).
AUTO_RESET_AT = (40, 64)
TIMEOUT_12_5_AT = (140, 105)

# One record line: "<seq> <what> ...".
OPEN_RE = re.compile(r"^\d+ DACOutputOpen \d+ (\S+) = \d+$")
FRAME_RE = re.compile(r"^\d+ DACOutputFrameRaw \d+ ")
CLOSE_RE = re.compile(r"^\d+ DACOutputClose \d+ ")
RESET_RE = re.compile(r"^\d+ PELDAQ_ResetChip \d+ = 0$")
STALL_RE = re.compile(r"^\d+ stall DACOutputFrameRaw ")


class Failure(Exception):
    pass


def wait_for(what, condition, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def start_xvfb(workdir):
    """Starts Xvfb on the first free display number; returns (process, display number)."""
    read_end, write_end = os.pipe()
    log = open(os.path.join(workdir, "xvfb.log"), "wb")
    xvfb = subprocess.Popen(
        # -noreset: a server that resets when its last client leaves (xdotool's, a killed
        # program's) refuses a program that connects during the reset.
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    os.close(write_end)
    log.close()
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            break
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        stop(xvfb)
        raise Failure("Xvfb did not report a display number")
    return xvfb, int(number)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def xdotool(env, *args):
    done = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise Failure(f"xdotool {' '.join(args)} failed: {done.stderr.strip()}")
    return done.stdout


def wait_for_window(env, process, title, what):
    """The id of the program's visible window of that title, once it is there; a Failure if the
    program ends first."""
    def window():
        if process.poll() is not None:
            raise Failure(f"the program ended early with {process.returncode}")
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=env, capture_output=True, text=True, timeout=30)
        ids = found.stdout.split()
        return int(ids[0]) if ids else None

    # Generous: a Qt program under wine on a machine that other work keeps busy can take minutes.
    return wait_for(what, window, 300)


def record_lines(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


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
        self.window = wait_for_window(env, self.process, "Tolvane", "the main window")
        time.sleep(0.3)  # let the window take its first paint and input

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
        # Each log's events file beside it is the terminal runner's end-to-end test's to check.
        return sorted(name for name in os.listdir(self.logdir)
                      if not name.endswith(".events.jsonl"))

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
    since the previous test's stream closed (for the first test, since the record began: resets
    issued before the first open belong to it) up to its own stream's close are charged to it."""
    tests = []
    rate = None
    frames = 0
    pending = 0
    complete = False
    for line in lines:
        if OPEN_RE.match(line):
            rate = round(float(OPEN_RE.match(line).group(1)) / 100) * 100
            frames = 0
        elif FRAME_RE.match(line) and rate is not None:
            frames += 1
            complete = frames == 100
        elif CLOSE_RE.match(line) and complete:
            tests.append((rate, pending))
            pending = 0
            complete = False
        elif RESET_RE.match(line):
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


def start_program(path, env, workdir, name, sim):
    """The program with its log directory workdir/name and its record workdir/name.rec; its
    output goes on in workdir/tolvane.out."""
    logdir = os.path.join(workdir, name)
    os.mkdir(logdir)
    with open(os.path.join(workdir, "tolvane.out"), "ab") as out:
        return Program(path, env, logdir, sim, os.path.join(workdir, f"{name}.rec"), out)


def wait_for_tests_and_provisional(program, tests):
    """Until the record shows tests completed tests and the provisional log is on disk."""
    wait_for(f"{tests} tests and the provisional log",
             lambda: len(completed_tests(program.lines())) >= tests and
             program.logs(PROVISIONAL_LOG_RE), 60, 0.05)


def log_agrees_with_record(program, log, what):
    """The table of the log, which must be the one the record gives for the whole run."""
    table = parse_log(program.read(log))
    want = table_of(completed_tests(program.lines()))
    if table != want:
        raise Failure(f"{what}: the log's table {sorted(table.items())} is not the record's "
                      f"{sorted(want.items())}")
    return table


def run_e2e(prefix, body, timed=False):
    """A test's main: body(workdir) in a new temporary directory, removed afterwards. Returns
    SKIP where Xvfb or xdotool is not installed, 1 on a Failure (printed with the end of the
    program's and Xvfb's output), else 0."""
    missing = [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]
    if missing:
        print("skipped: not installed:", ", ".join(missing))
        return SKIP
    workdir = tempfile.mkdtemp(prefix=prefix)
    started = time.monotonic()
    try:
        body(workdir)
    except Failure as failure:
        print("FAILED:", failure)
        for name in ("tolvane.out", "xvfb.log"):
            path = os.path.join(workdir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text = f.read().strip()
                if text:
                    print(f"--- {name}:\n{text[-3000:]}")
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if timed:
        print(f"done in {time.monotonic() - started:.0f} s")
    return 0
