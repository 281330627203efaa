#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# BUILD_DIR, CMAKE_ARGS and CTEST_ARGS adjust it (the CI script uses them for sanitizer builds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${BUILD_DIR:-build}
werror=OFF
[ "${CI:-}" = true ] && werror=ON
# shellcheck disable=SC2086
cmake -S . -B "$build" -DTOLVANE_WERROR=$werror ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
