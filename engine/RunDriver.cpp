#include "RunDriver.h"

#include <algorithm>
#include <utility>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TRunDriver::~TRunDriver() {
    if (FThread.joinable()) {
        RequestStop();
        Wait();
    }
}

std::function<void()> TRunDriver::Notifier() {
    return [this] {
        {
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
    FThread = std::thread(&TRunDriver::Run, this, deadline, wakePeriod);
}

void TRunDriver::RequestStop() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStopAsked = true;
    }
    FWake.notify_one();
}

void TRunDriver::Wait() {
    if (FThread.joinable())
        FThread.join();
}

const TStopResult &TRunDriver::Stop() {
    RequestStop();
    Wait();
    return FResult;
}

TTickResult TRunDriver::TickNow() {
    std::unique_lock<std::mutex> hold(FLock);
    if (!FThread.joinable() || FOver)
        return {};
    const uint64_t ask = ++FTicksAsked;
    FWake.notify_one();
    FTicked.wait(hold, [this, ask] { return FTicksServed >= ask || FOver; });
    return FTicksServed >= ask ? FAskedTick : TTickResult{};
}

void TRunDriver::Run(Clock::time_point deadline, milliseconds wakePeriod) {
    std::unique_lock<std::mutex> hold(FLock);
    TEnd end = TEnd::Running;
    while (end == TEnd::Running) {
        const auto now = Clock::now();
        const auto nextTick = now + milliseconds(FRun.Interval()) - FRun.SinceTick();
        auto wakeAt = std::min(nextTick, deadline);
        if (wakePeriod.count() > 0)
            wakeAt = std::min(wakeAt, now + wakePeriod);
        FWake.wait_until(hold, wakeAt,
                         [this] { return FNotified || FStopAsked || FTicksAsked > FTicksServed; });
        const bool notified = std::exchange(FNotified, false);
        const bool stopAsked = FStopAsked;
        const uint64_t ticksAsked = FTicksAsked;
        const bool tickAsked = ticksAsked > FTicksServed;
        hold.unlock();
        if (stopAsked) {
            end = TEnd::Requested;
        } else {
            if (notified) {
                if (const uintptr_t rate = FRun.TakeRateNotice()) {
                    TTickResult tick;
                    FRun.RateChanged(static_cast<int>(rate), FAutoReset.load(), &tick);
                    if (tick.Ran) {
                        FTicks.fetch_add(1);
                        if (FHooks.OnTick)
                            FHooks.OnTick(tick);
                    }
                    if (FHooks.OnRate)
                        FHooks.OnRate(static_cast<int>(rate));
                }
                if (FRun.EndedByItself())
                    end = TEnd::ByItself;
            }
            if (end == TEnd::Running && Clock::now() >= deadline)
                end = TEnd::Deadline;
            if (end == TEnd::Running &&
                (tickAsked || FRun.SinceTick() >= milliseconds(FRun.Interval()))) {
                const TTickResult tick = FRun.Tick(FAutoReset.load());
                FTicks.fetch_add(1);
                if (FHooks.OnTick)
                    FHooks.OnTick(tick);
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
    FOver = true;
    hold.unlock();
    FTicked.notify_all();

    if (FHooks.OnEnding)
        FHooks.OnEnding(end);
    FResult = FRun.Stop(FHooks.OnStopping);
    FEnd = end;
    FFinished.store(true, std::memory_order_release);
    if (FHooks.OnFinished)
        FHooks.OnFinished();
}
