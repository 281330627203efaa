// Control of one soak run on one device: the start sequence, the watchdog tick with its
// stall-check interval and the interval's recomputation on rate changes, chip resets and what
// they are charged to, the stop sequence that releases a stuck worker, and the provisional and
// final logs. Free of Qt: the window and the terminal runner each drive a run from their own
// thread and timer, calling Tick every Interval() milliseconds and the notice handling whenever
// the run's notify callback has asked them to. All members are for that one controlling thread,
// except where said. The single playback is in PlayOnce.cpp, the end of a stop (final log,
// provisional log, events file) in SoakRunFinish.cpp.
#pragma once

#include "RunEvents.h"
#include "RunLabels.h"
#include "RunReport.h"
#include "StallJudge.h"
#include "StreamThreads.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// Stall-check interval in ms for a stream at rateHz with the timeout factor (1250 or 12500):
// the larger of 1 and 45056 / rate x factor, rounded half to even.
int CheckInterval(double rateHz, int factor);

// How a single playback went.
struct TPlayResult {
    uint32_t OpenStatus = 0;  // the library's status of the stream's opening
    uint32_t FrameStatus = 0; // ... of the frame
    uint32_t CloseStatus = 0; // ... of the close
    int Resets = 0;           // chip resets that released a stalled frame or close
    int Issued = 0;           // chip resets the helper issued in all
};

// Plays the frame once at rateHz: opens a stream, sends the frame, closes the stream. A stalled
// device would otherwise hold the caller for good, so a helper thread watches the frame and the
// close, each from its own start: once a call has been under way for a stall-check interval
// (from rateHz and factor) and the stall judgment finds the caller stuck in it (not only waiting
// for a processor), it resets the chip, and again an interval later. A reset counts as releasing
// a stall only when it was issued during a call that then failed, as a call cut short by a reset
// does; a call that returns success had gone out. The device must have been configured by the
// caller.
TPlayResult PlayOnce(uint32_t index, const TARBWave &wave, double rateHz, int factor);

// Watchdog and stop resets in a row that a device may take without the worker moving on (no
// frame, test or end): past them the device is taken as not answering. Its run ends, its log is
// written from the completed tests, and a worker still stuck in the library is left there.
constexpr int ResetsToGiveUp = 1000;

// What the events file's start record says about a run besides its settings.
struct TRunAbout {
    std::string Program;    // the program and its version, "tolvane-soak 1.4.0"
    std::string ProductId;  // the device's product id as the programs show it
    std::string DeviceName; // as the library names it
    std::string StreamKind; // "DAC", ...
    bool AutoReset = true;  // at the start
    TRunLabels Labels;      // what the run says it was, in the order given
};

// What a start needs.
struct TSoakSettings {
    uint32_t DeviceIndex = 0;
    TARBWave Wave;
    double StartHz = 4000000.0;
    int Factor = 1250; // 1250 for "1.25×", 12500 for "12.5×"
    uint32_t Seed = 0; // of the run's rate sequence
    // The random rates are drawn from LowestHz to HighestHz (multiples of 100 within the
    // slider's range); the log is the same whatever the range.
    int32_t LowestHz = MinRateIndex * 100;
    int32_t HighestHz = MaxRateIndex * 100;
    // When given, the worker draws its rates from this generator instead (only it, during the
    // run), so that consecutive runs go on with one sequence.
    std::mt19937 *SharedRandom = nullptr;
    int64_t MaxTests = 0; // the worker ends itself after this many tests; 0: no limit
    // Judges the run after each completed test, on the worker (TStreamThread::AfterTest): true
    // ends the run with that test, as the test limit does. Empty: not asked.
    std::function<bool(int64_t tests, int64_t resets)> AfterTest;
    std::filesystem::path LogDir;     // empty: the working directory
    std::string LogSuffix;            // " device <N>" when a process runs several devices
    bool ConfirmStalls = true;        // take a second look before a tick resets
    int GiveUpAfter = ResetsToGiveUp; // resets in a row without the worker moving on
    // Called on the worker (or the controller) when the controller has something to do: a rate
    // notice is pending (TakeRateNotice), or the worker ended by itself (EndedByItself). It must
    // only queue a wake-up of the controlling thread. At most one rate notice is queued at a time.
    std::function<void()> Notify;
    TRunAbout About;
    // Called on the controlling thread for each lateness of the host: the worker waited for a
    // processor while its stream stood still for longer than a stall-check interval. waited is
    // how long the stream stood still, test the number of the test under way (1-based), rateHz
    // its rate. Counted in TRunStats::HostLate before the call.
    std::function<void(std::chrono::steady_clock::duration waited, int64_t test, int rateHz)>
        OnHostLate;
    // Called on the stopping thread at each step of a stop's files, named as TStopResult says;
    // for tests that end the program there.
    std::function<void(const char *step)> OnStopStep;
};

