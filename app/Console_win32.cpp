// The console on Windows: Ctrl+C, Ctrl+Break, the console window's closing, log-off and shutdown
// come to a handler that the system runs on a thread of its own. For the last three the process
// is ended once the handler returns, so the handler then waits until the program is done with
// its stops and logs (the object's destruction), as long as the system allows.
#include "Console.h"
#include "ConsoleEvents_win32.h"

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <io.h>
#include <mutex>
#include <windows.h>

namespace {

// The handler has no context argument, and the system may run it at any moment, during the
// program's end too: its state lives for the whole process (never freed), and a TEndSignals only
// switches it on and off. One TEndSignals exists at a time.
struct TEndState {
    std::mutex Lock; // guards everything below
    std::condition_variable Changed;
    std::function<void(int)> OnEnd;
    bool Active = false;     // from a TEndSignals' construction until its destruction begins
    int InCall = 0;          // handlers inside OnEnd
    uint64_t Generation = 0; // TEndSignals destroyed so far: a waiting handler returns when its
                             // TEndSignals is gone
};

TEndState &State() {
    static TEndState *const state = new TEndState; // deliberately never freed
    return *state;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    int signum = 0;
    bool waits = false;
    switch (event) {
    case CTRL_C_EVENT:
        signum = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
        signum = SIGBREAK;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process is ended once the handler returns: wait until the program is done.
        signum = SIGTERM;
        waits = true;
        break;
    default:
        return FALSE;
    }
    TEndState &s = State();
    std::unique_lock<std::mutex> hold(s.Lock);
    if (!s.Active)
        return FALSE; // no program to tell: the system's default handling
    ++s.InCall;
    const uint64_t generation = s.Generation;
    const std::function<void(int)> onEnd = s.OnEnd;
    hold.unlock();
    onEnd(signum);
    hold.lock();
    --s.InCall;
    s.Changed.notify_all();
    if (waits)
        s.Changed.wait(hold, [&s, generation] { return s.Generation != generation; });
    return TRUE;
}

} // namespace

BOOL DeliverConsoleEvent(DWORD event) {
    return OnConsoleEvent(event);
}

struct TEndSignals::TImpl {};

TEndSignals::TEndSignals(std::function<void(int)> onEnd) : FImpl(std::make_unique<TImpl>()) {
    TEndState &s = State();
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        s.OnEnd = std::move(onEnd);
        s.Active = true;
    }
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TEndSignals::~TEndSignals() {
    TEndState &s = State();
    {
        std::unique_lock<std::mutex> hold(s.Lock);
        s.Active = false;
        // A handler inside onEnd still uses what it captured; let it return first.
        s.Changed.wait(hold, [&s] { return s.InCall == 0; });
        s.OnEnd = nullptr;
        ++s.Generation;
    }
    s.Changed.notify_all();
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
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
