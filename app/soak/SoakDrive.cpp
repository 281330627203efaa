#include "SoakDrive.h"

#include "SoakOutput.h"
#include "SoakText.h"

#include <algorithm>
#include <utility>

using std::chrono::milliseconds;

namespace {

// How often a run's thread publishes its progress figures between ticks (slow rates tick
// seldom).
constexpr milliseconds PublishPeriod(200);

} // namespace

std::atomic<bool> StopRequested{false};
std::vector<std::unique_ptr<TDeviceRun>> Runs;
std::mutex RunsLock;
std::mutex MainLock;
std::condition_variable MainWake;

const char *EndedByText(TEndedBy by) {
    switch (by) {
    case TEndedBy::Tests:
        return "test limit";
    case TEndedBy::Duration:
        return "duration";
    case TEndedBy::Interrupted:
        return "interrupted";
    case TEndedBy::NotAnswering:
        return "not answering";
    case TEndedBy::Verdict:
        return "verdict";
    case TEndedBy::Running:
        break;
    }
    return "running";
}

std::string TDeviceRun::Label() const {
    return Format("device %u", Device.Index);
}

void TDeviceRun::Notify() {
    {
        std::lock_guard<std::mutex> hold(Lock);
        Notified = true;
    }
    Wake.notify_one();
}

void RequestStop() {
    StopRequested.store(true);
    {
        std::lock_guard<std::mutex> hold(RunsLock);
        for (auto &run : Runs)
            run->Notify();
    }
    { std::lock_guard<std::mutex> hold(MainLock); }
    MainWake.notify_all();
}

namespace {

// Shows a new failure of the provisional log's writer at once.
void WatchProvisional(TDeviceRun &r) {
    TProvisionalLog &log = r.Run.Provisional();
    const uint64_t failures = log.Failures();
    if (failures == r.ProvisionalFailures)
        return;
    r.ProvisionalFailures = failures;
    const std::string error = log.Error();
    if (error.empty() || error == r.ProvisionalError)
        return;
    r.ProvisionalError = error;
    Out.Message(r.Label() + ": the provisional log could not be written: " + error);
}

} // namespace

// The watchdog tick every Interval() ms after the previous one, the worker's notices, the
// duration, stop requests and the verdict; then the stop sequence.
void DriveRun(TDeviceRun &r, const TPlan &plan) {
    TSoakRun &run = r.Run;
    std::unique_lock<std::mutex> hold(r.Lock);
    for (;;) {
        const auto now = Clock::now();
        const auto nextTick = now + milliseconds(run.Interval()) - run.SinceTick();
        const auto wakeAt = std::min({nextTick, plan.Deadline, now + PublishPeriod});
        r.Wake.wait_until(hold, wakeAt, [&] { return r.Notified || StopRequested.load(); });
        const bool notified = std::exchange(r.Notified, false);
        hold.unlock();
        if (StopRequested.load()) {
            r.EndedBy = TEndedBy::Interrupted;
            break;
        }
        if (notified) {
            if (const uintptr_t rate = run.TakeRateNotice())
                run.RateChanged(static_cast<int>(rate), plan.AutoReset);
            if (run.EndedByItself())
                break;
        }
        if (r.EndEarly && r.EndEarly()) {
            r.EndedBy = TEndedBy::Verdict;
            break;
        }
        if (Clock::now() >= plan.Deadline) {
            r.EndedBy = TEndedBy::Duration;
            break;
        }
        if (run.SinceTick() >= milliseconds(run.Interval()))
            run.Tick(plan.AutoReset);
        if (const TStreamThread *worker = run.Worker())
            r.Reps.store(worker->Reps.load(std::memory_order_relaxed));
        r.Rate.store(run.CurrentRate());
        r.StalledMs.store(std::chrono::duration_cast<milliseconds>(run.StalledFor()).count());
        r.IntervalMs.store(run.Interval());
        WatchProvisional(r);
        hold.lock();
    }

    r.Stopping.store(true);
    run.SetStopReason(EndedByText(r.EndedBy));
    r.Result = run.Stop();
    r.StopTime = Clock::now();
    if (r.Result.End == weNotAnswering)
        r.EndedBy = TEndedBy::NotAnswering;
    else if (r.Result.End == weTestLimit && r.EndedBy != TEndedBy::Verdict)
        r.EndedBy = TEndedBy::Tests;
    WatchProvisional(r);
    r.Finished.store(true);
    { std::lock_guard<std::mutex> wake(MainLock); }
    MainWake.notify_all();
}
