// The stand-in's platform needs on Windows: the variable through the wide API (so a record path
// or device name outside the ANSI code page survives), and a file opened with append-only access,
// written by one thread at a time.
#include "SimPlatform.h"
#include "WindowsText.h"

#include <mutex>
#include <windows.h>

std::optional<std::string> SimEnvironment(const char *name) {
    std::wstring wideName = WideFromUtf8(name);
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                          static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return Utf8FromWide(value);
        }
        value.resize(n); // n is the size needed, terminator included
    }
}

namespace {

HANDLE AsHandle(long long handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

} // namespace

AppendFile AppendFile::Open(const std::string &path, std::string &error) {
    AppendFile file;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end of the
    // file in one piece. Not inherited by child processes.
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        error = SystemMessage(GetLastError());
    else
        file.Handle = static_cast<long long>(reinterpret_cast<intptr_t>(h));
    return file;
}

bool AppendFile::Append(std::string_view data) {
    // Appends from several threads are not whole here (under wine two record lines came out
    // mixed), so they take turns, as every device's lines once did on every platform.
    static std::mutex turns;
    std::lock_guard<std::mutex> hold(turns);
    DWORD written = 0;
    return WriteFile(AsHandle(Handle), data.data(), static_cast<DWORD>(data.size()), &written,
                     nullptr) &&
           written == data.size();
}

void AppendFile::Close() {
    if (Handle != Closed)
        CloseHandle(AsHandle(Handle));
    Handle = Closed;
}
