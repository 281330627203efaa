#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, build-bench), runs every one and
# writes docs/PERFORMANCE.md with the figures and the machine they came from. Takes about 25
# minutes, 10 of them one soak run on a machine kept busy; TOLVANE_BENCH_BUSY_SECONDS shortens
# that run for a quick trial (its figure then says how long it ran).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build-bench
results=$PWD/$build/bench-results
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_engine bench_events bench_driver bench_statistics bench_window bench_results bare_window tolvane \
    tolvane-soak PELDAQ

rm -rf "$results"
mkdir -p "$results/logs"

echo "== in-process: stream duty, engine overhead, memory growth, report"
# Run from a scratch directory: the report benchmark writes its logs to the working directory.
(cd "$results/logs" && ../../bin/bench_engine --benchmark_out=../engine.json \
    --benchmark_out_format=json --benchmark_display_aggregates_only=true) || true

echo "== in-process: the events file's cost per event and its size after a night"
(cd "$results/logs" && ../../bin/bench_events --benchmark_out=../events.json \
    --benchmark_out_format=json) || true

echo "== in-process window: stall-to-reset and stop latency"
"$build/bin/bench_window" --benchmark_out="$results/window.json" --benchmark_out_format=json \
    --benchmark_display_aggregates_only=true || true

echo "== in-process results view: live refresh, opening a full log"
"$build/bin/bench_results" --benchmark_out="$results/results.json" --benchmark_out_format=json \
    --benchmark_display_aggregates_only=true || true

echo "== whole program under Xvfb: idle cost, peak memory, start-up"
python3 bench/whole_program.py --bin "$build/bin" --out "$results/whole.json" || true

busy_seconds=${TOLVANE_BENCH_BUSY_SECONDS:-600}
echo "== terminal runner: CPU against the window, four devices' duty, ${busy_seconds} s on a busy machine"
python3 bench/terminal_runner.py --bin "$build/bin" --out "$results/terminal.json" \
    --busy-seconds "$busy_seconds" || true

echo "== the Windows build's window program under wine: start-up against Linux and wine's own"
if [ -x build-win64/bin/tolvane.exe ]; then
    python3 bench/wine_startup.py --bin "$build/bin" --win-bin build-win64/bin \
        --prefix "$build/bench-wineprefix" --out "$results/wine.json" || true
else
    echo "no build-win64/bin/tolvane.exe (bash scripts/build-windows.sh makes it): not measured"
fi

echo "== the Windows builds' tolvane-soak.exe under wine (32-bit and 64-bit) against Linux; the 32-bit window's start-up"
if [ -x build-win32/bin/tolvane-soak.exe ] && [ -x build-win64/bin/tolvane-soak.exe ]; then
    python3 bench/windows_programs.py --bin "$build/bin" --win32 build-win32 --win64 build-win64 \
        --busy-seconds "$busy_seconds" --out "$results/windows.json" || true
else
    echo "no build-win32/ and build-win64/ (bash scripts/build-windows.sh makes them): not measured"
fi

echo "== stall judgment: stall to reset through the run driver (blocking, spinning)"
"$build/bin/bench_driver" --benchmark_out="$results/driver.json" --benchmark_out_format=json \
    --benchmark_display_aggregates_only=true || true

echo "== stall judgment: false resets on a busy machine (1 and 8 devices, ${busy_seconds} s each), 32 devices, duty"
python3 bench/stall_judgment.py --bin "$build/bin" --out "$results/judgment.json" \
    --busy-seconds "$busy_seconds" || true

echo "== comparing two nights' logs: every interval and the false-discovery step"
"$build/bin/bench_statistics" --benchmark_out="$results/statistics.json" \
    --benchmark_out_format=json --benchmark_display_aggregates_only=true || true

python3 bench/write_performance.py --results "$results" --build "$build" \
    --out docs/PERFORMANCE.md --command "bash scripts/bench.sh"
echo "Wrote docs/PERFORMANCE.md"
