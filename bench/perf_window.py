"""The window's figures of docs/PERFORMANCE.md: stall and stop latencies, start-up against a bare
window, and the Windows build's start-up under wine.
"""

import statistics

from perf_common import STALL_SLACK_MS, STARTUP_GOAL, STOP_SLACK_MS, errors, ok, runs, verdict


def latencies(rep, window):
    stall = ok(runs(window, "BM_StallToReset"))
    stop = ok(runs(window, "BM_StopLatency"))
    why = "; ".join(errors(runs(window, "BM_"))) or "the window benchmark did not run"
    lines = []
    if stall:
        lines += [
            "**Stall to reset**, Auto Reset ticked: from the start of the frame call that the",
            "stand-in stalls (`stall.frames`, a random frame 30 to 90 ms into the first test) to",
            "the watchdog's chip reset, both timed in a wrapper around the `PELDAQ` table. The",
            "window runs in-process on the offscreen platform.",
            "",
            "| start rate | interval | frame | runs | median | max | median / interval | "
            "goal (interval + 10 ms) |",
            "|---|---|---|---|---|---|---|---|",
        ]
        for name in sorted({b["run_name"] for b in stall}, reverse=True):
            group = [b for b in stall if b["run_name"] == name]
            interval = group[0]["interval_ms"]
            med = statistics.median(b["latency_ms"] for b in group)
            worst = max(b["latency_ms"] for b in group)
            rate = int(name.split("/")[1])
            met = worst <= interval + STALL_SLACK_MS
            rep.row(f"4. Stall to reset, {rate} Hz, {interval:.0f} ms interval",
                    f"max {worst:.0f} ms", f"interval {interval:.0f} ms",
                    f"<= {interval + STALL_SLACK_MS:.0f} ms", verdict(met))
            lines.append(f"| {rate} Hz | {interval:.0f} ms | {group[0]['frame_ms']:.2f} ms | "
                         f"{len(group)} | {med:.1f} ms | {worst:.1f} ms | {med / interval:.2f} | "
                         f"{verdict(met)} |")
        lines += [
            "",
            "A tick resets the chip only when it sees no progress since the *previous* tick. The",
            "tick that comes first after the stall began still sees the frames played since the",
            "tick before it, so it only takes note; the one after it resets. A stall is therefore",
            "caught between one and two intervals after it began, evenly spread when the stall",
            "falls at a random point between ticks: a median near 1.5 intervals and a worst case",
            "near 2 intervals are what the watchdog's rule gives, not a slow program. Meeting",
            "\"one interval + 10 ms\" would need a different rule (for example, resetting when",
            "no frame has ended for one interval, rather than comparing counts between ticks);",
            "the window keeps the rule it was designed with, so this is reported, not changed.",
        ]
    else:
        rep.row("4. Stall to reset", "not measured", "interval", "<= interval + 10 ms", why)
        lines.append(f"Stall to reset not measured: {why}.")
    lines.append("")
    if stop:
        lines += [
            "**Stop latency** with a healthy worker: from calling the Stop handler to the",
            "worker's last stream close returning (its end), stopped a random 40 to ~170 ms into",
            "the first test so Stop lands anywhere in a frame.",
            "",
            "| start rate | interval | frame | runs | median | max | UI back (median) | "
            "goal (frame + 10 ms) |",
            "|---|---|---|---|---|---|---|---|",
        ]
        for name in sorted({b["run_name"] for b in stop}, reverse=True):
            group = [b for b in stop if b["run_name"] == name]
            interval = group[0]["interval_ms"]
            frame = group[0]["frame_ms"]
            med = statistics.median(b["latency_ms"] for b in group)
            worst = max(b["latency_ms"] for b in group)
            back = statistics.median(b["ui_back_ms"] for b in group)
            rate = int(name.split("/")[1])
            met = worst <= frame + STOP_SLACK_MS
            rep.row(f"4. Stop latency, {rate} Hz, {interval:.0f} ms interval",
                    f"max {worst:.1f} ms", f"frame {frame:.2f} ms",
                    f"<= {frame + STOP_SLACK_MS:.1f} ms", verdict(met))
            lines.append(f"| {rate} Hz | {interval:.0f} ms | {frame:.2f} ms | {len(group)} | "
                         f"{med:.1f} ms | {worst:.1f} ms | {back:.1f} ms | {verdict(met)} |")
        lines += [
            "",
            "\"UI back\" is when the Stop handler returned: the worker ended, the log written",
            "and the worker destroyed.",
        ]
    else:
        rep.row("4. Stop latency", "not measured", "frame time", "<= frame + 10 ms", why)
        lines.append(f"Stop latency not measured: {why}.")
    rep.section("4. Watchdog and stop latency", "\n".join(lines))


