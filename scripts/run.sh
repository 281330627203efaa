#!/usr/bin/env bash
# Installs what is missing, builds both programs with the stand-in device library and starts the
# window program (arguments are passed to it). The terminal program is then build/bin/tolvane-soak.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target tolvane tolvane-soak PELDAQ
exec build/bin/tolvane "$@"
