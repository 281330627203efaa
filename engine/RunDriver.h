// The one run driver: a thread of its own that drives a started soak run (TSoakRun) for either
// program. It ticks every Interval() ms after the previous tick, follows the worker's rate
// notices, notices the worker ending by itself, a deadline and stop requests, and then performs
// the stop sequence. A program only shows what it does, through the hooks, so nothing the program's
// own thread blocks on (a dialog, a file that does not open, a slow repaint) can hold back a tick
// or a reset. Free of Qt.
#pragma once

#include "SoakRun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TRunDriver {
public:
    // Why the driver ended its run.
    enum class TEnd : uint8_t {
        Running,   // not ended yet
        Requested, // RequestStop
        Deadline,  // the deadline passed
        ByItself,  // the worker ended by itself (test limit, device not answering)
    };

    // Each called on the driver's thread; each must only record or queue, as the driver waits for
    // it.
    struct THooks {
        std::function<void(int rateHz)> OnRate;              // a rate notice was followed
        std::function<void(const TTickResult &tick)> OnTick; // a tick ran (on its own or early)
        std::function<void()> OnWake;                        // after every wake-up
        std::function<void(TEnd why)> OnEnding;              // the run is about to stop, and why
        std::function<void()> OnStopping;                    // the stop waits for the worker
        std::function<void()> OnFinished;                    // Result() and End() are ready
    };

    explicit TRunDriver(TSoakRun &run) : FRun(run) {}
    TRunDriver(const TRunDriver &) = delete;
    TRunDriver &operator=(const TRunDriver &) = delete;
    // Stops a run still driven, and waits for the driver's thread.
    ~TRunDriver();

    // What the run's settings must have as Notify before its start: wakes the driver.
    std::function<void()> Notifier();

    // Starts the driver's thread on the run, which has been started. It wakes at least every
    // wakePeriod (zero: only for ticks, notices and stops) so that OnWake can publish figures.
    void Drive(THooks hooks, bool autoReset,
               std::chrono::steady_clock::time_point deadline =
                   std::chrono::steady_clock::time_point::max(),
               std::chrono::milliseconds wakePeriod = std::chrono::milliseconds(0));

    // "Auto Reset", read at each tick that finds a stall. Any thread.
    void SetAutoReset(bool on) { FAutoReset.store(on); }
    // Asks the driver to stop the run; returns at once. Any thread. why, when given, is the
    // stop's reason for the events file (SetStopReason), taken when this request ends the run.
    void RequestStop(std::string why = {});
    // True once the stop sequence is over. Any thread.
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Waits for the stop sequence to be over (after RequestStop, the deadline or the worker's own
    // end). Any thread, several at once. whileStuck, when given, is called once on the waiting
    // thread when the stop has to wait for a worker stuck in the device.
    void Wait(const std::function<void()> &whileStuck = {});
    // Waits for the driver's thread itself to end, after the stop. Only for the thread that owns
    // the driver.
    void Join();
    // Requests the stop and waits for it; returns its result.
    const TStopResult &Stop(std::string why = {}, const std::function<void()> &whileStuck = {});
    // Has the driver's thread tick now, whether due or not, and waits for what the tick found
    // (Ran false when the run ended first). For a controller that wants a look at once.
    TTickResult TickNow();
    // Has the driver's thread issue a manual reset (TSoakRun::ManualReset) and waits for it, so
    // that it never races a tick. False when the run ended first.
    bool ResetNow();

    // After Finished.
    TEnd End() const { return FEnd; }
    const TStopResult &Result() const { return FResult; }
    // Ticks the driver has run (on its own or early by a rate notice). Any thread.
    uint64_t Ticks() const { return FTicks.load(); }
    // Of those, the ticks that found a stall. Any thread.
    uint64_t StalledTicks() const { return FStalledTicks.load(); }

private:
    void Run(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds wakePeriod);
    // The stop sequence once the loop has ended, then Finished.
    void StopRun(TEnd end, const std::string &why);

    TSoakRun &FRun;
    THooks FHooks;
    std::atomic<bool> FAutoReset{false};
    std::mutex FLock; // guards the flags and tick requests below
    std::condition_variable FWake;
    std::condition_variable FTicked;
    bool FNotified = false;
    bool FStopAsked = false;
    bool FStarted = false;    // Drive has been called
    bool FOver = false;       // the driver's loop has ended
    uint64_t FTicksAsked = 0; // by TickNow
    uint64_t FTicksServed = 0;
    TTickResult FAskedTick;
    uint64_t FResetsAsked = 0; // by ResetNow
    uint64_t FResetsServed = 0;
    std::string FStopWhy;
    bool FStuck = false; // the stop waits for a worker stuck in the device
    std::atomic<bool> FFinished{false};
    std::atomic<uint64_t> FTicks{0};
    std::atomic<uint64_t> FStalledTicks{0};
    TEnd FEnd = TEnd::Running;
    TStopResult FResult;
    std::thread FThread;
};
