// The progress of a batch: on a terminal a block of one line per device, redrawn in place, each
// cut to the terminal's width; otherwise a plain line per device every few seconds. A stream
// that has not moved for longer than its stall-check interval shows for how long; a sequential
// test shows how far each verdict is.
#pragma once

#include "SequentialTest.h"
#include "SoakDrive.h"
#include "SoakOptions.h"

#include <optional>

// sequential: the test every device is judged by, if any.
void ShowProgress(const TOptions &o, const TPlan &plan, Clock::time_point started,
                  const std::optional<TSequentialTest> &sequential);
