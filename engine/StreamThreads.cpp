#include "StreamThreads.h"

#include <algorithm>
#include <cmath>

namespace {
// Seeded at start-up; afterwards drawn from by the one thread that starts runs.
std::mt19937 Generator;
} // namespace

int32_t RateIndexOf(double clockHz) {
    // nearbyint rounds ties to even in the default rounding mode.
    return static_cast<int32_t>(std::nearbyint(clockHz / 100.0));
}

void Randomize() {
    auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::seed_seq seq{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                      std::random_device{}()};
    Generator.seed(seq);
}

void RandSeed(uint32_t seed) {
    Generator.seed(seed);
}

uint32_t RandomSeed() {
    return static_cast<uint32_t>(Generator());
}

std::mt19937 &ProcessRandom() {
    return Generator;
}

void TRunStats::Clear(double clockHz, uint32_t seed) {
    LastReps = -1;
    Resets.store(0);
    RateIndex = RateIndexOf(clockHz);
    RateStats.fill(TRateStat{0, 0});
    Random.seed(seed);
    Source = &Random;
    LowestIndex = MinRateIndex;
    HighestIndex = MaxRateIndex;
    Tests.store(0);
    ChargedResets.store(0);
    FailedTests.store(0);
    UnchargedResets.store(0);
    CutTestResets.store(0);
    ChipResets.store(0);
    ChipResetsDone.store(0);
    {
        std::lock_guard<std::mutex> hold(ChargeLock);
        StreamsEnded = StreamsTaken = 0;
        InCall.clear();
        NextResets = 0;
        Abandoned = false;
    }
    LastFailure.store(0);
    HostLate.store(0);
    Stalls.store(0);
    StallNs.store(0);
    LongestStallNs.store(0);
}

void TRunStats::IssueReset(uint32_t deviceIndex) {
    if (ResetStepHook)
        ResetStepHook(TResetStep::BeforeCall);
    int64_t stream = 0;
    {
        std::lock_guard<std::mutex> hold(ChargeLock);
        stream = StreamsEnded + 1;
        ++InCall[stream];
        ChipResets.fetch_add(1);
    }
    ResetDevice(deviceIndex);
    ChipResetsDone.fetch_add(1);
    if (ResetStepHook)
        ResetStepHook(TResetStep::Called);
    {
        std::lock_guard<std::mutex> hold(ChargeLock);
        if (--InCall[stream] == 0)
            InCall.erase(stream);
        // A completed test is taken only once this is counted, so the stream is the one Resets
        // is for, or the next one while the worker is taking that; or a failed test taken
        // meanwhile.
        if (stream <= StreamsTaken)
            UnchargedResets.fetch_add(1);
        else if (stream == StreamsTaken + 1)
            Resets.fetch_add(1);
        else
            ++NextResets;
    }
    ChargeChanged.notify_all();
}

bool TRunStats::EndStream() {
    std::lock_guard<std::mutex> hold(ChargeLock);
    ++StreamsEnded;
    return !Abandoned;
}

void TRunStats::Abandon() {
    std::lock_guard<std::mutex> hold(ChargeLock);
    Abandoned = true;
}

int32_t TRunStats::TakeResets(bool wait) {
    std::unique_lock<std::mutex> hold(ChargeLock);
    const int64_t stream = StreamsTaken + 1;
    if (wait)
        ChargeChanged.wait(hold, [this, stream] { return InCall.count(stream) == 0; });
    StreamsTaken = stream;
    const int32_t taken = Resets.exchange(NextResets);
    NextResets = 0;
    return taken;
}

int32_t TRunStats::UntakenResets() {
    std::lock_guard<std::mutex> hold(ChargeLock);
    return Resets.load() + NextResets;
}

int32_t TRunStats::RandomRateIndex() {
    std::uniform_int_distribution<int32_t> pick(LowestIndex, HighestIndex);
    return pick(*Source);
}

