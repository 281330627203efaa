#!/usr/bin/env bash
# Installs what is missing, builds Tolvane with the stand-in device library and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target tolvane PELDAQ
exec build/bin/tolvane "$@"
