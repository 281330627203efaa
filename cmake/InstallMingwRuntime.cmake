# Run at install time (cmake/Packaging.cmake): copies the DLLs that the given binaries import,
# directly or through each other (the MinGW runtime, a Qt kit's DLLs), into the install prefix,
# stripped of debug data when installing stripped. Reads the imports with objdump, which also
# works when cross-building. Expects TOLVANE_BINARIES, TOLVANE_RUNTIME_DIRS (where those DLLs
# are), TOLVANE_OBJDUMP and TOLVANE_STRIP. Imports not found there (KERNEL32.dll, USER32.dll,
# msvcrt.dll, ...) are Windows' own.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${TOLVANE_OBJDUMP}")
# The Windows platform of file(GET_RUNTIME_DEPENDENCIES) compares names in lower case, which on
# a case-sensitive file system misses "Qt6Core.dll": such names are looked up here without regard
# to case, and what they import in turn is read in the next round.
set(by_lower_name)
foreach(dir IN LISTS TOLVANE_RUNTIME_DIRS)
    file(GLOB dlls "${dir}/*.dll")
    foreach(dll IN LISTS dlls)
        get_filename_component(name "${dll}" NAME)
        string(TOLOWER "${name}" lower)
        if(NOT DEFINED found_${lower})
            set(found_${lower} "${dll}")
        endif()
    endforeach()
endforeach()
set(runtime_dlls)
set(pending ${TOLVANE_BINARIES})
while(pending)
    file(GET_RUNTIME_DEPENDENCIES
         LIBRARIES ${pending}
         DIRECTORIES ${TOLVANE_RUNTIME_DIRS}
         RESOLVED_DEPENDENCIES_VAR resolved
         UNRESOLVED_DEPENDENCIES_VAR unresolved
         CONFLICTING_DEPENDENCIES_PREFIX conflicting)
    # A DLL found twice is the same file twice: beside the built program (a build that copies
    # the runtime into its bin/) and where it came from. Either copy does.
    foreach(name IN LISTS conflicting_FILENAMES)
        list(GET conflicting_${name} 0 first)
        list(APPEND resolved "${first}")
    endforeach()
    set(pending)
    foreach(name IN LISTS unresolved)
        string(TOLOWER "${name}" lower)
        if(DEFINED found_${lower})
            list(APPEND resolved "${found_${lower}}")
        endif()
    endforeach()
    foreach(dll IN LISTS resolved)
        list(FIND runtime_dlls "${dll}" at) # not IN_LIST: the install script sets no policies
        if(at EQUAL -1)
            list(APPEND runtime_dlls "${dll}")
            list(APPEND pending "${dll}")
        endif()
    endforeach()
endwhile()
foreach(dll IN LISTS runtime_dlls)
    file(INSTALL "${dll}" DESTINATION "${CMAKE_INSTALL_PREFIX}")
    if(CMAKE_INSTALL_DO_STRIP AND TOLVANE_STRIP)
        get_filename_component(name "${dll}" NAME)
        execute_process(COMMAND "${TOLVANE_STRIP}" --strip-debug "${CMAKE_INSTALL_PREFIX}/${name}")
    endif()
endforeach()
