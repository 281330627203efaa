// The JSON summary of a batch (its schema: docs/tolvane-soak.schema.json). Every text in it is
// UTF-8: paths and messages that are not are escaped, never a failure.
#pragma once

#include "SoakCompare.h"
#include "SoakSummary.h"

#include <string>

std::string SummaryJson(const TSummary &s);
// The JSON summary of tolvane-soak compare (its schema: docs/tolvane-soak-compare.schema.json).
std::string CompareJson(const TCompareSummary &s);
