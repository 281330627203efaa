"""What the parts of docs/PERFORMANCE.md share: the goals of its figures, reading the benchmarks'
results, the machine they ran on, and the report the parts add their rows and sections to.
"""

import datetime
import json
import os
import platform
import re
import statistics
import subprocess


# Goals, next to which every figure is judged.
DUTY_GOAL = 0.995
OVERHEAD_GOAL = 0.97
IDLE_GOAL = 0.01  # CPU seconds per wall second
STALL_SLACK_MS = 10.0
STOP_SLACK_MS = 10.0
MEMORY_GOAL_KIB = 1024
STARTUP_GOAL = 1.15
FALSE_RESET_GOAL = 0
SOAK_CPU_GOAL = 0.003  # CPU seconds per wall second
SOAK_TO_WINDOW_GOAL = 0.5
FOUR_DUTY_GOAL = 0.99  # each device's duty against one device alone
SHORTEST_INTERVAL_MS = 13.0  # the stall-check interval at 4 410 000 Hz with "1.25×"
LIVE_REFRESH_GOAL_MS = SHORTEST_INTERVAL_MS / 10
OPEN_LOG_GOAL_MS = 200.0
STALL_MEDIAN_GOAL = 1.6  # intervals from a stall to its reset
STALL_SHARE_GOAL = 0.9  # of a soak's stalls reset within two intervals + STALL_SOAK_SLACK_MS
STALL_SOAK_SLACK_MS = 15.0
MANY_CPU_GOAL = 1.2  # CPU per frame of 32 devices against one device alone
CHAINED_DUTY_GOAL = 0.998
COMPARE_GOAL_MS = 20.0  # two nights' logs compared, every interval and the false-discovery step
REPORT_GOAL_MS = 2000  # a night's report, from opening its log to the page written


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def runs(results, prefix):
    """Per-repetition entries of the benchmarks whose name starts with prefix."""
    if not results:
        return []
    return [
        b
        for b in results.get("benchmarks", [])
        if b.get("run_type") == "iteration" and b["run_name"].startswith(prefix)
    ]


def errors(entries):
    return sorted({b["error_message"] for b in entries if b.get("error_occurred")})


def ok(entries):
    return [b for b in entries if not b.get("error_occurred")]


def verdict(met):
    return "met" if met else "**missed**"


def machine(build):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    compiler = "unknown"
    qt = "unknown"
    build_type = "unknown"
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            cache = f.read()
        m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M)
        if m:
            out = subprocess.run([m.group(1), "--version"], capture_output=True, text=True)
            compiler = out.stdout.splitlines()[0] if out.stdout else m.group(1)
        m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M)
        if m:
            build_type = m.group(1)
    except OSError:
        pass
    try:
        out = subprocess.run(["pkg-config", "--modversion", "Qt6Core"], capture_output=True,
                             text=True)
        if out.returncode == 0:
            qt = out.stdout.strip()
    except OSError:
        pass
    return {
        "CPU": cpu,
        "Cores": str(os.cpu_count()),
        "Kernel": platform.release(),
        "Compiler": compiler,
        "Qt": qt,
        "Build": build_type,
        "Date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }


def fmt(value, digits=3):
    return f"{value:.{digits}f}"


class Report:
    def __init__(self):
        self.summary = []  # (figure, measured, against, goal, verdict)
        self.sections = []

    def row(self, figure, measured, against, goal, result):
        self.summary.append((figure, measured, against, goal, result))

    def section(self, title, text):
        self.sections.append(f"## {title}\n\n{text.strip()}\n")


def median_time_ms(results, name):
    entries = [b for b in ok(runs(results, name)) if b["run_name"].split("/")[0] == name]
    if not entries:
        return None
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entries[0].get("time_unit", "ns")]
    return statistics.median(b["real_time"] for b in entries) * scale


def minutes(seconds):
    return f"{seconds / 60:g} min" if seconds >= 60 and seconds % 60 == 0 else f"{seconds:g} s"
