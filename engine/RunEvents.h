// The events file of a soak run: what happened and when, one JSON object per line (JSON Lines,
// UTF-8), beside the run's log. Every line has "event", "utc" (ISO 8601 UTC to the millisecond)
// and "t" (seconds since the run's start); the rest depends on the event. Any thread posts an
// event without ever waiting on the file: it is queued, and a writer thread of its own appends
// and flushes it to the system at once, syncing at most once a second, so a crash of the program
// loses nothing written and a power cut only the last second's events. Free of Qt.
//
// The file tells the truth or says it could not: an event's time and a reset's number are taken
// as it is queued, in the order of the file, so "t" never goes back and reset numbers never skip;
// lines go in whole (a failed append is cut back off); the lines a failed append held are written
// again, whole and in order, once the disk takes them, followed by an "events_write_failed" event;
// events that a full queue had to drop leave an "events_lost" event where they would have been.
//
// A stream that no reset lets go would fill the file with resets: the first watchdog or stop
// reset of a stall is written on its own, the further ones of the same kind while the stream has
// not moved are folded into one "reset" line with their "count" ("reset" the first one's number,
// "first_t" its time, "t" and the rest the last one's). A fold is written when any other event
// comes (the stream's release, the stall's end, the give-up, ...) and at least once a FoldPeriod,
// so the file grows by a line a period however fast the resets come, and never lies behind.
//
// Reading the file back (for the results view's timeline) is here too: tolerant of keys and
// events it does not know and of a last line cut short, refusing a file that is not an events
// file, and read piece by piece.
#pragma once

#include "FileOps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// "<stem>.events.jsonl" for the log "<stem>.log" (any other name: the name with the tail added).
std::string EventsNameOf(const std::string &logName);

// Who asked for a chip reset.
enum class TResetBy : uint8_t { Watchdog, ResetChip, Stop, PlayOnce };
const char *ResetByName(TResetBy by); // "watchdog", "reset_chip", "stop", "play_once"

// What the worker was doing when a reset was decided: "blocked", "running",
// "waiting_for_cpu" or "unknown".
struct TResetEvent {
    int64_t Test = 0;  // the test under way: tests completed or failed before it, plus one
    double RateHz = 0; // its clock
    int32_t Frame = 0; // the frame under way within it, 1 to 100
    TResetBy By = TResetBy::Watchdog;
    double StillS = 0;  // how long the stream had not moved, as the controller saw it
    std::string Worker; // the worker's state when the reset was decided
};

class TRunEvents {
public:
    using Clock = std::chrono::steady_clock;
    // How often at most the file is synced to the disk.
    static constexpr std::chrono::milliseconds SyncPeriod{1000};
    // Events queued but not yet written, beyond which new ones are dropped (counted in
    // Dropped()) rather than growing without bound while the disk does not take them.
    static constexpr size_t MaxQueued = 100000;
    // How long after a failed append the writer tries again; at the close it tries CloseTries
    // times before it gives up on what is left.
    static constexpr std::chrono::milliseconds RetryPeriod{200};
    static constexpr int CloseTries = 3;
    // How long at most a fold of repeated resets waits before it is written.
    static constexpr std::chrono::milliseconds FoldPeriod{10000};

    // maxQueued: the queue's cap; foldPeriod: how long a fold waits (both smaller in tests).
    explicit TRunEvents(size_t maxQueued = MaxQueued,
                        std::chrono::milliseconds foldPeriod = FoldPeriod)
        : FMaxQueued(maxQueued), FFoldPeriod(foldPeriod) {}
    TRunEvents(const TRunEvents &) = delete;
    TRunEvents &operator=(const TRunEvents &) = delete;
    ~TRunEvents() { Close(); }

    // Starts the writer on the existing file at path, appending; times count from start. A file
    // that cannot be opened is reported in error, and events are then only counted (Failures).
    // Closes an earlier file first.
    bool Open(const std::filesystem::path &path, Clock::time_point start, std::string &error);
    // Writes what is queued, settles a reset still waiting for its release, and ends the writer.
    void Close();
    bool IsOpen() const { return FThread.joinable(); }
    std::filesystem::path Path() const;
    // The file has been given another name (renamed while open), for Path and messages.
    void Renamed(const std::filesystem::path &path);

