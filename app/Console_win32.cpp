// The console on Windows: Ctrl+C, Ctrl+Break, the console window's closing, log-off and shutdown
// come to a handler that the system runs on a thread of its own. For the last three the process
// is ended once the handler returns, so the handler then waits until the program is done with
// its stops and logs (the object's destruction), as long as the system allows.
#include "Console.h"

#include <condition_variable>
#include <csignal>
#include <io.h>
#include <mutex>
#include <windows.h>

namespace {

struct TEndState {
    std::function<void(int)> OnEnd;
    std::mutex Lock; // guards Finished
    std::condition_variable FinishedChanged;
    bool Finished = false;
};

// The handler has no context argument; one TEndSignals exists at a time.
TEndState *Current = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    TEndState *impl = Current;
    if (impl == nullptr)
        return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
        impl->OnEnd(SIGINT);
        return TRUE;
    case CTRL_BREAK_EVENT:
        impl->OnEnd(SIGBREAK);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        impl->OnEnd(SIGTERM);
        std::unique_lock<std::mutex> hold(impl->Lock);
        impl->FinishedChanged.wait(hold, [impl] { return impl->Finished; });
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

struct TEndSignals::TImpl : TEndState {};

TEndSignals::TEndSignals(std::function<void(int)> onEnd) : FImpl(std::make_unique<TImpl>()) {
    FImpl->OnEnd = std::move(onEnd);
    Current = FImpl.get();
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TEndSignals::~TEndSignals() {
    {
        std::lock_guard<std::mutex> hold(FImpl->Lock);
        FImpl->Finished = true;
    }
    FImpl->FinishedChanged.notify_all();
    // The handler stays installed: an event while the program ends is taken, not the default
    // ending, and a handler still waiting returns now.
}

void IgnoreBrokenPipe() {
    // Windows has no SIGPIPE: a write to a closed pipe already fails with an error.
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!::GetComputerNameA(name, &size) || size == 0)
        return "localhost";
    return std::string(name, size);
}

bool IsTerminal(std::FILE *stream) {
    return ::_isatty(::_fileno(stream)) != 0;
}

int TerminalColumns(std::FILE *stream) {
    if (!IsTerminal(stream))
        return 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle, &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}
