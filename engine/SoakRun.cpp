#include "SoakRun.h"

#include "FileOps.h"
#include "PELDAQ.h"
#include "SoakRunParts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using SoakRunParts::LookFor;
using SoakRunParts::PathText;

namespace SoakRunParts {

// The second look before a tick takes no progress for a stall: a quarter of the interval, within
// these bounds. Long enough for a worker that was only waiting for a processor to be scheduled
// and return from its frame, whose deadline has passed by then; short against the interval, so a
// real stall is still reset within the interval rule.
constexpr auto MinConfirm = milliseconds(2);
constexpr auto MaxConfirm = milliseconds(10);

Clock::duration LookFor(int intervalMs) {
    return std::clamp<Clock::duration>(milliseconds(intervalMs) / 4, MinConfirm, MaxConfirm);
}

std::string PathText(const fs::path &path) {
    const std::u8string text = fs::path(path).make_preferred().u8string();
    return std::string(text.begin(), text.end());
}

} // namespace SoakRunParts

namespace {

// Workers left in the library, and the statistics they write, kept for as long as the process
// lives: such a worker may come back at any time and touch both. Held here rather than dropped,
// so that they stay reachable (a leak checker tells them from lost memory).
std::mutex LeftLock;
std::vector<std::unique_ptr<TStreamThread>> *LeftWorkers = nullptr;
std::vector<std::unique_ptr<TRunStats>> *LeftStats = nullptr;

template <typename T>
void KeepLeft(std::vector<std::unique_ptr<T>> *&list, std::unique_ptr<T> &&kept) {
    const std::lock_guard<std::mutex> hold(LeftLock);
    if (list == nullptr)
        list = new std::vector<std::unique_ptr<T>>;
    list->push_back(std::move(kept));
}

nlohmann::json LabelsJson(const TRunLabels &labels) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : labels)
        object[key] = value;
    return object;
}

// The worker's state as a reset that follows no judgment names it. A runnable thread may be
// running or only waiting for a processor; here it counts as running.
std::string LiveWorkerState(int64_t threadId) {
    switch (ThreadRunState(threadId)) {
    case trsWaiting:
        return "blocked";
    case trsRunnable:
        return "running";
    case trsUnknown:
        break;
    }
    return "unknown";
}

} // namespace

