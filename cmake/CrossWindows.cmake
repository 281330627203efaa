# What a build for Windows from Linux needs besides the toolchain file: Qt only from a kit built
# for the target (TOLVANE_QT_KIT, with the build machine's Qt host tools), GoogleTest built from
# source for the target, the header-only libraries in an include folder of their own, and, where
# wine can run the target's programs, wine as the emulator that runs the tests.

if(TOLVANE_WITH_QT AND NOT TOLVANE_QT_KIT)
    message(FATAL_ERROR "The Windows cross build needs a Qt kit for the target: configure with "
                        "-DTOLVANE_QT_KIT=<kit folder> (scripts/build-windows.sh unpacks one), or "
                        "with -DTOLVANE_WITH_QT=OFF")
endif()
if(TOLVANE_BENCH)
    message(FATAL_ERROR "The Windows cross build has no benchmarks: configure with -DTOLVANE_BENCH=OFF")
endif()

# GoogleTest for the target, from Debian's googletest sources. Added before the project's warning
# options so those stay the project's own.
set(TOLVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
if(NOT EXISTS ${TOLVANE_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TOLVANE_GTEST_SOURCE_DIR} (Debian: googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TOLVANE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Header-only libraries from the host (CLI11, nlohmann/json, Boost.Math): the cross compiler gets
# an include folder of its own holding only links to them, never the host's /usr/include with its
# Linux headers. They are included as on the host; the targets are named as their CMake packages
# name them.
set(TOLVANE_TARGET_INCLUDE_DIR ${CMAKE_BINARY_DIR}/target-include)
file(MAKE_DIRECTORY ${TOLVANE_TARGET_INCLUDE_DIR})
function(tolvane_host_headers folder target)
    if(EXISTS /usr/include/${folder})
        file(CREATE_LINK /usr/include/${folder} ${TOLVANE_TARGET_INCLUDE_DIR}/${folder} SYMBOLIC)
        add_library(${target} INTERFACE IMPORTED GLOBAL)
        set_target_properties(${target} PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES ${TOLVANE_TARGET_INCLUDE_DIR}
        )
    endif()
endfunction()
tolvane_host_headers(CLI CLI11::CLI11)
tolvane_host_headers(nlohmann nlohmann_json::nlohmann_json)
tolvane_host_headers(boost Boost::headers)
include_directories(SYSTEM ${TOLVANE_TARGET_INCLUDE_DIR})

# Tests are listed when CTest runs, not after each link: the build then never needs to run a
# Windows program, and a build builds all the same where no wine is there to run it.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# A Windows program finds the DLLs it imports beside itself, and Qt its plugins in folders beside
# it: the runtime of the compiler, the kit's DLLs and the plugins a window program needs are copied
# into each folder that holds programs of this build (only what changed is copied again).
if(TOLVANE_WITH_QT)
    set(TOLVANE_MINGW_RUNTIME_DLLS)
    foreach(dll IN ITEMS libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                        OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(IS_ABSOLUTE "${dll_path}" AND EXISTS "${dll_path}")
            list(APPEND TOLVANE_MINGW_RUNTIME_DLLS "${dll_path}")
        endif()
    endforeach()
    # Platforms: windows for the desktop, offscreen for the tests; the style gives the native look,
    # the SVG plugins the program's icon and the results view's export.
    set(TOLVANE_QT_PLUGINS platforms/qwindows.dll platforms/qoffscreen.dll
        styles/qwindowsvistastyle.dll imageformats/qsvg.dll iconengines/qsvgicon.dll)
    function(tolvane_windows_runtime folder)
        file(GLOB qt_dlls ${TOLVANE_QT_KIT}/bin/*.dll)
        file(COPY ${TOLVANE_MINGW_RUNTIME_DLLS} ${qt_dlls} DESTINATION ${folder})
        foreach(plugin IN LISTS TOLVANE_QT_PLUGINS)
            get_filename_component(kind ${plugin} DIRECTORY)
            file(COPY ${TOLVANE_QT_KIT}/plugins/${plugin} DESTINATION ${folder}/${kind})
        endforeach()
    endfunction()
    tolvane_windows_runtime(${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()

# wine runs the programs, in a 64-bit prefix inside the build directory: wine64 the 64-bit ones,
# Debian's 32-bit wine (wine32:i386) the 32-bit ones, as a 32-bit program runs on 64-bit Windows.
# A prefix is made by wine64 (scripts/build-windows.sh does that before the tests run). WINEDEBUG
# keeps wine quiet but for a DLL that cannot be loaded; the overrides spare the prefix .NET and
# the browser engine, which no test needs.
find_program(TOLVANE_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TOLVANE_WINE ${TOLVANE_WINE64})
else()
    # Debian's /usr/bin/wine picks a loader by the program; the 32-bit loader itself is here.
    find_program(TOLVANE_WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    set(TOLVANE_WINE ${TOLVANE_WINE32})
endif()
if(TOLVANE_WINE AND TOLVANE_WINE64)
    set(TOLVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run @ONLY CONTENT [[#!/bin/sh
# Runs a Windows program of this build under wine (generated by cmake/CrossWindows.cmake).
WINEPREFIX='@TOLVANE_WINEPREFIX@'
WINEDEBUG="${WINEDEBUG--all,err+module}"
WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# wine keeps the Unix environment's QT_ variables from Windows programs (they are meant for the
# host's Qt) and passes WINEQT_x on as QT_x: the tests' QT_QPA_PLATFORM=offscreen reaches them so.
for name in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "export WINE$name=\"\$$name\""
done
exec '@TOLVANE_WINE@' "$@"
]])
    file(CHMOD ${CMAKE_BINARY_DIR}/wine-run
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
    # The window tests' runner. The first program that needs wine's desktop starts its
    # desktop process (explorer.exe), which inherits that program's output and lives on
    # while other programs use the desktop: through a pipe, as CTest reads it, the output of
    # a window test would not end with the test but with the last window program running
    # beside it. Passed on through a file of its own instead, as it grows.
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-gui-run @ONLY CONTENT [[#!/bin/sh
# Runs a Windows program that uses windows under wine, its output passed on through a file so
# that wine's desktop process does not hold it (generated by cmake/CrossWindows.cmake).
out=$(mktemp) || exit 1
'@CMAKE_BINARY_DIR@/wine-run' "$@" >"$out" 2>&1 </dev/null &
pid=$!
trap 'kill $pid 2>/dev/null' HUP INT TERM
tail -s 0.2 -n +1 -f --pid=$pid "$out"
wait $pid
rc=$?
rm -f "$out"
exit $rc
]])
    file(CHMOD ${CMAKE_BINARY_DIR}/wine-gui-run
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(TOLVANE_WINE_GUI_RUN ${CMAKE_BINARY_DIR}/wine-gui-run)
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "No emulator for this target: its tests are built but cannot be run here")
endif()
