#!/usr/bin/env python3
"""Figures of the terminal runner, build/bin/tolvane-soak, each next to its goal and a peer
measured in the same run.

- False resets on a busy machine: a soak run on a healthy device paced in real time
  (`stall=none`) at 4 000 000 Hz with the "1.25×" timeout while every core is kept busy by
  ordinary processes, started before the run and ended after it; the peer is a shorter run
  without them. Every chip reset is a false one; they are counted from the run's JSON summary
  and, independently, from the stand-in's call record.
- Whole-program CPU: CPU seconds per wall second of tolvane-soak during a real-paced run
  starting at 4 000 000 Hz with "1.25×", next to the window's (build/bin/tolvane under Xvfb, its
  run started with Alt+S, "&Start", through xdotool), in alternating runs. Both draw their own
  rates, so each thread's time on a processor and its sleeps are kept too: the worker sleeps
  once in every frame call, which gives the frames played and a CPU per frame.
- Stream duty of four devices at once at 4 410 000 Hz, each against one device alone run just
  before, with the same seed (so the same rates); once as a soak run goes and once without
  Auto Reset, whose false resets on a busy machine cut frames short. Duty is the frames' ideal time (points / open
  clock, summed over every frame call in the stand-in's record) over the device's wall time in
  the JSON summary.

One part runs at a time. Writes one JSON file; a part that cannot be measured carries the reason
instead of figures.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the benchmarks
import whole_program as wp  # noqa: E402

RATE_TOP = 4000000
RATE_DUTY = 4410000
SEED = 1  # of the duty runs' rate sequence, so that both play the same rates
SAMPLE_CONFIG = "stall=none"
FOUR_DEVICES = ";".join(f"device={i}:0x8068:DAC {i}" for i in range(4))

OPEN_RE = re.compile(r"^\d+ DACOutputOpen (\d+) (\S+) = (\d+)$")
FRAME_RE = re.compile(r"^\d+ DACOutputFrameRaw (\d+) (\d+) \S+ = (\d+)$")
RESET_RE = re.compile(r"^\d+ PELDAQ_ResetChip (\d+) = \d+$")
STALL_RE = re.compile(r"^\d+ stall ")


def soak_command(bin_dir, *args):
    return [os.path.join(bin_dir, "tolvane-soak"), *args]


def soak_env(config):
    env = {k: v for k, v in os.environ.items() if k != "PELDAQ_SIM"}
    env["PELDAQ_SIM"] = config
    return env


def wait_soak(process, out, timeout):
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        wp.end(process)
        raise RuntimeError(f"tolvane-soak did not end within {timeout:.0f} s")
    summary = wp_load_json(out)
    if summary is None:
        raise RuntimeError(f"tolvane-soak ended with status {process.returncode} and wrote no "
                           "JSON summary")
    return summary


def wp_load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def thread_figures(pid):
    """Per thread: CPU seconds (utime + stime), time on a processor and time waiting for one in
    ns (schedstat), and its context switches: the times it went to sleep (voluntary; the worker
    sleeps exactly once in every frame call, so for it these are the frames played) and the
    times it was preempted."""
    figures = {}
    for tid in wp.threads(pid):
        base = f"/proc/{pid}/task/{tid}"
        try:
            cpu = wp.cpu_seconds(pid, tid)
            with open(f"{base}/schedstat", encoding="ascii") as f:
                run_ns, wait_ns = (int(v) for v in f.read().split()[:2])
            switches = {}
            with open(f"{base}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches[line.split("_")[0]] = int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
        figures[tid] = {"cpu_s": cpu, "run_ns": run_ns, "wait_ns": wait_ns,
                        "sleeps": switches.get("voluntary", 0),
                        "preempted": switches.get("nonvoluntary", 0)}
    return figures


def scheduling(pid, tid):
    """The thread's policy and nice value (fields 41 and 19 of its stat)."""
    with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    policy = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH",
              5: "SCHED_IDLE"}.get(int(fields[38]), fields[38])
    return {"policy": policy, "nice": int(fields[16])}


def rtprio_limit(pid):
    with open(f"/proc/{pid}/limits", encoding="ascii") as f:
        for line in f:
            if line.startswith("Max realtime priority"):
                return line.split()[3]
    return None


