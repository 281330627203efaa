# Installation and packages. Included last from the top CMakeLists.txt, so that every program
# target exists when it is asked for.
#
# Windows: two install components, "tolvane" (the programs and what they need) and "standin"
# (only the stand-in device library), in one flat folder for a ZIP per architecture. The
# programs sit at its top, where the Windows loader looks first, so the real PELDAQ.dll goes
# beside them; the stand-in waits in stand-in/ and is used only when copied up.
#
# Linux: a Debian-like layout and three components, each a .deb of its own ("soak":
# tolvane-soak, "tolvane": tolvane, "standin": tolvane-standin); one alone installs with
#   cmake --install build --component soak
# The programs go to bin/, the stand-in to a private directory, lib/tolvane/, which the programs'
# RUNPATH ($ORIGIN-relative, so any prefix or DESTDIR works) names. The loader's normal search
# reads that RUNPATH after LD_LIBRARY_PATH, so pointing LD_LIBRARY_PATH at another build of the
# library still wins. `cpack -G DEB` in the build directory makes the packages.

include(GNUInstallDirs)

set(TOLVANE_PROGRAMS)
foreach(program IN ITEMS tolvane tolvane-soak)
    if(TARGET ${program})
        list(APPEND TOLVANE_PROGRAMS ${program})
    endif()
endforeach()

# A host of the reserved .invalid domain: well-formed, as Debian's checks want, and never mailed.
set(TOLVANE_PACKAGE_CONTACT "Tolvane developers <developers@tolvane.invalid>"
    CACHE STRING "Maintainer named in the packages")
if(TOLVANE_PACKAGE_CONTACT STREQUAL "Tolvane developers <tolvane@invalid>")
    # The earlier default, whose host is not a domain, in a build directory configured before.
    set_property(CACHE TOLVANE_PACKAGE_CONTACT PROPERTY VALUE
                 "Tolvane developers <developers@tolvane.invalid>")
endif()
option(TOLVANE_PACKAGE_STANDIN "Put the stand-in device library into the packages" ON)

set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane developers")
set(CPACK_PACKAGE_CONTACT "${TOLVANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Soak test of the output streaming of USB data-acquisition devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvane plays one fixed test frame on a device's DAC or digital-I/O port at a
chosen clock rate, once or over and over at random rates, notices when the
stream stalls, resets the device's chip, and writes a per-rate log of how
often each rate needed a reset.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tolvane)
if(TOLVANE_PACKAGE_STANDIN)
    list(APPEND CPACK_COMPONENTS_ALL standin)
endif()

