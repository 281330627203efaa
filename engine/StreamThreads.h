// The soak-test worker and the statistics of one run that it shares with the thread controlling
// the run. Free of Qt on purpose: the thread sanitizer checks this module, the terminal runner and
// the Windows build use it, and a window reaches it only through the run's state and the
// rate-changed poster it installs. Each run has its own state, so one process can run several
// devices at once.
#pragma once

#include "AbstractStreams.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

constexpr int32_t MinRateIndex = 441;   // 44 100 Hz
constexpr int32_t MaxRateIndex = 44100; // 4 410 000 Hz
constexpr int32_t RateCount = MaxRateIndex - MinRateIndex + 1;
constexpr int32_t FramesPerTest = 100;
// Failed tests in a row after which a device is taken as not answering.
constexpr int32_t FailedTestsToGiveUp = 3;

// Window message number of the rate-changed notice (WM_USER + 153).
constexpr uint32_t WM_RATECHANGED = 0x0400 + 153;

struct TRateStat {
    int32_t Resets; // chip resets charged to tests at this rate
    int32_t Tests;  // completed tests at this rate
};

// Indexed by rate index, MinRateIndex to MaxRateIndex; entries below MinRateIndex stay unused.
using TRateStats = std::array<TRateStat, MaxRateIndex + 1>;

// Rate index of a clock rate: clockHz / 100, rounded half to even.
int32_t RateIndexOf(double clockHz);

// Process-wide pseudo-random generator, seeded once at start-up. Runs draw their own generator's
// seed from it, so a program seeded with a fixed value repeats its runs' rate sequences.
void Randomize();             // seeds from the clock
void RandSeed(uint32_t seed); // fixed seed, for tests and benchmarks
uint32_t RandomSeed();        // the next seed for a run; call from one thread at a time
// The process-wide generator itself, for a process that runs one soak run at a time and wants its
// runs to go on with one sequence (the window).
std::mt19937 &ProcessRandom();

// Snapshot hand-off. The worker alone writes RateStats during a run, so another thread that wants
// the table before Done (the provisional log, a live view) gets copies that the worker makes:
// after a completed test once SnapshotPeriod has passed since its previous copy (the first
// completed test always copies), and once more just before Done, so that the last copy of a run
// equals the final table. A copy costs the worker one clock reading per completed test and, when
// due, one copy of the table under the hand-off's lock.
constexpr std::chrono::milliseconds SnapshotPeriod{2000};

struct TSnapshotInfo {
    uint64_t Version = 0; // copies published since the hand-off was opened; 0 = none yet
    int64_t Tests = 0;    // tests the worker had completed in its run when it made the copy
    bool Final = false;   // made by the worker as it ended
};

enum TSnapshotWait : uint8_t { swNewer, swTimedOut, swClosed };

class TSnapshots {
public:
    TSnapshots() = default;
    TSnapshots(const TSnapshots &) = delete;
    TSnapshots &operator=(const TSnapshots &) = delete;

    // Opens the hand-off for a run and clears it (version 0, every entry 0, not final). Call it
    // before the worker is resumed.
    void Open();
    // Wakes every waiter with swClosed, now and until the next Open. The last copy can still be
    // taken.
    void Close();
    // Publishes a copy of stats. Only the worker calls it (the one thread that writes the
    // table), or a thread standing in for it while no worker runs.
    void Publish(const TRateStats &stats, int64_t tests, bool final);
    // Waits until a copy newer than version `seen` is there (swNewer), the hand-off is closed or
    // was never opened (swClosed, which wins over a newer copy), or timeout passes (swTimedOut).
    TSnapshotWait Wait(uint64_t seen, std::chrono::nanoseconds timeout);
    // Copies the latest snapshot into stats and says which one it is.
    TSnapshotInfo Take(TRateStats &stats);
    // Which snapshot is the latest, without copying it.
    TSnapshotInfo Latest();

private:
    std::mutex FLock; // guards everything below
    std::condition_variable FChanged;
    TRateStats FStats{};
    TSnapshotInfo FInfo;
    bool FOpen = false;
};

// Hands a rate-changed notice (wParam = new rate in Hz, lParam = 0) to whoever controls the run.
// Runs on the worker: it must only queue, never do the controller's work.
using TRateChangedPoster = std::function<void(uintptr_t wParam, intptr_t lParam)>;

// The state of one soak run that its worker and its controller share. Keep it on the heap (the
// table is large). Sharing rules: LastReps is written by the controller (atomic, as a window may
// show it while a driver's thread controls the run). Resets is changed only
// atomically (the controller increments, the worker takes and clears it). RateIndex, RateStats
// and Random are written by the start sequence before the worker resumes and then only by the
// worker (LowestIndex and HighestIndex only by the start sequence); read RateStats only after the
// worker's Done, or through Snapshots. The counters below them are atomics the worker keeps for
// progress displays.
struct TRunStats {
    std::atomic<int32_t> LastReps{0};
    std::atomic<int32_t> Resets{0};
    int32_t RateIndex = 0;
    TRateStats RateStats{};

