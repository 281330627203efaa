"""The stall judgment's figures of docs/PERFORMANCE.md: the driver's benchmarks, the soak runs
on a loaded machine and the window's stress rows under load.
"""

import statistics

from perf_common import (CHAINED_DUTY_GOAL, FALSE_RESET_GOAL, FOUR_DUTY_GOAL, MANY_CPU_GOAL,
                         STALL_MEDIAN_GOAL, STALL_SHARE_GOAL, STALL_SLACK_MS, STALL_SOAK_SLACK_MS,
                         errors, ok, runs, verdict)


def stall_judgment(rep, driver, judgment):
    """Figure 14: stall to reset through the run driver (bench_driver), and the false resets,
    many devices and duty of bench/stall_judgment.py."""
    title = "14. Stall judgment and the run driver"
    lines = [
        "A tick that finds no frame since the previous tick resets only a worker that has been",
        "inside one device call since the previous tick and is blocked or spinning in it; one",
        "waiting for a processor, outside any call, or in a call begun since the previous tick",
        "holds the tick back (the host's lateness). Only what happened inside that one call is",
        "counted: both ticks read the worker's call, frames and thread at one instant each.",
        "",
        "**Stall to reset** (`bench_driver`): from the start of the frame call that the stand-in",
        "stalls (a random frame 30 to 90 ms into the run, the same 40 frames for both kinds) to",
        "the driver's chip reset, Auto Reset on, 4 000 000 Hz at \"1.25×\"; one soak run each.",
        "",
        "| stall | interval | runs | median | max | median / interval | goal |",
        "|---|---|---|---|---|---|---|",
    ]
    measured_any = False
    for spin, kind, name in ((0, "blocking", "blocking"),
                             (1, "spinning", "spinning (`stall.kind=spin`)")):
        every = runs(driver, f"BM_StallToReset/rate:4000000/spin:{spin}")
        entries = ok(every)
        figure = f"14. Stall to reset, {kind} stall, 4000000 Hz, 1.25×"
        if not entries:
            why = "; ".join(errors(every)) or "not run"
            rep.row(figure, "not measured", "", "", why)
            lines.append(f"| {name} | | | not measured: {why} | | | |")
            continue
        measured_any = True
        interval = entries[0]["interval_ms"]
        latencies = [e["latency_ms"] for e in entries]
        median = statistics.median(latencies)
        worst = max(latencies)
        met = (median / interval <= STALL_MEDIAN_GOAL
               and worst <= 2 * interval + STALL_SLACK_MS)
        goal = (f"median ≤ {STALL_MEDIAN_GOAL} intervals, "
                f"max ≤ {2 * interval + STALL_SLACK_MS:.0f} ms")
        rep.row(figure,
                f"median {median:.1f} ms ({median / interval:.2f} intervals), max {worst:.1f} ms",
                f"interval {interval:.0f} ms", goal, verdict(met))
        lines.append(f"| {name} | {interval:.0f} ms | {len(latencies)} | {median:.1f} ms | "
                     f"{worst:.1f} ms | {median / interval:.2f} | {verdict(met)} |")
    if measured_any:
        lines += [
            "",
            "A stall is caught between one and two intervals after it began, so the median",
            "depends on where the stalls fall between ticks: near 1.5 is what the rule gives.",
        ]
    soak_stalls(rep, driver, lines)
    judgment = judgment or {}
    lines += [
        "",
        "**False resets on a busy machine** (`bench/stall_judgment.py`): `tolvane-soak` from",
        "4 000 000 Hz at \"1.25×\" on healthy devices paced in real time (`stall=none`), the",
        "run with one device and the run with eight at the same time, at two loads: modest (4",
        "CPU-bound processes at the ordinary priority and 2 pairs of processes that wake each",
        "other through pipes, whatever the number of processors) and heavy (twice as many",
        "CPU-bound processes as processors, and the 2 pairs). The devices never stall, so every",
        "chip reset is a false one, counted from the stand-in's call record or, for a run marked",
        "\"no record\", from the events files (the stand-in then keeps no call record, whose",
        "appends inside each device call wait on the file system of a busy machine as no device",
        "does); the host's lateness comes from the JSON summary of the same run. \"Machine\" is",
        "what the machine ran beside",
        "the benchmark (it is shared): the load average and the processor time all other",
        "processes used, sampled every 30 s, and the busiest of them.",
        "",
        "| load | devices | duration | tests | false resets | host late | machine | goal |",
        "|---|---|---|---|---|---|---|---|",
    ]
    evidence = []  # (load, devices, reset event from the events files)
    loads = [(k[len("busy_"):], judgment[k]) for k in ("busy_modest", "busy_heavy")
             if judgment.get(k)]
    if not loads and judgment.get("busy"):
        loads = [("busy", judgment["busy"])]
    for name, busy in loads:
        around = busy_machine(busy.get("machine") or [])
        what = (f"{name}: {busy.get('cpu_bound', '?')} CPU-bound, "
                f"{busy.get('wake_pairs', 1)} wake-up pairs, {busy.get('processors', '?')} "
                "processors" + ("" if busy.get("call_record", True) else ", no record"))
        for key in sorted((k for k in busy if k.startswith("devices_")),
                          key=lambda k: int(k.split("_")[1])):
            run = busy[key]
            devices = int(key.split("_")[1])
            met = run["false_resets"] == FALSE_RESET_GOAL
            rep.row(f"14. False resets, 4000000 Hz, 1.25×, {name} load, {devices} device"
                    f"{'s' if devices > 1 else ''}, {busy['seconds'] / 60:.0f} min",
                    f"{run['false_resets']} in {run['tests']} tests; host late {run['host_late']}",
                    what, "0", verdict(met))
            lines.append(f"| {what} | {devices} | {busy['seconds']:.0f} s | {run['tests']} | "
                         f"{run['false_resets']} | {run['host_late']} | {around} | "
                         f"{verdict(met)} |")
            evidence += [(name, devices, e) for e in run.get("reset_events") or []]
    if not loads:
        lines.append("| | | not measured | | | | | |")
    if evidence:
        lines += ["", "What the events files say about each false reset:", ""]
        lines += [f"- {name} load, {devices} device{'s' if devices > 1 else ''}: "
                  f"{e.get('t', '?')} s into the run, test {e.get('test', '?')}, worker "
                  f"{e.get('worker', '?')}, still for {e.get('still_s', '?')} s"
                  for name, devices, e in evidence]
    stress_rows(rep, judgment.get("stress"), lines)
    many = judgment.get("many")
    if many:
        met = (many["min_against_alone"] >= FOUR_DUTY_GOAL and many["false_resets"] == 0
               and many["cpu_per_frame_against_alone"] <= MANY_CPU_GOAL)
        rep.row("14. 32 devices at once, 4410000 Hz",
                f"min duty {many['min_duty']:.4f} ({many['min_against_alone']:.4f} × alone); "
                f"{many['false_resets']} false resets; CPU per frame "
                f"{many['cpu_per_frame_against_alone']:.2f} × one device",
                f"one device alone {many['alone_duty']:.4f}", f"≥ {FOUR_DUTY_GOAL} ×, 0, ≤ {MANY_CPU_GOAL} ×",
                verdict(met))
        lines += [
            "",
            f"**32 devices at once** in one `tolvane-soak` from 4 410 000 Hz for "
            f"{many['seconds']:.0f} s, against one device alone run just before with the same",
            f"seed: the lowest duty {many['min_duty']:.4f} is {many['min_against_alone']:.4f} × "
            f"the lone device's {many['alone_duty']:.4f}; {many['false_resets']} false resets; "
            f"host late {many['host_late']}; the process's CPU per frame "
            f"{many['cpu_per_frame_ms']:.3f} ms is {many['cpu_per_frame_against_alone']:.2f} × "
            f"the lone device's {many['alone_cpu_per_frame_ms']:.3f} ms.",
        ]
    duty = judgment.get("duty")
    if duty:
        met = duty["duty"] >= CHAINED_DUTY_GOAL
        rep.row("14. Stream duty, one device from 4410000 Hz, frames chained",
                f"{duty['duty']:.4f}", "1.0", f"≥ {CHAINED_DUTY_GOAL}", verdict(met))
        lines += [
            "",
            f"**Duty with chained frames**: one device from 4 410 000 Hz for "
            f"{duty['seconds']:.0f} s, the stand-in playing a frame right after the previous one",
            "when the caller comes back within one frame time: the frames' ideal time over the",
            f"device's wall time is {duty['duty']:.4f} ({duty['resets']} resets).",
        ]
    rep.section(title, "\n".join(lines))


