#!/usr/bin/env python3
"""Whole-program figures of build/bin/tolvane under Xvfb, each next to its limit or its peer.

- Start-up: exec to the main window mapped, against bench/BareWindow.cpp (bare_window), in
  alternating runs; medians.
- Idle cost of a night: CPU seconds (utime + stime of /proc/<pid>/stat) per wall second during a
  soak run at real pacing, once with the "1.25×" timeout and once with "12.5×". The run is driven
  the way an operator would: a click on the timeout item, then Alt+S to start and Alt+T to stop,
  through xdotool.
- Peak resident memory (VmHWM) of the program after those runs, against the bare window's.

Writes one JSON file; a part that cannot be measured carries the reason instead of figures.
"""

import argparse
import ctypes
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

# The main window's client area and the timeout group's place in it (top-docked controls:
# rate label 24, slider 24, Auto Reset 32, then the group; its items sit 16 px down, in two
# columns of (width - 16) / 2 starting 8 px in).
WINDOW_WIDTH = 256
TIMEOUT_ITEMS_Y = 24 + 24 + 32 + 16 + 9
TIMEOUT_ITEM_X = [8 + 12, 8 + (WINDOW_WIDTH - 16) // 2 + 12]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class XMapEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("event", ctypes.c_ulong),
        ("window", ctypes.c_ulong),
        ("override_redirect", ctypes.c_int),
    ]


