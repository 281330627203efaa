#!/usr/bin/env python3
"""The Windows build of the window program under wine, on a virtual X display with its
`windows` platform plugin, against the stand-in PELDAQ.dll beside it, driven with xdotool (wine's
windows are X windows) and with the messages Windows sends (window_messages.exe).

One wine prefix of its own (kept between runs in the given folder), whose user locale writes
decimal numbers with a comma, which the log's quotients must then carry; the program's log directory, its working directory, has non-ASCII
characters in its name and holds a PELDAQ.dll that is no DLL at all, which the program must never
load. Three runs of the program:

  close       the main window appears with its title and size; Play Once plays one frame; a soak
              run with stalls and Auto Reset is ended by WM_CLOSE, as the window's close button
              does;
  session     a soak run is ended by a log-off: the final log is on disk when the program answers
              WM_QUERYENDSESSION;
  endsession  a soak run is ended by WM_ENDSESSION alone (a forced shutdown): the final log is on
              disk when the program answers it.

Each time the program ends by itself with status 0, leaves exactly one final log, and that log is
byte for byte the one the stand-in's record of device calls gives.

The same test serves the 32-bit build: given Debian's 32-bit wine loader, it runs the 32-bit
programs in a 64-bit prefix (made by wine64 beside it), as a 32-bit program runs on 64-bit
Windows.

Usage: wine_e2e.py <tolvane.exe> <window_messages.exe> <wine64 or wine> <wine prefix folder>
Exits 77 (skipped) when Xvfb or xdotool is not installed.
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

from e2e_support import (FINAL_LOG_RE, FRAME_RE, HEADER, OPEN_RE, PROVISIONAL_LOG_RE, STALL_RE,
                         Failure, completed_tests, general_quotient, parse_log, record_lines,
                         run_e2e, start_xvfb, stop, table_of, wait_for, wait_for_window, xdotool)

TITLE = "Tolvane"
CLIENT_SIZE = (256, 212)  # the main window's client area as the window lays it out
# Client-area positions: "Auto Reset" and the 12.5x timeout item.
AUTO_RESET_AT = (40, 64)
TIMEOUT_12_5_AT = (140, 105)
STALL_FRAMES = [37, 150, 263, 301, 488, 555, 612, 799, 845, 1010]
FRAMES_WANTED = 2000
LOG_DIR_NAME = "Läufe – 測試"
# The user's decimal separator in the prefix's locale settings; the log's quotients use it.
DECIMAL_SEPARATOR = ","


def expected_log(table, point):
    """The log's bytes for {Hz: (tests, resets)} with this decimal separator, written out
    independently of the program."""
    lines = [HEADER]
    previous = 440
    for hz in sorted(table):
        index = hz // 100
        if index > previous + 1:
            lines.append(b"\x85")
        tests, resets = table[hz]
        quotient = general_quotient(resets / tests).replace(".", point)
        lines.append(f"{hz}\t{tests}\t{quotient}".encode("ascii"))
        previous = index
    return b"\r\n".join(lines) + b"\r\n"


def windows_path(path):
    """The Windows name of a Unix path: wine's drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


