#!/usr/bin/env python3
"""A whole soak run of the built program, the way an operator does it, on a virtual X display.

The program runs on the stand-in device library in instant mode with stalls on chosen frames and
a record of every device call. The test ticks "Auto Reset", picks the 12.5x timeout, starts with
Alt+S, waits until every stall has been released and a few thousand frames went out, stops with
Alt+T and closes the window. The program is given labels on its command line, which the run's
events file must carry. Then it works out from the record alone what the log must say: a test
is complete when the 100th frame after a stream open returns, and the chip resets recorded between
the previous completion (or the run's first open) and this one are charged to it. Every data line
of the log must agree, and no rate may be missing.

Usage: soak_e2e.py <path of the tolvane program>
Exits 77 (skipped) when Xvfb or xdotool is not installed.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

from e2e_support import (AUTO_RESET_AT, FRAME_RE, OPEN_RE, RESET_RE, STALL_RE, TIMEOUT_12_5_AT,
                         Failure, display_env, record_lines, run_e2e, start_xvfb, stop, wait_for,
                         wait_for_window, xdotool)

# Spread over the first few thousand frames; none a multiple of 100, so that no reset by the stop
# sequence can release the last frame of a test that then counts.
STALL_FRAMES = [37, 150, 263, 301, 488, 555, 612, 799, 845, 1010,
                1234, 1399, 1502, 1777, 1950, 2222, 2468, 2601, 2999, 3333]
FRAMES_WANTED = 4000


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Failure("the X server closed the connection")
        data += chunk
    return data


def close_window(display, window):
    """Asks the window to close as a window manager would: a WM_DELETE_WINDOW client message.

    Spoken in the X protocol directly, since a bare X server has no window manager to do it.
    """
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(f"/tmp/.X11-unix/X{display}")
    try:
        sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        head = recv_exactly(sock, 8)
        recv_exactly(sock, struct.unpack("<H", head[6:8])[0] * 4)
        if head[0] != 1:
            raise Failure("the X server refused the connection")

        def intern(name):
            padded = name + b"\0" * (-len(name) % 4)
            sock.sendall(struct.pack("<BBHH2x", 16, 0, 2 + len(padded) // 4, len(name)) + padded)
            reply = recv_exactly(sock, 32)
            if reply[0] != 1:
                raise Failure(f"InternAtom {name!r} failed with X error {reply[1]}")
            return struct.unpack("<I", reply[8:12])[0]

        protocols = intern(b"WM_PROTOCOLS")
        delete = intern(b"WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        sock.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        intern(b"WM_PROTOCOLS")  # a round trip: the event has been handled by the server
    finally:
        sock.close()


def expected_from_record(lines):
    """Per rate in Hz: [tests, resets], from the device calls alone."""
    per_rate = {}
    rate = None
    frames = 0
    pending = 0
    for line in lines:
        opened = OPEN_RE.match(line)
        if opened:
            # Log lines are per 100 Hz step; the first test's rate is rounded to its step.
            rate = round(float(opened.group(1)) / 100) * 100
            frames = 0
        elif FRAME_RE.match(line) and rate is not None:
            frames += 1
            if frames == 100:
                entry = per_rate.setdefault(rate, [0, 0])
                entry[0] += 1
                entry[1] += pending
                pending = 0
        elif RESET_RE.match(line) and rate is not None:
            pending += 1
    return per_rate


def check_log(log_bytes, per_rate):
    lines = log_bytes.split(b"\r\n")
    if lines[-1] != b"":
        raise Failure("the log does not end with CR LF")
    lines = lines[:-1]
    if lines[0] != b"Hz\tTests\tResets/100":
        raise Failure(f"unexpected log header {lines[0]!r}")
    seen = {}
    previous = 0
    for raw in lines[1:]:
        if raw == b"\x85":
            continue
        fields = raw.decode("latin-1").split("\t")
        if len(fields) != 3:
            raise Failure(f"malformed log line {raw!r}")
        hz, tests, quotient = int(fields[0]), int(fields[1]), fields[2]
        if hz <= previous:
            raise Failure(f"log rates out of order at {hz}")
        previous = hz
        if hz not in per_rate:
            raise Failure(f"the log has {hz} Hz, where the record completed no test")
        want_tests, want_resets = per_rate[hz]
        if tests != want_tests:
            raise Failure(f"{hz} Hz: log says {tests} tests, the record {want_tests}")
        want = want_resets / want_tests
        if abs(float(quotient) - want) > 1e-12 * max(1.0, want):
            raise Failure(f"{hz} Hz: log says {quotient} resets per test, the record "
                          f"{want_resets}/{want_tests}")
        seen[hz] = (tests, quotient)
    missing = sorted(set(per_rate) - set(seen))
    if missing:
        raise Failure(f"rates with completed tests missing from the log: {missing[:10]}")
    return seen


def run(program, workdir):
    xvfb, display = start_xvfb(workdir)
    app = None
    try:
        env = display_env(display)
        record = os.path.join(workdir, "calls.rec")
        app_env = dict(env, QT_QPA_PLATFORM="xcb", PELDAQ_SIM=(
            "instant=1;stall=none;stall.frames=" + ",".join(map(str, STALL_FRAMES)) +
            ";record=" + record))
        logdir = os.path.join(workdir, "run")
        os.mkdir(logdir)
        with open(os.path.join(workdir, "tolvane.out"), "wb") as out:
            app = subprocess.Popen([program, "--label", "firmware=2.3.1-rc2", "--label=rig=3"],
                                   cwd=logdir, env=app_env, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        window = wait_for_window(env, app, "Tolvane", "the main window")
        time.sleep(0.5)  # let the window take its first paint and input
        xdotool(env, "mousemove", "--window", str(window), *map(str, AUTO_RESET_AT), "click", "1")
        xdotool(env, "mousemove", "--window", str(window), *map(str, TIMEOUT_12_5_AT), "click", "1")
        xdotool(env, "windowfocus", str(window))
        xdotool(env, "key", "alt+s")

        def progress():
            lines = record_lines(record)
            frames = sum(1 for line in lines if FRAME_RE.match(line))
            stalls = sum(1 for line in lines if STALL_RE.match(line))
            return frames >= FRAMES_WANTED and stalls == len(STALL_FRAMES)

        try:
            wait_for(f"{FRAMES_WANTED} frames and {len(STALL_FRAMES)} released stalls", progress,
                     300, 0.5)
        except Failure:
            lines = record_lines(record)
            print("record tail:", *lines[-10:], sep="\n  ")
            raise
        if not any(OPEN_RE.match(line) for line in record_lines(record)):
            raise Failure("the run did not start")

        xdotool(env, "key", "alt+t")
        logs = wait_for("the run log", lambda: [
            name for name in os.listdir(logdir) if re.fullmatch(r"\d{8} \d{6} to \d{8} \d{6}\.log",
                                                                name)], 60)
        close_window(display, window)
        try:
            code = app.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after its window was closed")
        if code != 0:
            raise Failure(f"the program ended with {code}")

        if len(logs) != 1:
            raise Failure(f"expected one log, found {logs}")
        events = [name[:-len(".log")] + ".events.jsonl" for name in logs]
        leftovers = [name for name in os.listdir(logdir) if name not in logs + events]
        if leftovers:
            raise Failure(f"files besides the log remain: {leftovers}")
        # The command line's labels are in the run's start event.
        with open(os.path.join(logdir, events[0]), encoding="utf-8") as f:
            start = json.loads(f.readline())
        if start.get("event") != "start" or start.get("labels") != {"firmware": "2.3.1-rc2",
                                                                     "rig": "3"}:
            raise Failure(f"the events file starts with {start}")
        lines = record_lines(record)
        stall_count = sum(1 for line in lines if STALL_RE.match(line))
        if stall_count != len(STALL_FRAMES):
            raise Failure(f"{stall_count} stalls recorded, {len(STALL_FRAMES)} configured")
        per_rate = expected_from_record(lines)
        with open(os.path.join(logdir, logs[0]), "rb") as f:
            seen = check_log(f.read(), per_rate)
        tests = sum(t for t, _ in per_rate.values())
        resets = sum(r for _, r in per_rate.values())
        if resets < len(STALL_FRAMES):
            raise Failure(f"only {resets} counted resets for {len(STALL_FRAMES)} stalls")
        print(f"log {logs[0]!r}: {len(seen)} rates, {tests} tests, {resets} resets; "
              f"agrees with the record")
    finally:
        if app is not None and app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        stop(xvfb)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_e2e("tolvane-e2e-", lambda workdir: run(os.path.abspath(sys.argv[1]), workdir))


if __name__ == "__main__":
    sys.exit(main())
