"""The Windows programs' figures of docs/PERFORMANCE.md: the Windows builds' tolvane-soak.exe
under wine against Linux, and the 32-bit window's start-up.
"""

from perf_common import fmt, minutes, verdict


# The parts by the number their figures carry, for --only.
def windows_programs(rep, win):
    """18: the Windows builds' tolvane-soak.exe under wine, 32-bit and 64-bit, against Linux."""
    title = "18. The Windows programs under wine, 32-bit and 64-bit"
    if not win or "linux" not in win or "win32" not in win:
        why = "no Windows builds (scripts/build-windows.sh makes build-win32/ and build-win64/)" \
            if not win else win.get("error", "the measurement did not finish")
        rep.row("18. Windows programs under wine", "not measured", "Linux native", "—", why)
        rep.section(title, f"Not measured: {why}.")
        return
    linux = win["linux"]
    names = (("win32", "32-bit tolvane-soak.exe under wine"),
             ("win64", "64-bit tolvane-soak.exe under wine"), ("linux", "tolvane-soak, Linux"))
    lines = [
        "The terminal runner of each build on the stand-in, in one run on one machine: the",
        "32-bit `tolvane-soak.exe` under Debian's 32-bit wine in a 64-bit prefix (as on 64-bit",
        "Windows), the 64-bit one under wine64, and the Linux build natively",
        "(bench/windows_programs.py). Duty is the frames' ideal time (points / open clock, from",
        "the stand-in's record) over the device's wall time in the JSON summary: at 4 410 000 Hz",
        f"over a {linux['duty']['random_seconds']:.0f} s run whose every test is at that rate,",
        "at random rates over a run as long that draws a new rate after every test, and over",
        f"runs of one test (100 frames; median of {len(linux['duty']['duty_one_test_runs'])}),",
        "whose wall time also holds the run's start and stop: its files made, synced and",
        "placed, where wine's file calls cost more. Stall to reset is how long the stream had been still when the",
        "watchdog's reset came (the reset event's `still_s`), at 4 000 000 Hz with \"1.25×\",",
        "one stall in the first test of each run, blocking in the call or spinning in it.",
        "The machine ran other work beside it (load average "
        f"{win.get('load_average_at_start', [0])[0]:.0f} at the start).",
        "",
        "| build | duty, 4 410 000 Hz | duty, random rates | duty, runs of one test | "
        "stall to reset, blocking | stall to reset, spinning | worker seen at the reset |",
        "|---|---|---|---|---|---|---|",
    ]
    for key, name in names:
        d, st = win[key]["duty"], win[key]["stall_to_reset"]
        seen = ", ".join(sorted(set(st["block"]["worker_seen"] + st["spin"]["worker_seen"])))
        lines.append(
            f"| {name} | {d['duty_4410000']:.4f} | {d['duty_random']:.4f} | "
            f"{d['duty_one_test']:.4f} | "
            f"{st['block']['median_ms']:.0f} ms median, {st['block']['max_ms']:.0f} ms most | "
            f"{st['spin']['median_ms']:.0f} ms median, {st['spin']['max_ms']:.0f} ms most | "
            f"{seen} |")
    for key, name in names[:2]:
        d, st = win[key]["duty"], win[key]["stall_to_reset"]
        for what, field in (("4 410 000 Hz", "duty_4410000"), ("random rates", "duty_random")):
            ratio = d[field] / linux["duty"][field]
            rep.row(f"18. Duty, {what}, {key} under wine", fmt(d[field], 4),
                    f"Linux native {fmt(linux['duty'][field], 4)}", ">= 0.99 × Linux",
                    f"{ratio:.3f} × Linux, " + verdict(ratio >= 0.99))
        for kind in ("block", "spin"):
            mine, theirs = st[kind]["median_ms"], linux["stall_to_reset"][kind]["median_ms"]
            how = {"block": "blocking", "spin": "spinning"}[kind]
            rep.row(f"18. Stall to reset, {how}, 4 000 000 Hz 1.25×, {key} under wine",
                    f"{mine:.0f} ms", f"Linux native {theirs:.0f} ms", "<= Linux",
                    verdict(mine <= theirs))
    if all("wait" in win[key] for key, _ in names):
        lines += [
            "",
            "How late a timed wait wakes (bench/WaitLateness.cpp: a condition variable's timed",
            "wait chained as the stand-in paces its frames, 2 000 frames at 4 410 000 Hz, each",
            f"{11264 / 4410000 * 1e3:.2f} ms; a wait later than a frame breaks the chain as a",
            "late frame call does), the same program built for each:",
            "",
            "| build | late, median | late, 99th percentile | most | chain broken | duty |",
            "|---|---|---|---|---|---|",
        ]
        waits = {"win32": "32-bit, under wine", "win64": "64-bit, under wine", "linux": "Linux"}
        for key, _ in names:
            w = win[key]["wait"]
            lines.append(f"| {waits[key]} | {w['late_median_ms']:.2f} ms | "
                         f"{w['late_p99_ms']:.2f} ms | "
                         f"{w['late_max_ms']:.2f} ms | {w['breaks']} of {w['frames']} | "
                         f"{w['duty']:.4f} |")
        lines += [
            "",
            "Under wine a timed wait wakes about a millisecond late, where Linux wakes in a",
            "tenth of one: of a frame's 2.55 ms at 4 410 000 Hz, the stand-in's wait then",
            "leaves the program little more than a millisecond to come back with the next frame",
            "before the stream runs dry, and the close and open between two tests start a new",
            "chain after a late wake. The slower the rate, the smaller a part of a frame that",
            "millisecond is.",
        ]
    busy = win["win32"].get("busy")
    if busy:
        met = busy["false_resets"] == 0
        rep.row(f"18. False resets, 32-bit under wine, busy machine, {minutes(busy['seconds'])}",
                str(busy["false_resets"]), f"{busy['tests']} tests",
                "0 where the system gives thread states",
                verdict(met) + ("" if met else " (wine gives no thread state)"))
        lines += [
            "",
            f"False resets of a healthy device (`stall=none`, real pacing) at 4 000 000 Hz with",
            f"\"1.25×\" for {minutes(busy['seconds'])}, the 32-bit `tolvane-soak.exe` under wine,",
            f"while {busy['cpu_bound']} CPU-bound processes and a pair that wake each other",
            "through pipes kept the machine busy beside the other work on it (load average "
            f"{busy['load_average'][0]:.0f} at the end): {busy['false_resets']} false resets in",
            f"{busy['tests']} tests, {busy['host_late']} waits counted as the host being late;",
            "the judgment saw the worker as: " + (", ".join(busy["worker_seen"]) or "—") + ".",
        ]
    s32 = win.get("startup32")
    if s32 and "tolvane_exe_median_ms" in s32:
        rep.row("18. Start-up, 32-bit tolvane.exe under wine",
                f"{s32['tolvane_exe_median_ms']:.0f} ms",
                f"wine's notepad {s32['wine_notepad_median_ms']:.0f} ms (32-bit)", "watch",
                f"{s32['ratio_exe_to_wine_peer']:.2f} × wine's peer")
        lines += [
            "",
            "Start-up of the 32-bit `tolvane.exe` under the 32-bit wine, from exec to the main",
            "window mapped (the watch of figures 6 and 13), against wine's own 32-bit notepad in",
            f"the same prefix: {s32['tolvane_exe_median_ms']:.0f} ms against "
            f"{s32['wine_notepad_median_ms']:.0f} ms, medians of {s32['runs']} alternating runs",
            f"(`tolvane` on Linux {s32['tolvane_median_ms']:.0f} ms).",
        ]
    lines += [
        "",
        "What wine does not give: it reports thread state 0 for every thread in the system's",
        "process snapshot, so under wine the stall judgment knows no thread state. A worker",
        "that is only waiting for a processor is then told from a stalled one only by its cycle",
        "count, and on a busy machine it can be reset; on Windows, where the snapshot gives",
        "Ready, Standby and DeferredReady, such a worker is never reset. For the same reason",
        "a worker blocked in a stalled call is told from one waiting for a processor only at",
        "the end of the judgment's look (a quarter of the interval, 3.5 ms here), and the",
        "reset itself wakes the stalled call through a wait that wakes late: so under wine",
        "a stall is reset later than on Linux, where the thread's state settles it at once.",
    ]
    rep.section(title, "\n".join(lines))
