#include "StreamThreads.h"

#include <cmath>
#include <random>

int32_t LastReps = 0;
std::atomic<int32_t> Resets{0};
int32_t RateIndex = 0;
TRateStats RateStats{};
std::atomic<TRateChangedPoster> PostRateChanged{nullptr};

namespace {
// Seeded at start-up before any worker exists; afterwards only the one worker draws from it.
std::mt19937 Generator;

// The snapshot hand-off. Never destroyed: a thread still waiting on it while the program exits
// must not meet a destroyed mutex or condition variable.
struct THandOff {
    std::mutex Lock; // guards Stats, Info and Open
    std::condition_variable Changed;
    TRateStats Stats{};
    TSnapshotInfo Info;
    bool Open = false;
};

THandOff &HandOff() {
    static THandOff &handOff = *new THandOff;
    return handOff;
}

std::atomic<std::chrono::nanoseconds::rep> SnapshotPeriodNs{
    std::chrono::nanoseconds(SnapshotPeriod).count()};
} // namespace

void ClearRunStats(double clockHz) {
    LastReps = -1;
    Resets.store(0);
    // nearbyint rounds ties to even in the default rounding mode.
    RateIndex = static_cast<int32_t>(std::nearbyint(clockHz / 100.0));
    RateStats.fill(TRateStat{0, 0});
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

int32_t RandomRateIndex() {
    std::uniform_int_distribution<int32_t> pick(MinRateIndex, MaxRateIndex);
    return pick(Generator);
}

void OpenSnapshots() {
    THandOff &handOff = HandOff();
    std::lock_guard<std::mutex> hold(handOff.Lock);
    handOff.Stats.fill(TRateStat{0, 0});
    handOff.Info = TSnapshotInfo{};
    handOff.Open = true;
}

void CloseSnapshots() {
    THandOff &handOff = HandOff();
    {
        std::lock_guard<std::mutex> hold(handOff.Lock);
        handOff.Open = false;
    }
    handOff.Changed.notify_all();
}

void SetSnapshotPeriod(std::chrono::nanoseconds period) {
    SnapshotPeriodNs.store(period.count());
}

void PublishSnapshot(int64_t tests, bool final) {
    THandOff &handOff = HandOff();
    {
        std::lock_guard<std::mutex> hold(handOff.Lock);
        handOff.Stats = RateStats;
        handOff.Info.Version += 1;
        handOff.Info.Tests = tests;
        handOff.Info.Final = final;
    }
    handOff.Changed.notify_all();
}

TSnapshotWait WaitForSnapshot(uint64_t seen, std::chrono::nanoseconds timeout) {
    THandOff &handOff = HandOff();
    std::unique_lock<std::mutex> hold(handOff.Lock);
    const bool woken = handOff.Changed.wait_for(
        hold, timeout, [&] { return !handOff.Open || handOff.Info.Version > seen; });
    if (!handOff.Open)
        return swClosed;
    return woken ? swNewer : swTimedOut;
}

TSnapshotInfo TakeSnapshot(TRateStats &stats) {
    THandOff &handOff = HandOff();
    std::lock_guard<std::mutex> hold(handOff.Lock);
    stats = handOff.Stats;
    return handOff.Info;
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

void TStreamThread::Execute() {
    // The first completed test is always copied; later ones once the period has passed.
    const std::chrono::nanoseconds period(SnapshotPeriodNs.load());
    auto copyDue = std::chrono::steady_clock::now();
    int64_t tests = 0;
    for (;;) {
        Reps.store(0, std::memory_order_relaxed);
        OpenStream(DeviceIndex, ClockHz);
        for (;;) {
            SendFrame(DeviceIndex, Wave);
            // Only this thread writes Frames and Reps, so a plain load and store suffice (no
            // locked read-modify-write on the frame path).
            Frames.store(Frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            int32_t reps = Reps.load(std::memory_order_relaxed) + 1;
            Reps.store(reps, std::memory_order_relaxed);
            if (reps >= FramesPerTest) {
                TRateStat &stat = RateStats[static_cast<size_t>(RateIndex)];
                stat.Resets += Resets.exchange(0);
                stat.Tests += 1;
                ++tests;
                const auto now = std::chrono::steady_clock::now();
                if (now >= copyDue) {
                    PublishSnapshot(tests, false);
                    copyDue = now + period;
                }
                RateIndex = RandomRateIndex();
                ClockHz = RateIndex * 100.0;
                if (TRateChangedPoster post = PostRateChanged.load())
                    post(static_cast<uintptr_t>(RateIndex) * 100, 0);
                break;
            }
            if (Terminated())
                break;
        }
        CloseStream(DeviceIndex);
        if (Terminated())
            break;
    }
    PublishSnapshot(tests, true);
    Done.store(true, std::memory_order_release);
}
