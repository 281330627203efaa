#!/usr/bin/env python3
"""Figures of the stall judgment and the run driver, through build/bin/tolvane-soak on the
stand-in, each next to its goal.

- False resets of a healthy device (stall=none, real pacing) at 4 000 000 Hz with "1.25×" while
  the machine is kept busy at one of two loads: modest (four CPU-bound processes at normal
  priority and two wake-up-heavy pairs, each two processes passing a byte back and forth through
  pipes, whatever the number of processors) or heavy (twice as many CPU-bound processes as
  processors, and the two pairs). The runs with one device and with eight run at the same time
  under one load. Every chip reset is a false one; they are counted from the stand-in's call
  record. The host-lateness events of the same run come from the JSON summary (host_late). What
  else the machine ran (its load average, the busiest other processes) is sampled during the run.
- The stress rows of the window's stress test (tests/ui/SoakStressTest.cpp, the healthy-device
  rows by default) run again and again under the heavy load: how many runs of them passed.
- 32 devices at once at 4 410 000 Hz in one tolvane-soak: each device's duty against one device
  alone run just before with the same seed, false resets, and the process's CPU per frame
  against that of one device.
- Duty of one device at 4 410 000 Hz, the stand-in chaining a frame on the previous deadline.

Duty is the frames' ideal time (points / open clock, summed over the record's successful frame
calls) over the device's wall time in the JSON summary. Writes one JSON file and prints it.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
import whole_program as wp  # noqa: E402

OPEN_RE = re.compile(r"^\d+ DACOutputOpen (\d+) (\S+) = (\d+)$")
FRAME_RE = re.compile(r"^\d+ DACOutputFrameRaw (\d+) (\d+) \S+ = (\d+)$")
RESET_RE = re.compile(r"^\d+ PELDAQ_ResetChip (\d+) = \d+$")
WAKER = ("import os,sys\nr,w=int(sys.argv[1]),int(sys.argv[2])\n"
         "while True:\n os.write(w,b'x'); os.read(r,1)\n")


def devices_config(count):
    return ";".join(f"device={i}:0x8068:DAC {i}" for i in range(count))


def busy_load(hogs, pairs=1):
    """hogs CPU-bound processes and pairs of processes that wake each other through two pipes."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(hogs)]
    for _ in range(pairs):
        a_r, b_w = os.pipe()
        b_r, a_w = os.pipe()
        procs.append(subprocess.Popen([sys.executable, "-c", WAKER, str(a_r), str(a_w)],
                                      pass_fds=(a_r, a_w)))
        procs.append(subprocess.Popen([sys.executable, "-c", WAKER, str(b_r), str(b_w)],
                                      pass_fds=(b_r, b_w)))
        for fd in (a_r, b_w, b_r, a_w):
            os.close(fd)
    return procs


def load_average():
    with open("/proc/loadavg", encoding="ascii") as f:
        return float(f.read().split()[0])


def other_processes(own, top=6):
    """The busiest processes over one second that are not ours (own: pids to leave out), as
    "name share" strings, and the CPU seconds all others used in that second."""
    def times():
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in own:
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                    text = f.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                found[int(entry)] = (name, wp.cpu_seconds(int(entry)))
            except (OSError, ValueError):
                pass
        return found
    first = times()
    time.sleep(1.0)
    second = times()
    used = {}
    for pid, (name, cpu) in second.items():
        if pid in first:
            used[name] = used.get(name, 0.0) + cpu - first[pid][1]
    ranked = sorted(used.items(), key=lambda item: -item[1])
    return {"busiest": [f"{name} {share:.2f}" for name, share in ranked[:top] if share > 0.05],
            "cpus_used": round(sum(used.values()), 2)}


class Watch(threading.Thread):
    """Samples the load average and what other processes use every 30 s until stopped."""

    def __init__(self, own):
        super().__init__(daemon=True)
        self.own = own
        self.samples = []
        self.over = threading.Event()

    def run(self):
        while not self.over.is_set():
            sample = {"load": load_average()}
            sample.update(other_processes(self.own()))
            self.samples.append(sample)
            self.over.wait(30.0)


OWN = set()  # pids of this benchmark's own processes, left out of the machine's other work