    std::mt19937 Random;
    std::mt19937 *Source = &Random;     // the generator the worker draws from
    int32_t LowestIndex = MinRateIndex; // the range of the worker's draws
    int32_t HighestIndex = MaxRateIndex;
    std::atomic<int64_t> Tests{0};           // completed tests, all rates
    std::atomic<int64_t> ChargedResets{0};   // resets charged to completed tests
    std::atomic<int64_t> FailedTests{0};     // tests that failed (see TStreamThread)
    std::atomic<int64_t> UnchargedResets{0}; // resets taken by failed tests, charged to none
    // Every chip reset issued on the run's device, the stop sequence's included: ChipResets
    // counted just before the library is called, ChipResetsDone once the call returned. A frame
    // that fails while a reset was under way (ChipResets at its end above ChipResetsDone at its
    // start) was released by that reset; the controller's thread may be held up for a while
    // between counting a reset and issuing it.
    std::atomic<uint64_t> ChipResets{0};
    std::atomic<uint64_t> ChipResetsDone{0};
    // A reset as every controller issues it, charged to the test during whose calls the device
    // received it: the stream under way is noted as the call begins, the reset is counted to it
    // once the call has returned, and the worker takes a test's resets only when every reset
    // begun before its close returned has been counted. One begun after that goes to the next
    // test. The library's call is never made under a lock.
    void IssueReset(uint32_t deviceIndex);
    // The worker's side of it: a stream's close has returned (EndStream), and the ended stream's
    // resets are taken (TakeResets, which waits for a reset still in the library; a failed test,
    // whose resets are charged to none, does not wait: a reset that comes back later goes to
    // UnchargedResets). A stream that is never taken (the one a stop cuts short) keeps its
    // resets in UntakenResets.
    bool EndStream(); // false: the worker has been abandoned and must end at once
    int32_t TakeResets(bool wait);
    // Resets counted to a stream not taken, or to none after it: after the worker's Done, the
    // resets of the test a stop cut short. Any thread.
    int32_t UntakenResets();
    // Leaves a worker stuck in the library: it ends at its stream's end without touching the
    // run's figures. Any thread.
    void Abandon();
    // The points of a reset's way where a test may hold the controller, and the worker's point
    // between a test's close and the taking of its resets. Set before the worker resumes; empty
    // calls nothing.
    enum class TResetStep : uint8_t {
        BeforeCall, // the library is called next
        Called,     // the library's call has returned; the reset is counted next
    };
    std::function<void(TResetStep step)> ResetStepHook;
    std::function<void(int64_t stream)> TakeHook; // on the worker; streams numbered from 1
    // The resets of the test a stop cut short, which the log leaves out: set by the stop once the
    // worker is done (UntakenResets then), 0 until then.
    std::atomic<int64_t> CutTestResets{0};
    std::atomic<uint32_t> LastFailure{0}; // the library's status of the latest failed call
    // Times the host was late: the worker waited for a processor while its stream stood still
    // for longer than a stall-check interval (the controller counts them; see TSoakRun::Tick).
    std::atomic<int64_t> HostLate{0};
    // Stalls the controller recorded (the stream did not move for an interval; see
    // TSoakRun::Stalls), the time of those that ended and the longest of them, in steady-clock ns.
    std::atomic<int64_t> Stalls{0};
    std::atomic<int64_t> StallNs{0};
    std::atomic<int64_t> LongestStallNs{0};

    TSnapshots Snapshots;
    // Where resets stand against the streams (see IssueReset); guarded by ChargeLock.
    std::mutex ChargeLock;
    std::condition_variable ChargeChanged;
    int64_t StreamsEnded = 0;          // streams whose close has returned
    int64_t StreamsTaken = 0;          // of those, the ones whose resets the worker took
    std::map<int64_t, int32_t> InCall; // resets in the library's call, by their stream
    int32_t NextResets = 0;            // counted to the stream after one ended but not taken yet
    bool Abandoned = false;            // the worker is left in the library
    // Set before the worker resumes; empty posts nothing.
    TRateChangedPoster PostRateChanged;
    // Called on the worker for each failed test (the test's number counting completed and failed
    // tests, its clock, the frames it had sent, the library's status); it must only queue. Set
    // before the worker resumes; empty calls nothing.
    std::function<void(int64_t test, double rateHz, int32_t frames, uint32_t status)> TestFailed;

    // Clears everything for a new run starting at clockHz with Random seeded from seed and drawn
    // from (RateIndex = clockHz / 100 rounded half to even, Resets = 0, LastReps = -1, every
    // entry 0).
    void Clear(double clockHz, uint32_t seed);
    // Uniform over LowestIndex..HighestIndex (Clear sets MinRateIndex..MaxRateIndex) from
    // Source; the worker's draw.
    int32_t RandomRateIndex();
};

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
    // Lets the thread go on alone, never to be waited for: for a thread left stuck in the device
    // library, whose object is then never destroyed. Only the owning thread.
    void Detach() {
        if (FThread.joinable())
            FThread.detach();
    }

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