void TSnapshots::Open() {
    std::lock_guard<std::mutex> hold(FLock);
    FStats.fill(TRateStat{0, 0});
    FInfo = TSnapshotInfo{};
    FOpen = true;
}

void TSnapshots::Close() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FOpen = false;
    }
    FChanged.notify_all();
}

void TSnapshots::Publish(const TRateStats &stats, int64_t tests, bool final) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStats = stats;
        FInfo.Version += 1;
        FInfo.Tests = tests;
        FInfo.Final = final;
    }
    FChanged.notify_all();
}

TSnapshotWait TSnapshots::Wait(uint64_t seen, std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> hold(FLock);
    const bool woken =
        FChanged.wait_for(hold, timeout, [&] { return !FOpen || FInfo.Version > seen; });
    if (!FOpen)
        return swClosed;
    return woken ? swNewer : swTimedOut;
}

TSnapshotInfo TSnapshots::Take(TRateStats &stats) {
    std::lock_guard<std::mutex> hold(FLock);
    stats = FStats;
    return FInfo;
}

TSnapshotInfo TSnapshots::Latest() {
    std::lock_guard<std::mutex> hold(FLock);
    return FInfo;
}

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Resume() {
    if (FStarted)
        return;
    FStarted = true;
    FThread = std::thread(&TThread::Run, this);
}

void TThread::Run() {
    Execute();
    std::lock_guard<std::mutex> hold(FLock);
    FFinished = true;
    FFinishedChanged.notify_all();
}

bool TThread::WaitFor(std::chrono::milliseconds timeout) {
    if (!FStarted)
        return true;
    std::unique_lock<std::mutex> hold(FLock);
    return FFinishedChanged.wait_for(hold, timeout, [this] { return FFinished; });
}

void TThread::WaitFor() {
    if (FThread.joinable())
        FThread.join();
}

// Asks a worker that is still running to end before waiting for it, so destroying it cannot wait
// on an endless loop; a call blocked in the device still needs a chip reset to return.
TStreamThread::~TStreamThread() {
    Terminate();
    WaitFor();
}

