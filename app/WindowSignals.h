// What the window program needs from its platform, one file per platform
// (WindowSignals_posix.cpp; WindowSignals_win32.cpp): whether there is a display, and hearing
// that it is being ended from outside. On POSIX systems SIGTERM, SIGINT and SIGHUP
// become a call on the UI thread, which stops a run with its final log; on Windows a program
// with a window hears of log-off and shutdown through Qt's session handling instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

// Empty when there is a graphical display to open windows on; otherwise one sentence (ending in a
// line feed) that says so and how to get one, naming command, the program as it was started.
std::string MissingDisplay(const std::string &command);

class TWindowEndSignals {
public:
    // onSignal runs on the UI thread, from the message loop, once per signal. The handlers stay
    // until this object goes, so a signal that comes while the program is already ending is only
    // noted: it cannot take the default way out that skips the log.
    explicit TWindowEndSignals(std::function<void()> onSignal);
    ~TWindowEndSignals();
    TWindowEndSignals(const TWindowEndSignals &) = delete;
    TWindowEndSignals &operator=(const TWindowEndSignals &) = delete;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
