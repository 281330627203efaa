// The files other programs read (the JSON summary, the JUnit report, the metrics file): their
// destinations checked at start, as the log directory is, and the text written once at the end
// to a temporary file that is renamed into place (OutputFile.h), so that a run killed before its
// end leaves no file rather than a part.
#pragma once

#include "SoakOptions.h"

#include <optional>
#include <string>
#include <utility>

// True when a file can be written at path as it will be at the end (what is there may be
// replaced by a rename, its directory takes a file, the name is one the system takes); else
// false with why.
bool CheckReportTarget(const std::string &path, std::string &error);
// Writes text to path in one step; false with why.
bool WriteReportFile(const std::string &path, const std::string &text, std::string &error);
// Writes a report to path, or to standard output for "-"; false when it could not, said as a
// message naming the option.
bool WriteReport(const char *option, const std::string &path, const std::string &text);

// Outputs that would overwrite one another or the logs: two outputs naming one file, an output
// naming the log directory or a directory above it (which the run makes a directory), or an
// output in the log directory named as the run's own files are. The option to name and the
// message; nullopt when there is none.
std::optional<std::pair<std::string, std::string>> OutputClash(const TOptions &o);
