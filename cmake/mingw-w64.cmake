# Common part of the mingw-w64 toolchain files: Debian's POSIX-threads flavour of the cross
# compiler for TOLVANE_MINGW_TRIPLE, libraries and headers only from its own root, and static
# linking so a program or DLL needs no mingw runtime DLLs beside it.
#
# With TOLVANE_QT_KIT (the folder of a Qt kit built with the same compiler) the kit is searched
# too, and the programs link the shared runtime the kit's DLLs use, so that one C++ runtime is
# loaded in the process; the runtime DLLs then sit beside them (cmake/CrossWindows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TOLVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_TRIPLE}-windres)

# Handed on to the try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_QT_KIT)
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_MINGW_TRIPLE} ${TOLVANE_QT_KIT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT TOLVANE_QT_KIT)
    set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
    set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
    set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
endif()
