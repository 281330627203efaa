"""The results' figures of docs/PERFORMANCE.md: the results view's live refresh and opening a log,
the events file, a night's events in the view, comparing two nights, and a night's report.
"""

import statistics

from perf_common import (COMPARE_GOAL_MS, LIVE_REFRESH_GOAL_MS, OPEN_LOG_GOAL_MS, REPORT_GOAL_MS,
                         SHORTEST_INTERVAL_MS, errors, median_time_ms, ok, runs, verdict)


def results_view(rep, results):
    live = {arg: ok(runs(results, f"BM_ResultsLiveRefresh/{arg}/")) for arg in (0, 1)}
    opened = ok(runs(results, "BM_ResultsOpenFullLog"))
    title = "11. Results view"
    if not live[0] and not opened:
        why = "; ".join(errors(runs(results, "BM_Results"))) or "the results benchmark did not run"
        rep.row(f"{title}, live refresh", "not measured", "shortest stall-check interval",
                f"< {LIVE_REFRESH_GOAL_MS:.1f} ms", why)
        rep.section(title, f"Not measured: {why}.")
        return

    def median(entries, key):
        return statistics.median(b[key] for b in entries)

    lines = []
    if live[0]:
        missed = False
        for arg, what in ((0, "live series alone"), (1, "beside a night's log")):
            if not live[arg]:
                continue
            wall = median(live[arg], "total_ms")
            cpu = median(live[arg], "ui_cpu_ms")
            missed = missed or wall >= LIVE_REFRESH_GOAL_MS
            rep.row(f"{title}, live refresh, {what} (UI thread)",
                    f"{wall:.2f} ms ({cpu:.2f} ms CPU)",
                    f"shortest stall-check interval {SHORTEST_INTERVAL_MS:.0f} ms",
                    f"< {LIVE_REFRESH_GOAL_MS:.1f} ms", verdict(wall < LIVE_REFRESH_GOAL_MS))
        lines += [
            "**Live refresh.** `TResultsForm::ShowLive` with a snapshot of a six-hour run that has",
            "gained two tests and one reset at random rates since the last one, in a 960 × 720",
            "window on the offscreen platform, followed by the painting it causes (the events it",
            "posts, handled at once). Per refresh, the median over "
            f"{len(live[0])} repetitions of 200 refreshes each:",
            "",
            "| window shows | call | painting | UI thread, wall | UI thread, CPU | goal |",
            "|---|---|---|---|---|---|",
        ]
        for arg, name in ((0, "the live series alone"), (1, "the live series beside a night's log")):
            if not live[arg]:
                continue
            lines.append(
                f"| {name} | {median(live[arg], 'call_ms'):.2f} ms | "
                f"{median(live[arg], 'paint_ms'):.2f} ms | {median(live[arg], 'total_ms'):.2f} ms | "
                f"{median(live[arg], 'ui_cpu_ms'):.2f} ms | < {LIVE_REFRESH_GOAL_MS:.1f} ms |")
        lines += [
            "",
            "The goal is a tenth of the shortest stall-check interval, so that a refresh can delay",
            "a watchdog tick by little. Wall time is what the UI thread is busy; the CPU time is",
            "its own share of that, the rest being other work of a shared machine and the raster",
            "engine's helper threads, which fill tall shapes in parallel.",
        ]
        if missed:
            lines += [
                "",
                "**Why the goal is missed** (where it is). Nearly all of the time is the repaint of",
                "the plot, and it grows with the series shown: a",
                "bar's new height makes Qt Charts update the whole bar series item, so the plot",
                "area (axes' grid, every bar, the tests line) is painted again, however few bars",
                "changed. The view already keeps that cheap: only changed bars get new values, the",
                "table is told of changed rows only and paints cached text, every line is drawn",
                "with a cosmetic pen, the tests are a line rather than a filled area, and the axes",
                "move only when their rounded maximum does. What remains is Qt Charts' and the",
                "raster engine's own cost for one plot. Snapshots of a run come every 2 s",
                "(`SnapshotPeriod`), so that is how often a refresh has cause to come.",
            ]
    if opened:
        total = median(opened, "total_ms")
        read = median(opened, "read_ms")
        rep.row(f"{title}, full log to first paint", f"{total:.1f} ms",
                f"reading and parsing alone {read:.1f} ms", f"< {OPEN_LOG_GOAL_MS:.0f} ms",
                verdict(total < OPEN_LOG_GOAL_MS))
        if lines:
            lines.append("")
        lines += [
            "**Opening a log.** From `OpenLogs` on a log of all 43 660 rates",
            f"({int(opened[0].get('bands', 100))} bands) until the plot has been painted, in a",
            "results window already on screen; reading and parsing the same file alone",
            f"(`ReadRunLog`) is the peer. Medians over {len(opened)} repetitions:",
            "",
            "| step | ms |",
            "|---|---|",
            f"| read and parse (`ReadRunLog`), alone | {read:.1f} |",
            f"| `OpenLogs`: read, band, build the chart and the table | "
            f"{median(opened, 'open_ms'):.1f} |",
            f"| until the plot is painted | {median(opened, 'paint_ms'):.1f} |",
            f"| **open to first paint** | **{total:.1f}** |",
        ]
    rep.section(title, "\n".join(lines))


