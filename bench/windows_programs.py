#!/usr/bin/env python3
"""Figures of the Windows builds' tolvane-soak.exe under wine, 32-bit (Debian's 32-bit wine in a
64-bit prefix, as on 64-bit Windows) and 64-bit, each against the Linux build's tolvane-soak in
the same run, on the stand-in:

- Duty at 4 410 000 Hz: a run whose every test is at that rate (--rates 4410000-4410000); duty
  at random rates: a run starting there that draws a new rate after every test, as long; and
  runs of one test (100 frames) at 4 410 000 Hz, whose wall time holds the run's start and stop. Duty is the frames' ideal time
  (points / open clock, summed over the record's successful frame calls) over the device's wall
  time in the JSON summary.
- Stall to reset at 4 000 000 Hz with "1.25×", the stall blocking and spinning: one stall in the
  first test of each run; the figure is how long the stream had been still when the watchdog's
  reset came, from the reset's event in the events file (still_s, in ms).
- How late a timed wait wakes, chained as the stand-in paces its frames at 4 410 000 Hz
  (bench/WaitLateness.cpp, built here for each of the three): wine's own share of the duty.
- Start-up of the 32-bit tolvane.exe under the 32-bit wine against wine's own 32-bit notepad
  (bench/wine_startup.py, in a 64-bit prefix of its own).
- False resets of a healthy device at 4 000 000 Hz with "1.25×" while the machine is kept busy
  (CPU-bound processes at normal priority and a pair that wake each other through pipes), for
  the 32-bit tolvane-soak.exe: every chip reset is a false one, counted from the stand-in's
  record; the reset events say what the judgment saw of the worker.

Usage: windows_programs.py --bin build/bin --win32 build-win32 --win64 build-win64 --out FILE
       [--busy-seconds 600] [--only duty|wait|stall|startup|busy ...]
One wine prefix of its own (made by wine64) with a persistent wine server serves every run.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stall_judgment as sj  # noqa: E402

WINE_DIR = "/usr/lib/wine"
FRAME_POINTS = 11264


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Variant:
    """One build of tolvane-soak: the Linux one, or a Windows one under its wine."""

    def __init__(self, name, command, windows, env):
        self.name, self.command, self.windows, self.env = name, command, windows, env

    def path(self, unix_path):
        return windows_path(unix_path) if self.windows else unix_path

    def run(self, args, sim, cwd, timeout):
        env = dict(self.env, PELDAQ_SIM=sim)
        with tempfile.TemporaryFile() as out:  # wine's services would hold a pipe open
            done = subprocess.run(self.command + args, env=env, cwd=cwd, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  timeout=timeout)
            out.seek(0)
            text = out.read().decode(errors="replace")
        return done.returncode, text


def one_run(variant, args, sim_extra, seconds_guard):
    """A tolvane-soak run with a record; returns (summary, record lines, reset events)."""
    with tempfile.TemporaryDirectory(prefix="tolvane-winbench-") as cwd:
        out = os.path.join(cwd, "summary.json")
        record = os.path.join(cwd, "record.txt")
        sim = f"{sim_extra};record={variant.path(record)}"
        code, text = variant.run(args + ["--json", variant.path(out), "--log-dir",
                                         variant.path(cwd), "--quiet"], sim, cwd, seconds_guard)
        if not os.path.exists(out):
            raise RuntimeError(f"{variant.name}: no summary (status {code}): {text[-1000:]}")
        with open(out, encoding="utf-8") as f:
            summary = json.load(f)
        with open(record, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        events = []
        for name in sorted(os.listdir(cwd)):
            if name.endswith(".events.jsonl"):
                with open(os.path.join(cwd, name), encoding="utf-8") as f:
                    events += [json.loads(line) for line in f if '"event":"reset"' in line]
    return summary, lines, events


def duty_of(summary, lines):
    clock, ideal, frames, resets = {}, 0.0, 0, 0
    for line in lines:
        m = sj.FRAME_RE.match(line)
        if m:
            if m.group(3) == "0":
                ideal += int(m.group(2)) / clock[int(m.group(1))]
                frames += 1
            continue
        m = sj.OPEN_RE.match(line)
        if m and m.group(3) == "0":
            clock[int(m.group(1))] = float(m.group(2))
            continue
        if sj.RESET_RE.match(line):
            resets += 1
    return ideal / summary["devices"][0]["duration_s"], frames, resets


def duty(variant, runs, random_seconds):
    # The stream's duty at one rate: a run drawing every test's rate from 4 410 000 Hz alone, as
    # long as the run at random rates, so that the run's own start and stop (its files made and
    # placed) weigh as little in it as in a night.
    summary, lines, _ = one_run(variant, ["--rates", "4410000-4410000", "--duration",
                                          f"{random_seconds:g}s", "--seed", "1"],
                                "stall=none", random_seconds + 300)
    at_rate = duty_of(summary, lines)[0]
    # Runs of one test: the stream and the run's start and stop together.
    single = []
    for _ in range(runs):
        summary, lines, _ = one_run(variant, ["--rate", "4410000", "--tests", "1", "--seed", "1"],
                                    "stall=none", 300)
        single.append(duty_of(summary, lines)[0])
    summary, lines, _ = one_run(variant, ["--rate", "4410000", "--duration",
                                          f"{random_seconds:g}s", "--seed", "1"],
                                "stall=none", random_seconds + 300)
    at_random, frames, resets = duty_of(summary, lines)
    return {"duty_4410000": at_rate, "duty_one_test": statistics.median(single),
            "duty_one_test_runs": single, "duty_random": at_random,
            "random_seconds": random_seconds, "random_frames": frames,
            "random_false_resets": resets}


def stall_to_reset(variant, runs):
    result = {}
    for kind in ("block", "spin"):
        still = []
        workers = []
        for i in range(runs):
            # A stall on a frame 20 to 80 of the first test, so that it lands anywhere between
            # two ticks (the 14 ms interval is about five frames).
            frame = 20 + (i * 37) % 61
            _, _, events = one_run(variant, ["--rate", "4000000", "--timeout", "1.25",
                                             "--tests", "1", "--seed", "1"],
                                   f"stall=none;stall.frames={frame};stall.kind={kind}", 300)
            watchdog = [e for e in events if e.get("by") == "watchdog"]
            if watchdog:
                still.append(watchdog[0]["still_s"] * 1e3)
                workers.append(watchdog[0].get("worker"))
        result[kind] = {"runs": runs, "reset_runs": len(still),
                        "median_ms": statistics.median(still) if still else None,
                        "max_ms": max(still) if still else None, "still_ms": still,
                        "worker_seen": sorted(set(w for w in workers if w))}
    return result


def busy(variant, seconds, hogs):
    load = sj.busy_load(hogs)
    try:
        time.sleep(1.0)
        summary, lines, events = one_run(variant, ["--rate", "4000000", "--timeout", "1.25",
                                                   "--duration", f"{seconds:g}s"],
                                         "stall=none", seconds + 600)
    finally:
        for p in load:
            p.kill()
            p.wait()
    resets = sum(1 for line in lines if sj.RESET_RE.match(line))
    return {"seconds": seconds, "cpu_bound": hogs, "wakers": 2,
            "tests": summary["devices"][0]["tests"], "false_resets": resets,
            "host_late": summary["devices"][0].get("host_late"),
            "worker_seen": sorted(set(e.get("worker") for e in events if e.get("worker"))),
            "load_average": os.getloadavg()}


def wait_lateness(variant, scratch):
    """bench/WaitLateness.cpp built for the variant's platform and run there."""
    compiler = {"linux": "g++", "win32": "i686-w64-mingw32-g++-posix",
                "win64": "x86_64-w64-mingw32-g++-posix"}[variant.name]
    exe = os.path.join(scratch, f"wait_lateness_{variant.name}" +
                       (".exe" if variant.windows else ""))
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "WaitLateness.cpp")
    subprocess.run([compiler, "-std=c++20", "-O2", "-static", "-o", exe, source, "-pthread"],
                   check=True, timeout=300)
    command = variant.command[:-1] + [exe]
    done = subprocess.run(command, env=variant.env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def startup32(args, wine_env):
    """wine_startup.py for the 32-bit build, its prefix made by wine64 first (a 64-bit one)."""
    prefix = tempfile.mkdtemp(prefix="tolvane-winbench-startup-")
    env = dict(wine_env, WINEPREFIX=prefix)
    server = os.path.join(WINE_DIR, "wineserver")
    try:
        subprocess.run([server, "-p"], env=env, check=True, timeout=60)
        with tempfile.TemporaryFile() as out:
            subprocess.run([os.path.join(WINE_DIR, "wine64"), "cmd", "/c", "exit"], env=env,
                           stdout=out, stderr=out, timeout=600, check=True)
        subprocess.run([server, "-k"], env=env, capture_output=True, timeout=60)
        out = os.path.join(prefix, "startup.json")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "wine_startup.py"),
                        "--bin", os.path.abspath(args.bin),
                        "--win-bin", os.path.join(os.path.abspath(args.win32), "bin"),
                        "--wine64", os.path.join(WINE_DIR, "wine"), "--prefix", prefix,
                        "--out", out, "--runs", str(args.runs)], check=True, timeout=1800)
        with open(out, encoding="utf-8") as f:
            return json.load(f)
    except (subprocess.SubprocessError, OSError, ValueError) as error:
        return {"error": f"the 32-bit start-up was not measured: {error}"}
    finally:
        subprocess.run([server, "-k"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--win32", required=True)
    parser.add_argument("--win64", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix", default=None)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--random-seconds", type=float, default=30.0)
    parser.add_argument("--busy-seconds", type=float, default=600.0)
    parser.add_argument("--hogs", type=int, default=4)
    parser.add_argument("--only", choices=("duty", "wait", "stall", "startup", "busy"),
                        action="append")
    args = parser.parse_args()
    parts = args.only or ["duty", "wait", "stall", "startup", "busy"]

    prefix = os.path.abspath(args.prefix or tempfile.mkdtemp(prefix="tolvane-winbench-prefix-"))
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("PELDAQ_", "WINE", "QT_", "DISPLAY", "WAYLAND"))}
    wine_env = dict(base, WINEPREFIX=prefix, WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    server = os.path.join(WINE_DIR, "wineserver")
    os.makedirs(prefix, exist_ok=True)
    subprocess.run([server, "-p"], env=wine_env, check=True, timeout=60)
    with tempfile.TemporaryFile() as out:
        subprocess.run([os.path.join(WINE_DIR, "wine64"), "cmd", "/c", "exit"], env=wine_env,
                       stdout=out, stderr=out, timeout=600, check=True)
    variants = [
        Variant("linux", [os.path.join(os.path.abspath(args.bin), "tolvane-soak")], False, base),
        Variant("win32", [os.path.join(WINE_DIR, "wine"),
                          os.path.join(os.path.abspath(args.win32), "bin", "tolvane-soak.exe")],
                True, wine_env),
        Variant("win64", [os.path.join(WINE_DIR, "wine64"),
                          os.path.join(os.path.abspath(args.win64), "bin", "tolvane-soak.exe")],
                True, wine_env),
    ]
    result = {"load_average_at_start": os.getloadavg()}
    try:
        for v in variants:
            figures = {}
            if "duty" in parts:
                figures["duty"] = duty(v, args.runs, args.random_seconds)
            if "wait" in parts:
                figures["wait"] = wait_lateness(v, prefix)
            if "stall" in parts:
                figures["stall_to_reset"] = stall_to_reset(v, args.runs)
            result[v.name] = figures
            print(v.name, json.dumps(figures), flush=True)
        if "startup" in parts:
            result["startup32"] = startup32(args, wine_env)
        if "busy" in parts:
            result["win32"]["busy"] = busy(variants[1], args.busy_seconds, args.hogs)
            print("win32 busy", json.dumps(result["win32"]["busy"]), flush=True)
    finally:
        subprocess.run([server, "-k"], env=wine_env, capture_output=True, timeout=60)
        if not args.prefix:
            shutil.rmtree(prefix, ignore_errors=True)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
