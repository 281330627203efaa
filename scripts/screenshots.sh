#!/usr/bin/env bash
# Makes the README's pictures from the programs as they are, on Qt's offscreen platform (no
# display needed): docs/main-window.png, the main window after a short soak run on the stand-in,
# and docs/results-view.png, the results view comparing two runs of tolvane-soak on the stand-in
# (a baseline and a candidate whose streams stall twice as often), with their error bars and the
# ratio per band. The runs are seeded, so the pictures only change when the programs do.
#   scripts/screenshots.sh [BUILD_DIR]    (default build-shots; configured with the benchmarks)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-shots}
cmake -S . -B "$build" -DTOLVANE_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target results_shot main_window_shot tolvane-soak PELDAQ >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-shots.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export QT_QPA_PLATFORM=offscreen

# Two runs at once, each of 15000 tests (150 a band) on an instant stand-in DAC: the baseline's
# frames stall with the stand-in's chance 0.003 (scaled by the clock rate), the candidate's 0.006.
mkdir -p "$scratch/baseline" "$scratch/candidate"
PELDAQ_SIM='instant=1;chance=0.003;seed=3' "$build/bin/tolvane-soak" --tests 15000 --seed 11 \
    --log-dir "$scratch/baseline" --quiet &
baseline=$!
PELDAQ_SIM='instant=1;chance=0.006;seed=5' "$build/bin/tolvane-soak" --tests 15000 --seed 12 \
    --log-dir "$scratch/candidate" --quiet &
candidate=$!
wait "$baseline"
wait "$candidate"

"$build/bin/results_shot" docs/results-view.png \
    --baseline "$scratch"/baseline/*.log --candidate "$scratch"/candidate/*.log

# The main window in a directory of its own: its run's log lands in the working directory.
mkdir -p "$scratch/window"
(cd "$scratch/window" &&
    PELDAQ_SIM='device=0:0x8068:Bench DAC;chance=0.02' \
        "$OLDPWD/$build/bin/main_window_shot" "$OLDPWD/docs/main-window.png")
echo "docs/results-view.png and docs/main-window.png written"