class CpuWindow:
    """CPU of a process and of each of its threads between two readings."""

    def __init__(self, pid):
        self.pid = pid
        self.wall0 = time.monotonic()
        self.cpu0 = wp.cpu_seconds(pid)
        self.per0 = thread_figures(pid)

    def close(self, roles):
        cpu1 = wp.cpu_seconds(self.pid)
        wall1 = time.monotonic()
        per1 = thread_figures(self.pid)
        by_role = {}
        for tid, after in per1.items():
            before = self.per0.get(tid, dict.fromkeys(after, 0))
            role = roles.get(tid, "other")
            entry = by_role.setdefault(role, {"cpu_s": 0.0, "on_cpu_s": 0.0, "queued_s": 0.0,
                                              "sleeps": 0, "preempted": 0})
            entry["cpu_s"] += after["cpu_s"] - before["cpu_s"]
            entry["on_cpu_s"] += (after["run_ns"] - before["run_ns"]) / 1e9
            entry["queued_s"] += (after["wait_ns"] - before["wait_ns"]) / 1e9
            entry["sleeps"] += after["sleeps"] - before["sleeps"]
            entry["preempted"] += after["preempted"] - before["preempted"]
        return {
            "wall_s": wall1 - self.wall0,
            "cpu_s": cpu1 - self.cpu0,
            "on_cpu_s": sum(e["on_cpu_s"] for e in by_role.values()),
            "by_thread": by_role,
        }


def soak_roles(pid, devices=1):
    """Thread roles of tolvane-soak by creation order: the main thread, the signal thread, then
    per device the provisional log's writer and the worker, then one controller per device."""
    tids = sorted(wp.threads(pid))
    roles = {tids[0]: "main"}
    if len(tids) != 2 + 3 * devices:
        return roles
    roles[tids[1]] = "signals"
    for d in range(devices):
        roles[tids[2 + 2 * d]] = "provisional log"
        roles[tids[3 + 2 * d]] = "worker"
    for tid in tids[2 + 2 * devices:]:
        roles[tid] = "controller"
    return roles


def log_tests(path):
    """(tests, ideal seconds of those tests) from a log's table."""
    tests = 0
    ideal = 0.0
    with open(path, encoding="cp1252", newline="") as f:
        for line in f.read().split("\r\n"):
            fields = line.split("\t")
            if len(fields) == 3 and fields[0].isdigit():
                tests += int(fields[1])
                ideal += int(fields[1]) * 100 * 11264 / int(fields[0])
    return tests, ideal


# ----- whole-program CPU -----

def window_cpu(bin_dir, seconds):
    screen = wp.Screen()
    try:
        env = wp.environment(screen)
        with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
            p = wp.Program(screen, [os.path.join(bin_dir, "tolvane")], "Tolvane", env, cwd)
            try:
                time.sleep(1.0)
                base = wp.threads(p.pid)
                p.click(wp.TIMEOUT_ITEM_X[0], wp.TIMEOUT_ITEMS_Y)  # "1.25×"
                p.key("alt+s")
                started = time.monotonic()
                deadline = started + 5
                while len(wp.threads(p.pid) - base) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                new = sorted(wp.threads(p.pid) - base)
                if len(new) < 2:
                    raise RuntimeError("Alt+S (\"&Start\") started no worker thread")
                # The start sequence starts the provisional log's writer, then the worker.
                roles = {p.pid: "ui", new[0]: "provisional log", new[1]: "worker"}
                time.sleep(2.0)
                window = CpuWindow(p.pid)
                time.sleep(seconds)
                figures = window.close(roles)
                p.key("alt+t")
                stopped_at = time.monotonic()
                deadline = stopped_at + 20
                while wp.threads(p.pid) - base and time.monotonic() < deadline:
                    time.sleep(0.05)
                logs = [n for n in os.listdir(cwd) if " to " in n and n.endswith(".log")]
                if logs:
                    figures["tests"], figures["ideal_s"] = log_tests(os.path.join(cwd, logs[0]))
                    figures["run_wall_s"] = stopped_at - started
            finally:
                p.end()
    finally:
        screen.close()
    return figures


def soak_cpu(bin_dir, seconds):
    with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
        out = os.path.join(cwd, "summary.json")
        # Progress goes to a file, as under a service manager: one plain line every 10 s.
        with open(os.path.join(cwd, "progress.txt"), "wb") as progress:
            process = subprocess.Popen(
                soak_command(bin_dir, "--rate", str(RATE_TOP), "--timeout", "1.25",
                             "--duration", f"{seconds + 4:.0f}s", "--json", out, "--log-dir", cwd),
                env=soak_env(SAMPLE_CONFIG), cwd=cwd, stdout=progress, stderr=subprocess.STDOUT)
            try:
                time.sleep(2.0)
                roles = soak_roles(process.pid)
                window = CpuWindow(process.pid)
                time.sleep(seconds)
                figures = window.close(roles)
                summary = wait_soak(process, out, seconds + 60)
            finally:
                wp.end(process)
        device = summary["devices"][0]
        figures["tests"], figures["ideal_s"] = log_tests(device["log"])
        figures["run_wall_s"] = device["duration_s"]
        figures["seed"] = summary["seed"]
    return figures