def soak(bin_dir, devices, rate, seconds, seed=None, record_calls=True):
    """One tolvane-soak run; returns its JSON summary, the record's figures and its CPU. Without
    record_calls the stand-in keeps no call record (whose appends, inside the device calls, wait
    on the file system of a busy machine as no device does) and the resets are counted from the
    events files instead."""
    with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
        out = os.path.join(cwd, "summary.json")
        record = os.path.join(cwd, "record.txt")
        args = [os.path.join(bin_dir, "tolvane-soak"), "--rate", str(rate), "--timeout", "1.25",
                "--duration", f"{seconds:g}s", "--json", out, "--log-dir", cwd, "--quiet"]
        if seed is not None:
            args += ["--seed", str(seed)]
        for d in range(devices):
            args += ["--device", str(d)]
        env = {k: v for k, v in os.environ.items() if k != "PELDAQ_SIM"}
        env["PELDAQ_SIM"] = f"stall=none;{devices_config(devices)}"
        if record_calls:
            env["PELDAQ_SIM"] += f";record={record}"
        process = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        OWN.add(process.pid)
        cpu = 0.0
        try:
            deadline = time.monotonic() + seconds + 120
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    cpu = wp.cpu_seconds(process.pid)
                except OSError:
                    pass
                time.sleep(0.5)
        finally:
            wp.end(process)
        with open(out, encoding="utf-8") as f:
            summary = json.load(f)
        # Every reset here is a false one: keep what the events files say about each.
        evidence = []
        for name in sorted(os.listdir(cwd)):
            if name.endswith(".events.jsonl"):
                with open(os.path.join(cwd, name), encoding="utf-8") as f:
                    evidence += [json.loads(line) for line in f
                                 if '"event":"reset"' in line.replace(" ", "")]
        clock, ideal, frames, resets = {}, {}, {}, {}
        if not record_calls:
            for name in sorted(os.listdir(cwd)):
                m = re.search(r" device (\d+)\.events\.jsonl$", name)
                if name.endswith(".events.jsonl"):
                    d = int(m.group(1)) if m else 0
                    with open(os.path.join(cwd, name), encoding="utf-8") as f:
                        # A long stall's repeated resets are folded into one line.
                        resets[d] = sum(json.loads(line).get("count", 1) for line in f
                                        if '"event":"reset"' in line.replace(" ", ""))
        with open(record if record_calls else os.devnull, encoding="utf-8") as f:
            for line in f:
                m = FRAME_RE.match(line)
                if m:
                    d = int(m.group(1))
                    if m.group(3) == "0":
                        ideal[d] = ideal.get(d, 0.0) + int(m.group(2)) / clock[d]
                        frames[d] = frames.get(d, 0) + 1
                    continue
                m = OPEN_RE.match(line)
                if m and m.group(3) == "0":
                    clock[int(m.group(1))] = float(m.group(2))
                    continue
                m = RESET_RE.match(line)
                if m:
                    resets[int(m.group(1))] = resets.get(int(m.group(1)), 0) + 1
    per = []
    for device in summary["devices"]:
        d = device["index"]
        per.append({"device": d, "tests": device["tests"], "frames": frames.get(d, 0),
                    "duty": ideal.get(d, 0.0) / device["duration_s"],
                    "resets": resets.get(d, 0), "host_late": device.get("host_late")})
    total_frames = sum(p["frames"] for p in per)
    return {"devices": per, "cpu_s": cpu,
            "cpu_per_frame_ms": 1e3 * cpu / total_frames if total_frames else None,
            "false_resets": sum(p["resets"] for p in per), "reset_events": evidence,
            "host_late": sum(p["host_late"] or 0 for p in per)}


