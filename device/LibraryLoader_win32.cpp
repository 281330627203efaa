// The device library through LoadLibraryExW, restricted to the program's own directory and the
// system's safe default directories: the working directory and PATH are never searched. A DLL of
// the other bitness beside the program (the vendor's 32-bit library beside the 64-bit program is
// the usual case) is named as such, with the build to take, rather than by Windows' bare "not a
// valid Win32 application".
#include "LibraryLoader.h"
#include "PELDAQ.h"
#include "TolvaneVersion.h"
#include "WindowsText.h"

#include <cstdint>
#include <windows.h>

const char *const PELDAQLibraryName = "PELDAQ.dll";

namespace {

// The folder of the program's own .exe, with a trailing backslash; empty if unknown.
std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The processor a PE file is built for (its COFF header's Machine), 0 if it is no PE file.
uint16_t PeMachine(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    const auto readAt = [file](LONG offset, void *into, DWORD size) {
        DWORD got = 0;
        return SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               ReadFile(file, into, size, &got, nullptr) && got == size;
    };
    uint16_t machine = 0;
    unsigned char dos[64] = {};
    unsigned char pe[6] = {};
    if (readAt(0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
        const uint32_t at =
            dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | uint32_t(dos[0x3F]) << 24;
        if (at < 0x10000000 && readAt(static_cast<LONG>(at), pe, sizeof pe) && pe[0] == 'P' &&
            pe[1] == 'E' && pe[2] == 0 && pe[3] == 0)
            machine = static_cast<uint16_t>(pe[4] | pe[5] << 8);
    }
    CloseHandle(file);
    return machine;
}

constexpr uint16_t MachineX86 = 0x014C;
constexpr uint16_t MachineX64 = 0x8664;

// Why the library beside the program cannot be loaded when it is built for the other bitness of
// x86; empty when it is not.
std::string OtherBitness(const std::wstring &path) {
    constexpr bool program64 = sizeof(void *) == 8;
    const uint16_t machine = PeMachine(path);
    if (machine != (program64 ? MachineX86 : MachineX64))
        return {};
    const char *library = program64 ? "32-bit" : "64-bit";
    const char *program = program64 ? "64-bit" : "32-bit";
    const char *zip = program64 ? "win32" : "win64";
    return Utf8FromWide(path) + " is a " + library + " DLL, and this Tolvane is " + program +
           ": Windows loads a DLL only into a program of its own bitness. With a " + library +
           " device library, use the " + library + " Tolvane, from tolvane-" TOLVANE_VERSION "-" +
           zip + ".zip";
}

} // namespace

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
        reason = error == ERROR_BAD_EXE_FORMAT
                     ? OtherBitness(ProgramFolder() + WideFromUtf8(PELDAQLibraryName))
                     : std::string();
        if (reason.empty())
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
