// The files other programs read (the JSON summary, the JUnit report): the destination checked at
// start, as the log directory is, and the text written once at the end to a temporary file that
// is renamed into place, so that a run killed before its end leaves no file rather than a part.
#pragma once

#include <string>

// True when a file can be written at path (its directory exists and takes a file, and path is
// no directory); else false with why.
bool CheckReportTarget(const std::string &path, std::string &error);
// Writes text to path in one step; false with why.
bool WriteReportFile(const std::string &path, const std::string &text, std::string &error);
