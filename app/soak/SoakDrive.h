// Driving the runs: one controlling thread per device that drives that device's TSoakRun
// (watchdog ticks, rate notices, the duration, stop requests, the worker's own end, which the
// device's verdict may ask for after a test), then its stop sequence; and the stop request that a
// signal makes.
#pragma once

#include "RunDriver.h"
#include "SoakDevices.h"
#include "SoakRun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

enum class TEndedBy { Running, Tests, Duration, Interrupted, NotAnswering, Verdict, Stall };

const char *EndedByText(TEndedBy by);

// The seed of device index's run in a batch seeded with batch: batch + index x 2654435769 modulo
// 2^32, so that boards of one batch do not step through the same rates at the same moment and
// each device's sequence can be repeated alone. A single device, or --same-rates, keeps batch.
uint32_t DeviceSeed(uint32_t batch, uint32_t index);

// Set by a signal: every run stops.
extern std::atomic<bool> StopRequested;

// One device's run and the engine's driver that controls it.
struct TDeviceRun {
    TChosenDevice Device;
    TSoakRun Run;
    TRunDriver Driver{Run};    // after Run, which it drives
    bool EndedByStall = false; // the driver's thread only: a stall reached the plan's MaxStall

    // Published by the driver's thread for the progress display.
    std::atomic<int32_t> Reps{0};
    std::atomic<int> Rate{0};
    std::atomic<int64_t> StalledMs{0}; // how long the stream has not moved
    std::atomic<int> IntervalMs{0};    // the stall-check interval
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Finished{false};

    // Written by the controlling thread before Finished.
    TStopResult Result;
    TEndedBy EndedBy = TEndedBy::Running;
    Clock::time_point StopTime;
    std::string ProvisionalError; // the latest failed write of the provisional log
    uint64_t ProvisionalFailures = 0;
    uint64_t EventsFailures = 0; // the events file's failed writes told so far

    std::string Label() const;
};

struct TPlan {
    bool AutoReset = true;
    Clock::time_point Deadline = Clock::time_point::max();
    Clock::duration MaxStall = Clock::duration::max(); // a stall this long ends the run
};

// Filled by the main thread before the runs start; the signal thread reaches it only under
// RunsLock.
extern std::vector<std::unique_ptr<TDeviceRun>> Runs;
extern std::mutex RunsLock; // guards the filling of Runs against RequestStop
extern std::mutex MainLock; // pairs with MainWake: the main thread waits for ends and stops
extern std::condition_variable MainWake;

// Every run stops (from the signal thread).
void RequestStop();
// Starts the driver of one started run; Driver.Wait() waits for its end.
void DriveRun(TDeviceRun &r, const TPlan &plan);
