#include "SoakRun.h"

#include "FileOps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The second look before a tick takes no progress for a stall: a quarter of the interval, within
// these bounds. Long enough for a worker that was only waiting for a processor to be scheduled
// and return from its frame, whose deadline has passed by then; short against the interval, so a
// real stall is still reset within the interval rule.
constexpr auto MinConfirm = milliseconds(2);
constexpr auto MaxConfirm = milliseconds(10);
constexpr auto ConfirmPoll = std::chrono::microseconds(250);

// Stands by while a single playback is inside the device: once per interval without the playback
// being over it resets the chip, which releases the blocked call. Joined when the playback is over.
class TPlaybackWatch {
public:
    TPlaybackWatch(uint32_t index, int intervalMs)
        : FThread(&TPlaybackWatch::Run, this, index, milliseconds(intervalMs)) {}
    TPlaybackWatch(const TPlaybackWatch &) = delete;
    TPlaybackWatch &operator=(const TPlaybackWatch &) = delete;
    ~TPlaybackWatch() { Over(); }

    // Ends the watch; returns the resets it issued.
    int Over() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FOver = true;
        }
        FOverChanged.notify_all();
        if (FThread.joinable())
            FThread.join();
        return FResets;
    }

private:
    void Run(uint32_t index, milliseconds interval) {
        std::unique_lock<std::mutex> hold(FLock);
        while (!FOverChanged.wait_for(hold, interval, [this] { return FOver; })) {
            hold.unlock();
            ResetDevice(index);
            hold.lock();
            ++FResets;
        }
    }

    std::mutex FLock; // guards FOver and FResets
    std::condition_variable FOverChanged;
    bool FOver = false;
    int FResets = 0;
    std::thread FThread; // last: starts once the members above exist
};