def stress(binary, runs, rows, load_name):
    """Runs the stress test's rows runs times under a load; how many runs passed, and why the
    others failed."""
    # "beside": no load of its own, beside a busy run of this benchmark that brings one.
    hogs = {"modest": 4, "heavy": 2 * (os.cpu_count() or 1), "beside": 0}[load_name]
    load = busy_load(hogs, pairs=2) if hogs else []
    OWN.update(p.pid for p in load)
    OWN.add(os.getpid())
    watch = Watch(lambda: set(OWN))
    passed, failures, seconds = 0, [], []
    try:
        time.sleep(1.0)
        watch.start()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        for _ in range(runs):
            with tempfile.TemporaryDirectory(prefix="tolvane-bench-stress-") as cwd:
                began = time.monotonic()
                done = subprocess.run([binary, *rows], cwd=cwd, env=env, capture_output=True,
                                      text=True, errors="replace", timeout=1800)
                seconds.append(time.monotonic() - began)
                if done.returncode == 0:
                    passed += 1
                else:
                    failures.append([line for line in done.stdout.splitlines()
                                     if line.startswith(("FAIL", "   Loc"))][:6])
    finally:
        watch.over.set()
        for p in load:
            p.kill()
            p.wait()
    watch.join()
    return {"runs": runs, "passed": passed, "rows": rows, "load": load_name, "cpu_bound": hogs,
            "wake_pairs": 2 if hogs else 0, "processors": os.cpu_count(), "failures": failures,
            "seconds_per_run": statistics.median(seconds) if seconds else None,
            "machine": watch.samples}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--busy-seconds", type=float, default=600.0)
    parser.add_argument("--no-record", action="store_true",
                        help="busy runs: no call record; resets counted from the events files")
    parser.add_argument("--load", choices=("modest", "heavy"), action="append",
                        help="the busy runs' loads (default both, one after the other)")
    parser.add_argument("--many-seconds", type=float, default=60.0)
    parser.add_argument("--duty-seconds", type=float, default=60.0)
    parser.add_argument("--only", choices=("busy", "many", "duty", "stress"), action="append")
    parser.add_argument("--stress-bin", help="the window's stress test (ui_stress_tests)")
    parser.add_argument("--stress-runs", type=int, default=20)
    parser.add_argument("--stress-rows", default="healthyDevice",
                        help="the test functions (and rows, 'name:row') to run")
    parser.add_argument("--stress-load", choices=("modest", "heavy", "beside"), default="heavy",
                        help="beside: no load of its own, run beside a busy run that has one")
    parser.add_argument("--busy-devices", type=int, action="append",
                        help="device counts of the busy runs (default 1 and 8)")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    parts = args.only or ["duty", "many", "busy"]
    result = {}
    if "duty" in parts:
        run = soak(args.bin, 1, 4410000, args.duty_seconds, seed=1)
        result["duty"] = {"seconds": args.duty_seconds, "duty": run["devices"][0]["duty"],
                          "goal": ">= 0.998", "resets": run["false_resets"]}
    if "many" in parts:
        alone = soak(args.bin, 1, 4410000, args.many_seconds, seed=1)
        many = soak(args.bin, 32, 4410000, args.many_seconds, seed=1)
        one = alone["devices"][0]["duty"]
        result["many"] = {
            "seconds": args.many_seconds, "alone_duty": one,
            "min_duty": min(p["duty"] for p in many["devices"]),
            "min_against_alone": min(p["duty"] for p in many["devices"]) / one,
            "false_resets": many["false_resets"], "alone_false_resets": alone["false_resets"],
            "cpu_per_frame_ms": many["cpu_per_frame_ms"],
            "alone_cpu_per_frame_ms": alone["cpu_per_frame_ms"],
            "cpu_per_frame_against_alone": (many["cpu_per_frame_ms"] /
                                            alone["cpu_per_frame_ms"]),
            "host_late": many["host_late"]}
    if "busy" in parts:
        loads = args.load or ["modest", "heavy"]
        for name in loads:
            hogs = 4 if name == "modest" else 2 * (os.cpu_count() or 1)
            load = busy_load(hogs, pairs=2)
            OWN.update(p.pid for p in load)
            OWN.add(os.getpid())
            watch = Watch(lambda: set(OWN))
            try:
                time.sleep(1.0)
                watch.start()
                busy = {"seconds": args.busy_seconds, "cpu_bound": hogs, "wakers": 4,
                        "call_record": not args.no_record,
                        "wake_pairs": 2, "processors": os.cpu_count(), "load": name}
                runs_ = {}

                def one(devices):
                    runs_[devices] = soak(args.bin, devices, 4000000, args.busy_seconds,
                                          record_calls=not args.no_record)

                threads = [threading.Thread(target=one, args=(d,))
                           for d in args.busy_devices or (1, 8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                for devices, run in sorted(runs_.items()):
                    busy[f"devices_{devices}"] = {
                        "tests": sum(p["tests"] for p in run["devices"]),
                        "false_resets": run["false_resets"], "host_late": run["host_late"],
                        "reset_events": run["reset_events"]}
                busy["together"] = sorted(runs_)
            finally:
                watch.over.set()
                for p in load:
                    p.kill()
                    p.wait()
            watch.join()
            busy["machine"] = watch.samples
            result[f"busy_{name}"] = busy
    if "stress" in parts and args.stress_bin:
        result["stress"] = stress(os.path.abspath(args.stress_bin), args.stress_runs,
                                  args.stress_rows.split(), args.stress_load)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