def startup(rep, whole):
    s = (whole or {}).get("startup")
    if not s:
        why = (whole or {}).get("startup_error") or "the whole-program measurements did not run"
        rep.row("6. Start-up", "not measured", "bare Qt window", f"<= {STARTUP_GOAL} ×", why)
        rep.section("6. Start-up", f"Not measured: {why}.")
        return
    ratio = s["tolvane_median_ms"] / s["bare_median_ms"]
    met = ratio <= STARTUP_GOAL
    rep.row("6. Start-up", f"{s['tolvane_median_ms']:.1f} ms",
            f"bare Qt window {s['bare_median_ms']:.1f} ms", f"<= {STARTUP_GOAL} ×",
            f"{ratio:.2f} × — {verdict(met)}")
    lines = [
        "From exec to the main window mapped on the Xvfb screen (a MapNotify on the root window",
        "for a top-level window with the expected title), against the minimal Qt Widgets program",
        "that shows one window (bench/BareWindow.cpp), and against the same program showing one",
        f"line of text; {s['runs']} alternating runs of each, medians.",
        "",
        "| program | median | min | max | ratio to bare window |",
        "|---|---|---|---|---|",
    ]
    for key, name in (("tolvane", "tolvane"), ("bare", "bare Qt window"),
                      ("bare_text", "bare Qt window with one line of text")):
        if f"{key}_ms" not in s:
            continue
        times = s[f"{key}_ms"]
        lines.append(f"| {name} | {s[f'{key}_median_ms']:.1f} ms | {min(times):.1f} ms | "
                     f"{max(times):.1f} ms | {s[f'{key}_median_ms'] / s['bare_median_ms']:.2f} |")
    if not met:
        text_cost = s["bare_text_median_ms"] - s["bare_median_ms"] if "bare_text_ms" in s else None
        lines += [
            "",
            "**Why the goal is missed.** The bare window is a very small base: Qt shows it in",
            f"about {s['bare_median_ms']:.0f} ms here, so the goal leaves "
            f"{s['bare_median_ms'] * (STARTUP_GOAL - 1):.1f} ms for everything Tolvane does",
            "beyond it. The bare window draws no text and loads no font before it is mapped;",
            "Tolvane lays out a dozen captions in 8-point \"MS Sans Serif\", a family that is",
            "not installed, so fontconfig matches a substitute and FreeType, HarfBuzz and Qt's",
            "font engine load and shape glyphs."
            + (f" One line of text alone costs the bare window {text_cost:+.1f} ms."
               if text_cost is not None else ""),
            "",
            "A profile made while writing these benchmarks (perf at 20 kHz, eight start-ups of",
            "Tolvane and of the bare window with text, each stopped at the map) put Tolvane's",
            "extra CPU time, about 8 ms under the profiler, at roughly 40 % text and fonts (Qt",
            "GUI, FreeType, fontconfig, expat, HarfBuzz), 30 % kernel page-ins and the dynamic",
            "loader (more libraries and symbols, the device library loaded at run time), 10 %",
            "the C library, and under 10 % Tolvane's own code with the stand-in's start-up (its",
            "configuration, 32 simulated devices) and building the test frame. Qt's Fusion style",
            "also loads its image-format plugins at the first paint of the \" Timeout \" group's",
            "frame (a pixmap), about 3 to 4 ms under strace, which the bare window never does.",
            "",
            "None of it is a fault with a local fix: the window needs its captions, and the",
            "device library must be loaded. The figure stays here as a watch on start-up.",
        ]
    rep.section("6. Start-up", "\n".join(lines))


def wine_startup(rep, wine):
    title = "13. Start-up of the Windows build under wine"
    if not wine or "ratio_exe_to_linux" not in wine:
        why = "no Windows build (scripts/build-windows.sh makes build-win64/bin/tolvane.exe)" \
            if not wine else wine.get("error", "the measurement did not finish")
        rep.row("13. Start-up under wine", "not measured", "tolvane on Linux", "watch", why)
        rep.section(title, f"Not measured: {why}.")
        return
    rep.row("13. Start-up under wine", f"{wine['tolvane_exe_median_ms']:.0f} ms",
            f"tolvane on Linux {wine['tolvane_median_ms']:.1f} ms; wine's notepad "
            f"{wine['wine_notepad_median_ms']:.0f} ms", "watch",
            f"{wine['ratio_exe_to_linux']:.1f} × Linux, "
            f"{wine['ratio_exe_to_wine_peer']:.2f} × wine's peer")
    lines = [
        "From exec to the main window mapped on the Xvfb screen (the watch of figure 6), for the",
        "Windows build's `tolvane.exe` under wine (the `windows` platform plugin, the Qt DLLs",
        "and the stand-in `PELDAQ.dll` beside it), for the Linux build's `tolvane`, and for",
        "wine's own notepad as the peer that shows what any window program pays for wine's",
        "start-up (the Windows loader, wine's DLLs, its X driver). One prefix with a persistent",
        f"wine server for all runs; {wine['runs']} alternating runs of each, medians",
        "(bench/wine_startup.py).",
        "",
        "| program | median | min | max |",
        "|---|---|---|---|",
    ]
    for key, name in (("tolvane_exe", "tolvane.exe under wine"), ("tolvane", "tolvane (Linux)"),
                      ("wine_notepad", "notepad under wine")):
        times = wine[f"{key}_ms"]
        lines.append(f"| {name} | {wine[f'{key}_median_ms']:.1f} ms | {min(times):.1f} ms | "
                     f"{max(times):.1f} ms |")
    lines += [
        "",
        f"`tolvane.exe` under wine takes {wine['ratio_exe_to_linux']:.1f} times as long as",
        f"`tolvane` on Linux, and {wine['ratio_exe_to_wine_peer']:.2f} times as long as wine takes",
        f"to show notepad ({wine['exe_beyond_wine_peer_ms']:.0f} ms beyond it: the Qt DLLs, the",
        "platform plugin and the program's own start-up, not broken down further). There is no",
        "goal: wine is a test aid here, not where users run the program; the figure watches",
        "that the Windows build's start-up does not grow.",
    ]
    rep.section(title, "\n".join(lines))
