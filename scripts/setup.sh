#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that building, testing and running Tolvane need.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    qt6-charts-dev libqt6opengl6-dev qt6-svg-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev libboost-math-dev
    clang libclang-rt-14-dev clang-format
    xvfb xauth xdotool x11-utils libsm-dev libice-dev
    python3 python3-jsonschema python3-junitparser
    # the statistics tests check the engine's intervals and p-values against SciPy
    python3-scipy
    # manual pages at build time; the packages' checks; the lab's monitoring in the metrics tests
    help2man lintian prometheus prometheus-node-exporter
    # the report's reader in its test, and the test's look at the screenshot
    chromium python3-pil
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
