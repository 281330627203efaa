// tolvane-soak compare: whether a candidate's logs (a new firmware's night, say) reset more often
// than a baseline's, band by band and overall, from the logs alone. Each side is any number of
// logs added up; the statistics are the engine's (RateStatistics). The text table, the JSON
// summary (SoakJson) and the JUnit report (SoakJUnit) read the one struct below.
#pragma once

#include "RateStatistics.h"

#include <optional>
#include <string>
#include <vector>

// compare's own exit status besides 0, 1 (a regression beyond --max-regression, or nothing to
// judge it on), 2 (usage) and 5 (a report not written): a log could not be read.
constexpr int exLogNotRead = 7;

struct TCompareOptions {
    std::vector<std::string> Baseline;
    std::vector<std::string> Candidate;
    std::optional<double> MaxRegression;
    TCompareSettings Settings;
    std::string Json;
    std::string JUnit;
    bool Quiet = false;
};

struct TCompareSummary {
    std::string Version;
    std::vector<std::string> BaselineLogs; // as given, in UTF-8
    std::vector<std::string> CandidateLogs;
    std::optional<double> MaxRegression;
    TRunComparison Comparison;
    int ExitStatus = 0;
    std::string Reason; // why the status is not 0
};

// The status and its reason from a comparison: 1 when a gate was given and it is exceeded, or
// the overall line could not be judged (too few tests on a side).
void JudgeComparison(TCompareSummary &s);

// The lines a person reads: both sides, the table of bands with tests, the overall line.
std::vector<std::string> CompareText(const TCompareSummary &s);

// Runs "tolvane-soak compare ..." (argv[0] is "compare"); returns the exit status.
int CompareMain(int argc, char **argv);

// The compare --help text.
std::string CompareHelpText();