class XTextProperty(ctypes.Structure):
    _fields_ = [
        ("value", ctypes.c_void_p),
        ("encoding", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("nitems", ctypes.c_ulong),
    ]


MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class Screen:
    """An Xvfb server of our own, and a connection that watches top-level windows being mapped."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # The server writes its number and then a newline; the pipe stays open for both.
        text = b""
        deadline = time.monotonic() + 20
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                break
            text += chunk
        os.close(read_end)
        number = text.decode().strip()
        if not number:
            self.server.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XGetWMName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XTextProperty)]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(self.name.encode())
        if not self.display:
            self.close()
            raise RuntimeError(f"cannot connect to Xvfb at {self.name}")
        x.XSelectInput(self.display, x.XDefaultRootWindow(self.display), SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(self.display)
        self.fd = x.XConnectionNumber(self.display)

    def title(self, window):
        prop = XTextProperty()
        if not self.x.XGetWMName(self.display, window, ctypes.byref(prop)) or not prop.value:
            return ""
        text = ctypes.string_at(prop.value, prop.nitems).decode("utf-8", "replace")
        self.x.XFree(prop.value)
        return text

    def drain(self):
        event = XEvent()
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, ctypes.byref(event))

    def wait_mapped(self, title, timeout):
        """Waits for a top-level window with this title to be mapped; (window, time) or None."""
        deadline = time.monotonic() + timeout
        event = XEvent()
        while True:
            while self.x.XPending(self.display):
                self.x.XNextEvent(self.display, ctypes.byref(event))
                if event.type != MAP_NOTIFY:
                    continue
                seen = time.monotonic()
                mapped = ctypes.cast(ctypes.byref(event), ctypes.POINTER(XMapEvent)).contents
                if not mapped.override_redirect and self.title(mapped.window) == title:
                    return mapped.window, seen
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)

    def close(self):
        if getattr(self, "display", None):
            self.x.XCloseDisplay(ctypes.c_void_p(self.display))
            self.display = None
        self.server.terminate()
        try:
            self.server.wait(5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


def cpu_seconds(pid, tid=None):
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command: state is field 3; utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def threads(pid):
    return {int(t) for t in os.listdir(f"/proc/{pid}/task")}


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def end(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Program:
    def __init__(self, screen, command, title, env, cwd):
        self.screen = screen
        path = command[0]
        screen.drain()
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        found = screen.wait_mapped(title, 20)
        if found is None:
            end(self.process)
            raise RuntimeError(f"{os.path.basename(path)} showed no window titled {title!r}")
        self.window, self.shown = found
        self.pid = self.process.pid

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.screen.name)
        subprocess.run(["xdotool", *args], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)

    def click(self, x, y):
        self.xdotool("mousemove", "--window", str(self.window), str(x), str(y), "click", "1")

    def key(self, keys):
        self.xdotool("windowfocus", "--sync", str(self.window))
        self.xdotool("key", "--clearmodifiers", keys)

    def end(self):
        end(self.process)


def environment(screen):
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = screen.name
    env["PELDAQ_SIM"] = "stall=none"
    return env


def measure_startup(screen, bin_dir, env, cwd, runs):
    programs = {
        "tolvane": ([os.path.join(bin_dir, "tolvane")], "Tolvane"),
        "bare": ([os.path.join(bin_dir, "bare_window")], "Bare window"),
        "bare_text": ([os.path.join(bin_dir, "bare_window"), "text"], "Bare window"),
    }
    order = list(programs)
    times = {name: [] for name in programs}
    for i in range(runs + 1):  # the first round warms the page cache and is not counted
        for name in order if i % 2 == 0 else reversed(order):
            command, title = programs[name]
            p = Program(screen, command, title, env, cwd)
            p.end()
            if i >= 1:
                times[name].append((p.shown - p.started) * 1e3)
    return {
        "runs": runs,
        **{f"{name}_ms": times[name] for name in programs},
        **{f"{name}_median_ms": statistics.median(times[name]) for name in programs},
    }


def measure_idle(screen, bin_dir, env, cwd, seconds):
    """Soak runs with each timeout; returns (figures, peak KiB of tolvane, error)."""
    p = Program(screen, [os.path.join(bin_dir, "tolvane")], "Tolvane", env, cwd)
    figures = []
    try:
        time.sleep(1.0)
        base = threads(p.pid)
        for item, label in ((0, "1.25×"), (1, "12.5×")):
            p.click(TIMEOUT_ITEM_X[item], TIMEOUT_ITEMS_Y)
            logs_before = set(os.listdir(cwd))
            p.key("alt+s")
            deadline = time.monotonic() + 5
            while len(threads(p.pid) - base) == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            if not threads(p.pid) - base:
                return figures, vm_hwm_kib(p.pid), (
                    "Alt+S (\"&Start\") started no worker thread: the soak-run handlers do not "
                    "start a run yet")
            time.sleep(2.0)  # past the start and the first ticks
            tids = threads(p.pid)
            cpu0 = cpu_seconds(p.pid)
            per0 = {t: cpu_seconds(p.pid, t) for t in tids}
            wall0 = time.monotonic()
            time.sleep(seconds)
            cpu1 = cpu_seconds(p.pid)
            wall1 = time.monotonic()
            per1 = {}
            for t in tids:
                try:
                    per1[t] = cpu_seconds(p.pid, t)
                except OSError:
                    pass
            p.key("alt+t")
            deadline = time.monotonic() + 20
            while threads(p.pid) - base and time.monotonic() < deadline:
                time.sleep(0.05)
            stopped = not (threads(p.pid) - base)
            new_logs = sorted(set(os.listdir(cwd)) - logs_before)
            by_thread = {}
            for t in per1:
                role = "ui" if t == p.pid else ("worker" if t in tids - base else "other")
                by_thread[role] = by_thread.get(role, 0.0) + per1[t] - per0[t]
            figures.append({
                "timeout": label,
                "wall_s": wall1 - wall0,
                "cpu_s": cpu1 - cpu0,
                "by_thread_s": by_thread,
                "stopped": stopped,
                "logs": new_logs,
            })
        time.sleep(0.5)
        return figures, vm_hwm_kib(p.pid), None
    finally:
        p.end()


def measure_bare_peak(screen, bin_dir, env, cwd):
    p = Program(screen, [os.path.join(bin_dir, "bare_window")], "Bare window", env, cwd)
    try:
        time.sleep(1.5)
        return vm_hwm_kib(p.pid)
    finally:
        p.end()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--seconds", type=float, default=45.0)
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)

    result = {}
    screen = Screen()
    try:
        env = environment(screen)
        with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
            try:
                result["startup"] = measure_startup(screen, args.bin, env, cwd, args.runs)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                result["startup_error"] = str(e)
            try:
                idle, peak, error = measure_idle(screen, args.bin, env, cwd, args.seconds)
                if idle:
                    result["idle"] = idle
                if error:
                    result["idle_error"] = error
                bare = measure_bare_peak(screen, args.bin, env, cwd)
                result["peak"] = {
                    "tolvane_kib": peak,
                    "bare_kib": bare,
                    "when": "after soak runs with both timeouts" if idle else
                            "after start-up (no soak run could be started)",
                }
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                result.setdefault("idle_error", str(e))
                result["peak_error"] = str(e)
    finally:
        screen.close()
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
    for key in ("startup_error", "idle_error", "peak_error"):
        if key in result:
            print(f"whole_program: {key}: {result[key]}", file=sys.stderr)


if __name__ == "__main__":
    main()