def busy_machine(samples):
    """The machine beside a benchmark: load average range, other processes' CPU, the busiest."""
    if not samples:
        return "not sampled"
    loads = [x["load"] for x in samples]
    if not any("cpus_used" in x for x in samples):
        return f"load {min(loads):.0f} to {max(loads):.0f}"
    used = [x.get("cpus_used", 0.0) for x in samples]
    names = {}
    for x in samples:
        for entry in x.get("busiest", []):
            name, share = entry.rsplit(" ", 1)
            names[name] = names.get(name, 0.0) + float(share) / len(samples)
    top = ", ".join(f"{n} {v:.1f}" for n, v in sorted(names.items(), key=lambda i: -i[1])[:3])
    return (f"load {min(loads):.0f} to {max(loads):.0f}; others used "
            f"{statistics.median(used):.1f} processors ({top})")


def soak_stalls(rep, driver, lines):
    """Stall to reset at the random rates of a soak (BM_SoakStallToReset)."""
    lines += [
        "",
        "**Stall to reset at the random rates of a soak** (`bench_driver`, `BM_SoakStallToReset`):",
        "one soak run each, driven as `tolvane-soak` drives it, real pacing from 4 000 000 Hz at",
        "\"1.25×\", `--seed 3`, every 150th frame stalling, 25 s; each stall from the start of its",
        "frame call to the driver's chip reset, in intervals of the rate under way.",
        "",
        "| stall | stalls | tests | median | 90th percentile | max | within 2 intervals + 15 ms | goal |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for spin, kind in ((0, "blocking"), (1, "spinning")):
        every = runs(driver, f"BM_SoakStallToReset/spin:{spin}")
        entries = ok(every)
        figure = f"14. Stall to reset, {kind} stall, random rates of a soak, 1.25×"
        if not entries:
            why = "; ".join(errors(every)) or "not run"
            rep.row(figure, "not measured", "", "", why)
            lines.append(f"| {kind} | not measured: {why} | | | | | | |")
            continue
        e = entries[0]
        met = (e["median_intervals"] <= STALL_MEDIAN_GOAL
               and e["share_within_goal"] >= STALL_SHARE_GOAL)
        goal = (f"median ≤ {STALL_MEDIAN_GOAL} intervals, {STALL_SHARE_GOAL:.0%} within 2 "
                f"intervals + {STALL_SOAK_SLACK_MS:.0f} ms")
        rep.row(figure,
                f"median {e['median_intervals']:.2f} intervals, "
                f"{e['share_within_goal']:.0%} within 2 intervals + 15 ms ({e['stalls']:.0f} "
                "stalls)", "interval of the rate under way", goal, verdict(met))
        lines.append(f"| {kind} | {e['stalls']:.0f} | {e['tests']:.0f} | "
                     f"{e['median_intervals']:.2f} | {e['p90_intervals']:.2f} | "
                     f"{e['max_intervals']:.2f} | {e['share_within_goal']:.0%} | {verdict(met)} |")


def stress_rows(rep, stress, lines):
    """The window's stress rows run again and again under a load."""
    if not stress:
        return
    met = stress["passed"] == stress["runs"]
    rows = ", ".join(stress["rows"])
    if stress["load"] == "beside":
        load_text = "beside the heavy load's false-reset runs"
        ran = "beside the heavy load's false-reset runs above (its load generators and both"
        ran += " tolvane-soak runs)"
    else:
        load_text = f"under the {stress['load']} load"
        ran = (f"while {stress['cpu_bound']} CPU-bound processes and {stress['wake_pairs']} "
               "wake-up pairs ran")
    rep.row(f"14. Stress rows ({rows}) {load_text}",
            f"{stress['passed']} of {stress['runs']} runs passed", "", "all", verdict(met))
    lines += [
        "",
        f"**The stress rows under load**: `ui_stress_tests {' '.join(stress['rows'])}` run "
        f"{stress['runs']} times {ran} ({stress['processors']} processors; machine: "
        f"{busy_machine(stress.get('machine') or [])}): {stress['passed']} of "
        f"{stress['runs']} passed, {stress['seconds_per_run']:.0f} s a run.",
    ]
    for failure in stress.get("failures") or []:
        lines.append(f"- failed: {' / '.join(failure) or 'no output'}")
