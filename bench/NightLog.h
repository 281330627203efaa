// Tables for the results view's benchmarks and its picture: a night's soak run of a DAC with weak
// spots, simulated per test, and a table with every rate filled.
#pragma once

#include "StreamThreads.h"

#include <cstdint>
#include <memory>

namespace bench {

// The tests of an eight-hour soak run at random rates (frames of 11264 points, 100 per test,
// a stalled frame costs a watchdog interval), where a frame stalls with a chance that grows with
// the clock, more around 2.1 MHz and above 3.9 MHz. Deterministic for a seed.
std::unique_ptr<TRateStats> NightTable(uint32_t seed, double hours = 8.0);

// Every one of the 43660 rates with tests, as after a run of weeks.
std::unique_ptr<TRateStats> FullTable();

} // namespace bench
