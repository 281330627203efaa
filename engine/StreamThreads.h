// The soak-test worker and the run statistics it shares with the window. Free of Qt on purpose:
// the thread sanitizer checks this module, and the window reaches it only through the statistics
// below and the rate-changed poster it installs.
#pragma once

#include "AbstractStreams.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr int32_t MinRateIndex = 441;   // 44 100 Hz
constexpr int32_t MaxRateIndex = 44100; // 4 410 000 Hz
constexpr int32_t RateCount = MaxRateIndex - MinRateIndex + 1;
constexpr int32_t FramesPerTest = 100;

// Window message number of the rate-changed notice (WM_USER + 153).
constexpr uint32_t WM_RATECHANGED = 0x0400 + 153;

struct TRateStat {
    int32_t Resets; // chip resets charged to tests at this rate
    int32_t Tests;  // completed tests at this rate
};

// Indexed by rate index, MinRateIndex to MaxRateIndex; entries below MinRateIndex stay unused.
using TRateStats = std::array<TRateStat, MaxRateIndex + 1>;

// Run statistics. LastReps belongs to the UI thread. Resets is changed only atomically (UI
// increments, the worker takes and clears it). RateIndex and RateStats are written by the start
// sequence before the worker resumes and then only by the worker; read them only after Done.
extern int32_t LastReps;
extern std::atomic<int32_t> Resets;
extern int32_t RateIndex;
extern TRateStats RateStats;

// Clears the statistics for a new run starting at clockHz (RateIndex = clockHz / 100 rounded half
// to even, Resets = 0, LastReps = -1, every RateStats entry 0).
void ClearRunStats(double clockHz);

// Process-wide pseudo-random generator: seeded once at start-up, drawn from only by the worker.
void Randomize();             // seeds from the clock
void RandSeed(uint32_t seed); // fixed seed, for tests and benchmarks
int32_t RandomRateIndex();    // uniform over MinRateIndex..MaxRateIndex

// Hands a rate-changed notice (wParam = new rate in Hz, lParam = 0) to the window's event queue.
// Installed by the window before any worker starts; must only queue, never run window code.
using TRateChangedPoster = void (*)(uintptr_t wParam, intptr_t lParam);
extern std::atomic<TRateChangedPoster> PostRateChanged;

// Snapshot hand-off. The worker alone writes RateStats during a run, so another thread that wants
// the table before Done (the provisional log) gets copies that the worker makes: after a
// completed test once SnapshotPeriod has passed since its previous copy (the first completed test
// always copies), and once more just before Done, so that the last copy of a run equals the final
// table. A copy costs the worker one clock reading per completed test and, when due, one copy of
// the table under the hand-off's lock.
constexpr std::chrono::milliseconds SnapshotPeriod{2000};

struct TSnapshotInfo {
    uint64_t Version = 0; // copies published since the hand-off was opened; 0 = none yet
    int64_t Tests = 0;    // tests the worker had completed in its run when it made the copy
    bool Final = false;   // made by the worker as it ended
};

enum TSnapshotWait : uint8_t { swNewer, swTimedOut, swClosed };

// Opens the hand-off for a run and clears it (version 0, every entry 0, not final). Call it
// before the worker is resumed.
void OpenSnapshots();
// Wakes every waiter with swClosed, now and until the next OpenSnapshots. The last copy can still
// be taken.
void CloseSnapshots();
// Sets the time between copies for workers resumed afterwards; SnapshotPeriod unless a test or
// benchmark changes it. Zero copies after every completed test.
void SetSnapshotPeriod(std::chrono::nanoseconds period);
// Publishes a copy of RateStats. Only the worker calls it (the one thread that writes RateStats),
// or a thread standing in for it while no worker runs.
void PublishSnapshot(int64_t tests, bool final);
// Waits until a copy newer than version `seen` is there (swNewer), the hand-off is closed or was
// never opened (swClosed, which wins over a newer copy), or timeout passes (swTimedOut).
TSnapshotWait WaitForSnapshot(uint64_t seen, std::chrono::nanoseconds timeout);
// Copies the latest snapshot into stats and says which one it is.
TSnapshotInfo TakeSnapshot(TRateStats &stats);

// The platform thread class: created suspended, Resume starts Execute on its own thread,
// Terminate raises a flag that Execute polls, WaitFor waits for Execute to return, and
// destruction asks the thread to terminate and waits for the end. Derived classes must do the same
// in their own destructor.
class TThread {
public:
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;
    virtual ~TThread();

    void Resume();
    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Waits until Execute has returned; false if timeout passed first. A thread never resumed
    // counts as finished.
    bool WaitFor(std::chrono::milliseconds timeout);
    void WaitFor();

protected:
    TThread() = default;
    virtual void Execute() = 0;

private:
    void Run();
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::mutex FLock; // guards FFinished
    std::condition_variable FFinishedChanged;
    bool FFinished = false;
    bool FStarted = false; // touched only by the owning thread
};

class TStreamThread : public TThread {
public:
    TStreamThread() = default;
    ~TStreamThread() override;

    // Set by the start sequence between creation and Resume.
    TARBWave Wave;
    uint32_t DeviceIndex = 0;
    double ClockHz = 0.0;

    std::atomic<int32_t> Reps{0};   // frames sent in the current test, 0..100
    std::atomic<int64_t> Frames{0}; // frames sent since the run began; never repeats in a run
    std::atomic<bool> Done{false};  // set with release as Execute's last act

protected:
    void Execute() override;
};