    // Queues an event: its name and the keys after "event", "utc" and "t". Any thread; never
    // waits on the file.
    void Post(std::string_view event, nlohmann::json fields = nlohmann::json::object());
    // The host was late: the worker waited waitedS seconds for a processor during test at
    // rateHz.
    void HostLate(double waitedS, int64_t test, double rateHz);
    // A chip reset. progress, when given, is read on the writer's thread until it changes, which
    // is the stream's release: a later "release" event says whether and after how long. It must
    // stay callable until the next Reset or EndWatch. A watchdog or stop reset that follows one
    // of its kind before the stream moved is folded (see above); a reset without progress never.
    void Reset(const TResetEvent &reset, std::function<int64_t()> progress = {});
    // Stops reading the progress given with the latest reset (the run's worker is about to go);
    // a reset not released by then is written as not released.
    void EndWatch();

    // Resets posted since Open (and numbered: the latest reset's number).
    uint64_t Resets() const { return FResets.load(); }
    // Events dropped because the queue was full.
    uint64_t Dropped() const { return FDropped.load(); }
    // Opens, appends or syncs that failed, and the latest reason. The lines of a failed append are
    // tried again; only Unwritten() events are missing from the file.
    uint64_t Failures() const { return FFailures.load(); }
    std::string Error() const;
    // Events that are not in the file: dropped, or still not taken by the disk when the writer
    // gave up at the close (or had no file). Final after Close.
    uint64_t Unwritten() const { return FDropped.load() + FGivenUp.load(); }

    // "2026-12-15T10:15:00.123Z"
    static std::string UtcText(std::chrono::system_clock::time_point utc);

private:
    struct TQueued {
        std::string Event;
        std::chrono::system_clock::time_point Utc;
        Clock::time_point At;
        nlohmann::json Fields;
    };
    struct TWatch {
        uint64_t Reset = 0; // 0: none
        int64_t Progress = 0;
        Clock::time_point At;
        std::function<int64_t()> Read;
        TResetBy By = TResetBy::Watchdog;
        bool Folded = false; // the reset watched is in a fold: only the fold's end is released
    };
    // Repeated resets not written yet: the last one's line, and the first one's number and time.
    struct TFold {
        uint64_t First = 0;
        uint64_t Count = 0; // 0: no fold waits
        Clock::time_point FirstAt;
        TQueued Last;
    };
    // Lines the writer took from the queue that the file has not taken yet: while they wait for
    // a retry, the queue waits too (and its cap holds), so the file keeps the queue's order.
    struct THeld {
        std::string Lines;
        uint64_t Count = 0;  // events in Lines
        uint64_t Failed = 0; // appends failed since the file last took one
        int CloseTries = 0;
        std::string FirstError;
        Clock::time_point FailedAt, RetryAt;
    };
    void Write();
    // Appends held.Lines with the lock released; true when the file took them. Under FLock.
    bool AppendHeld(THeld &held, std::unique_lock<std::mutex> &hold);
    // Queues the release of the watched reset, after a fold that waits. Under FLock.
    void Settle(TWatch &watch, bool released, Clock::time_point at);
    // Queues the fold that waits, if any, as one line. Under FLock.
    void FlushFold();
    // Counts events dropped by a full queue in the "events_lost" event at its end. Under FLock.
    void Drop(uint64_t resets);
    // Queues event stamped now, or counts it as dropped (in an "events_lost" event) when the
    // queue is full; false when dropped or not open. Under FLock.
    bool Enqueue(TQueued &&event, bool isReset);
    std::string Line(const TQueued &event) const;

    const size_t FMaxQueued;
    const std::chrono::milliseconds FFoldPeriod;
    Clock::time_point FStart;
    FileOps::TAppendFile FFile; // opened by Open, then the writer's alone
    std::thread FThread;
    mutable std::mutex FLock; // guards everything below it
    std::filesystem::path FPath;
    std::condition_variable FWake;
    std::vector<TQueued> FQueue;
    TWatch FWatch;
    TFold FFold;
    bool FOpen = false; // posts are taken
    bool FClosing = false;
    std::string FError;
    std::atomic<uint64_t> FResets{0}; // changed under FLock, as resets are numbered
    std::atomic<uint64_t> FDropped{0};
    std::atomic<uint64_t> FFailures{0};
    std::atomic<uint64_t> FGivenUp{0};
};

// ----- reading -----

// One event as read back: its name, its seconds since the run's start and the whole object.
struct TReadEvent {
    std::string Event;
    double T = 0;
    nlohmann::json Object;
};

