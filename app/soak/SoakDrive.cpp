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

uint32_t DeviceSeed(uint32_t batch, uint32_t index) {
    return batch + index * 2654435769u; // unsigned arithmetic: modulo 2^32
}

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
    case TEndedBy::Stall:
        return "stall";
    case TEndedBy::Running:
        break;
    }
    return "running";
}

std::string TDeviceRun::Label() const {
    return Format("device %u", Device.Index);
}

void RequestStop() {
    StopRequested.store(true);
    {
        std::lock_guard<std::mutex> hold(RunsLock);
        for (auto &run : Runs)
            run->Driver.RequestStop();
    }
    { std::lock_guard<std::mutex> hold(MainLock); }
    MainWake.notify_all();
}

namespace {

// Why a worker that ended by itself ended: the verdict asked for it after a test, the test limit,
// or a device that stopped answering.
TEndedBy EndedByOf(TWorkerEnd end) {
    switch (end) {
    case weNotAnswering:
        return TEndedBy::NotAnswering;
    case weAsked:
        return TEndedBy::Verdict;
    case weTestLimit:
    case weNone:
        break;
    }
    return TEndedBy::Tests;
}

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

// Tells a new failure of the events file's writer at once.
void WatchEvents(TDeviceRun &r) {
    const TRunEvents &events = r.Run.Events();
    const uint64_t failures = events.Failures();
    if (failures == r.EventsFailures)
        return;
    r.EventsFailures = failures;
    Out.Message(r.Label() + ": the events file could not be written (its events are kept and " +
                "written once the disk takes them): " + events.Error());
}

} // namespace

// The engine's driver ticks, follows the worker's notices, the duration and stop requests; the
// hooks publish the figures and record why the run ended.
void DriveRun(TDeviceRun &r, const TPlan &plan) {
    TRunDriver::THooks hooks;
    hooks.OnWake = [&r, maxStall = plan.MaxStall] {
        TSoakRun &run = r.Run;
        if (const TStreamThread *worker = run.Worker())
            r.Reps.store(worker->Reps.load(std::memory_order_relaxed));
        r.Rate.store(run.CurrentRate());
        r.StalledMs.store(std::chrono::duration_cast<milliseconds>(run.StalledFor()).count());
        r.IntervalMs.store(run.Interval());
        WatchProvisional(r);
        WatchEvents(r);
        if (!r.EndedByStall && run.CurrentStall() >= maxStall) {
            r.EndedByStall = true;
            r.Driver.RequestStop();
        }
    };
    hooks.OnEnding = [&r](TRunDriver::TEnd why) {
        switch (why) {
        case TRunDriver::TEnd::Requested:
            r.EndedBy = r.EndedByStall ? TEndedBy::Stall : TEndedBy::Interrupted;
            break;
        case TRunDriver::TEnd::Deadline:
            r.EndedBy = TEndedBy::Duration;
            break;
        case TRunDriver::TEnd::ByItself:
        case TRunDriver::TEnd::Running:
            if (const TStreamThread *worker = r.Run.Worker())
                r.EndedBy = EndedByOf(worker->End.load());
            break;
        }
        r.Stopping.store(true);
        r.Run.SetStopReason(EndedByText(r.EndedBy));
    };
    hooks.OnFinished = [&r] {
        r.Result = r.Driver.Result();
        r.StopTime = Clock::now();
        if (r.Result.End != weNone && r.EndedBy != TEndedBy::Stall)
            r.EndedBy = EndedByOf(r.Result.End);
        WatchProvisional(r);
        WatchEvents(r);
        r.Finished.store(true);
        { std::lock_guard<std::mutex> wake(MainLock); }
        MainWake.notify_all();
    };
    r.Driver.Drive(std::move(hooks), plan.AutoReset, plan.Deadline, PublishPeriod);
}
