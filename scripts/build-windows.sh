#!/usr/bin/env bash
# Builds Tolvane for Windows with mingw-w64, both builds the whole program (tolvane.exe with the
# results view, tolvane-soak.exe, the stand-in as PELDAQ.dll, every test), side by side:
#   build-win32/  32-bit, the device library's own platform, against the 32-bit Qt kit;
#   build-win64/  64-bit, against the 64-bit Qt kit.
# The kits are the ones this repository's machines keep at ../shared/qt6-mingw{32,64}.tar.xz,
# unpacked once outside the source tree. Both builds' tests then run here at the same time, each
# in a wine prefix of its own (64-bit prefixes; the 32-bit programs run in theirs through Debian's
# 32-bit wine, as on 64-bit Windows): the unit tests, the window tests on the offscreen platform,
# and the window program itself on a virtual X display. Then each build's ZIP is unpacked and
# started under wine. Statically, the stand-in's exports and every program's imports are checked.
# Installs what is missing with apt-get, through sudo when not root (for the 32-bit wine, the
# i386 architecture is added first). CTEST_ARGS adjusts the test runs; QT_KIT_ARCHIVE_32 and
# QT_KIT_ARCHIVE_64 name other kit archives, QT_KIT_CACHE where they are unpacked.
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
# The 32-bit programs run under Debian's 32-bit wine, which comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture (for Debian's 32-bit wine)"
    $sudo dpkg --add-architecture i386
    apt_updated=""
fi
install_missing --no-install-recommends wine64 wine32:i386
# The kit's CMake packages use the build machine's Qt host tools of the same version; the window
# program's end-to-end test needs a virtual display and xdotool; unzip unpacks the ZIP; the window
# tests on the offscreen platform take their fonts from DejaVu.
install_missing --no-install-recommends qt6-base-dev-tools xvfb xauth xdotool python3 unzip \
    fonts-dejavu-core

# The Qt kits, each unpacked once per archive (a stamp holds the archive's size and time) into
# the cache. Beside the repository in ../shared/, or in the build machines' shared folder when
# the repository is a clone elsewhere.
unpack_kit() { # <32|64> <archive or empty>; sets kit to the unpacked kit's folder
    local bits=$1 archive=$2 name=qt6-mingw$1 candidate cache stamp
    if [ -z "$archive" ]; then
        for candidate in "$PWD/../shared/$name.tar.xz" "/work/shared/$name.tar.xz"; do
            if [ -f "$candidate" ]; then
                archive=$candidate
                break
            fi
        done
        archive=${archive:-$PWD/../shared/$name.tar.xz}
    fi
    if [ ! -f "$archive" ]; then
        echo "The $bits-bit Qt 6 kit for mingw-w64 is missing: no file $archive"
        echo "(expected beside the repository in ../shared/ or in /work/shared/; QT_KIT_ARCHIVE_$bits"
        echo "names another one)."
        exit 1
    fi
    cache=${QT_KIT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane}/$name
    kit=$cache/$name
    stamp=$(stat -c '%s %Y' "$archive")
    if [ "$(cat "$cache/stamp" 2>/dev/null)" != "$stamp" ]; then
        echo "Unpacking $archive into $cache"
        # Into a folder of this run's own, moved into place whole: another build unpacking the
        # same kit at the same time never sees a half-unpacked one.
        mkdir -p "$(dirname "$cache")"
        local fresh
        fresh=$(mktemp -d "$cache.XXXXXX")
        tar -xJf "$archive" -C "$fresh"
        echo "$stamp" >"$fresh/stamp"
        if [ -d "$cache" ]; then mv -T "$cache" "$cache.old.$$" 2>/dev/null || true; fi
        mv -T "$fresh" "$cache" 2>/dev/null || rm -rf "$fresh" # another run was first
        rm -rf "$cache.old.$$"
    fi
    [ -f "$kit/lib/cmake/Qt6/Qt6Config.cmake" ] || { echo "No Qt6Config.cmake in $kit"; exit 1; }
}
unpack_kit 64 "${QT_KIT_ARCHIVE_64:-${QT_KIT_ARCHIVE:-}}"
kit64=$kit
unpack_kit 32 "${QT_KIT_ARCHIVE_32:-}"
kit32=$kit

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
    cmake --build "$dir" -j"${BUILD_JOBS:-$(nproc)}"
}

# The imported DLLs of every program and DLL in <bin>: the Windows system DLLs the C runtime
# needs, and PELDAQ.dll for the stand-in's own tests and the window tests, which link it to reach
# its test hook (everything else loads the device library at run time).
# With Qt, the programs link the compiler's shared runtime and the kit's DLLs, which sit beside
# them and are not checked themselves; the stand-in stays self-contained.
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
    echo "  $2 exports the 12 functions and the two test entries, undecorated"
}

stage() { echo "== $* ($((SECONDS - start)) s so far)"; }