def events_file(rep, events):
    post = ok(runs(events, "BM_PostEvent"))
    direct = ok(runs(events, "BM_AppendAndSyncEach"))
    night = ok(runs(events, "BM_EventsFileOfANight"))
    if not post:
        why = "; ".join(errors(runs(events, "BM_PostEvent"))) or "not run"
        rep.row("12. Events file, posting an event", "not measured", "", "(no goal)", why)
        rep.section("12. Events file", f"Not measured: {why}.")
        return
    p = post[0]
    rep.row("12. Events file, posting an event", f"{p['ns_per_event'] / 1000:.2f} µs mean, "
            f"p50 {p['p50_ns'] / 1000:.2f} µs",
            f"appending and syncing each {direct[0]['ns_per_event'] / 1e6:.2f} ms" if direct
            else "", "never waits on the file", "met" if p["dropped"] == 0 else "**missed**")
    lines = [
        f"Posting {100000} host-lateness events one after another from one thread while the",
        "events file's writer appends them and syncs the file once a second (`BM_PostEvent`),",
        "against appending and syncing each event in the posting thread",
        "(`BM_AppendAndSyncEach`), which is what the worker would wait for without the writer:",
        "",
        "| | mean | p50 | p99 | slowest |",
        "|---|---|---|---|---|",
        f"| post (queue for the writer) | {p['ns_per_event'] / 1000:.2f} µs | "
        f"{p['p50_ns'] / 1000:.2f} µs | {p['p99_ns'] / 1000:.1f} µs | {p['max_ns'] / 1e6:.1f} ms |",
    ]
    if direct:
        d = direct[0]
        lines.append(f"| append and sync in the poster | {d['ns_per_event'] / 1e6:.2f} ms | | | "
                     f"{d['max_ns'] / 1e6:.1f} ms |")
    lines += [
        "",
        f"A line is {p['bytes_per_event']:.0f} bytes; {int(p['dropped'])} events were dropped. A",
        "post takes the queue's lock only to append to a vector that the writer swaps out, and",
        "the writer formats, writes and syncs with the lock released, so a post never waits on",
        "the disk; its slowest single post is the posting thread being descheduled on a shared",
        "machine (compare the load average in the machine's line), not the file.",
    ]
    if night:
        n = night[0]
        lines += [
            "",
            f"**A night's size.** The default stand-in (random stalls, real pacing) run for "
            f"{n['run_s'] / 60:.0f} minutes from 4 000 000 Hz at 1.25× with Auto Reset, ticked "
            f"as the programs do (`BM_EventsFileOfANight`): {int(n['tests'])} tests, "
            f"{int(n['resets'])} resets, an events file of {n['events_bytes'] / 1024:.1f} KiB. "
            f"Extrapolated from that measured run (not measured over a night) to 14 hours: "
            f"about {n['night_bytes'] / 1024 / 1024:.1f} MiB. Nearly all of it is two lines per "
            "reset (the reset and its release); the size follows the resets, so a machine busy "
            "enough to cause false resets makes it larger.",
        ]
        rep.row("12. Events file after a night (14 h, default stand-in)",
                f"{n['night_bytes'] / 1024 / 1024:.1f} MiB (extrapolated from {n['run_s'] / 60:.0f} min)",
                "", "(no goal)", "")
    rep.section("12. Events file", "\n".join(lines))


