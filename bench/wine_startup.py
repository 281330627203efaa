#!/usr/bin/env python3
"""Start-up of the Windows build's tolvane.exe under wine, against the Linux build's tolvane, with
wine's own start-up of a window program (its notepad) as the peer: exec to the main window mapped
on an Xvfb screen of our own (the same watch as whole_program.py's start-up), alternating runs,
medians. Both programs load the stand-in from beside themselves.

wine runs in a prefix of its own with a persistent wine server, set up before the first run, so
that no run pays for the server's or the prefix's start; the first round warms the page cache and
is not counted.

Usage: wine_startup.py --bin build/bin --win-bin build-win64/bin --wine64 /usr/lib/wine/wine64
                       --prefix DIR --out wine.json [--runs 10]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_program as wp  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--win-bin", required=True)
    parser.add_argument("--wine64", default="/usr/lib/wine/wine64")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    wine64 = os.path.abspath(args.wine64)
    server = shutil.which("wineserver", path=os.path.dirname(wine64)) or "wineserver"

    screen = wp.Screen()
    result = {"runs": args.runs}
    try:
        env = wp.environment(screen)
        env.update(WINEPREFIX=os.path.abspath(args.prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(env["WINEPREFIX"], exist_ok=True)
        subprocess.run([server, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([server, "-p"], env=env, check=True, timeout=60)
        with tempfile.TemporaryFile() as out:  # wine's services would hold a pipe open
            subprocess.run([wine64, "cmd", "/c", "exit"], env=env, stdout=out, stderr=out,
                           timeout=600, check=True)
        programs = {
            "tolvane": ([os.path.join(os.path.abspath(args.bin), "tolvane")], "Tolvane"),
            "tolvane_exe": ([wine64, os.path.join(os.path.abspath(args.win_bin), "tolvane.exe")],
                            "Tolvane"),
            "wine_notepad": ([wine64, "notepad"], "Untitled - Notepad"),
        }
        times = {name: [] for name in programs}
        order = list(programs)
        with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as cwd:
            for i in range(args.runs + 1):
                for name in order if i % 2 == 0 else reversed(order):
                    command, title = programs[name]
                    p = wp.Program(screen, command, title, env, cwd)
                    p.end()
                    if i >= 1:
                        times[name].append((p.shown - p.started) * 1e3)
        for name in programs:
            result[f"{name}_ms"] = times[name]
            result[f"{name}_median_ms"] = statistics.median(times[name])
        linux, exe, peer = (result[f"{n}_median_ms"] for n in ("tolvane", "tolvane_exe",
                                                                "wine_notepad"))
        result["ratio_exe_to_linux"] = exe / linux
        result["ratio_exe_to_wine_peer"] = exe / peer
        result["exe_beyond_wine_peer_ms"] = exe - peer
        subprocess.run([server, "-k"], env=env, capture_output=True, timeout=60)
    finally:
        screen.close()
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    for name in ("tolvane", "tolvane_exe", "wine_notepad"):
        t = result.get(f"{name}_ms")
        if t:
            print(f"{name}: median {statistics.median(t):.1f} ms, min {min(t):.1f}, "
                  f"max {max(t):.1f}")
    if "ratio_exe_to_linux" in result:
        print(f"tolvane.exe / tolvane: {result['ratio_exe_to_linux']:.2f}; tolvane.exe / "
              f"notepad under wine: {result['ratio_exe_to_wine_peer']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
