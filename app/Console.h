// What the terminal runner needs from the platform's console, one file per platform
// (Console_posix.cpp; Console_win32.cpp): the end signals turned into ordinary calls, and what
// kind of output a stream is.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

// Turns the end signals (SIGINT, SIGTERM and SIGHUP on POSIX) into calls of onEnd on a thread of
// its own, from construction to destruction, so onEnd may lock and notify like any code. Every
// signal calls it, a second one during a stop too; onEnd decides what that means. Construct it
// before the program starts any other thread: on POSIX the signals are blocked in every thread
// (threads inherit the mask) and taken by one waiting thread. They stay blocked after it goes, so
// one that comes while the program ends cannot end it the default way.
class TEndSignals {
public:
    explicit TEndSignals(std::function<void(int signum)> onEnd);
    ~TEndSignals();
    TEndSignals(const TEndSignals &) = delete;
    TEndSignals &operator=(const TEndSignals &) = delete;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Writes to a closed pipe fail with an error instead of ending the process (SIGPIPE on POSIX).
void IgnoreBrokenPipe();
// The machine's name, for reports; "localhost" when the system does not say.
std::string HostName();

// True when stream goes to a terminal (progress is then redrawn in place).
bool IsTerminal(std::FILE *stream);
// The terminal's width in columns; 0 when stream is no terminal or its width is unknown.
int TerminalColumns(std::FILE *stream);