class Wine:
    """wine in the test's own prefix, with a wine server kept for the whole test."""

    def __init__(self, wine, prefix, display_env):
        self.wine = wine
        self.server = shutil.which("wineserver", path=os.path.dirname(wine)) or \
            shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        self.env = dict(display_env, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(prefix, exist_ok=True)
        # A server left by an earlier run of the test goes first; a persistent one then serves
        # every program of this run.
        subprocess.run([self.server, "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run([self.server, "-p"], env=self.env, check=True, timeout=60)
        # Sets the prefix up the first time, as a 64-bit one whichever wine runs the programs.
        wine64 = os.path.join(os.path.dirname(wine), "wine64")
        self.run("cmd", "/c", "exit", timeout=600,
                 wine=wine64 if os.path.exists(wine64) else wine)
        # The user's decimal separator is a comma, the digit grouping a dot.
        for name, value in (("sDecimal", DECIMAL_SEPARATOR), ("sThousand", ".")):
            self.run("reg", "add", r"HKCU\Control Panel\International", "/v", name, "/t",
                     "REG_SZ", "/d", value, "/f")

    def run(self, *args, timeout=120, wine=None):
        # Output through a file: wine's own services inherit a pipe and would hold it open.
        with tempfile.TemporaryFile() as out:
            done = subprocess.run([wine or self.wine, *args], env=self.env, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout,
                                  stdin=subprocess.DEVNULL)
            out.seek(0)
            text = out.read().decode(errors="replace")
        if done.returncode != 0:
            raise Failure(f"wine {' '.join(args)} ended with {done.returncode}: {text[-2000:]}")
        return text

    def start(self, args, cwd, extra_env, out):
        return subprocess.Popen([self.wine, *args], cwd=cwd, env=dict(self.env, **extra_env),
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)

    def end(self):
        subprocess.run([self.server, "-k"], env=self.env, capture_output=True, timeout=60)


def soak(env, window, record):
    """Ticks Auto Reset, picks the 12.5x timeout and starts a soak run; returns once the record
    shows FRAMES_WANTED frames and every configured stall released."""
    xdotool(env, "mousemove", "--window", str(window), *map(str, AUTO_RESET_AT), "click", "1")
    xdotool(env, "mousemove", "--window", str(window), *map(str, TIMEOUT_12_5_AT), "click", "1")
    xdotool(env, "windowfocus", str(window))
    xdotool(env, "key", "alt+s")

    def progress():
        lines = record_lines(record)
        return (sum(1 for line in lines if FRAME_RE.match(line)) >= FRAMES_WANTED and
                sum(1 for line in lines if STALL_RE.match(line)) == len(STALL_FRAMES))

    try:
        wait_for(f"{FRAMES_WANTED} frames and {len(STALL_FRAMES)} released stalls", progress,
                 300, 0.5)
    except Failure:
        print("record tail:", *record_lines(record)[-10:], sep="\n  ")
        raise


def one_run(wine, env, program, messages, workdir, case):
    logdir = os.path.join(workdir, case, LOG_DIR_NAME)
    os.makedirs(logdir)
    # A device library in the working directory that cannot be loaded: taking it would fail.
    with open(os.path.join(logdir, "PELDAQ.dll"), "wb") as f:
        f.write(b"not a library")
    record = os.path.join(workdir, case, "calls.rec")
    sim = ("instant=1;stall=none;stall.frames=" + ",".join(map(str, STALL_FRAMES)) +
           ";record=" + windows_path(record))
    with open(os.path.join(workdir, "tolvane.out"), "ab") as out:
        app = wine.start([program], logdir, {"PELDAQ_SIM": sim}, out)
    try:
        window = wait_for_window(env, app, TITLE, "the main window")
        time.sleep(0.5)  # let the window take its first paint and input
        if case == "close":
            name = xdotool(env, "getwindowname", str(window)).strip()
            geometry = xdotool(env, "getwindowgeometry", str(window))
            size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
            if name != TITLE or not size or tuple(map(int, size.groups())) != CLIENT_SIZE:
                raise Failure(f"main window {name!r} {geometry.strip()!r}, expected {TITLE!r} of "
                              f"{CLIENT_SIZE[0]}x{CLIENT_SIZE[1]}")
            xdotool(env, "windowfocus", str(window))
            xdotool(env, "key", "alt+p")
            wait_for("Play Once's stream to close", lambda: any(
                " DACOutputClose " in line for line in record_lines(record)), 180)
            lines = record_lines(record)
            if not any(OPEN_RE.match(line) for line in lines) or \
                    sum(1 for line in lines if FRAME_RE.match(line)) < 1:
                raise Failure(f"Play Once left no stream with a frame: {lines[-5:]}")
        soak(env, window, record)
        wait_for("the provisional log", lambda: [
            n for n in os.listdir(logdir) if PROVISIONAL_LOG_RE.fullmatch(n)], 180)
        told = wine.run(messages, TITLE, case, windows_path(logdir), timeout=120)
        if case != "close":
            logs_at_answer = re.search(r"final logs (\d+)", told)
            if not logs_at_answer or int(logs_at_answer.group(1)) != 1:
                raise Failure(f"{case}: the final log was not on disk when the program "
                              f"answered: {told.strip()!r}")
            if case == "session" and "answer 1" not in told:
                raise Failure(f"the program refused the log-off: {told.strip()!r}")
        try:
            code = app.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure(f"{case}: the program did not end") from None
        if code != 0:
            raise Failure(f"{case}: the program ended with {code}")
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()

    files = sorted(os.listdir(logdir))
    logs = [n for n in files if FINAL_LOG_RE.fullmatch(n)]
    events = [n[:-len(".log")] + ".events.jsonl" for n in logs]
    rest = [n for n in files if n not in logs + events and n != "PELDAQ.dll"]
    if len(logs) != 1 or rest or events[0] not in files:
        raise Failure(f"{case}: expected one final log with its events file and nothing else, "
                      f"found {files}")
    with open(os.path.join(logdir, events[0]), "rb") as f:
        for line in f.read().splitlines():
            json.loads(line)  # every line one whole JSON object, none cut off by the ending
    with open(os.path.join(logdir, logs[0]), "rb") as f:
        data = f.read()
    # Every byte of the format; the quotients carry the user's separator, where the format's
    # reader takes a point (no other comma can occur in a log).
    parse_log(data.replace(b",", b"."))
    lines = record_lines(record)
    table = table_of(completed_tests(lines))
    want = expected_log(table, DECIMAL_SEPARATOR)
    if data != want:
        raise Failure(f"{case}: the log differs from the record's:\n{data!r}\n{want!r}")
    stalls = sum(1 for line in lines if STALL_RE.match(line))
    tests = sum(t for t, _ in table.values())
    resets = sum(r for _, r in table.values())
    if stalls != len(STALL_FRAMES) or resets < len(STALL_FRAMES):
        raise Failure(f"{case}: {stalls} stalls and {resets} charged resets, "
                      f"{len(STALL_FRAMES)} of each configured")
    print(f"{case}: log {logs[0]!r}, {len(table)} rates, {tests} tests, {resets} resets, "
          f"equal to the record's")


def run(program, messages, wine_program, prefix, workdir):
    xvfb, display = start_xvfb(workdir)
    wine = None
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "PELDAQ_", "WINE"))}
        env.update(DISPLAY=f":{display}", LC_ALL="C.UTF-8", LANG="C.UTF-8")
        env.pop("WAYLAND_DISPLAY", None)
        wine = Wine(wine_program, prefix, env)
        for case in ("close", "session", "endsession"):
            one_run(wine, env, program, messages, workdir, case)
    finally:
        if wine is not None:
            wine.end()
        stop(xvfb)


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    program, messages, wine, prefix = map(os.path.abspath, sys.argv[1:])
    return run_e2e("tolvane-wine-e2e-",
                   lambda workdir: run(program, messages, wine, prefix, workdir), timed=True)


if __name__ == "__main__":
    sys.exit(main())
