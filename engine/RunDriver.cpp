/*
 * Drives a soak run from one thread that sleeps until a tick, the deadline, a wake period or a
 * request is due, then handles what it found. Callers set flags or raise counters under FLock and
 * signal FWake; those that need an answer sleep on FTicked until it is served or the loop is over.
 * The run and the hooks are called with FLock released, so requests can arrive meanwhile. Once the
 * loop ends, the stop sequence fills the result and FFinished publishes it.
 */
#include "RunDriver.h"

#include <algorithm>
#include <utility>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TRunDriver::~TRunDriver() {
    if (FThread.joinable()) {
        RequestStop();
        FThread.join();
    }
}

std::function<void()> TRunDriver::Notifier() {
    return [this] {
        {
            // Set under the lock, or the notice could fall between Run's check of its condition
            // and its sleep, and wake nobody.
            std::lock_guard<std::mutex> hold(FLock);
            FNotified = true;
        }
        FWake.notify_one();
    };
}

void TRunDriver::Drive(THooks hooks, bool autoReset, Clock::time_point deadline,
                       milliseconds wakePeriod) {
    FHooks = std::move(hooks);
    FAutoReset.store(autoReset);
    FFinished.store(false);
    FEnd = TEnd::Running;
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStarted = true;
    }
    FThread = std::thread(&TRunDriver::Run, this, deadline, wakePeriod);
}

void TRunDriver::RequestStop(std::string why) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        // The first request fixes the reason, even an empty one; the destructor's later request
        // cannot replace it.
        if (!FStopAsked)
            FStopWhy = std::move(why);
        FStopAsked = true;
    }
    FWake.notify_one();
}

void TRunDriver::Wait(const std::function<void()> &whileStuck) {
    std::unique_lock<std::mutex> hold(FLock);
    if (!FStarted)
        return;
    bool told = false;
    for (;;) {
        // FStuck stays set once raised, so without told this wait would return at once and call
        // whileStuck over and over.
        FTicked.wait(hold, [this, &told] { return FFinished.load() || (FStuck && !told); });
        if (FFinished.load())
            return;
        told = true;
        if (whileStuck) {
            // The driver needs FLock to finish its stop, so it must not be held during the
            // callback.
            hold.unlock();
            whileStuck();
            hold.lock();
        }
    }
}

void TRunDriver::Join() {
    Wait();
    if (FThread.joinable())
        FThread.join();
}

const TStopResult &TRunDriver::Stop(std::string why, const std::function<void()> &whileStuck) {
    RequestStop(std::move(why));
    Wait(whileStuck);
    return FResult;
}

TTickResult TRunDriver::TickNow() {
    std::unique_lock<std::mutex> hold(FLock);
    if (!FStarted || FOver)
        return {};
    // With 4 served, two callers take 5 and 6; Run copies 6, ticks once and sets served to 6,
    // which answers both. A caller arriving during that tick takes 7 and waits for the next.
    // Calling this from a hook would block the very thread that serves it.
    const uint64_t ask = ++FTicksAsked;
    FWake.notify_one();
    FTicked.wait(hold, [this, ask] { return FTicksServed >= ask || FOver; });
    return FTicksServed >= ask ? FAskedTick : TTickResult{};
}

bool TRunDriver::ResetNow() {
    std::unique_lock<std::mutex> hold(FLock);
    if (!FStarted || FOver)
        return false;
    const uint64_t ask = ++FResetsAsked;
    FWake.notify_one();
    FTicked.wait(hold, [this, ask] { return FResetsServed >= ask || FOver; });
    return FResetsServed >= ask;
}

