// The tests' platform needs on Windows: CreateProcessW with an environment block of its own, the
// wide environment API, and the system's messages. Written apart from the libraries' own
// conversions so that it can check them.
#include "TestPlatform.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8(const std::wstring &wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string Message(DWORD code) {
    wchar_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring text(buffer, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return Utf8(text);
}

bool SameName(const std::wstring &a, const std::wstring &b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring NameOf(const std::wstring &entry) {
    // "=C:=C:\dir" entries keep the current directory of each drive; their name starts with '='.
    return entry.substr(0, entry.find(L'=', 1));
}

// The own environment changed by changes, as a block for CreateProcessW: sorted by name, each
// entry ended by a null, the block by one more.
std::wstring EnvironmentBlock(const std::vector<EnvironmentChange> &changes) {
    std::vector<std::wstring> entries;
    if (wchar_t *own = GetEnvironmentStringsW()) {
        for (const wchar_t *p = own; *p != L'\0'; p += wcslen(p) + 1)
            entries.emplace_back(p);
        FreeEnvironmentStringsW(own);
    }
    for (const EnvironmentChange &c : changes) {
        std::wstring name = Wide(c.first);
        std::erase_if(entries, [&](const std::wstring &e) { return SameName(NameOf(e), name); });
        if (c.second)
            entries.push_back(name + L'=' + Wide(*c.second));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring &a, const std::wstring &b) {
        std::wstring na = NameOf(a), nb = NameOf(b);
        return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                    static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring &e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The file's text with the C runtime's CR LF line ends made "\n".
std::string Slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

HANDLE Inheritable(const fs::path &path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

fs::path ExecutableDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = 0;
    while ((n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
           path.size())
        path.resize(path.size() * 2);
    path.resize(n);
    return fs::path(path).parent_path();
}

ProgramRun RunProgram(const fs::path &program, const fs::path &workingDir,
                      const std::vector<EnvironmentChange> &changes) {
    static std::atomic<int> counter{0};
    std::string stem =
        "tolvane-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    fs::path out = fs::temp_directory_path() / (stem + ".out");
    fs::path err = fs::temp_directory_path() / (stem + ".err");

    ProgramRun run;
    HANDLE in = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE outFile = Inheritable(out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE errFile = Inheritable(err, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outFile;
    startup.hStdError = errFile;

    fs::path exe = fs::absolute(program).make_preferred();
    std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
    std::wstring environment = EnvironmentBlock(changes);
    fs::path dir = workingDir.empty() ? fs::path() : fs::absolute(workingDir).make_preferred();
    PROCESS_INFORMATION process{};
    if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment.data(),
                       dir.empty() ? nullptr : dir.c_str(), &startup, &process)) {
        run.Started = true;
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code))
            run.ExitCode = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        run.Error = Message(GetLastError());
    }
    for (HANDLE h : {in, outFile, errFile})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);

    run.Out = Slurp(out);
    run.Err = Slurp(err);
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return run;
}

void SetEnvironment(const char *name, const char *value) {
    SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

std::string MissingLibraryReason() {
    return Message(ERROR_MOD_NOT_FOUND);
}

std::string MissingDirectoryReason() {
    return Message(ERROR_PATH_NOT_FOUND);
}

std::string MissingFileReason() {
    return Message(ERROR_FILE_NOT_FOUND);
}

bool QuotesInFileNames() {
    return false;
}

int ProcessThreads() {
    // The system's thread pool starts and retires threads of its own in every process (wine's
    // too), so the count of a process's threads goes up and down by itself and shows nothing of
    // the threads a run leaves behind.
    return -1;
}

int ProcessOpenFiles() {
    // A process always holds some handles: none means the count is not kept (wine reports 0).
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0
               ? static_cast<int>(handles)
               : -1;
}

long long ProcessResidentKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return static_cast<long long>(counters.WorkingSetSize / 1024);
}

bool MakeFifo(const std::string &) {
    return false;
}

bool ReadOnlyDirectoryStopsWrites() {
    return false;
}

fs::path PathFromUtf8(const std::string &utf8) {
    return fs::path(Wide(utf8));
}
