// The console event handler of Console_win32.cpp, reachable so that tests can deliver an event
// as the system would (the close, log-off and shutdown events cannot be raised by a program).
#pragma once

#include <windows.h>

// Runs the handler for event on the calling thread; its return value is the handler's.
BOOL DeliverConsoleEvent(DWORD event);
