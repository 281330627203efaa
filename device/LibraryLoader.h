// Opening the device library and finding its functions: the one place that knows the platform's
// loader. LibraryLoader_posix.cpp (dlopen) or LibraryLoader_win32.cpp (LoadLibraryExW) is chosen
// by CMake; the platform file also defines PELDAQLibraryName.
#pragma once

#include <string>

// An open shared library, closed when the object goes unless Keep was called.
class TLibrary {
public:
    TLibrary() = default;
    TLibrary(const TLibrary &) = delete;
    TLibrary &operator=(const TLibrary &) = delete;
    ~TLibrary();

    // Opens the device library (PELDAQLibraryName) by the platform's search:
    //   POSIX: the bare name through the dynamic loader's search, then the executable's directory.
    //   Windows: the executable's directory, then the system's safe default directories; never
    //   the working directory or PATH, so a DLL planted beside a log is not loaded.
    // On failure returns false and sets reason to the loader's message (UTF-8).
    bool OpenDeviceLibrary(std::string &reason);

    // The exported function with this (undecorated) name, or null.
    void *Function(const char *name) const;

    // The file the library was loaded from (UTF-8), empty if unknown.
    std::string Path() const;

    // Leaves the library loaded for the rest of the process.
    void Keep() { Handle = nullptr; }

private:
    void *Handle = nullptr;
};
