// What the window program needs from its platform, one file per platform
// (WindowSignals_posix.cpp; WindowSignals_win32.cpp): where its text output and failures go,
// whether there is a display, and hearing that it is being ended from outside. On POSIX systems
// SIGTERM, SIGINT and SIGHUP become a call on the UI thread, which stops a run with its final log;
// on Windows a program with a window hears of log-off and shutdown as session messages instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

// Called first in main. On Windows the window program has no console of its own: its standard
// output and error, unless redirected, go to the console it was started from (so that --version
// and --help print there), and a fatal toolkit message (no platform plugin) becomes a message
// box. Nothing to do elsewhere.
void PrepareProgramOutput();

// Tells the user of a failure outside any window (text ends in a line feed): on standard error,
// and on Windows also in a message box, since a program started from the desktop has no console.
void ReportFailure(const char *text);

// Empty when there is a graphical display to open windows on; otherwise one sentence (ending in a
// line feed) that says so and how to get one, naming command, the program as it was started.
std::string MissingDisplay(const std::string &command);

class TWindowEndSignals {
public:
    // onSignal runs on the UI thread, from the message loop, once per signal. The handlers stay
    // until this object goes, so a signal that comes while the program is already ending is only
    // noted: it cannot take the default way out that skips the log.
    // onSessionEnd runs on the UI thread when the session ends for sure (Windows: WM_ENDSESSION),
    // before the program answers: the system ends the process right after the answer, so it must
    // finish its work before it returns. Unused where the session's end comes as a request that
    // the program answers after its message loop (X session management).
    TWindowEndSignals(std::function<void()> onSignal, std::function<void()> onSessionEnd);
    ~TWindowEndSignals();
    TWindowEndSignals(const TWindowEndSignals &) = delete;
    TWindowEndSignals &operator=(const TWindowEndSignals &) = delete;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