EVENTS_OPEN_RATIO_GOAL = 1.5  # a night's log with its events file against the log alone
EVENTS_MEMORY_GOAL_MIB = 64  # what a 256 MiB events file may add to the view's peak memory


def events_in_view(rep, results):
    """Figure 16: a night's log opened with and without its events file, and the peak memory an
    events file of 256 MiB adds to the results view (bench_results)."""
    title = "16. Events files in the results view"
    alone = ok(runs(results, "BM_ResultsOpenWithEvents/0/"))
    with_events = ok(runs(results, "BM_ResultsOpenWithEvents/1/"))
    memory = ok(runs(results, "BM_ResultsEventsFileMemory"))
    if not alone or not with_events:
        why = "; ".join(errors(runs(results, "BM_ResultsOpenWithEvents"))) or "not run"
        rep.row(f"{title}, log with events against alone", "not measured", "",
                f"≤ {EVENTS_OPEN_RATIO_GOAL}×", why)
        rep.section(title, f"Not measured: {why}.")
        return
    a = statistics.median(b["total_ms"] for b in alone)
    w = statistics.median(b["total_ms"] for b in with_events)
    size = with_events[0]["events_bytes"] / 1048576
    rep.row(f"{title}, a night's log with its {size:.1f} MiB events file", f"{w:.1f} ms",
            f"the log alone {a:.1f} ms ({w / a:.2f}×)", f"≤ {EVENTS_OPEN_RATIO_GOAL}×",
            verdict(w <= EVENTS_OPEN_RATIO_GOAL * a))
    lines = [
        "A night's log (14 hours at random rates) opened in a results window already on screen,",
        "from `OpenLogs` until both the plot and the timeline have been painted, alone and with",
        f"an events file of {size:.1f} MiB beside it (the night's size of figure 12: resets, their",
        "releases and host lateness as the program writes them). The events file is read piece",
        "by piece into per-minute counts, no event kept, on a thread of its own while the view",
        "reads the log and builds the plot; the timeline waits only for what is left of it.",
        f"Medians over {len(alone)} repetitions:",
        "",
        "| opened | to first paint | goal |",
        "|---|---|---|",
        f"| the log alone | {a:.1f} ms | |",
        f"| the log and its events file | {w:.1f} ms ({w / a:.2f}×) | "
        f"≤ {EVENTS_OPEN_RATIO_GOAL}× |",
    ]
    read = statistics.median(b.get("read_events_ms", 0) for b in with_events)
    lines += [
        "",
        f"Reading the events file alone (`ReadEventCounts`, on one thread) takes {read:.1f} ms: a",
        "hand-written check of each line's JSON that takes its \"event\" and \"t\" on the way",
        "and passes over plain string bytes eight at a time (a general JSON parser per line took",
        "five times as long).",
    ]
    if w > EVENTS_OPEN_RATIO_GOAL * a:
        lines += [
            "",
            "**Why the goal is missed.** The goal leaves "
            f"{(EVENTS_OPEN_RATIO_GOAL - 1) * a:.1f} ms for the events file; the difference is "
            f"{w - a:.1f} ms: the part of the reading that the log and the plot do not cover,",
            "and the timeline itself: with an events file it holds two step lines of about a",
            "hundred buckets each, which Qt Charts builds and paints, where the log alone leaves",
            "it an empty chart with a title. That part does not grow with the file's size but",
            "with the buckets shown.",
        ]
    if memory:
        m = memory[0]
        rep.row(f"{title}, peak memory of a {m['events_mib']:.0f} MiB events file",
                f"+{m['above_mib']:.1f} MiB", f"the view with the log alone {m['alone_mib']:.0f} MiB",
                f"≤ +{EVENTS_MEMORY_GOAL_MIB} MiB",
                verdict(m["above_mib"] <= EVENTS_MEMORY_GOAL_MIB))
        lines += [
            "",
            f"**Memory.** The peak resident memory (VmHWM, reset before each opening) of the view",
            f"opening a log with an events file of {m['events_mib']:.0f} MiB (a month of resets),",
            "against the same view opening the log alone: "
            f"{m['with_events_mib']:.1f} MiB against {m['alone_mib']:.1f} MiB, "
            f"**+{m['above_mib']:.1f} MiB** (goal ≤ +{EVENTS_MEMORY_GOAL_MIB} MiB), opened in "
            f"{m['open_ms'] / 1000:.1f} s. The reader itself holds the 1 MiB piece being read,",
            "at most one line (64 KiB) and two counts per minute of the run (a month: 0.3 MiB);",
            "the rest of the difference is the view's own work on the timeline and the",
            "allocator's, not measured apart.",
        ]
    else:
        why = "; ".join(errors(runs(results, "BM_ResultsEventsFileMemory"))) or "not run"
        lines += ["", f"Memory not measured: {why}."]
    rep.section(title, "\n".join(lines))