def measure_cpu(bin_dir, seconds, rounds):
    """Alternating runs of the window and of tolvane-soak; figures summed over the rounds."""
    runs = {"window": [], "soak": []}
    for i in range(rounds):
        order = ("window", "soak") if i % 2 == 0 else ("soak", "window")
        for name in order:
            runs[name].append((window_cpu if name == "window" else soak_cpu)(bin_dir, seconds))
    result = {"seconds": seconds, "rounds": rounds}
    for name, items in runs.items():
        total = {"wall_s": 0.0, "cpu_s": 0.0, "on_cpu_s": 0.0, "tests": 0, "ideal_s": 0.0,
                 "run_wall_s": 0.0, "by_thread": {}}
        for item in items:
            for key in ("wall_s", "cpu_s", "on_cpu_s", "tests", "ideal_s", "run_wall_s"):
                total[key] += item.get(key, 0)
            for role, figures in item["by_thread"].items():
                entry = total["by_thread"].setdefault(role, dict.fromkeys(figures, 0))
                for key, value in figures.items():
                    entry[key] += value
        total["runs"] = items
        result[name] = total
    return result


# ----- false resets on a busy machine -----

def machine_times():
    with open("/proc/stat", encoding="ascii") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle + iowait
    return sum(fields[:8]), idle