// What the latest stall judgment of a run saw: the worker's state and how long the stream had not
// moved by then.
struct TStillView {
    TWorkerState Worker = TWorkerState::Unknown;
    std::chrono::steady_clock::duration Still{};
};

// What a watchdog tick found.
struct TTickResult {
    bool Ran = false;      // false: no run is being watched (a tick queued before a stop)
    bool Stalled = false;  // no progress since the previous tick, confirmed by a second look
    bool Reset = false;    // the tick reset the chip (Auto Reset)
    bool HeldBack = false; // no progress, but the worker was only waiting for a processor
};

// How a stop went.
struct TStopResult {
    bool Stopped = false; // there was a worker to stop
    bool Written = false; // the final log is on disk
    std::string LogName;  // its name (no directory) when written, else the name it was meant
                          // to have
    std::filesystem::path LogPath; // with its directory
    std::string Error;             // why it was not written
    uint64_t StopResets = 0;       // chip resets the stop issued to release the worker
    // Resets of the test the stop cut short (the stop's among them), in no log entry.
    int64_t CutTestResets = 0;
    double CutTestHz = 0; // the rate of that test's stream
    // The device took ResetsToGiveUp resets without the worker moving on (End is then
    // weNotAnswering); WorkerLeft: the worker was still in the library and is left there.
    bool GaveUp = false;
    bool WorkerLeft = false;
    TWorkerEnd End = weNone; // why the worker ended, if by itself
    // The provisional log could not be removed after the final log was written: why.
    std::string ProvisionalError;
    // The events file, with its directory: the final log's stem when that was written (else its
    // running name), and why it kept its running name if renaming it failed.
    std::filesystem::path EventsPath;
    std::string EventsError;
    // The steps of a stop's files, in order, so that a kill at any moment leaves the run's table
    // in one log and never an events file under its running name beside a final log:
    // "provisional_stopped" (the provisional log holds the latest table), "final_table_written"
    // (and a synced temporary file the final one), "provisional_holds_final" (the provisional log
    // holds the final table), "events_renamed" (the events file has the final log's stem; the
    // log is still the provisional one), "log_placed" (the provisional log has become the final
    // log in one rename; the events file lacks its stop event) and "events_closed".
};

class TSoakRun {
public:
    TSoakRun();
    TSoakRun(const TSoakRun &) = delete;
    TSoakRun &operator=(const TSoakRun &) = delete;
    // Stops a run still going, quietly (its log is written; a failure is only in the result).
    ~TSoakRun();

    // The start sequence: checks that the log directory takes a file (false with the reason, and
    // nothing started), clears the statistics, takes the start stamp, starts the provisional log
    // and the worker, and computes the interval from the start rate. A run still going is stopped
    // first. The device must have been configured by the caller.
    bool Start(const TSoakSettings &settings, std::string &error);

    // True from a start until the stop sequence has begun.
    bool Running() const { return FWatching.load(); }
    // True while a worker exists (from a start to the end of its stop).
    bool HasWorker() const { return FWorker != nullptr; }

