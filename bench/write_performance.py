#!/usr/bin/env python3
"""Writes docs/PERFORMANCE.md from the results of one scripts/bench.sh run.

Reads engine.json, window.json, results.json, events.json and driver.json (Google Benchmark's
JSON output), whole.json (from whole_program.py), terminal.json (from terminal_runner.py),
wine.json (from wine_startup.py), windows.json (from windows_programs.py), judgment.json (from stall_judgment.py) and statistics.json
(bench_statistics) in the results directory;
a missing or failed part is reported as not measured, with the reason.
"""

import argparse
import os
import re

from perf_common import Report, load, machine
from perf_engine import engine_overhead, idle_cpu, memory, report_writing, stream_duty
from perf_results import (comparison, events_file, events_in_view, report_of_a_night,
                          results_view)
from perf_stalls import stall_judgment
from perf_terminal import false_resets, four_devices, soak_cpu
from perf_window import latencies, startup, wine_startup
from perf_wine import windows_programs


PARTS = {"14": (("driver.json", "judgment.json"), stall_judgment),
         "15": ("statistics.json", comparison), "16": ("results.json", events_in_view),
         "17": ("results.json", report_of_a_night),
         "18": ("windows.json", windows_programs)}


def splice(text, rep, numbers):
    """The existing file with the summary rows and sections of the parts numbered numbers
    replaced by rep's (or added at the end)."""
    lines = text.rstrip("\n").split("\n")
    prefixes = tuple(f"{n}. " for n in numbers)
    rows = [f"| {a} | {b} | {c} | {d} | {e} |" for a, b, c, d, e in rep.summary]
    start = lines.index("## Summary")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    kept = [line for line in lines[start:end] if not line.startswith(tuple("| " + p for p in
                                                                              prefixes))]
    while kept and not kept[-1]:
        kept.pop()
    lines[start:end] = kept + rows + [""]
    out, skipping = [], False
    for line in lines:
        if line.startswith("## "):
            skipping = line[3:].startswith(prefixes)
        if not skipping:
            out.append(line)
    body = "\n".join(out).rstrip("\n") + "\n\n" + "\n".join(rep.sections)
    return re.sub(r"\n{3,}", "\n\n", body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--command", default="bash scripts/bench.sh")
    parser.add_argument("--only", default="",
                        help="figure numbers (15,...): rewrite only their rows and sections in "
                             "the existing file, from a run of only their benchmarks")
    args = parser.parse_args()
    if args.only:
        rep = Report()
        numbers = args.only.split(",")
        for number in numbers:
            results_name, part = PARTS[number]
            names = results_name if isinstance(results_name, tuple) else (results_name,)
            part(rep, *(load(os.path.join(args.results, name)) for name in names))
        # Not the machine of the file's header: say which it was.
        info = machine(args.build)
        measured = (f"Measured apart from the rest, on {info['CPU']} ({info['Cores']} cores), "
                    f"{info['Build']} build, {info['Date']}: `python3 bench/write_performance.py "
                    f"--only {args.only} ...` after running only its benchmarks.")
        rep.sections = [s.rstrip("\n") + "\n\n" + measured + "\n" for s in rep.sections]
        with open(args.out, encoding="utf-8") as f:
            text = f.read()
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(splice(text, rep, numbers).rstrip("\n") + "\n")
        return

    engine = load(os.path.join(args.results, "engine.json"))
    window = load(os.path.join(args.results, "window.json"))
    whole = load(os.path.join(args.results, "whole.json"))
    terminal = load(os.path.join(args.results, "terminal.json"))
    results = load(os.path.join(args.results, "results.json"))
    events = load(os.path.join(args.results, "events.json"))
    wine = load(os.path.join(args.results, "wine.json"))
    driver = load(os.path.join(args.results, "driver.json"))
    judgment = load(os.path.join(args.results, "judgment.json"))
    statistics_results = load(os.path.join(args.results, "statistics.json"))

    rep = Report()
    stream_duty(rep, engine)
    engine_overhead(rep, engine)
    idle_cpu(rep, whole)
    latencies(rep, window)
    memory(rep, engine, whole)
    startup(rep, whole)
    report_writing(rep, engine)
    false_resets(rep, terminal)
    soak_cpu(rep, terminal)
    four_devices(rep, terminal)
    results_view(rep, results)
    events_file(rep, events)
    wine_startup(rep, wine)
    stall_judgment(rep, driver, judgment)
    comparison(rep, statistics_results)
    events_in_view(rep, results)
    report_of_a_night(rep, results)
    windows_programs(rep, load(os.path.join(args.results, "windows.json")))

    info = machine(args.build)
    out = [
        "# Performance",
        "",
        "Measured by benchmarks, not by tests. Every figure is a ratio against its limit or its",
        "peer, measured in the same run, so that it holds on a busy machine. This file is written",
        "by the command below; edit the benchmarks, not this file.",
        "",
        "Reproduce:",
        "",
        f"    {args.command}",
        "",
        "It installs what is missing, builds a Release build with `-DTOLVANE_BENCH=ON` in",
        "`build-bench`, runs every benchmark (about 25 minutes, ten of them the soak run on a",
        "busy machine of figure 8; `TOLVANE_BENCH_BUSY_SECONDS` sets that run's length) and",
        "rewrites this file.",
        "",
        "## Machine",
        "",
        "| | |",
        "|---|---|",
    ]
    out += [f"| {k} | {v} |" for k, v in info.items()]
    out += [
        "",
        "## Summary",
        "",
        "| figure | measured | against | goal | result |",
        "|---|---|---|---|---|",
    ]
    out += [f"| {a} | {b} | {c} | {d} | {e} |" for a, b, c, d, e in rep.summary]
    out.append("")
    out += rep.sections
    text = "\n".join(out)
    text = re.sub(r"\n{3,}", "\n\n", text)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