int CheckInterval(double rateHz, int factor) {
    // nearbyint rounds ties to even in the default rounding mode.
    double ms = std::nearbyint(45056.0 / rateHz * factor);
    if (!(ms >= 1.0))
        return 1;
    if (ms >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(ms);
}

TSoakRun::TSoakRun() : FStats(std::make_unique<TRunStats>()) {}

TSoakRun::~TSoakRun() {
    if (FWorker)
        Stop();
    // A worker left in the library reads its statistics when it comes back: they stay with it.
    if (FAbandoned)
        KeepLeft(LeftStats, std::move(FStats));
}

bool TSoakRun::Start(const TSoakSettings &settings, std::string &error) {
    if (FWorker)
        Stop();
    if (!CheckLogDirectory(settings.LogDir, error, LongestLogFileName(settings.LogSuffix)))
        return false;
    FSettings = settings;
    // A worker left in the library may still hold the previous statistics.
    if (FAbandoned) {
        KeepLeft(LeftStats, std::move(FStats));
        FStats = std::make_unique<TRunStats>();
        FAbandoned = false;
    }
    FGaveUp = false;
    FUnanswered = 0;
    FUnansweredAt = -1;
    // Resolved once, so the provisional and the final log go to one place whatever the working
    // directory does meanwhile.
    {
        std::error_code ec;
        const fs::path absolute =
            FSettings.LogDir.empty() ? fs::current_path(ec) : fs::absolute(FSettings.LogDir, ec);
        if (!ec)
            FSettings.LogDir = absolute;
    }
    FStats->Clear(settings.StartHz, settings.Seed);
    FStats->LowestIndex = std::clamp(settings.LowestHz / 100, MinRateIndex, MaxRateIndex);
    FStats->HighestIndex = std::clamp(settings.HighestHz / 100, FStats->LowestIndex, MaxRateIndex);
    if (settings.SharedRandom)
        FStats->Source = settings.SharedRandom;
    FBase = TWorkerView{};
    FNewestRate.store(0);
    FNoticePending.store(false);
    FEnded.store(false);
    FStopWhy.clear();
    FStartStamp = TimeStamp();
    FStartTime = Clock::now();
    FProvisional.WriteFailed = [this](const std::string &why) {
        FEvents.Post("log_write_failed", {{"log", "provisional"}, {"error", why}});
    };
    FProvisional.Start(FStats->Snapshots, FStartStamp, FSettings.LogDir, FSettings.LogSuffix, true);
    OpenEvents();
    FSeenProgress = -1;
    FSeenAt = FStartTime;

    // Both run on the worker and only ask the controller for a wake-up. A device that takes no
    // time (or has gone) completes tests far faster than a controller handles notices, and it
    // needs only the newest rate: one notice is queued while none is pending.
    FStats->PostRateChanged = [this](uintptr_t wParam, intptr_t) {
        FNewestRate.store(wParam);
        if (!FSettings.Notify || FNoticePending.exchange(true))
            return;
        FSettings.Notify();
    };
    FStats->TestFailed = [this](int64_t test, double rateHz, int32_t frames, uint32_t status) {
        FEvents.Post("test_failed",
                     {{"test", test}, {"rate_hz", rateHz}, {"frames", frames}, {"status", status}});
    };
    auto worker = std::make_unique<TStreamThread>(*FStats);
    worker->Wave = settings.Wave;
    worker->DeviceIndex = settings.DeviceIndex;
    worker->ClockHz = settings.StartHz;
    worker->MaxTests = settings.MaxTests;
    worker->AfterTest = settings.AfterTest;
    worker->EndedByItself = [this, self = worker.get()] {
        if (self->End.load() == weNotAnswering)
            FEvents.Post("not_answering", {{"failed_tests_in_a_row", FailedTestsToGiveUp},
                                           {"status", FStats->LastFailure.load()}});
        FEnded.store(true);
        if (FSettings.Notify)
            FSettings.Notify();
    };
    FWorker = std::move(worker);
    FStopped.store(false);
    FWorker->Resume();

    FInterval = CheckInterval(settings.StartHz, settings.Factor);
    FCurrentRate = static_cast<int>(std::lround(settings.StartHz));
    FLastTick = Clock::now();
    FLastProgress.store(FLastTick);
    FNoProgress = false;
    FHostWaiting = false;
    FLastJudgment = TStillView{};
    FStallSince.store(0);
    FStallResets = 0;
    FWatching = true;
    return true;
}

void TSoakRun::OpenEvents() {
    // A run whose events file cannot be opened still runs; its log is what counts.
    std::string ignored;
    FEvents.Open(FProvisional.EventsPath(), FStartTime, ignored);
    const TRunAbout &about = FSettings.About;
    FEvents.Post(
        "start",
        {{"program", about.Program},
         {"host", FileOps::HostName()},
         // The window's run on the only device present names no index: the library
         // addresses that device without one.
         {"device", FSettings.DeviceIndex == OnlyDevice ? nlohmann::json()
                                                        : nlohmann::json(FSettings.DeviceIndex)},
         {"product_id", about.ProductId},
         {"name", about.DeviceName},
         {"kind", about.StreamKind},
         {"start_hz", FSettings.StartHz},
         {"timeout_factor", FSettings.Factor / 1000.0},
         {"auto_reset", about.AutoReset},
         // The window's runs go on with one sequence that no seed of theirs names.
         {"seed", FSettings.SharedRandom ? nlohmann::json() : nlohmann::json(FSettings.Seed)},
         {"rates_hz", {FStats->LowestIndex * 100, FStats->HighestIndex * 100}},
         {"labels", LabelsJson(about.Labels)},
         {"log_dir", PathText(FSettings.LogDir)},
         {"log", PathText(FProvisional.Path().filename())},
         // Null when no library is loaded (a recording fake's table).
         {"library", PELDAQPath().empty() ? nlohmann::json() : PELDAQLibraryKind()},
         {"library_path",
          PELDAQPath().empty() ? nlohmann::json() : nlohmann::json(PathText(PELDAQPath()))}});
    // A provisional log that could not be created at the start failed before the events
    // file was open.
    if (FProvisional.Failures() > 0)
        FEvents.Post("log_write_failed", {{"log", "provisional"}, {"error", FProvisional.Error()}});
}

Clock::duration TSoakRun::SinceTick() const {
    return Clock::now() - FLastTick;
}

Clock::duration TSoakRun::StalledFor() const {
    if (!FWatching || !FNoProgress)
        return Clock::duration::zero();
    return Clock::now() - FLastProgress.load();
}

Clock::duration TSoakRun::Look(Clock::duration watched) const {
    // A tick called right after another takes no long look at what it barely watched.
    return std::min<Clock::duration>(LookFor(FInterval.load()), watched / 4);
}

void TSoakRun::EndHostWait(Clock::time_point now) {
    if (!FHostWaiting)
        return;
    FHostWaiting = false;
    FStats->HostLate.fetch_add(1);
    const Clock::duration waited = now - FLastProgress.load();
    const int64_t test = FStats->Tests.load() + 1;
    FEvents.HostLate(std::chrono::duration<double>(waited).count(), test, FCurrentRate.load());
    if (FSettings.OnHostLate)
        FSettings.OnHostLate(waited, test, FCurrentRate.load());
}

TTickResult TSoakRun::Tick(bool autoReset) {
    TTickResult result;
    // A tick queued before the stop.
    if (!FWatching || !FWorker)
        return result;
    result.Ran = true;
    const Clock::time_point now = Clock::now();
    const Clock::duration watched = now - FLastTick;
    FLastTick = now;
    // The worker at one instant: its frame count, the call it is in and its thread, the baseline
    // of the next tick as the previous one is of this one. The run's frame count never repeats
    // within a run, unlike Reps, which comes back to the same figure 101 frames later and would
    // look like a stall.
    const TWorkerView base = FBase;
    const TWorkerView view = FWorker->View(FSettings.ConfirmStalls);
    FBase = view;
    const int64_t frames = view.Frames;
    FStats->LastReps = FWorker->Reps.load(std::memory_order_relaxed);
    SeeProgress(now);
    bool stalled = frames == base.Frames;
    // A tick at a fast rate's interval may come before the notice of the worker's hop to a slow
    // rate, whose frames take far longer: until the notice is in, no progress counts only once it
    // has lasted an interval of the rate the worker is at (a tenth off for a timer that fires a
    // little early).
    const double streamHz = FWorker->StreamHz.load(std::memory_order_relaxed);
    if (stalled && streamHz > 0) {
        const milliseconds streamInterval(CheckInterval(streamHz, FSettings.Factor));
        if (streamInterval > milliseconds(FInterval.load()) &&
            now - FLastProgress.load() < streamInterval * 9 / 10)
            return result; // neither progress nor a stall yet
    }
    if (stalled) {
        const TStreamThread &worker = *FWorker;
        const uint64_t call = view.Call;
        const auto moved = [&worker, frames, call] {
            return worker.Frames.load(std::memory_order_relaxed) != frames ||
                   worker.CallEdges.load(std::memory_order_acquire) != call ||
                   worker.Done.load(std::memory_order_acquire);
        };
        // Only what happened inside one device call counts: a worker between calls, or in a call
        // it began only after the previous tick (it finished its last frame before that tick and
        // was given a processor for the next call late), has not been in the device for an
        // interval; the host was late, not the device, and the next tick judges again.
        TJudgment judgment;
        if (FSettings.ConfirmStalls) {
            judgment = JudgeCall(worker.ThreadId.load(), base, view, moved, Look(watched));
        } else {
            judgment.Stalled = true;
            if (ThreadRunState(worker.ThreadId.load()) == trsWaiting)
                judgment.Worker = TWorkerState::Blocked;
        }
        FLastJudgment = TStillView{judgment.Worker, Clock::now() - FLastProgress.load()};
        if (judgment.Moved) {
            stalled = false;
            // Moved during the look. The next tick still compares with this tick's view, an
            // interval before it, and sees the move as progress: a baseline taken now, at the
            // look's end, would leave it less than an interval, in which a healthy frame call
            // can be under way at both views and asleep until its frame's end.
            FStats->LastReps = FWorker->Reps.load(std::memory_order_relaxed);
        } else if (!judgment.Stalled) {
            // Not in the device for the interval (waiting for a processor, or outside the call):
            // no progress, no stall; the next tick looks again.
            FHostWaiting = true;
            FNoProgress = true;
            result.HeldBack = true;
            return result;
        }
    }
    // The worker ran again (it moved on, or it is stuck in the device now): a wait for a
    // processor that held ticks back is over.
    EndHostWait(now);
    FNoProgress = stalled;
    if (!stalled)
        FLastProgress.store(now);
    // Before the reset, so the stall's event comes before the reset's.
    NoteStall(stalled, now);
    if (stalled) {
        result.Stalled = true;
        if (autoReset) {
            ResetBy(TResetBy::Watchdog);
            result.Reset = true;
            if (FUnanswered >= FSettings.GiveUpAfter)
                GiveUp();
        }
    }
    return result;
}

uintptr_t TSoakRun::TakeRateNotice() {
    FNoticePending.store(false);
    return FNewestRate.load();
}

bool TSoakRun::RateChanged(int rateHz, bool autoReset, TTickResult *tick) {
    FCurrentRate = rateHz;
    if (!FWatching || !FWorker)
        return false;
    // A tick that is due by the new rate's interval runs here first. It cannot take the hop for a
    // stall: either the test that ended with it did so since the last tick, which is progress, or
    // the worker has been at the new rate for longer than that rate's interval.
    const int interval = CheckInterval(rateHz, FSettings.Factor);
    const bool due = SinceTick() >= milliseconds(interval);
    if (due) {
        const TTickResult result = Tick(autoReset);
        if (tick)
            *tick = result;
    }
    const bool restart = due || interval != FInterval.load();
    FInterval = interval;
    return restart;
}

void TSoakRun::ManualReset() {
    ResetBy(TResetBy::ResetChip);
}

int64_t TSoakRun::Progress() const {
    return FWorker->Frames.load() + FStats->Tests.load() + FStats->FailedTests.load() +
           (FWorker->Done.load() ? 1 : 0);
}

void TSoakRun::SeeProgress(Clock::time_point now) {
    if (!FWorker)
        return;
    const int64_t progress = Progress();
    if (progress != FSeenProgress) {
        FSeenProgress = progress;
        FSeenAt = now;
    }
}

TResetEvent TSoakRun::ResetEvent(TResetBy by) {
    TResetEvent event;
    event.By = by;
    event.Worker = "unknown";
    if (!FWorker)
        return event;
    const Clock::time_point now = Clock::now();
    SeeProgress(now);
    event.Test = FStats->Tests.load() + FStats->FailedTests.load() + 1;
    event.RateHz = FWorker->StreamHz.load(std::memory_order_relaxed);
    event.Frame = std::min(FWorker->Reps.load(std::memory_order_relaxed) + 1, FramesPerTest);
    event.StillS = std::chrono::duration<double>(now - FSeenAt).count();
    // The watchdog's and the stop's resets follow a judgment of the worker made just before;
    // Reset Chip judges nothing, so its event names the worker's state as it is.
    event.Worker = by == TResetBy::Watchdog || by == TResetBy::Stop
                       ? std::string(WorkerStateName(FLastJudgment.Worker))
                       : LiveWorkerState(FWorker->ThreadId.load());
    return event;
}

void TSoakRun::ResetBy(TResetBy by) {
    if (FStallSince.load() != 0)
        ++FStallResets;
    if (FWorker && by != TResetBy::ResetChip) {
        const int64_t progress = Progress();
        FUnanswered = progress == FUnansweredAt ? FUnanswered + 1 : 1;
        FUnansweredAt = progress;
    }
    // Recorded before it is issued: the reset's release is looked for from then on.
    if (FEvents.IsOpen() && FWorker)
        FEvents.Reset(ResetEvent(by), [this] { return Progress(); });
    else if (FEvents.IsOpen())
        FEvents.Reset(ResetEvent(by));
    // Charged to the test the device receives it in, the stop's too (see TRunStats::IssueReset).
    FStats->IssueReset(FSettings.DeviceIndex);
}

bool TSoakRun::EndedByItself() const {
    return FEnded.load() && !FStopped.load();
}

TStopResult TSoakRun::Stop(const std::function<void()> &onWait) {
    TStopResult result;
    FWatching = false;
    if (!FWorker)
        return result;
    result.Stopped = true;
    // A stall the stream has moved on from since the latest tick ended before the stop.
    if (FStallSince.load() != 0 && FWorker->Frames.load() != FStallFrames)
        EndStall(Clock::now(), "moved");
    FWorker->Terminate();
    std::this_thread::sleep_for(milliseconds(1));
    // One reset per interval releases a worker stuck in the device; a worker that ends is noticed
    // at once. These resets belong to no test and are not counted in Resets.
    const milliseconds interval(FInterval.load());
    bool told = false;
    const TStreamThread &worker = *FWorker;
    while (!FGaveUp && !worker.Done.load(std::memory_order_acquire)) {
        if (!told && onWait) {
            onWait();
            told = true;
        }
        const TWorkerView from = worker.View(true);
        if (FWorker->WaitFor(interval))
            break;
        // A worker that ended by itself is only finishing; it needs no reset. One that began its
        // call (the last frame's, or the close) within the wait has not had an interval in it,
        // and one outside a call is not in the device at all.
        if (worker.End.load() != weNone)
            continue;
        const TWorkerView now = worker.View(true);
        if (now.Frames != from.Frames)
            continue;
        // Released only when it is really stuck: one that moved on or only waits for a processor
        // gets another interval.
        const TJudgment judgment = JudgeCall(
            worker.ThreadId.load(), from, now,
            [&worker, &now] {
                return worker.Frames.load(std::memory_order_relaxed) != now.Frames ||
                       worker.CallEdges.load(std::memory_order_acquire) != now.Call ||
                       worker.Done.load(std::memory_order_acquire);
            },
            LookFor(FInterval.load()));
        FLastJudgment = TStillView{judgment.Worker, Clock::now() - from.At};
        if (!judgment.Stalled)
            continue;
        ResetBy(TResetBy::Stop);
        ++result.StopResets;
        if (FUnanswered >= FSettings.GiveUpAfter)
            GiveUp();
    }
    result.GaveUp = FGaveUp;
    // A worker the device never lets go is left in the library: once abandoned it writes nothing
    // of the run's, and it and its statistics are never freed.
    if (FGaveUp) {
        FStats->Abandon();
        result.WorkerLeft = !worker.Done.load(std::memory_order_acquire);
    }
    // A stall the stop released ends with the worker.
    if (FStallSince.load() != 0)
        EndStall(Clock::now(), "stop");
    EndHostWait(Clock::now());
    result.End = FGaveUp ? weNotAnswering : FWorker->End.load();
    FStats->CutTestResets.store(FStats->UntakenResets());
    result.CutTestResets = FStats->CutTestResets.load();
    result.CutTestHz = FWorker->StreamHz.load();
    // The worker goes below; a reset it never moved after was not a release.
    FEvents.EndWatch();
    FinishStop(result);
    if (result.WorkerLeft) {
        FWorker->Detach();
        KeepLeft(LeftWorkers, std::move(FWorker));
        FAbandoned = true;
    }
    FWorker.reset();
    FStopped.store(true);
    return result;
}

void TSoakRun::GiveUp() {
    if (FGaveUp)
        return;
    FGaveUp = true;
    FEvents.Post("not_answering", {{"resets_without_release", FUnanswered}});
    FEnded.store(true);
    if (FSettings.Notify)
        FSettings.Notify();
}