    // The current stall-check interval, in ms.
    int Interval() const { return FInterval.load(); }
    // Time since the run's start or its latest tick.
    std::chrono::steady_clock::duration SinceTick() const;
    // How long the current test has gone without progress: since the latest tick that saw
    // some, while ticks after it saw none; zero while the run moves.
    std::chrono::steady_clock::duration StalledFor() const;

    // The watchdog tick. Compares the run's frame count with the one the previous tick saw; no
    // progress goes to the stall judgment (JudgeStill): a worker blocked in the device or running
    // in it without completing a frame is stalled, and then, with autoReset, the chip is reset as
    // a manual reset does; a worker only waiting for a processor is held back (HeldBack), however
    // long, and judged again at the next tick. Such a wait is counted as the host's lateness
    // once the worker moves again.
    TTickResult Tick(bool autoReset);

    // Takes the pending rate notice: clears the pending flag, then reads the newest rate the
    // worker announced (so a rate announced after this queues a notice of its own). 0 if the run
    // never announced one.
    uintptr_t TakeRateNotice();
    // Follows the worker's new rate: the interval becomes that rate's, and a tick that is due by
    // it runs first (so notices that keep coming cannot hold the ticks off). Returns true when
    // the caller must restart its timer with Interval(): the interval changed or a tick ran here.
    // tick receives what that tick found.
    bool RateChanged(int rateHz, bool autoReset, TTickResult *tick = nullptr);

    // A manual reset, allowed at any time, with or without a run: counted in Resets first (so a
    // reset that releases a test's last frame is charged to that test), then issued.
    void ManualReset();

    // True when the worker ended by itself (test limit reached, or the device stopped answering)
    // and the run has not been stopped yet. Any thread.
    bool EndedByItself() const;

    // Why the next stop happens, for the events file ("duration", "interrupted", "operator",
    // ...); a worker that ended by itself says so itself ("tests", "not_answering").
    void SetStopReason(std::string why) { FStopWhy = std::move(why); }

    // The stop sequence: stops watching, asks the worker to terminate, releases it with one reset
    // per interval while it is stuck (resets charged to nothing), writes the final log, then the
    // provisional log is removed (or kept when the final log is not on disk). onWait, when given,
    // is called once before the first wait for the worker.
    TStopResult Stop(const std::function<void()> &onWait = {});

    // The run's state: statistics, counters, snapshots. Exists from construction; a start clears
    // it, so after a stop it holds that run's results until the next start.
    TRunStats &Stats() { return *FStats; }
    const TRunStats &Stats() const { return *FStats; }
    // The worker while one exists.
    TStreamThread *Worker() const { return FWorker.get(); }
    const TSoakSettings &Settings() const { return FSettings; }
    // The start stamp of the current or latest run; empty before the first start.
    const std::string &StartStamp() const { return FStartStamp; }
    std::chrono::steady_clock::time_point StartTime() const { return FStartTime; }
    TProvisionalLog &Provisional() { return FProvisional; }
    // The run's events file (open from a start to the end of its stop). Any thread may post to
    // it, e.g. HostLate.
    TRunEvents &Events() { return FEvents; }
    // The watchdog's last reading of the worker's Reps (the figure CheckLabel shows).
    int32_t LastReps() const { return FStats->LastReps.load(); }
    // The rate of the test under way as the controller last heard it, in Hz.
    int CurrentRate() const { return FCurrentRate.load(); }
    // What the latest stall judgment (a tick's, or the stop's before a release) saw; read it
    // right after a reset to record why the reset was issued.
    TStillView LastJudgment() const { return FLastJudgment; }