def busy_run(bin_dir, seconds, busy):
    """One soak run on a healthy device with busy processes (one per core) or without."""
    cores = os.cpu_count() or 1
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(cores if busy else 0)]
    try:
        time.sleep(1.0)
        hog_cpu0 = [wp.cpu_seconds(h.pid) for h in hogs]
        total0, idle0 = machine_times()
        load0 = os.getloadavg()[0]
        wall0 = time.monotonic()
        with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
            out = os.path.join(cwd, "summary.json")
            record = os.path.join(cwd, "record.txt")
            process = subprocess.Popen(
                soak_command(bin_dir, "--rate", str(RATE_TOP), "--timeout", "1.25",
                             "--duration", f"{seconds:g}s", "--json", out, "--log-dir", cwd,
                             "--quiet"),
                env=soak_env(f"{SAMPLE_CONFIG};record={record}"), cwd=cwd,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(2.0)
                roles = soak_roles(process.pid)
                worker = next((t for t, r in roles.items() if r == "worker"), None)
                sched = scheduling(process.pid, worker) if worker else None
                limit = rtprio_limit(process.pid)
                window = CpuWindow(process.pid)
                time.sleep(max(1.0, seconds - 4.0))
                threads = window.close(roles)
                summary = wait_soak(process, out, seconds + 120)
            finally:
                wp.end(process)
            wall = time.monotonic() - wall0
            total1, idle1 = machine_times()
            load1 = os.getloadavg()[0]
            hog_cpu = [wp.cpu_seconds(h.pid) - c for h, c in zip(hogs, hog_cpu0)]
            resets = 0
            stalls = 0
            with open(record, encoding="utf-8") as f:
                for line in f:
                    resets += bool(RESET_RE.match(line))
                    stalls += bool(STALL_RE.match(line))
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    device = summary["devices"][0]
    machine_busy = 1 - (idle1 - idle0) / max(1, total1 - total0)
    return {
        "seconds": seconds,
        "cores": cores,
        "busy_processes": len(hogs),
        "busy_share_each": [c / wall for c in hog_cpu],
        "machine_busy": machine_busy,
        "load": [load0, load1],
        "worker_scheduling": sched,
        "rtprio_limit": limit,
        "threads": threads,
        "duration_s": device["duration_s"],
        "tests": device["tests"],
        "resets_charged": device["resets_charged"],
        "resets_of_failed_tests": device["resets_of_failed_tests"],
        "resets_while_stopping": device["resets_while_stopping"],
        "failed_tests": device["failed_tests"],
        "worst_rates": device["worst_rates"],
        "exit_status": summary["exit_status"],
        "record_resets": resets,
        "record_stalls": stalls,
        "seed": summary["seed"],
    }


def measure_busy(bin_dir, seconds, peer_seconds):
    """The run with every core kept busy, and a shorter one without the busy processes as the
    peer (the machine as the other work on it left it)."""
    return {"busy": busy_run(bin_dir, seconds, True),
            "peer": busy_run(bin_dir, peer_seconds, False) if peer_seconds > 0 else None}


# ----- stream duty of four devices at once -----

def duty_run(bin_dir, devices, seconds, auto_reset):
    with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
        out = os.path.join(cwd, "summary.json")
        record = os.path.join(cwd, "record.txt")
        args = ["--rate", str(RATE_DUTY), "--timeout", "1.25", "--duration", f"{seconds:g}s",
                "--seed", str(SEED), "--json", out, "--log-dir", cwd, "--quiet"]
        for d in devices:
            args += ["--device", str(d)]
        if not auto_reset:
            args.append("--no-auto-reset")
        process = subprocess.Popen(
            soak_command(bin_dir, *args),
            env=soak_env(f"{SAMPLE_CONFIG};{FOUR_DEVICES};record={record}"), cwd=cwd,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            summary = wait_soak(process, out, seconds + 120)
        finally:
            wp.end(process)
        clock = {}
        ideal = {d: 0.0 for d in devices}
        frames = {d: 0 for d in devices}
        failed = 0
        with open(record, encoding="utf-8") as f:
            for line in f:
                m = FRAME_RE.match(line)
                if m:
                    d = int(m.group(1))
                    if m.group(3) != "0":
                        failed += 1
                        continue
                    ideal[d] += int(m.group(2)) / clock[d]
                    frames[d] += 1
                    continue
                m = OPEN_RE.match(line)
                if m and m.group(3) == "0":
                    clock[int(m.group(1))] = float(m.group(2))
    result = []
    for device in summary["devices"]:
        d = device["index"]
        result.append({
            "device": d,
            "frames": frames[d],
            "tests": device["tests"],
            "ideal_s": ideal[d],
            "wall_s": device["duration_s"],
            "duty": ideal[d] / device["duration_s"],
            "resets": device["resets_charged"] + device["resets_of_failed_tests"] +
                      device["resets_while_stopping"],
        })
    return {"devices": result, "failed_frames": failed}


def measure_duty(bin_dir, seconds):
    """One device alone, then four at once: as a soak run goes (Auto Reset on), and again with
    --no-auto-reset, the streaming alone: on a healthy device every reset is a false one, which
    figure 8 counts, and one cuts a frame short."""
    result = {"seconds": seconds, "rate_hz": RATE_DUTY, "seed": SEED}
    for key, auto_reset in (("auto_reset", True), ("no_auto_reset", False)):
        result[key] = {"single": duty_run(bin_dir, [0], seconds, auto_reset),
                       "four": duty_run(bin_dir, [0, 1, 2, 3], seconds, auto_reset)}
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--busy-seconds", type=float, default=600.0)
    parser.add_argument("--busy-peer-seconds", type=float,
                        help="the run without busy processes (default: 120 s, at most as long "
                             "as the busy one)")
    parser.add_argument("--cpu-seconds", type=float, default=60.0)
    parser.add_argument("--cpu-rounds", type=int, default=2)
    parser.add_argument("--duty-seconds", type=float, default=60.0)
    parser.add_argument("--only", choices=("busy", "cpu", "duty"), action="append",
                        help="run only these parts (repeatable); default: all")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.busy_peer_seconds is None:
        args.busy_peer_seconds = min(120.0, args.busy_seconds)
    parts = args.only or ["cpu", "duty", "busy"]

    # A part left out keeps its figures from an earlier run into the same file.
    result = (wp_load_json(args.out) or {}) if args.only else {}
    # One part at a time, never together, so that none disturbs another's figures.
    steps = (("cpu", lambda: measure_cpu(args.bin, args.cpu_seconds, args.cpu_rounds)),
             ("duty", lambda: measure_duty(args.bin, args.duty_seconds)),
             ("busy", lambda: measure_busy(args.bin, args.busy_seconds, args.busy_peer_seconds)))
    for part, run in steps:
        if part not in parts:
            continue
        result.pop(f"{part}_error", None)
        try:
            result[part] = run()
        except (RuntimeError, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
            result.pop(part, None)
            result[f"{part}_error"] = str(e)
            print(f"terminal_runner: {part}: {e}", file=sys.stderr)
        # Written after each part, so that a long run cut short keeps what it measured.
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
