// The device library through LoadLibraryExW, restricted to the program's own directory and the
// system's safe default directories: the working directory and PATH are never searched.
#include "LibraryLoader.h"
#include "PELDAQ.h"
#include "WindowsText.h"

#include <windows.h>

const char *const PELDAQLibraryName = "PELDAQ.dll";

TLibrary::~TLibrary() {
    if (Handle != nullptr)
        FreeLibrary(static_cast<HMODULE>(Handle));
}

bool TLibrary::OpenDeviceLibrary(std::string &reason) {
    // No "insert the disk" style dialogs from the loader: a failure is reported, not asked about.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &oldMode);
    HMODULE module =
        LoadLibraryExW(WideFromUtf8(PELDAQLibraryName).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    DWORD error = GetLastError();
    SetThreadErrorMode(oldMode, nullptr);
    if (module == nullptr) {
        reason = SystemMessage(error);
        return false;
    }
    Handle = module;
    return true;
}

void *TLibrary::Function(const char *name) const {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(Handle), name));
}

std::string TLibrary::Path() const {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(static_cast<HMODULE>(Handle), path.data(),
                                     static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return Utf8FromWide(path);
        }
        // Truncated: long paths can exceed MAX_PATH.
        path.resize(path.size() * 2);
    }
}
