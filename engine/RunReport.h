// Time stamps and the run log: the per-rate table of a finished soak run, its bytes, and writing
// them to a file that never replaces another and never appears half-written. Also the provisional
// log that keeps a running soak test's table on disk, so that a crash loses only seconds. Free of
// Qt; what differs by platform is in FileOps.
#pragma once

#include "StreamThreads.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The current local date and time, "yyyyMMdd hhmmss", from one reading of the clock.
std::string TimeStamp();

// The log's decimal separator for a locale whose separator is utf8Separator: the character's
// byte when it is one of the printable characters that Windows-1252 shares with Latin-1
// (0x20..0x7E, 0xA0..0xFF), else '.' (the log is single-byte text).
char LogDecimalPoint(std::string_view utf8Separator);
// The log's decimal separator for the user's locale, read from the environment.
char SystemDecimalPoint();

// One quotient in the general format of the log: at most 15 significant digits, no trailing
// zeros, the decimal separator point only when a fraction remains; fixed notation from 0.0001
// up to 1E15, scientific otherwise with a capital E and the fewest exponent digits
// ("0", "0.5", "1.33333333333333", "5E-5").
std::string FormatQuotient(double value, char point = SystemDecimalPoint());

// The whole log as Windows-1252 bytes, each line ended by CR LF: the header, one line per rate
// index with completed tests ("<Hz>\t<Tests>\t<Resets/Tests>"), and a line holding only 0x85
// before a line that follows indices without tests.
std::string ReportBytes(const TRateStats &stats, char point = SystemDecimalPoint());

// Ends a run's log: extends logName (the start stamp) to "<start> to <stop><suffix>.log", or to
// the first free "<start> to <stop><suffix> (2).log", "(3)", ... when that is taken, and writes
// the report there through a synced temporary file that is moved into place without replacing
// anything. dir is the directory to write to; empty means the current working directory. suffix
// names the device when a process runs several (" device 3"), else it is empty.
// On success logName is the file name used (no directory part). On failure logName is left as it
// was, nothing is left behind, and *error (when given) names the file and the system's reason.
// *tried (when given) is the name (no directory part) that the error names, or that was used.
// The statistics are only read, so the caller can offer to save them again.
// With placing, the log takes the place of a run's provisional log (see TLogPlacing).
struct TLogPlacing;
bool WriteRunReport(std::string &logName, const TRateStats &stats, std::string *error,
                    const std::filesystem::path &dir = {}, const std::string &suffix = {},
                    std::string *tried = nullptr, const TLogPlacing *placing = nullptr);

// How a stop's final log takes the place of the run's provisional log, so that no moment leaves
// the run's table in two logs: the provisional log is first given the final table (renamed over
// by a synced temporary file), then the final name, in one rename that replaces nothing. Where it
// cannot be, the final log is placed from the temporary file and the provisional log is then
// removed.
struct TLogPlacing {
    std::filesystem::path Provisional; // the provisional log; empty or missing: none
    // Called with each final name (no directory part) before the log takes it: false goes on to
    // the next copy number, as for a name that is taken. What a log's name pairs with (the events
    // file) is given its own name here, before the log appears.
    std::function<bool(const std::string &name)> BeforePlacing;
    // Called at each step ("final_table_written", "provisional_holds_final"), for tests.
    std::function<void(const char *step)> Step;
    // Set when the log was placed from the temporary file and the provisional log could not be
    // removed: why.
    std::string *ProvisionalError = nullptr;
};

// Writes the report to a path the operator chose, atomically. An existing file at path is
// replaced only when replaceExisting is true (the file dialog has asked); otherwise the call fails
// with the system's "file exists" reason. *error as for WriteRunReport.
bool SaveReportAs(const std::filesystem::path &path, const TRateStats &stats, std::string *error,
                  bool replaceExisting = false);

// The longest file name a run with this device suffix gives its files: the final events file of
// the last copy number, "<start> to <stop><suffix> (9999).events.jsonl".
size_t LongestLogFileName(const std::string &suffix = {});

// Checks that dir (empty: the working directory) takes a new file with a name of nameLength
// characters, by creating and removing one; false with the directory and the system's reason in
// error.
bool CheckLogDirectory(const std::filesystem::path &dir, std::string &error,
                       size_t nameLength = LongestLogFileName());

// "<start><suffix> (running).log"
std::string ProvisionalLogName(const std::string &startStamp, const std::string &suffix = {});

// The provisional log: while a run goes on, its log is kept as "<start> (running).log" in the
// same bytes as the final log. A thread of its own writes every snapshot the worker hands over
// (at most one per SnapshotPeriod), each time replacing the whole file through a synced temporary
// file beside it, so the file is always a complete log, at most a few seconds old.
class TProvisionalLog {
public:
    TProvisionalLog() = default;
    TProvisionalLog(const TProvisionalLog &) = delete;
    TProvisionalLog &operator=(const TProvisionalLog &) = delete;
    // Stops a writer still going, keeping its file.
    ~TProvisionalLog();

    // Opens and clears snapshots and starts the writer for a run whose start stamp is
    // startStamp, into dir (empty: the working directory). Call it after the statistics were
    // cleared and before the worker is resumed. The file is ProvisionalLogName(startStamp,
    // suffix), or "<start><suffix> (running) (2).log", "(3)", ... when another file has that
    // name; it is taken here, holding a log without tests, so no other run can take it. With
    // withEvents the events file's name is taken with it ("... (running).events.jsonl", of the
    // same copy number; see EventsPath). When the file cannot be created, that counts as a
    // failed write and the writer tries again with each snapshot. A writer still going from an
    // earlier run is stopped first, keeping its file. The decimal separator is read here.
    void Start(TSnapshots &snapshots, const std::string &startStamp,
               const std::filesystem::path &dir = {}, const std::string &suffix = {},
               bool withEvents = false);

    // Closes the hand-off and waits for the writer to end. With remove (the final log has been
    // written), the provisional log is then deleted. Without, it stays as the run's record,
    // holding the latest snapshot: one the writer had not written yet is written first. False
    // only when the file could not be deleted (Error says why). Does nothing when no writer runs.
    bool Stop(bool remove);

    // The current or latest run's provisional log, with its directory; empty before the first
    // start.
    std::filesystem::path Path() const { return FPath; }
    // The events file taken with it (empty without withEvents, or when none could be created).
    std::filesystem::path EventsPath() const { return FEventsPath; }

    // Called with the message of each failed write, on the thread that tried it (the writer's,
    // or the caller of Start). Set it before Start; it must only hand the text on.
    std::function<void(const std::string &error)> WriteFailed;

    // Why the latest write or removal failed, naming the file and the system's reason; empty when
    // it succeeded or none was made yet. A failed write stops neither the run nor the writer: the
    // next snapshot is tried again.
    std::string Error() const;
    // Writes that failed since the start; lets a caller notice a new failure without comparing
    // texts.
    uint64_t Failures() const { return FFailures.load(); }

private:
    void WriteSnapshots(std::filesystem::path path, char point);
    void SetError(const std::string &error, bool failed);

    std::thread FThread;
    TSnapshots *FSnapshots = nullptr;
    std::filesystem::path FPath;
    std::filesystem::path FEventsPath;
    std::atomic<bool> FKeep{true}; // at the close, write a snapshot not yet written
    std::atomic<uint64_t> FFailures{0};
    mutable std::mutex FErrorLock; // guards FError
    std::string FError;
};