# Runs "$@" with its output in <log>, shown when it fails. As a job of its own: a shell function
# run as an if's condition would ignore set -e, and a failing step would not end it.
logged() { # <log> <command...>
    local log=$1 pid
    shift
    "$@" >"$log" 2>&1 &
    pid=$!
    if ! wait $pid; then
        tail -n 150 "$log"
        echo "failed: $* (whole output in $log)"
        return 1
    fi
}

# One build: configured and built against its kit, its exports and imports checked.
build_one() { # <32|64>
    local bits=$1 dir=build-win$1 triple kitdir runtime allowed
    if [ "$bits" = 32 ]; then
        triple=i686-w64-mingw32 kitdir=$kit32 runtime=libgcc_s_dw2-1.dll
    else
        triple=x86_64-w64-mingw32 kitdir=$kit64 runtime=libgcc_s_seh-1.dll
    fi
    build "$dir" "$triple" -DTOLVANE_WITH_QT=ON -DTOLVANE_QT_KIT="$kitdir" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    check_exports "$triple-objdump" "$dir/bin/PELDAQ.dll"
    # What the programs and tests may import besides the system's: the runtime and the kit.
    allowed="$runtime libstdc++-6.dll libwinpthread-1.dll USER32.dll SHELL32.dll"
    allowed+=" $(cd "$kitdir/bin" && echo Qt6*.dll)"
    check_imports "$triple-objdump" "$dir/bin" "$allowed"
}

# One build's tests under wine: one wine server for the whole run, kept alive between the tests,
# in the build's own prefix (the one <build>/wine-run uses), made ready once, by wine64 as a 64-bit
# prefix, before CTest starts; then its ZIP, unpacked and started under wine.
test_one() { # <32|64>
    local dir=build-win$1 zip
    export WINEPREFIX=$PWD/$dir/wineprefix
    mkdir -p "$WINEPREFIX"
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -p </dev/null >/dev/null 2>&1
    if ! WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 cmd /c exit \
        </dev/null >"$dir/wineboot.log" 2>&1; then
        cat "$dir/wineboot.log"
        echo "wine could not set up its prefix in $WINEPREFIX"
        return 1
    fi
    # wine's desktop, up before the tests start and held while they run (WineDesktop_win32.cpp).
    "$dir/wine-run" "$dir/bin/wine_desktop.exe" </dev/null >"$dir/wine-desktop.log" 2>&1 &
    local desktop=$!
    until grep -q "desktop ready" "$dir/wine-desktop.log"; do
        if ! kill -0 $desktop 2>/dev/null; then
            cat "$dir/wine-desktop.log"
            echo "wine's desktop did not start in $WINEPREFIX"
            return 1
        fi
        sleep 0.5
    done
    local rc=0
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" ${CTEST_ARGS:-} </dev/null || rc=$?
    if [ $rc -ne 0 ]; then
        kill $desktop 2>/dev/null || true
        return $rc
    fi
    rm -f "$dir"/tolvane-*-win"$1".zip
    (cd "$dir" && cpack -G ZIP >/dev/null)
    zip=$(echo "$dir"/tolvane-*-win"$1".zip)
    python3 tests/e2e/wine_zip_e2e.py "$zip" "$dir/wine-run" "$1" || rc=$?
    kill $desktop 2>/dev/null || true
    return $rc
}

wineserver=/usr/lib/wine/wineserver
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
      for bits in 32 64; do
          WINEPREFIX=$PWD/build-win$bits/wineprefix "$wineserver" -k >/dev/null 2>&1 || true
      done' EXIT

# The two builds at once, each with half the machine's jobs (BUILD_JOBS sets them): as many
# compiles at a time as one build with all of them, and no more memory, while the one's links and
# configure steps overlap the other's compiles.
BUILD_JOBS=${BUILD_JOBS:-$(( ($(nproc) + 1) / 2 ))}
stage "32-bit (i686-w64-mingw32) into build-win32/ and 64-bit (x86_64-w64-mingw32) into build-win64/"
for bits in 32 64; do
    mkdir -p build-win$bits
    logged build-win$bits/build.log build_one $bits &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
pids=()
[ $failed -eq 0 ] || exit 1
grep -h "exports the 12" build-win32/build.log build-win64/build.log

# The two test runs at once, each in its own prefix with its own wine server; each takes half the
# machine's jobs. The output of each is shown as it ends.
stage "32-bit and 64-bit tests under wine, then each ZIP unpacked and started under wine"
test_jobs=$(( ($(nproc) + 1) / 2 ))
for bits in 32 64; do
    logged build-win$bits/test.log test_one $bits &
    pids+=($!)
done
failed=0
for i in 0 1; do
    if wait "${pids[$i]}"; then
        grep -E "tests passed|tests failed|win(32|64)\.zip:" build-win$((32 + 32 * i))/test.log |
            sed "s/^/  win$((32 + 32 * i)): /"
    else
        failed=1
    fi
done
pids=()
[ $failed -eq 0 ] || exit 1

echo "Windows builds and tests done in $((SECONDS - start)) s"
