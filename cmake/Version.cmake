# The release version, from project(), as a header for the programs: tolvane_version gives
# TolvaneVersion.h (TOLVANE_VERSION, e.g. "1.1.0") to every target that links it. The header is
# generated into the build tree, never the source tree.
# On Windows the programs also say which bitness they are built for: a device library loads only
# into a program of its own bitness, so that is what a user must match.
set(TOLVANE_BUILD_TARGET "")
if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(TOLVANE_BUILD_TARGET " (64-bit Windows)")
    else()
        set(TOLVANE_BUILD_TARGET " (32-bit Windows)")
    endif()
endif()
set(TOLVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TolvaneVersion.h.in
               ${TOLVANE_GENERATED_DIR}/TolvaneVersion.h @ONLY)

add_library(tolvane_version INTERFACE)
target_include_directories(tolvane_version INTERFACE ${TOLVANE_GENERATED_DIR})
