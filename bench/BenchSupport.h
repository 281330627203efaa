// Shared by the in-process benchmarks: the stand-in library loaded behind the PELDAQ table, one
// simulated DAC at index 0, the test frame, and a soak worker run to a fixed number of tests.
#pragma once

#include "AbstractStreams.h"

#include <cstdint>
#include <vector>

namespace bench {

constexpr uint32_t Device = 0;

// Loads the stand-in library (once), selects the DAC kind and builds the test frame. Returns
// false, after printing why, when the library cannot be loaded.
bool LoadStandIn();

// Re-initialises the stand-in with one DAC at index 0 plus extra configuration items
// ("stall=none" is always part of it). Exits the process on a malformed configuration.
void ConfigureStandIn(const char *extra);

// The test frame built at load.
const TARBWave &Frame();

// What one worker run did. Rates holds the clock of every completed test, in order.
struct TRun {
    double WallSeconds = 0; // Resume to the worker's end
    int64_t Frames = 0;
    std::vector<double> Rates;
    long RssAfterFirstKiB = 0; // resident memory when the RssAt-th test had completed
    long RssAfterLastKiB = 0;  // resident memory when the last test had completed
};

// A start rate for RunWorker: the first rate is drawn like every later one.
constexpr double RandomStart = 0.0;

// Runs the real soak worker, with a run state of its own, from startHz until tests tests have
// completed (the rate-changed notice of the last one asks it to terminate, so no test is cut
// short). The run's rates come from a generator seeded from the process-wide one, so RandSeed
// before the call fixes them. With rssAt > 0 it also reads the resident memory when that many
// tests had completed and after the last one.
TRun RunWorker(double startHz, int tests, int rssAt = 0);

// The frames' ideal time: points / clock for every frame of every test in run.
double IdealSeconds(const TRun &run);

// Resident memory of this process, in KiB.
long ResidentKiB();

} // namespace bench
