# The release version, from project(), as a header for the programs: tolvane_version gives
# TolvaneVersion.h (TOLVANE_VERSION, e.g. "1.1.0") to every target that links it. The header is
# generated into the build tree, never the source tree.
set(TOLVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TolvaneVersion.h.in
               ${TOLVANE_GENERATED_DIR}/TolvaneVersion.h @ONLY)

add_library(tolvane_version INTERFACE)
target_include_directories(tolvane_version INTERFACE ${TOLVANE_GENERATED_DIR})
