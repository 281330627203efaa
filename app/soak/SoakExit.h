// The terminal runner's exit statuses; scripts act on them, so they never change meaning.
#pragma once

enum TExit : int {
    exOk = 0,            // the run ended within its thresholds
    exThreshold = 1,     // a threshold was exceeded or a sequential test rejected
    exUsage = 2,         // bad usage
    exNoDevice = 3,      // no usable device or device library
    exNotAnswering = 4,  // a device stopped answering
    exLogNotWritten = 5, // a log or a report file could not be written
    exInterrupted = 6,   // a signal ended a run before its limit
};
