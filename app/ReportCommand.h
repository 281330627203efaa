// "tolvane --report FILE.html LOG... | --baseline LOG... --candidate LOG...": the results view's
// report written without a display (Qt's offscreen platform) and without the device library.
#pragma once

#include <string>
#include <vector>

// The report command's arguments (those after the program's name), or empty when the command
// line asks for something else.
struct TReportCommand {
    std::string Output;
    std::vector<std::string> Logs;     // added up
    std::vector<std::string> Baseline; // with Candidate: compared
    std::vector<std::string> Candidate;
    std::string Error; // a usage error, said with the usage
};

// True when the first argument is --report; command then holds its parts or a usage error.
bool ParseReportCommand(int argc, char *argv[], TReportCommand &command);
// Writes the report: 0 when written, 1 when a log could not be read or the file written (said on
// standard error), 2 on a usage error. Creates the application itself.
int RunReportCommand(int argc, char *argv[], const TReportCommand &command);