if(WIN32)
    # Flat: everything at the top of the folder, the stand-in in stand-in/.
    if(TARGET tolvane-soak)
        install(TARGETS tolvane-soak RUNTIME DESTINATION . COMPONENT tolvane)
    endif()
    if(TARGET tolvane)
        install(TARGETS tolvane RUNTIME DESTINATION . COMPONENT tolvane)
        # The window program needs the Qt DLLs and plugins beside it. A cross build cannot run
        # windeployqt: the plugins come from the kit here, the DLLs with the runtime below (read
        # from what the programs and plugins import).
        find_program(TOLVANE_WINDEPLOYQT windeployqt
                     HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
        if(TOLVANE_QT_KIT)
            foreach(plugin IN LISTS TOLVANE_QT_PLUGINS)
                if(NOT plugin MATCHES "qoffscreen") # for the tests only
                    get_filename_component(kind ${plugin} DIRECTORY)
                    install(FILES ${TOLVANE_QT_KIT}/plugins/${plugin} DESTINATION ${kind}
                            COMPONENT tolvane)
                    list(APPEND TOLVANE_DEPLOYED_PLUGINS ${TOLVANE_QT_KIT}/plugins/${plugin})
                endif()
            endforeach()
        elseif(TOLVANE_WINDEPLOYQT)
            install(CODE "execute_process(COMMAND \"${TOLVANE_WINDEPLOYQT}\" --no-translations
                              \"\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:tolvane>\"
                              COMMAND_ERROR_IS_FATAL ANY)"
                    COMPONENT tolvane)
        endif()
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT tolvane)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT tolvane)
    # The terminal runner as a nightly scheduled task: the task's definition and how to use it.
    if(TARGET tolvane-soak)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/tolvane-soak-task.xml
                      ${PROJECT_SOURCE_DIR}/packaging/windows/scheduled-task.txt
                      ${PROJECT_SOURCE_DIR}/packaging/windows/soak-device.cmd
                DESTINATION . COMPONENT tolvane)
    endif()
    if(MINGW)
        # The compiler's runtime DLLs that the programs and the stand-in import (none when they
        # are linked statically), from beside the compiler's own libraries, and with a Qt kit the
        # kit's DLLs that they and the plugins import.
        set(runtime_dirs)
        if(TOLVANE_QT_KIT)
            list(APPEND runtime_dirs ${TOLVANE_QT_KIT}/bin)
        endif()
        foreach(dll IN ITEMS libstdc++-6.dll libwinpthread-1.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll)
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                            OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(IS_ABSOLUTE "${dll_path}")
                get_filename_component(dll_dir "${dll_path}" DIRECTORY)
                list(APPEND runtime_dirs "${dll_dir}")
            endif()
        endforeach()
        set(binaries ${TOLVANE_DEPLOYED_PLUGINS})
        foreach(target IN LISTS TOLVANE_PROGRAMS ITEMS PELDAQ)
            if(TARGET ${target})
                list(APPEND binaries "$<TARGET_FILE:${target}>")
            endif()
        endforeach()
        install(CODE "set(TOLVANE_BINARIES \"${binaries}\")
                      set(TOLVANE_RUNTIME_DIRS \"${runtime_dirs}\")
                      set(TOLVANE_OBJDUMP \"${CMAKE_OBJDUMP}\")
                      set(TOLVANE_STRIP \"${CMAKE_STRIP}\")
                      include(\"${CMAKE_CURRENT_LIST_DIR}/InstallMingwRuntime.cmake\")"
                COMPONENT tolvane)
    elseif(MSVC)
        set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
        set(CMAKE_INSTALL_SYSTEM_RUNTIME_COMPONENT tolvane)
        include(InstallRequiredSystemLibraries)
    endif()
    if(TARGET PELDAQ)
        install(FILES $<TARGET_FILE:PELDAQ> DESTINATION stand-in RENAME PELDAQ.dll
                COMPONENT standin)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/stand-in-README.txt DESTINATION stand-in
                RENAME README.txt COMPONENT standin)
    endif()

    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(tolvane_arch win64)
    else()
        set(tolvane_arch win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME tolvane-${PROJECT_VERSION}-${tolvane_arch})
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # One archive holding the chosen components.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
else()
    # Three components, each a package of its own, so that a bench with the real library and no
    # screen installs only the terminal program:
    #   soak     tolvane-soak: the terminal program, its service and its manual page; no Qt
    #   tolvane  tolvane: the window program with the results view
    #   standin  tolvane-standin: the stand-in device library
    set(CPACK_COMPONENTS_ALL)
    if(TARGET tolvane-soak)
        list(APPEND CPACK_COMPONENTS_ALL soak)
    endif()
    if(TARGET tolvane)
        list(APPEND CPACK_COMPONENTS_ALL tolvane)
    endif()
    if(TOLVANE_PACKAGE_STANDIN)
        list(APPEND CPACK_COMPONENTS_ALL standin)
    endif()

    set(TOLVANE_STANDIN_DIR ${CMAKE_INSTALL_LIBDIR}/tolvane)
    file(RELATIVE_PATH tolvane_bin_to_standin /prefix/${CMAKE_INSTALL_BINDIR}
         /prefix/${TOLVANE_STANDIN_DIR})
    if(TOLVANE_PROGRAMS)
        # Linked with the installed RUNPATH from the start: rewriting it at install time would
        # need a padding RUNPATH in the build tree, whose empty entries the loader reads as the
        # working directory. The build tree has no lib/tolvane, so there the search goes on as
        # before, to the library beside the program. Link directories outside the system's (a
        # Qt kit in /opt) are kept.
        set_target_properties(${TOLVANE_PROGRAMS} PROPERTIES
            INSTALL_RPATH "$ORIGIN/${tolvane_bin_to_standin}"
            BUILD_WITH_INSTALL_RPATH ON
            INSTALL_RPATH_USE_LINK_PATH ON)
        # RUNPATH, not the older RPATH, which would come before LD_LIBRARY_PATH.
        foreach(program IN LISTS TOLVANE_PROGRAMS)
            target_link_options(${program} PRIVATE LINKER:--enable-new-dtags)
        endforeach()
    endif()

    # Manual pages from the programs' own --help and --version, so that they cannot drift apart.
    # help2man runs the programs, so not in a cross build.
    find_program(TOLVANE_HELP2MAN help2man)
    find_program(TOLVANE_GZIP gzip)
    set(TOLVANE_MAN_PAGES OFF)
    if(TOLVANE_HELP2MAN AND TOLVANE_GZIP AND NOT CMAKE_CROSSCOMPILING)
        set(TOLVANE_MAN_PAGES ON)
    elseif(NOT CMAKE_CROSSCOMPILING)
        message(WARNING "help2man or gzip not found: the packages get no manual pages "
                        "(scripts/setup.sh installs help2man)")
    endif()
    set(tolvane_man_name_soak "soak-test USB data-acquisition devices' output streaming from a terminal")
    set(tolvane_man_name_tolvane "soak-test USB data-acquisition devices' output streaming in a window")

    # What each program's package documents: the README and what it links to, in the same
    # places relative to it, the Debian copyright and changelog.
    set(tolvane_debian_dir ${PROJECT_BINARY_DIR}/debian)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                   ${tolvane_debian_dir}/changelog @ONLY)
    execute_process(COMMAND gzip -9nc ${tolvane_debian_dir}/changelog
                    OUTPUT_FILE ${tolvane_debian_dir}/changelog.gz)

    foreach(component IN ITEMS soak tolvane)
        if(component STREQUAL "soak")
            set(program tolvane-soak)
        else()
            set(program tolvane)
        endif()
        if(NOT TARGET ${program})
            continue()
        endif()
        set(doc ${CMAKE_INSTALL_DATADIR}/doc/${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                COMPONENT ${component})
        install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                      ${tolvane_debian_dir}/changelog.gz
                DESTINATION ${doc} COMPONENT ${component})
        install(FILES ${PROJECT_SOURCE_DIR}/docs/PERFORMANCE.md
                      ${PROJECT_SOURCE_DIR}/docs/main-window.png
                      ${PROJECT_SOURCE_DIR}/docs/results-view.png
                      ${PROJECT_SOURCE_DIR}/docs/WINDOWS.md
                      ${PROJECT_SOURCE_DIR}/docs/tolvane-soak.md
                      ${PROJECT_SOURCE_DIR}/docs/tolvane-soak.schema.json
                DESTINATION ${doc}/docs COMPONENT ${component})
        install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${doc}/sim
                COMPONENT ${component})
        if(TOLVANE_MAN_PAGES)
            set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
            add_custom_command(
                OUTPUT ${page}.gz
                COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                COMMAND ${TOLVANE_HELP2MAN} --no-info --no-discard-stderr
                        --name=${tolvane_man_name_${component}} --output=${page}
                        $<TARGET_FILE:${program}>
                COMMAND ${TOLVANE_GZIP} -9nf ${page}
                DEPENDS ${program}
                COMMENT "Manual page of ${program}"
                VERBATIM)
            add_custom_target(${program}-man ALL DEPENDS ${page}.gz)
            install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
                    COMPONENT ${component})
        endif()
    endforeach()
    if(TARGET tolvane-soak)
        # The service: its systemd units and options file, placed at install time, when the
        # prefix (/usr for a package) is known.
        install(CODE "set(TOLVANE_SERVICE_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/systemd\")
                      set(TOLVANE_SERVICE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
                      set(TOLVANE_SERVICE_DOCDIR \"${CMAKE_INSTALL_DATADIR}/doc/tolvane-soak\")
                      set(TOLVANE_SERVICE_STAGING \"${PROJECT_BINARY_DIR}/service-staged\")
                      include(\"${CMAKE_CURRENT_LIST_DIR}/InstallService.cmake\")"
                COMPONENT soak)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/tolvane-soak.rules.yml
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane-soak/examples COMPONENT soak)
    endif()
    if(TARGET tolvane)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvane.desktop
                DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tolvane)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
                COMPONENT tolvane)
    endif()
    if(TARGET PELDAQ)
        install(TARGETS PELDAQ LIBRARY DESTINATION ${TOLVANE_STANDIN_DIR} COMPONENT standin)
        install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                      ${tolvane_debian_dir}/changelog.gz
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane-standin COMPONENT standin)
    endif()

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING IGNORE) # one package per component
    # Each package's own summary is the first line of its description.
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
    set(CPACK_DEBIAN_SOAK_PACKAGE_NAME tolvane-soak)
    set(CPACK_DEBIAN_SOAK_DESCRIPTION
        "soak test of USB data-acquisition devices' output streaming, from a terminal
${CPACK_PACKAGE_DESCRIPTION}

This package holds tolvane-soak, the soak run without a window for terminals,
scripts and services: several devices at once, thresholds and exit statuses
for CI, a JSON summary, a metrics file for Prometheus' textfile collectors and
a systemd service per device. It needs no graphical libraries.")
    set(CPACK_DEBIAN_SOAK_PACKAGE_SUGGESTS "tolvane-standin, prometheus-node-exporter")
    # Its options file, and maintainer scripts as Debian's helpers write them for a unit: systemd
    # reads the units again on install and removal, and the runs stop on removal.
    set(CPACK_DEBIAN_SOAK_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
        ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_TOLVANE_PACKAGE_NAME tolvane)
    set(CPACK_DEBIAN_TOLVANE_DESCRIPTION
        "soak test of USB data-acquisition devices' output streaming, in a window
${CPACK_PACKAGE_DESCRIPTION}

This package holds tolvane, the window program with single playback, soak runs
and the results view of logs.")
    set(CPACK_DEBIAN_TOLVANE_PACKAGE_SUGGESTS "tolvane-soak, tolvane-standin")
    set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME tolvane-standin)
    set(CPACK_DEBIAN_STANDIN_DESCRIPTION
        "stand-in device library for Tolvane
A stand-in for the closed device library that Tolvane's programs load at run
time: it simulates devices, their timing, stalls and chip resets, configured
by the environment variable PELDAQ_SIM, so that the programs can be tried
without hardware. Benches with the real device library do not need it.")
    set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION libs)

    find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(TOLVANE_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        # What the programs link, for a build without dpkg-shlibdeps.
        set(CPACK_DEBIAN_SOAK_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
        set(CPACK_DEBIAN_TOLVANE_PACKAGE_DEPENDS
            "libqt6charts6 (>= 6.2), libqt6svg6 (>= 6.2), libqt6widgets6 (>= 6.2), \
libqt6gui6 (>= 6.2), libqt6core6 (>= 6.2), libc6, libgcc-s1, libstdc++6")
        set(CPACK_DEBIAN_STANDIN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
    endif()
    if(TOLVANE_DPKG_SHLIBDEPS AND TARGET PELDAQ)
        # Its dependencies are found at cpack time by StandinDepends.cmake, not by CPack's run of
        # dpkg-shlibdeps, which would add ldconfig calls for a library no cache holds.
        set(CPACK_DEBIAN_STANDIN_PACKAGE_SHLIBDEPS OFF)
        set(TOLVANE_STANDIN_FILE "$<TARGET_FILE:PELDAQ>")
        configure_file(${CMAKE_CURRENT_LIST_DIR}/StandinDepends.cmake.in
                       ${PROJECT_BINARY_DIR}/StandinDepends.cmake.gen @ONLY)
        file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/StandinDepends.cmake
             INPUT ${PROJECT_BINARY_DIR}/StandinDepends.cmake.gen)
        set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/StandinDepends.cmake)
    endif()
endif()

include(CPack)

if(NOT WIN32)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