// What a read found besides the events. A file whose first line that is not blank is no event
// (the writer's is its run's "start") is not an events file: Refused, naming the line and why.
struct TEventsLines {
    int64_t EventCount = 0;   // lines that were events
    int64_t BadLines = 0;     // lines that were not an event object, a cut last one included
    int64_t FirstBadLine = 0; // its number, from 1; 0: none
    std::string FirstBadReason;
    bool CutLastLine = false; // the last line had no line end and did not parse
    std::string Refused;      // why this is not an events file; empty when it is one
    // Bad lines other than a cut last line, which a run still writing or a crash leaves.
    int64_t SkippedLines() const { return BadLines - (CutLastLine ? 1 : 0); }
};

struct TEventsRead : TEventsLines {
    std::vector<TReadEvent> Events; // in file order
};

// The resets one "reset" line stands for: one, or a fold's count (at most MaxFoldedResets, a
// larger one is a broken line's), from first_t to its "t".
struct TResetSpan {
    uint64_t Count = 1;
    double FirstT = 0;
};
constexpr uint64_t MaxFoldedResets = 1000000;
TResetSpan ResetSpanOf(const nlohmann::json &object, double t);
// Spreads span's resets evenly from its first_t to t over units of unitS seconds, calling add
// with each unit's index from the run's start (at most last, the caller's unit of t) and its
// share; the shares add up to the count.
void SpreadResets(const TResetSpan &span, double t, double unitS, uint64_t last,
                  const std::function<void(uint64_t unit, uint64_t resets)> &add);

// The largest events file read: far beyond a month of a busy run's events.
constexpr size_t MaxEventsBytes = 256u * 1024 * 1024;
// The longest line taken for an event; the program's own are far shorter.
constexpr size_t MaxEventLineBytes = 64u * 1024;
// The latest "t" taken for an event: a year. Later is a broken line, not a run.
constexpr double MaxEventSeconds = 366.0 * 86400;

// Parses events file bytes. Lines that are not a JSON object with a string "event" and a number
// "t" from 0 to MaxEventSeconds are skipped and counted; unknown events and keys are kept as
// they are.
TEventsRead ParseEvents(std::string_view bytes);
// Reads the file at path; false with the reason when it is not a regular file, cannot be read,
// is larger than MaxEventsBytes or is not an events file (read.Refused).
bool ReadEvents(const std::filesystem::path &path, TEventsRead &read, std::string &error);

// Reads the file at path as ReadEvents does, refusing the same files, but hands each event to
// take as it is read instead of keeping them; a failed allocation is a refusal too.
bool ReadEachEvent(const std::filesystem::path &path, TEventsLines &lines,
                   const std::function<void(TReadEvent &&)> &take, std::string &error);

// An events file as the timeline shows it: resets and host lateness per minute since the run's
// start, read line by line without keeping the events, so that its memory follows the run's
// length rather than the file's size.
struct TEventCounts : TEventsLines {
    std::vector<uint32_t> ResetsPerMinute;   // every reset, charged or not, folded ones spread
    std::vector<uint32_t> HostLatePerMinute; // "host_late" events
    double SpanS = 0;                        // the latest event's "t"
    // The same per tenth of a second over the run's first FineSpanS, for the buckets of less
    // than a minute that a short run is shown in (at most 480 KB, however long the run).
    static constexpr double FineSpanS = 6000;
    std::vector<uint32_t> ResetsPerTenth;
    std::vector<uint32_t> HostLatePerTenth;
};
// Counts events file bytes, as ParseEvents reads them.
TEventCounts CountEvents(std::string_view bytes);
// Reads the file at path as ReadEvents does, refusing the same files; a failed allocation is a
// refusal too ("not enough memory"). stop, when given, is looked at before each piece read: once
// it is set (from any thread), the reading ends as refused ("its reading was stopped").
bool ReadEventCounts(const std::filesystem::path &path, TEventCounts &counts, std::string &error,
                     const std::atomic<bool> *stop = nullptr);
// "3 lines that are not events were skipped (the first: line 12, not JSON)"; empty when none was.
std::string SkippedLinesText(const TEventsLines &lines);

// Counts of resets and host lateness per time bucket of bucketS seconds from the run's start.
struct TTimeline {
    double BucketS = 0;
    std::vector<int64_t> Resets;   // charged or not: every reset
    std::vector<int64_t> HostLate; // "host_late" events
};
// bucketS is rounded to whole minutes, at least one; or, for a bucket of less than a minute over
// a run that ended within FineSpanS, to whole tenths of a second, at least one.
TTimeline BucketEvents(const TEventCounts &counts, double bucketS);
