// The JUnit XML report of a batch, as CI servers read it: one test suite per device, one test
// case for the run itself (an error when it was interrupted, stopped answering or lost its log)
// and one per threshold or sequential verdict (a failure with the figure and where), the
// device's log as a property and as an attachment line in the suite's output.
#pragma once

#include "SoakSummary.h"

#include <string>

std::string SummaryJUnit(const TSummary &s, const std::string &hostname);