// Why a worker ended on its own, without Terminate.
enum TWorkerEnd : uint8_t {
    weNone = 0,         // still running, or ended by Terminate
    weTestLimit = 1,    // completed MaxTests tests
    weNotAnswering = 2, // FailedTestsToGiveUp failed tests in a row
    weAsked = 3,        // AfterTest asked for the end after a completed test
};

// The worker's platform side, one file per platform.
// Asks the platform to run the calling thread ahead of ordinary threads, where it grants that
// without special rights; false, changing nothing, where it does not.
bool RaiseThreadPriority();
// The calling thread's id as ThreadRunState takes it; 0 where the platform has none to give.
int64_t CurrentThreadId();
// Whether a thread of this process is running or waiting for a processor (trsRunnable), or
// blocked, as in a device call waiting for data to go out (trsWaiting); trsUnknown where the
// platform does not say.
enum TThreadRunState : uint8_t { trsUnknown, trsRunnable, trsWaiting };
TThreadRunState ThreadRunState(int64_t id);
// One reading of a thread's scheduling: its state, the processor time it has used (HasCpu) and
// the time it has spent runnable but waiting for a processor (HasWait), each in ns since the
// thread began. What the platform does not give is left out.
struct TThreadSample {
    TThreadRunState State = trsUnknown;
    bool HasCpu = false;
    int64_t CpuNs = 0;
    bool HasWait = false;
    int64_t WaitNs = 0;
};
TThreadSample SampleThread(int64_t id);

// The worker as a controller read it at one instant: which device call it was in, its frame
// count and (when asked for) its thread's scheduling, all from between two equal readings of
// CallEdges. Frames is the count the worker had then; Sample was taken while the worker stayed
// inside (or outside) that one call.
struct TWorkerView {
    bool Inside = false; // inside a device call
    uint64_t Call = 0;   // CallEdges as read: the same value at two views is the same call
    int64_t Frames = -1; // -1: no reading yet
    std::chrono::steady_clock::time_point At;
    TThreadSample Sample; // State trsUnknown and no times when not asked for
    // True when this view and a later one saw the worker inside one call all along.
    bool SameCallAs(const TWorkerView &later) const { return Inside && later.Call == Call; }
};

class TStreamThread : public TThread {
public:
    // The worker counts into stats, which must outlive it.
    explicit TStreamThread(TRunStats &stats) : Stats(stats) {}
    ~TStreamThread() override;

    // Set by the start sequence between creation and Resume.
    TARBWave Wave;
    uint32_t DeviceIndex = 0;
    double ClockHz = 0.0;
    int64_t MaxTests = 0;                             // 0: no limit
    std::chrono::nanoseconds Period = SnapshotPeriod; // time between snapshots; 0: every test
    std::function<void()> EndedByItself; // called on the worker just before Done when End is set
    // Called on the worker after each completed test, once the test is charged, with the run's
    // completed tests and the resets charged to them; true ends the run with that test (weAsked),
    // before another begins. It must only judge or record, never wait. Empty: never called.
    std::function<bool(int64_t tests, int64_t resets)> AfterTest;

    TRunStats &Stats;
    std::atomic<int32_t> Reps{0};        // frames sent in the current test, 0..100
    std::atomic<int64_t> Frames{0};      // frames sent since the run began; never repeats in a run
    std::atomic<TWorkerEnd> End{weNone}; // set before Done
    std::atomic<int64_t> ThreadId{0};    // CurrentThreadId of the worker once it runs
    std::atomic<double> StreamHz{0.0};   // the clock of the stream opened last
    // When the latest device call (open, frame or close) began, in steady-clock ns.
    std::atomic<int64_t> CallSince{0};
    std::chrono::steady_clock::time_point CallBegan() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(CallSince.load(std::memory_order_relaxed)));
    }
    // The edges of the worker's device calls: +1 as a call begins, +1 as it returns. Odd while
    // the worker is inside a call; two readings with the same value saw it inside that one call
    // all along (or outside calls all along), so a controller can tell whether the time between
    // them was the device's.
    std::atomic<uint64_t> CallEdges{0};
    // Reads the worker at one instant (see TWorkerView); with sample, also its thread.
    TWorkerView View(bool sample) const;
    std::atomic<bool> Done{false}; // set with release as Execute's last act

protected:
    void Execute() override;

private:
    void EnterCall(); // CallSince = now; CallEdges becomes odd
    void LeaveCall(); // CallEdges becomes even
    // Sends the frames of a test on the open stream until the test is complete or the thread is
    // asked to terminate (false), or a frame fails that no reset released (true, with its
    // status). excusedBy carries over from test to test: see Execute.
    bool SendFrames(uint32_t &status, uint64_t &excusedBy);
};