void TRunDriver::Run(Clock::time_point deadline, milliseconds wakePeriod) {
    std::unique_lock<std::mutex> hold(FLock);
    TEnd end = TEnd::Running;
    while (end == TEnd::Running) {
        const auto now = Clock::now();
        // With an interval of 1000 ms and 300 ms since the last tick, this is 700 ms from now; an
        // overdue tick gives a past time and no sleep.
        const auto nextTick = now + milliseconds(FRun.Interval()) - FRun.SinceTick();
        auto wakeAt = std::min(nextTick, deadline);
        if (wakePeriod.count() > 0)
            wakeAt = std::min(wakeAt, now + wakePeriod);
        FWake.wait_until(hold, wakeAt, [this] {
            return FNotified || FStopAsked || FTicksAsked > FTicksServed ||
                   FResetsAsked > FResetsServed;
        });
        // Cleared before the notice is handled, so one that arrives during the handling causes
        // another pass.
        const bool notified = std::exchange(FNotified, false);
        const bool stopAsked = FStopAsked;
        const uint64_t ticksAsked = FTicksAsked;
        const bool tickAsked = ticksAsked > FTicksServed;
        const uint64_t resetsAsked = FResetsAsked;
        const bool resetAsked = resetsAsked > FResetsServed;
        hold.unlock();
        const auto ticked = [this](const TTickResult &tick) {
            FTicks.fetch_add(1);
            if (tick.Stalled)
                FStalledTicks.fetch_add(1);
            if (FHooks.OnTick)
                FHooks.OnTick(tick);
        };
        if (stopAsked) {
            end = TEnd::Requested;
        } else {
            // One manual reset however many were asked for at once: each asker waits for a reset
            // issued after its request, and this one is.
            if (resetAsked) {
                FRun.ManualReset();
                {
                    std::lock_guard<std::mutex> served(FLock);
                    // Takes the copied count, not the current one: a request made since then may
                    // have missed this reset.
                    FResetsServed = resetsAsked;
                }
                FTicked.notify_all();
            }
            if (notified) {
                if (const uintptr_t rate = FRun.TakeRateNotice()) {
                    TTickResult tick;
                    FRun.RateChanged(static_cast<int>(rate), FAutoReset.load(), &tick);
                    if (tick.Ran)
                        ticked(tick);
                    if (FHooks.OnRate)
                        FHooks.OnRate(static_cast<int>(rate));
                }
                // Looked at only after a notification, so the worker's end has to come with a call
                // of the Notifier function.
                if (FRun.EndedByItself())
                    end = TEnd::ByItself;
            }
            // Comes before the tick, so a tick due at the deadline is not run and a waiting
            // TickNow gets an empty result.
            if (end == TEnd::Running && Clock::now() >= deadline)
                end = TEnd::Deadline;
            if (end == TEnd::Running &&
                (tickAsked || FRun.SinceTick() >= milliseconds(FRun.Interval()))) {
                const TTickResult tick = FRun.Tick(FAutoReset.load());
                ticked(tick);
                if (tickAsked) {
                    {
                        std::lock_guard<std::mutex> served(FLock);
                        FAskedTick = tick;
                        FTicksServed = ticksAsked;
                    }
                    FTicked.notify_all();
                }
            }
        }
        if (FHooks.OnWake)
            FHooks.OnWake();
        hold.lock();
    }
    // Frees callers whose requests were not served before the stop begins, as that may wait long
    // for the worker.
    FOver = true;
    const std::string why = FStopWhy;
    hold.unlock();
    FTicked.notify_all();
    StopRun(end, why);
}

void TRunDriver::StopRun(TEnd end, const std::string &why) {
    if (FHooks.OnEnding)
        FHooks.OnEnding(end);
    // A reason that arrives after the deadline or the worker's own end is not used.
    if (end == TEnd::Requested && !why.empty())
        FRun.SetStopReason(why);
    FResult = FRun.Stop([this] {
        {
            std::lock_guard<std::mutex> stuck(FLock);
            FStuck = true;
        }
        FTicked.notify_all();
        if (FHooks.OnStopping)
            FHooks.OnStopping();
    });
    // FEnd and FResult are plain fields: both must be written before the release store to
    // FFinished, which makes them visible to whoever sees it true.
    FEnd = end;
    // Before Finished: a waiter may destroy the driver as soon as it sees that.
    if (FHooks.OnFinished)
        FHooks.OnFinished();
    // Told under the lock: once it is released, a waiter may destroy the driver (whose
    // destructor then only joins this thread).
    std::lock_guard<std::mutex> done(FLock);
    FFinished.store(true, std::memory_order_release);
    FTicked.notify_all();
}
