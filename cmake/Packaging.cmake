# Installation and packages. Included last from the top CMakeLists.txt, so that every program
# target exists when it is asked for.
#
# Two install components: "tolvane" holds the programs and what a desktop needs to start them,
# "standin" only the stand-in device library, so that a package for machines with the real
# library can leave it out:
#   cmake --install build --component tolvane
#
# Linux: a Debian-like layout. The programs go to bin/, the stand-in to a private directory,
# lib/tolvane/, which the programs' RUNPATH ($ORIGIN-relative, so any prefix or DESTDIR works)
# names. The loader's normal search reads that RUNPATH after LD_LIBRARY_PATH, so pointing
# LD_LIBRARY_PATH at another build of the library still wins. `cpack -G DEB` in the build
# directory makes the .deb.
#
# Windows: a flat folder for a ZIP per architecture. The programs sit at its top, where the
# Windows loader looks first, so the real PELDAQ.dll goes beside them; the stand-in waits in
# stand-in/ and is used only when copied up.

include(GNUInstallDirs)

set(TOLVANE_PROGRAMS)
foreach(program IN ITEMS tolvane tolvane-soak)
    if(TARGET ${program})
        list(APPEND TOLVANE_PROGRAMS ${program})
    endif()
endforeach()

set(TOLVANE_PACKAGE_CONTACT "Tolvane developers <tolvane@invalid>"
    CACHE STRING "Maintainer named in the packages")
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
        foreach(dll IN ITEMS libstdc++-6.dll libwinpthread-1.dll libgcc_s_seh-1.dll)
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
        install(TARGETS ${TOLVANE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                COMPONENT tolvane)
    endif()
    if(TARGET tolvane)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvane.desktop
                DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tolvane)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
                COMPONENT tolvane)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane
            COMPONENT tolvane)
    if(TARGET PELDAQ)
        install(TARGETS PELDAQ LIBRARY DESTINATION ${TOLVANE_STANDIN_DIR} COMPONENT standin)
    endif()

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    # One package holding the chosen components.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(TOLVANE_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    elseif(TARGET tolvane)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS
            "libqt6widgets6 (>= 6.2), libqt6gui6 (>= 6.2), libqt6core6 (>= 6.2), libc6, libstdc++6")
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
    endif()
endif()

include(CPack)

if(NOT WIN32)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
