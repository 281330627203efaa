#!/usr/bin/env bash
# Builds the Qt-free parts of Tolvane for Windows with mingw-w64: the 64-bit build into
# build-win64/, whose unit tests run under wine, and the 32-bit build (the device library's own
# platform) into build-win32/, which this machine cannot run and which is checked statically:
# the stand-in PELDAQ.dll exports exactly the library's 12 functions and the test hook under
# their undecorated names, and no program or DLL needs more than the Windows system DLLs.
# Installs what is missing with apt-get, through sudo when not root. CTEST_ARGS adjusts the
# test run.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
install_missing() {
    local missing=()
    for p in "$@"; do
        [ "$p" = --no-install-recommends ] && continue
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    [ -n "${apt_updated:-}" ] || { $sudo apt-get update -qq; apt_updated=1; }
    local options=(-y -qq)
    [ "$1" = --no-install-recommends ] && options+=(--no-install-recommends)
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install "${options[@]}" "${missing[@]}" >/dev/null
}
install_missing cmake make googletest g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
install_missing --no-install-recommends wine64

werror=OFF
[ "${CI:-}" = true ] && werror=ON
build() { # <build dir> <target triple>
    cmake -S . -B "$1" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$2.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WITH_QT=OFF -DTOLVANE_BENCH=OFF \
        -DTOLVANE_WERROR=$werror >/dev/null
    cmake --build "$1" -j"$(nproc)"
}

# The imported DLLs of every program and DLL in <bin>: the Windows system DLLs the C runtime
# needs, and PELDAQ.dll for the stand-in's own tests, which link it (everything else loads the
# device library at run time).
check_imports() { # <objdump> <bin>
    local bad=0 file imports allowed
    for file in "$2"/*.exe "$2"/*.dll; do
        imports=$("$1" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
        allowed=" KERNEL32.dll msvcrt.dll "
        case $(basename "$file") in sim_*.exe) allowed+="PELDAQ.dll " ;; esac
        for dll in $imports; do
            if [[ "$allowed" != *" $dll "* ]]; then
                echo "$file imports $dll (allowed:$allowed)"
                bad=1
            fi
        done
        echo "  $(basename "$file"): $imports"
    done
    return $bad
}

# The stand-in's export table, names only, against the library's 12 functions and the hook.
check_exports() { # <objdump> <dll>
    local expected actual
    expected=$(printf '%s\n' GetDevices QueryDeviceInfo PELDAQ_ResetChip DIO_Configure \
        DIO_StreamOpen DIO_StreamSetClocks DIO_StreamFrame DIO_StreamClose DACSetBoardRange \
        DACOutputOpen DACOutputFrameRaw DACOutputClose PELDAQSim_Configure PELDAQSim_ConfigError |
        sort)
    actual=$("$1" -p "$2" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
    if [ "$actual" != "$expected" ]; then
        echo "$2 exports:"
        echo "$actual"
        echo "expected:"
        echo "$expected"
        return 1
    fi
    echo "  $(basename "$2") exports the 12 functions and the two test entries, undecorated"
}

stage() { echo "== $* ($((SECONDS - start)) s so far)"; }

stage "64-bit Windows (x86_64-w64-mingw32) into build-win64/"
build build-win64 x86_64-w64-mingw32
check_exports x86_64-w64-mingw32-objdump build-win64/bin/PELDAQ.dll
check_imports x86_64-w64-mingw32-objdump build-win64/bin

stage "32-bit Windows (i686-w64-mingw32) into build-win32/, checked statically"
build build-win32 i686-w64-mingw32
check_exports i686-w64-mingw32-objdump build-win32/bin/PELDAQ.dll
check_imports i686-w64-mingw32-objdump build-win32/bin

stage "64-bit unit tests and a tolvane-soak.exe run under wine"
# One wine server for the whole run, kept alive between the tests, in the build's own prefix
# (the one build-win64/wine-run uses); made ready once before CTest starts.
export WINEPREFIX=$PWD/build-win64/wineprefix
wineserver=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p </dev/null >/dev/null 2>&1
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
if ! build-win64/wine-run cmd /c exit </dev/null >build-win64/wineboot.log 2>&1; then
    cat build-win64/wineboot.log
    echo "wine could not set up its prefix in $WINEPREFIX"
    exit 1
fi
# shellcheck disable=SC2086
ctest --test-dir build-win64 --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-} </dev/null

echo "Windows builds and tests done in $((SECONDS - start)) s"
