# Run at install time (cmake/Packaging.cmake): copies the DLLs that the given binaries import,
# directly or through each other (the MinGW runtime, a Qt kit's DLLs), into the install prefix,
# stripped of debug data when installing stripped. Reads the imports with objdump, which also
# works when cross-building. Expects TOLVANE_BINARIES, TOLVANE_RUNTIME_DIRS (where those DLLs
# are), TOLVANE_OBJDUMP and TOLVANE_STRIP. Imports not found there (KERNEL32.dll, USER32.dll,
# msvcrt.dll, ...) are Windows' own.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${TOLVANE_OBJDUMP}")
file(GET_RUNTIME_DEPENDENCIES
     LIBRARIES ${TOLVANE_BINARIES}
     DIRECTORIES ${TOLVANE_RUNTIME_DIRS}
     RESOLVED_DEPENDENCIES_VAR runtime_dlls
     UNRESOLVED_DEPENDENCIES_VAR windows_dlls)
foreach(dll IN LISTS runtime_dlls)
    file(INSTALL "${dll}" DESTINATION "${CMAKE_INSTALL_PREFIX}")
    if(CMAKE_INSTALL_DO_STRIP AND TOLVANE_STRIP)
        get_filename_component(name "${dll}" NAME)
        execute_process(COMMAND "${TOLVANE_STRIP}" --strip-debug "${CMAKE_INSTALL_PREFIX}/${name}")
    endif()
endforeach()