    // Stalls, with or without resets: a stall begins at the tick that finds the stream has not
    // moved for an interval and the worker stuck in the device (a worker only held up by a busy
    // host is not stalled), counted from the latest tick that saw the stream move, and ends at the
    // first tick that sees it move again, or at the stop; its length is good to an interval. Each
    // is an event ("stall", then "stall_end" with its length). Any thread.
    int64_t Stalls() const { return FStats->Stalls.load(); }
    // The time of the run's stalls, the one under way included.
    std::chrono::steady_clock::duration StallTime() const;
    // How long the stall under way has lasted; zero when none is.
    std::chrono::steady_clock::duration CurrentStall() const;
    // The longest stall of the run, the one under way included.
    std::chrono::steady_clock::duration LongestStall() const;

private:
    // A tick found the stream stalled (or moving): a stall begins (or the one under way ends).
    void NoteStall(bool stalled, std::chrono::steady_clock::time_point now);
    void EndStall(std::chrono::steady_clock::time_point now, const char *ended);
    // A chip reset as the watchdog, Reset Chip and the stop issue it, with its event.
    void ResetBy(TResetBy by);
    // The reset event of a reset about to be issued.
    TResetEvent ResetEvent(TResetBy by);
    // Anything the worker has done: frames, tests completed or failed, its end.
    int64_t Progress() const;
    // Notes when the controller last saw the worker move.
    void SeeProgress(std::chrono::steady_clock::time_point now);
    bool Confirmed(int64_t frames, std::chrono::steady_clock::duration watched);
    // The second look's length for an interval, never longer than a quarter of watched.
    std::chrono::steady_clock::duration Look(std::chrono::steady_clock::duration watched) const;
    // Ends a wait for a processor that held ticks back: counts it as the host's lateness.
    void EndHostWait(std::chrono::steady_clock::time_point now);
    // ResetsToGiveUp reached: ends the run as not answering.
    void GiveUp();
    // Opens the run's events file and posts its start record (part of the start sequence).
    void OpenEvents();
    // The stop's end once the worker is done (SoakRunFinish.cpp): writes the final log, removes
    // the provisional one, posts the stop record and renames the events file after the log.
    void FinishStop(TStopResult &result);

    TSoakSettings FSettings;
    std::unique_ptr<TRunStats> FStats;
    std::unique_ptr<TStreamThread> FWorker;
    TProvisionalLog FProvisional;
    TRunEvents FEvents;
    std::string FStopWhy;
    int64_t FSeenProgress = -1;
    std::chrono::steady_clock::time_point FSeenAt; // when FSeenProgress was first seen
    std::string FStartStamp;
    std::chrono::steady_clock::time_point FStartTime;
    std::chrono::steady_clock::time_point FLastTick;
    // The latest tick that saw progress.
    std::atomic<std::chrono::steady_clock::time_point> FLastProgress;
    std::atomic<bool> FNoProgress{false}; // the latest tick saw none
    bool FHostWaiting = false;            // ticks are held back by a worker waiting for a processor
    TStillView FLastJudgment;
    // When the stall under way began, in steady-clock ns; 0 while none is.
    std::atomic<int64_t> FStallSince{0};
    int64_t FStallResets = 0; // chip resets issued during the stall under way
    int64_t FStallFrames = 0; // the worker's frame count when it began
    // The worker as the previous tick read it, at one instant (Frames -1 right after a start).
    TWorkerView FBase;
    // Also read by a window that only shows the run while a driver's thread controls it.
    std::atomic<int> FInterval{2000};
    std::atomic<int> FCurrentRate{0};
    std::atomic<bool> FWatching{false};
    std::atomic<bool> FStopped{true}; // read by EndedByItself on any thread
    std::atomic<bool> FEnded{false};  // set by the worker when it ends by itself
    // Resets in a row without the worker moving on, and its progress at the latest of them.
    int FUnanswered = 0;
    int64_t FUnansweredAt = -1;
    bool FGaveUp = false;    // ResetsToGiveUp reached: the device is not answering
    bool FAbandoned = false; // a worker was left in the library; the next start gets new stats
    // Rate notices: the worker stores the newest rate and asks for a wake-up only when none is
    // pending.
    std::atomic<uintptr_t> FNewestRate{0};
    std::atomic<bool> FNoticePending{false};
};