// Only the worker writes CallEdges and Frames, so a plain load and store suffice. The stores are
// releases so that a reader that saw a later Frames or edge sees the edges before it (View).
void TStreamThread::EnterCall() {
    CallSince.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
    CallEdges.store(CallEdges.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TStreamThread::LeaveCall() {
    CallEdges.store(CallEdges.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

TWorkerView TStreamThread::View(bool sample) const {
    TWorkerView view;
    // A worker on a device that takes no time crosses edges constantly; a few tries are enough
    // to find it anywhere, and one that kept crossing is outside a call for every purpose.
    for (int tries = 0; tries < 4; ++tries) {
        const uint64_t before = CallEdges.load(std::memory_order_acquire);
        // An acquire here keeps the second read of the edges after it, as a fence would (which
        // the thread sanitizer cannot follow).
        view.Frames = Frames.load(std::memory_order_acquire);
        view.At = std::chrono::steady_clock::now();
        view.Sample = sample ? SampleThread(ThreadId.load()) : TThreadSample{};
        const uint64_t after = CallEdges.load(std::memory_order_acquire);
        view.Call = after;
        if (before == after) {
            view.Inside = (after & 1) != 0;
            return view;
        }
    }
    view.Inside = false;
    return view;
}

void TStreamThread::Execute() {
    ThreadId.store(CurrentThreadId());
    RaiseThreadPriority();
    TRunStats &stats = Stats;
    // The first completed test is always copied; later ones once the period has passed.
    auto copyDue = std::chrono::steady_clock::now();
    int64_t tests = 0;
    int64_t streams = 0; // streams closed
    int32_t failedInRow = 0;
    TWorkerEnd end = weNone;
    // Each reset excuses one failing frame at most: the resets used up by excuses so far.
    uint64_t excusedBy = 0;
    while (end == weNone) {
        Reps.store(0, std::memory_order_relaxed);
        bool failed = false;
        StreamHz.store(ClockHz, std::memory_order_relaxed);
        EnterCall();
        uint32_t status = OpenStream(DeviceIndex, ClockHz);
        LeaveCall();
        if (status != 0)
            failed = true;
        else
            failed = SendFrames(status, excusedBy);
        // A stalled close is released by resets issued from now on; they belong to this test, so
        // the test's resets are taken only once its stream has closed.
        EnterCall();
        CloseStream(DeviceIndex);
        LeaveCall();
        // From here on a reset goes to the next test.
        if (!stats.EndStream())
            return; // left in the library by a stop that gave the device up
        ++streams;
        if (stats.TakeHook)
            stats.TakeHook(streams);
        if (failed) {
            stats.LastFailure.store(status);
            if (stats.TestFailed)
                stats.TestFailed(tests + stats.FailedTests.load() + 1, ClockHz,
                                 Reps.load(std::memory_order_relaxed), status);
            stats.UnchargedResets.fetch_add(stats.TakeResets(false));
            stats.FailedTests.fetch_add(1);
            if (++failedInRow >= FailedTestsToGiveUp)
                end = weNotAnswering;
        } else if (Reps.load(std::memory_order_relaxed) >= FramesPerTest) {
            failedInRow = 0;
            TRateStat &stat = stats.RateStats[static_cast<size_t>(stats.RateIndex)];
            const int32_t resets = stats.TakeResets(true);
            stat.Resets += resets;
            stat.Tests += 1;
            ++tests;
            stats.ChargedResets.fetch_add(resets);
            stats.Tests.store(tests);
            const auto now = std::chrono::steady_clock::now();
            if (now >= copyDue) {
                stats.Snapshots.Publish(stats.RateStats, tests, false);
                copyDue = now + Period;
            }
            if (AfterTest && AfterTest(tests, stats.ChargedResets.load()))
                end = weAsked;
            else if (MaxTests > 0 && tests >= MaxTests)
                end = weTestLimit;
        }
        if (end != weNone)
            break;
        // After a completed or failed test the run goes on at a new rate; a test cut short by
        // Terminate is the last.
        if (failed || Reps.load(std::memory_order_relaxed) >= FramesPerTest) {
            stats.RateIndex = stats.RandomRateIndex();
            ClockHz = stats.RateIndex * 100.0;
            if (stats.PostRateChanged)
                stats.PostRateChanged(static_cast<uintptr_t>(stats.RateIndex) * 100, 0);
        }
        if (Terminated())
            break;
    }
    stats.Snapshots.Publish(stats.RateStats, tests, true);
    if (end != weNone) {
        End.store(end);
        if (EndedByItself)
            EndedByItself();
    }
    Done.store(true, std::memory_order_release);
}

bool TStreamThread::SendFrames(uint32_t &status, uint64_t &excusedBy) {
    for (;;) {
        const uint64_t resetsDone = Stats.ChipResetsDone.load();
        EnterCall();
        status = SendFrame(DeviceIndex, Wave);
        LeaveCall();
        // A frame released by a chip reset may fail; that is the reset's doing, and the
        // frame still counts: some reset was under way during the frame (begun before its
        // end, not over before its start). Any other failure means the device did not
        // play it.
        if (status != 0) {
            // Resets begun by now beyond those over before the frame and those that
            // excused earlier frames; each excuse uses up one.
            const uint64_t used = std::max(resetsDone, excusedBy);
            if (Stats.ChipResets.load() <= used)
                return true;
            excusedBy = used + 1;
        }
        // Only this thread writes Frames and Reps, so a plain load and store suffice (no
        // locked read-modify-write on the frame path).
        Frames.store(Frames.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        const int32_t reps = Reps.load(std::memory_order_relaxed) + 1;
        Reps.store(reps, std::memory_order_relaxed);
        if (reps >= FramesPerTest || Terminated())
            break;
    }
    return false;
}