// The worker's state as a reset event names it. A runnable thread may be running or only waiting
// for a processor; where the platform cannot tell these apart it counts as running.
std::string WorkerStateName(int64_t threadId) {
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

std::string PathText(const fs::path &path) {
    const std::u8string text = fs::path(path).make_preferred().u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

TPlayResult PlayOnce(uint32_t index, const TARBWave &wave, double rateHz, int factor) {
    TPlayResult result;
    result.OpenStatus = OpenStream(index, rateHz);
    TPlaybackWatch watch(index, CheckInterval(rateHz, factor));
    result.FrameStatus = SendFrame(index, wave);
    CloseStream(index);
    result.Resets = watch.Over();
    return result;
}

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
}

bool TSoakRun::Start(const TSoakSettings &settings, std::string &error) {
    if (FWorker)
        Stop();
    if (!CheckLogDirectory(settings.LogDir, error, LongestLogFileName(settings.LogSuffix)))
        return false;
    FSettings = settings;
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
    if (settings.SharedRandom)
        FStats->Source = settings.SharedRandom;
    FLastFrames = -1;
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
    {
        // A run whose events file cannot be opened still runs; its log is what counts.
        std::string ignored;
        FEvents.Open(FProvisional.EventsPath(), FStartTime, ignored);
        const TRunAbout &about = settings.About;
        FEvents.Post(
            "start",
            {{"program", about.Program},
             {"host", FileOps::HostName()},
             {"device", settings.DeviceIndex},
             {"product_id", about.ProductId},
             {"name", about.DeviceName},
             {"kind", about.StreamKind},
             {"start_hz", settings.StartHz},
             {"timeout_factor", settings.Factor / 1000.0},
             {"auto_reset", about.AutoReset},
             // The window's runs go on with one sequence that no seed of theirs names.
             {"seed", settings.SharedRandom ? nlohmann::json() : nlohmann::json(settings.Seed)},
             {"log_dir", PathText(FSettings.LogDir)},
             {"log", PathText(FProvisional.Path().filename())}});
        // A provisional log that could not be created at the start failed before the events
        // file was open.
        if (FProvisional.Failures() > 0)
            FEvents.Post("log_write_failed",
                         {{"log", "provisional"}, {"error", FProvisional.Error()}});
    }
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
    FLastProgress = FLastTick;
    FNoProgress = false;
    FWatching = true;
    return true;
}

Clock::duration TSoakRun::SinceTick() const {
    return Clock::now() - FLastTick;
}

Clock::duration TSoakRun::StalledFor() const {
    if (!FWatching || !FNoProgress)
        return Clock::duration::zero();
    return Clock::now() - FLastProgress;
}

// Takes a second look at a worker whose frame count has not moved past frames; true when it is
// stalled. A worker blocked in the device is stalled at once. One that is runnable may only have
// been waiting for a processor: it gets a moment to return from its frame, and is stalled only if
// it neither moves on nor blocks in that time (where the platform does not tell the thread's
// state, the moment is all there is).
bool TSoakRun::Confirmed(int64_t frames, Clock::duration watched) {
    const int64_t id = FWorker->ThreadId.load();
    // Never longer than a quarter of the time the tick watched the worker for: a tick called
    // right after another takes no long look at what it barely watched.
    const auto look = std::min<Clock::duration>(
        std::clamp<Clock::duration>(milliseconds(FInterval) / 4, MinConfirm, MaxConfirm),
        watched / 4);
    const auto until = Clock::now() + look;
    for (;;) {
        if (FWorker->Frames.load(std::memory_order_relaxed) != frames ||
            FWorker->Done.load(std::memory_order_acquire))
            return false;
        if (ThreadRunState(id) == trsWaiting)
            return true;
        if (Clock::now() >= until)
            return true;
        std::this_thread::sleep_for(ConfirmPoll);
    }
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
    // The run's frame count never repeats within a run, unlike Reps, which comes back to the same
    // figure 101 frames later and would look like a stall.
    const int64_t frames = FWorker->Frames.load(std::memory_order_relaxed);
    FStats->LastReps = FWorker->Reps.load(std::memory_order_relaxed);
    SeeProgress(now);
    bool stalled = frames == FLastFrames;
    // A tick at a fast rate's interval may come before the notice of the worker's hop to a slow
    // rate, whose frames take far longer: until the notice is in, no progress counts only once it
    // has lasted an interval of the rate the worker is at (a tenth off for a timer that fires a
    // little early).
    const double streamHz = FWorker->StreamHz.load(std::memory_order_relaxed);
    if (stalled && streamHz > 0) {
        const milliseconds streamInterval(CheckInterval(streamHz, FSettings.Factor));
        if (streamInterval > milliseconds(FInterval) &&
            now - FLastProgress < streamInterval * 9 / 10)
            return result; // neither progress nor a stall yet
    }
    if (stalled && FSettings.ConfirmStalls && !Confirmed(frames, watched)) {
        stalled = false;
        FStats->LastReps = FWorker->Reps.load(std::memory_order_relaxed);
    }
    FNoProgress = stalled;
    if (!stalled)
        FLastProgress = now;
    if (stalled) {
        result.Stalled = true;
        if (autoReset) {
            ResetBy(TResetBy::Watchdog);
            result.Reset = true;
        }
    } else {
        FLastFrames = FWorker->Frames.load(std::memory_order_relaxed);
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
    const bool restart = due || interval != FInterval;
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
    event.Worker = WorkerStateName(FWorker->ThreadId.load());
    return event;
}

void TSoakRun::ResetBy(TResetBy by) {
    // Recorded before it is issued: the reset's release is looked for from then on.
    if (FEvents.IsOpen() && FWorker)
        FEvents.Reset(ResetEvent(by), [this] { return Progress(); });
    else if (FEvents.IsOpen())
        FEvents.Reset(ResetEvent(by));
    // The stop's resets belong to no test and are not counted in Resets.
    if (by == TResetBy::Stop) {
        FStats->IssueReset(FSettings.DeviceIndex);
        return;
    }
    // Counted before the reset: a reset that releases the last frame of a test must be in Resets
    // when the worker takes it at that test's end, and a frame it releases must not look failed.
    FStats->Resets.fetch_add(1);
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
    FWorker->Terminate();
    std::this_thread::sleep_for(milliseconds(1));
    // One reset per interval releases a worker stuck in the device; a worker that ends is noticed
    // at once. These resets belong to no test and are not counted in Resets.
    const milliseconds interval(FInterval);
    bool told = false;
    while (!FWorker->Done.load(std::memory_order_acquire)) {
        if (!told && onWait) {
            onWait();
            told = true;
        }
        if (FWorker->WaitFor(interval))
            break;
        // A worker that ended by itself is only finishing; it needs no reset.
        if (FWorker->End.load() != weNone)
            continue;
        ResetBy(TResetBy::Stop);
        ++result.StopResets;
    }
    result.End = FWorker->End.load();
    // The worker goes below; a reset it never moved after was not a release.
    FEvents.EndWatch();

    std::string name = FStartStamp;
    std::string tried;
    result.Written = WriteRunReport(name, FStats->RateStats, &result.Error, FSettings.LogDir,
                                    FSettings.LogSuffix, &tried);
    // Without a log, the name the message gives is the one that was tried.
    result.LogName = result.Written ? name : tried;
    std::error_code ec;
    const fs::path dir = FSettings.LogDir.empty() ? fs::current_path(ec) : FSettings.LogDir;
    result.LogPath = fs::absolute(dir / result.LogName, ec);
    if (!result.Written)
        FEvents.Post(
            "log_write_failed",
            {{"log", "final"}, {"file", PathText(result.LogPath)}, {"error", result.Error}});
    // The provisional log stays as the run's record unless the final one is on disk.
    if (!FProvisional.Stop(result.Written)) {
        result.ProvisionalError = FProvisional.Error();
        FEvents.Post(
            "log_write_failed",
            {{"log", "provisional"}, {"action", "remove"}, {"error", result.ProvisionalError}});
    }

    std::string why = FStopWhy.empty() ? "stopped" : FStopWhy;
    if (result.End == weTestLimit)
        why = "tests";
    else if (result.End == weNotAnswering)
        why = "not_answering";
    nlohmann::json stop = {{"why", why},
                           {"tests", FStats->Tests.load()},
                           {"resets", FStats->ChargedResets.load()},
                           {"resets_while_stopping", result.StopResets},
                           {"failed_tests", FStats->FailedTests.load()},
                           {"log", result.LogName},
                           {"log_written", result.Written}};
    if (FEvents.Dropped() > 0)
        stop["events_dropped"] = FEvents.Dropped();
    FEvents.Post("stop", std::move(stop));
    FEvents.Close();
    result.EventsPath = FEvents.Path();
    // The events file follows the log to its final name; without a final log it pairs with the
    // provisional one that stays.
    if (result.Written && !result.EventsPath.empty()) {
        const fs::path final = result.LogPath.parent_path() / EventsNameOf(result.LogName);
        std::string reason;
        switch (FileOps::PlaceNoReplace(result.EventsPath, final, reason)) {
        case FileOps::TPlaced::Placed:
            result.EventsPath = final;
            FileOps::SyncDirectory(final.parent_path());
            break;
        case FileOps::TPlaced::Taken:
            result.EventsError = "Cannot rename \"" + PathText(result.EventsPath) + "\" to \"" +
                                 PathText(final) + "\": " + FileOps::ExistsReason();
            break;
        case FileOps::TPlaced::Failed:
            result.EventsError = "Cannot rename \"" + PathText(result.EventsPath) + "\" to \"" +
                                 PathText(final) + "\": " + reason;
            break;
        }
    }

    FWorker.reset();
    FStopped.store(true);
    return result;
}
