#!/usr/bin/env bash
# Builds Tolvane for Windows with mingw-w64: the 64-bit build into build-win64/, the whole program
# (tolvane.exe with the results view, against the Qt kit for mingw-w64 that this repository's
# machines keep at ../shared/qt6-mingw64.tar.xz, unpacked once outside the source tree), whose
# tests run under wine (the window tests on the offscreen platform among them), and the window
# program itself on a virtual X display; then its ZIP, unpacked and started under wine. The 32-bit
# build (the device library's own platform; no 32-bit Qt 6 kit exists) goes into build-win32/
# without Qt; this machine cannot run it, so it is checked statically: the stand-in PELDAQ.dll
# exports exactly the library's 12 functions and the test hook under their undecorated names, and
# no program or DLL needs more than the Windows system DLLs.
# Installs what is missing with apt-get, through sudo when not root. CTEST_ARGS adjusts the
# test run; QT_KIT_ARCHIVE names another kit archive, QT_KIT_CACHE where it is unpacked.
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
    [ -n "${apt_updated:-}" ] || {
        $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
        apt_updated=1
    }
    local options=(-y -qq)
    [ "$1" = --no-install-recommends ] && options+=(--no-install-recommends)
    # Waits for another apt-get on the machine instead of failing at once.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install \
        "${options[@]}" "${missing[@]}" >/dev/null
}
# The engine's statistics use Boost.Math, header-only, from the host's headers.
install_missing cmake make googletest g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
    libboost-math-dev
install_missing --no-install-recommends wine64
# The kit's CMake packages use the build machine's Qt host tools of the same version; the window
# program's end-to-end test needs a virtual display and xdotool; unzip unpacks the ZIP; the window
# tests on the offscreen platform take their fonts from DejaVu.
install_missing --no-install-recommends qt6-base-dev-tools xvfb xauth xdotool python3 unzip \
    fonts-dejavu-core

# The Qt kit, unpacked once per archive (a stamp holds the archive's size and time) into the cache.
# Beside the repository in ../shared/, or in the build machines' shared folder when the repository
# is a clone elsewhere.
kit_archive=${QT_KIT_ARCHIVE:-}
if [ -z "$kit_archive" ]; then
    for candidate in "$PWD/../shared/qt6-mingw64.tar.xz" /work/shared/qt6-mingw64.tar.xz; do
        if [ -f "$candidate" ]; then
            kit_archive=$candidate
            break
        fi
    done
    kit_archive=${kit_archive:-$PWD/../shared/qt6-mingw64.tar.xz}
fi
if [ ! -f "$kit_archive" ]; then
    echo "The Qt 6 kit for mingw-w64 is missing: no file $kit_archive"
    echo "(expected beside the repository in ../shared/ or in /work/shared/; QT_KIT_ARCHIVE names"
    echo "another one)."
    exit 1
fi
kit_cache=${QT_KIT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/qt6-mingw64}
kit=$kit_cache/qt6-mingw64
kit_stamp=$(stat -c '%s %Y' "$kit_archive")
if [ "$(cat "$kit_cache/stamp" 2>/dev/null)" != "$kit_stamp" ]; then
    echo "Unpacking $kit_archive into $kit_cache"
    rm -rf "$kit_cache"
    mkdir -p "$kit_cache"
    tar -xJf "$kit_archive" -C "$kit_cache"
    echo "$kit_stamp" >"$kit_cache/stamp"
fi
[ -f "$kit/lib/cmake/Qt6/Qt6Config.cmake" ] || { echo "No Qt6Config.cmake in $kit"; exit 1; }

werror=OFF
[ "${CI:-}" = true ] && werror=ON
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build() { # <build dir> <target triple> [cmake options]
    local dir=$1 triple=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$triple.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=OFF "${launcher[@]}" \
        -DTOLVANE_WERROR=$werror "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

# The imported DLLs of every program and DLL in <bin>: the Windows system DLLs the C runtime
# needs, and PELDAQ.dll for the stand-in's own tests and the window tests, which link it to reach
# its test hook (everything else loads the device library at run time).
# With Qt (the 64-bit build), the programs link the compiler's shared runtime and the kit's DLLs,
# which sit beside them and are not checked themselves; the stand-in stays self-contained.
check_imports() { # <objdump> <bin> [more allowed DLLs]
    local bad=0 file imports allowed
    for file in "$2"/*.exe "$2"/*.dll; do
        case $(basename "$file") in Qt6*.dll | lib*-[0-9].dll) continue ;; esac
        imports=$("$1" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
        allowed=" KERNEL32.dll msvcrt.dll "
        case $(basename "$file") in
        PELDAQ.dll) ;;
        sim_*.exe | ui_*.exe) allowed+="PELDAQ.dll ${3:-} " ;;
        *) allowed+="${3:-} " ;;
        esac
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

stage "64-bit Windows (x86_64-w64-mingw32) with Qt into build-win64/"
build build-win64 x86_64-w64-mingw32 -DTOLVANE_WITH_QT=ON -DTOLVANE_QT_KIT="$kit" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
check_exports x86_64-w64-mingw32-objdump build-win64/bin/PELDAQ.dll
# What the programs and tests may import besides the system's: the runtime and the kit.
win64_allowed="libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll USER32.dll SHELL32.dll"
win64_allowed+=" $(cd "$kit/bin" && echo Qt6*.dll)"
check_imports x86_64-w64-mingw32-objdump build-win64/bin "$win64_allowed"

stage "32-bit Windows (i686-w64-mingw32) into build-win32/, checked statically"
build build-win32 i686-w64-mingw32 -DTOLVANE_WITH_QT=OFF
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
ctest --test-dir build-win64 --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-} \
    </dev/null

stage "64-bit ZIP, unpacked and started under wine"
rm -f build-win64/tolvane-*-win64.zip
(cd build-win64 && cpack -G ZIP >/dev/null)
zip=$(echo build-win64/tolvane-*-win64.zip)
python3 tests/e2e/wine_zip_e2e.py "$zip" build-win64/wine-run

echo "Windows builds and tests done in $((SECONDS - start)) s"
