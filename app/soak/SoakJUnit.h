// The JUnit XML report of a batch, as CI servers read it: one test suite per device, one test
// case for the run itself (an error when it was interrupted, stopped answering or lost its log)
// and one per threshold or sequential verdict (a failure with the figure and where), the
// device's log as a property and as an attachment line in the suite's output.
#pragma once

#include "SoakCompare.h"
#include "SoakSummary.h"

#include <string>

std::string SummaryJUnit(const TSummary &s, const std::string &hostname);
// The JUnit XML report of tolvane-soak compare: one suite, a case for the overall ratio and one
// per band with tests; with --max-regression a case beyond it is a failure, a band not judged or
// with too few resets to tell is skipped.
std::string CompareJUnit(const TCompareSummary &s, const std::string &hostname);
