// Windows: a program with a window gets no console control events; log-off and shutdown reach it
// as the session's end through Qt (commitDataRequest), which the program entry handles.
#include "WindowSignals.h"

std::string MissingDisplay(const std::string &) {
    return {}; // a desktop is always there
}

struct TWindowEndSignals::TImpl {};

TWindowEndSignals::TWindowEndSignals(std::function<void()>) : FImpl(std::make_unique<TImpl>()) {}

TWindowEndSignals::~TWindowEndSignals() = default;