def comparison(rep, stats):
    title = "15. Comparing two nights' logs"
    tables = median_time_ms(stats, "BM_CompareNights")
    logs = median_time_ms(stats, "BM_CompareNightLogs")
    if tables is None or logs is None:
        why = "; ".join(errors(runs(stats, "BM_Compare"))) or "bench_statistics did not run"
        rep.row(title, "not measured", "", f"<= {COMPARE_GOAL_MS:g} ms", why)
        rep.section(title, f"Not measured: {why}.")
        return
    entry = next(iter(ok(runs(stats, "BM_CompareNights"))), {})
    size = next((b.get("log_bytes", 0) for b in ok(runs(stats, "BM_CompareNightLogs"))), 0)
    met = logs <= COMPARE_GOAL_MS
    rep.row(f"{title}, 100 bands", f"{logs:.1f} ms from the logs' bytes",
            f"the statistics alone {tables:.2f} ms", f"<= {COMPARE_GOAL_MS:g} ms", verdict(met))
    rep.section(title, "\n".join([
        "What `tolvane-soak compare` and the results view's comparison compute for two nights'",
        f"logs (bench/StatisticsBench.cpp): two eight-hour nights of the simulated DAC with weak",
        f"spots ({entry.get('baseline_tests', 0):.0f} tests in the baseline), in",
        f"{entry.get('bands', 0):.0f} bands of 43 660 Hz ({entry.get('judged', 0):.0f} judged):",
        "each side's resets per test with Garwood's interval, the rate ratio with its exact",
        "conditional interval, both one-sided p-values, the p-value against the allowed ratio and",
        "the Benjamini–Hochberg step over the three families. Medians of 10 repetitions:",
        "",
        "| | ms |",
        "|---|---|",
        f"| both logs parsed ({size / 1024:.0f} KiB), added up and compared | {logs:.2f} |",
        f"| the comparison of the two tables alone | {tables:.2f} |",
        "",
        f"The goal is {COMPARE_GOAL_MS:g} ms for the whole; reading the two logs is "
        f"{(logs - tables) / logs:.0%} of it.",
    ]))


def report_of_a_night(rep, results):
    title = "17. The report of a night"
    entries = ok(runs(results, "BM_ReportOfANight"))
    if not entries:
        why = "; ".join(errors(runs(results, "BM_ReportOfANight"))) or "bench_results did not run"
        rep.row(title, "not measured", "opening the log in the view", f"<= {REPORT_GOAL_MS:g} ms",
                why)
        rep.section(title, f"Not measured: {why}.")
        return

    def median(key):
        return statistics.median(b[key] for b in entries)

    report, opened = median("report_ms"), median("open_ms")
    rep.row(title, f"{report:.0f} ms", f"opening the log in the view {opened:.0f} ms",
            f"<= {REPORT_GOAL_MS:g} ms", verdict(report <= REPORT_GOAL_MS))
    rep.section(title, "\n".join([
        "The report that `tolvane --report` and \"Export report…\" write (bench/ResultsBench.cpp,",
        "`BM_ReportOfANight`): a 14-hour night's log of the simulated DAC with weak spots and an",
        f"events file of {median('events_kib') / 1024:.1f} MiB beside it (a night of the default",
        "stand-in's size), opened in a 960 × 720 view on the offscreen platform until the plot is",
        "painted, then the page laid out and written: the runs' facts read from the events file",
        "line by line, every series' and band's interval, both charts drawn as SVG. Opening the",
        f"same log in the view alone is the peer. Medians of {len(entries)} repetitions:",
        "",
        "| | ms |",
        "|---|---|",
        f"| the log opened in the view, to its first paint | {opened:.0f} |",
        f"| the same, then the report written ({median('page_kib'):.0f} KiB) | {report:.0f} |",
        "",
        f"The goal is {REPORT_GOAL_MS:g} ms for the whole; the report takes "
        f"{median('report_over_open'):.2f} times the view's opening.",
    ]))
