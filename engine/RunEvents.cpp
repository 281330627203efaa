// The writer holds the lock only to take the queue and to look at the release watch; the file is
// written with the lock released, so a poster waits at most for a vector swap, never for the disk.
#include "RunEvents.h"

#include "EventLine.h"
#include "FileOps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr char Tail[] = ".events.jsonl";
constexpr char LostEvent[] = "events_lost";
// How often the writer looks whether the stream moved after a reset: often at first, as a
// released stream moves at once, then less often while it stays still.
constexpr auto FirstPoll = std::chrono::milliseconds(1);
constexpr auto LaterPoll = std::chrono::milliseconds(20);
constexpr auto FirstPollFor = std::chrono::milliseconds(100);

// Seconds to the millisecond, so the file does not carry a clock's noise.
double Millis(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

std::string Fixed3(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    return std::string(text, result.ptr);
}

std::string PathError(const fs::path &path, const std::string &reason) {
    const std::u8string text = fs::path(path).make_preferred().u8string();
    return "Cannot write \"" + std::string(text.begin(), text.end()) + "\": " + reason;
}

std::string Dump(const Json &value) {
    // A name from a device or a path need not be valid UTF-8; it is written with U+FFFD
    // rather than lost.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string EventsNameOf(const std::string &logName) {
    if (logName.size() >= 4 && logName.compare(logName.size() - 4, 4, ".log") == 0)
        return logName.substr(0, logName.size() - 4) + Tail;
    return logName + Tail;
}

const char *ResetByName(TResetBy by) {
    switch (by) {
    case TResetBy::Watchdog:
        return "watchdog";
    case TResetBy::ResetChip:
        return "reset_chip";
    case TResetBy::Stop:
        return "stop";
    case TResetBy::PlayOnce:
        return "play_once";
    }
    return "unknown";
}

std::string TRunEvents::UtcText(std::chrono::system_clock::time_point utc) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(utc);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> time(ms - day);
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

bool TRunEvents::Open(const fs::path &path, Clock::time_point start, std::string &error) {
    Close();
    FStart = start;
    {
        // Other threads may post meanwhile (and find it closed until the writer runs).
        std::lock_guard<std::mutex> hold(FLock);
        FPath = path;
        FClosing = false;
        FOpen = false;
        FQueue.clear();
        FWatch = TWatch{};
        FError.clear();
    }
    FResets.store(0);
    FDropped.store(0);
    FFailures.store(0);
    FGivenUp.store(0);
    std::string reason;
    const bool opened = FFile.Open(path, reason);
    if (!opened) {
        error = PathError(path, reason);
        std::lock_guard<std::mutex> hold(FLock);
        FError = error;
        FFailures.fetch_add(1);
    }
    FThread = std::thread(&TRunEvents::Write, this);
    {
        std::lock_guard<std::mutex> hold(FLock);
        FOpen = true;
    }
    return opened;
}

fs::path TRunEvents::Path() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FPath;
}

void TRunEvents::Renamed(const fs::path &path) {
    std::lock_guard<std::mutex> hold(FLock);
    FPath = path;
}

std::string TRunEvents::Error() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FError;
}

bool TRunEvents::Enqueue(TQueued &&event, bool isReset) {
    if (!FOpen || FClosing)
        return false;
    // Stamped here, under the lock, so that the file's order is the order of "t".
    event.Utc = std::chrono::system_clock::now();
    event.At = Clock::now();
    if (FQueue.size() >= FMaxQueued) {
        FDropped.fetch_add(1);
        // One event stands where the dropped ones would have been, counting them.
        if (FQueue.back().Event != LostEvent)
            FQueue.push_back(
                TQueued{LostEvent, event.Utc, event.At, {{"events", 0}, {"resets", 0}}});
        Json &lost = FQueue.back().Fields;
        lost["events"] = lost["events"].get<uint64_t>() + 1;
        if (isReset)
            lost["resets"] = lost["resets"].get<uint64_t>() + 1;
        return false;
    }
    FQueue.push_back(std::move(event));
    return true;
}

void TRunEvents::Post(std::string_view event, Json fields) {
    TQueued queued{std::string(event), {}, {}, std::move(fields)};
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (!Enqueue(std::move(queued), false))
            return;
    }
    FWake.notify_one();
}

void TRunEvents::HostLate(double waitedS, int64_t test, double rateHz) {
    Post("host_late", {{"waited_s", Millis(waitedS)}, {"test", test}, {"rate_hz", rateHz}});
}

void TRunEvents::Settle(TWatch &watch, bool released, Clock::time_point at) {
    if (watch.Reset == 0)
        return;
    Json fields = {{"reset", watch.Reset}, {"released", released}};
    if (released)
        fields["after_s"] = Millis(std::chrono::duration<double>(at - watch.At).count());
    // Queued beyond the cap: a release belongs to a reset already queued. Its time is now, as
    // "t" follows the file's order; after_s tells when the stream moved.
    FQueue.push_back(
        TQueued{"release", std::chrono::system_clock::now(), Clock::now(), std::move(fields)});
    watch = TWatch{};
}

void TRunEvents::Reset(const TResetEvent &reset, std::function<int64_t()> progress) {
    TQueued queued{"reset",
                   {},
                   {},
                   {{"reset", 0},
                    {"test", reset.Test},
                    {"rate_hz", reset.RateHz},
                    {"frame", reset.Frame},
                    {"by", ResetByName(reset.By)},
                    {"still_s", Millis(reset.StillS)},
                    {"worker", reset.Worker}}};
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (!FOpen || FClosing)
            return;
        // Numbered in the order of the file; a dropped reset takes no number.
        const uint64_t number = FResets.load() + 1;
        queued.Fields["reset"] = number;
        const Clock::time_point at = Clock::now();
        // A reset that came before the stream moved again did not release it.
        if (FWatch.Reset != 0) {
            const bool moved = FWatch.Read && FWatch.Read() != FWatch.Progress;
            Settle(FWatch, moved, at);
        }
        if (!Enqueue(std::move(queued), true))
            return;
        FResets.store(number);
        if (progress) {
            FWatch.Reset = number;
            FWatch.Progress = progress();
            FWatch.At = FQueue.back().At;
            FWatch.Read = std::move(progress);
        }
    }
    FWake.notify_one();
}

void TRunEvents::EndWatch() {
    std::lock_guard<std::mutex> hold(FLock);
    if (FWatch.Reset != 0) {
        const bool moved = FWatch.Read && FWatch.Read() != FWatch.Progress;
        Settle(FWatch, moved, Clock::now());
    }
    FWake.notify_one();
}

void TRunEvents::Close() {
    if (!FThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (FWatch.Reset != 0) {
            const bool moved = FWatch.Read && FWatch.Read() != FWatch.Progress;
            Settle(FWatch, moved, Clock::now());
        }
        FClosing = true;
    }
    FWake.notify_one();
    FThread.join();
    std::lock_guard<std::mutex> hold(FLock);
    FOpen = false;
}

std::string TRunEvents::Line(const TQueued &event) const {
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "text" + std::string&&.
    std::string line = "{\"event\":";
    line += Dump(event.Event);
    line += ",\"utc\":\"";
    line += UtcText(event.Utc);
    line += "\",\"t\":";
    line += Fixed3(std::max(0.0, std::chrono::duration<double>(event.At - FStart).count()));
    if (event.Fields.is_object())
        for (const auto &[key, value] : event.Fields.items()) {
            line += ',';
            line += Dump(key);
            line += ':';
            line += Dump(value);
        }
    line += "}\n";
    return line;
}

bool TRunEvents::AppendHeld(THeld &held, std::unique_lock<std::mutex> &hold) {
    std::string reason;
    hold.unlock();
    const bool ok = FFile.Append(held.Lines, reason);
    hold.lock();
    const Clock::time_point now = Clock::now();
    if (ok) {
        held.Lines.clear();
        if (held.Failed > 0) {
            // Said after the lines it held back, which are whole and in order, and after the
            // events queued meanwhile: "t" follows the order of the file.
            const double delayed = std::chrono::duration<double>(now - held.FailedAt).count();
            FQueue.push_back(TQueued{"events_write_failed",
                                     std::chrono::system_clock::now(),
                                     now,
                                     {{"failures", held.Failed},
                                      {"error", held.FirstError},
                                      {"delayed_s", Millis(delayed)}}});
            held.Failed = 0;
        }
        return true;
    }
    FFailures.fetch_add(1);
    FError = PathError(FPath, reason);
    if (held.Failed++ == 0) {
        held.FailedAt = now;
        held.FirstError = FError;
    }
    held.RetryAt = now + RetryPeriod;
    if (FClosing && ++held.CloseTries >= CloseTries) {
        // Given up: what is held and queued is not in the file, and is counted.
        uint64_t queued = 0;
        for (const TQueued &event : FQueue)
            queued += event.Event == LostEvent ? 0 : 1;
        FGivenUp.fetch_add(held.Count + queued);
        held.Lines.clear();
        FQueue.clear();
    }
    return false;
}

void TRunEvents::Write() {
    const bool opened = FFile.IsOpen();
    std::vector<TQueued> batch;
    THeld held;
    bool unsynced = false;
    Clock::time_point lastSync = Clock::now() - SyncPeriod;

    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (FWatch.Reset != 0 && FWatch.Read && FWatch.Read() != FWatch.Progress)
            Settle(FWatch, true, now);
        if (held.Lines.empty() && !FQueue.empty()) {
            batch.swap(FQueue);
            hold.unlock();
            for (const TQueued &event : batch)
                held.Lines += Line(event);
            held.Count = batch.size();
            batch.clear();
            hold.lock();
            if (!opened) { // nowhere to write: only counted
                FGivenUp.fetch_add(held.Count);
                held.Lines.clear();
            }
            continue;
        }
        if (!held.Lines.empty() && (held.Failed == 0 || now >= held.RetryAt)) {
            if (AppendHeld(held, hold))
                unsynced = true;
            continue;
        }
        if (unsynced && (FClosing || now >= lastSync + SyncPeriod)) {
            std::string reason;
            hold.unlock();
            const bool ok = FFile.Sync(reason);
            hold.lock();
            if (!ok) {
                FFailures.fetch_add(1);
                FError = PathError(FPath, reason);
            }
            lastSync = Clock::now();
            unsynced = false;
            continue;
        }
        if (FClosing && held.Lines.empty() && FQueue.empty())
            break;
        Clock::time_point until = Clock::time_point::max();
        if (FWatch.Reset != 0)
            until = now + (now - FWatch.At < FirstPollFor ? FirstPoll : LaterPoll);
        if (unsynced)
            until = std::min(until, lastSync + SyncPeriod);
        if (!held.Lines.empty())
            until = std::min(until, held.RetryAt);
        // Lines held for a retry are not woken for by new events.
        const auto woken = [this, &held] {
            return held.Lines.empty() && (!FQueue.empty() || FClosing);
        };
        if (until == Clock::time_point::max())
            FWake.wait(hold, woken);
        else
            FWake.wait_until(hold, until, woken);
    }
    hold.unlock();
    FFile.Close();
}

// ----- reading -----

namespace {

// Checks one line (without its line end): empty reason when it is an event, its name and "t"
// set.
std::string CheckLine(std::string_view line, std::string &event, double &t) {
    TEventLine scanned = ScanEventLine(line);
    if (!scanned.Json)
        return "not JSON";
    if (!scanned.Object)
        return "not a JSON object";
    if (!scanned.HasEvent)
        return "no \"event\" name";
    if (!scanned.HasT)
        return "no number \"t\"";
    if (!(scanned.T >= 0 && scanned.T <= MaxEventSeconds))
        return "\"t\" is not a time within a run";
    event = std::move(scanned.Event);
    t = scanned.T;
    return {};
}

// Splits bytes given in pieces into lines, checks each, counts the bad ones and hands each event
// line to the taker with its name and "t". The first line that is not blank decides whether this
// is an events file at all (the writer's first line is its run's "start"); after a refusal
// nothing more is taken.
class TLineSplitter {
public:
    using TTake = std::function<void(std::string_view line, std::string &&event, double t)>;
    TLineSplitter(TEventsLines &lines, TTake take) : FLines(lines), FTake(std::move(take)) {}

    // False once the file is refused, so that its reading can stop.
    bool Feed(std::string_view bytes) {
        while (!bytes.empty() && FLines.Refused.empty()) {
            const size_t end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            // A whole line within the piece is checked where it is; only a line that the
            // pieces cut is gathered.
            const bool whole = FPending.empty() && !FTooLong && end != std::string_view::npos;
            if (whole && piece.size() <= MaxEventLineBytes + 1) {
                bytes.remove_prefix(end + 1);
                Line(piece, true);
                continue;
            }
            if (FTooLong || FPending.size() + piece.size() > MaxEventLineBytes + 1) {
                FTooLong = true;
                FPending.clear();
            } else {
                FPending.append(piece);
            }
            if (end == std::string_view::npos)
                break;
            bytes.remove_prefix(end + 1);
            Line(FPending, true);
        }
        return FLines.Refused.empty();
    }
    void Finish() {
        if (FLines.Refused.empty() && (!FPending.empty() || FTooLong))
            Line(FPending, false);
        if (FLines.Refused.empty() && !FSeen)
            FLines.Refused = "it is empty, not an events file";
        else if (FLines.Refused.empty() && !FStarted)
            FLines.Refused = "it holds no event, not an events file";
    }

private:
    void Line(std::string_view line, bool ended) {
        ++FNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string reason;
        std::string event;
        double t = 0;
        if (FTooLong)
            reason = "longer than any event (" + std::to_string(MaxEventLineBytes) + " bytes)";
        else if (line.empty()) {
            FPending.clear();
            return;
        } else
            reason = CheckLine(line, event, t);
        FSeen = true;
        // An unended first line may be the start event cut short by a crash as it was written.
        const bool mayBeCutStart = !ended && !FTooLong && line.front() == '{';
        FTooLong = false;
        if (!FStarted && !reason.empty() && !mayBeCutStart) {
            FLines.Refused =
                "line " + std::to_string(FNumber) + ": " + reason + ", so not an events file";
            FPending.clear();
            return;
        }
        if (reason.empty()) {
            FStarted = true;
            ++FLines.EventCount;
            FTake(line, std::move(event), t);
        } else {
            if (FLines.BadLines++ == 0) {
                FLines.FirstBadLine = FNumber;
                FLines.FirstBadReason = reason;
            }
            if (!ended)
                FLines.CutLastLine = true;
        }
        FPending.clear();
    }

    TEventsLines &FLines;
    TTake FTake;
    std::string FPending;
    bool FTooLong = false;
    bool FStarted = false;
    bool FSeen = false; // a line that is not blank
    int64_t FNumber = 0;
};

template <typename TTaker>
bool ReadLines(const fs::path &path, TEventsLines &lines, TTaker take, std::string &error) {
    TLineSplitter splitter(lines, std::move(take));
    std::string reason;
    constexpr size_t Piece = 1u << 20;
    const FileOps::TRead result = FileOps::ReadRegularFileInPieces(
        path, MaxEventsBytes, Piece, [&](std::string_view bytes) { return splitter.Feed(bytes); },
        reason);
    switch (result) {
    case FileOps::TRead::Read:
        splitter.Finish();
        if (!lines.Refused.empty()) {
            error = lines.Refused;
            return false;
        }
        return true;
    case FileOps::TRead::NotRegular:
        error = "it is " + reason + ", not an events file";
        return false;
    case FileOps::TRead::TooLarge:
        error = "the file is larger than any events file (at most " +
                std::to_string(MaxEventsBytes) + " bytes)";
        return false;
    case FileOps::TRead::Failed:
        break;
    }
    error = "cannot be read: " + reason;
    return false;
}

void TakeWhole(TEventsRead &read, std::string_view line, std::string &&event, double t) {
    // The line was checked as JSON already; a parser that still disagrees keeps the event with
    // what was taken of it.
    Json object = Json::parse(line, nullptr, false);
    if (object.is_discarded())
        object = Json{{"event", event}, {"t", t}};
    read.Events.push_back(TReadEvent{std::move(event), t, std::move(object)});
}

} // namespace

TEventsRead ParseEvents(std::string_view bytes) {
    TEventsRead read;
    TLineSplitter splitter(read, [&](std::string_view line, std::string &&event, double t) {
        TakeWhole(read, line, std::move(event), t);
    });
    splitter.Feed(bytes);
    splitter.Finish();
    return read;
}

bool ReadEvents(const fs::path &path, TEventsRead &read, std::string &error) {
    read = TEventsRead{};
    return ReadLines(
        path, read,
        [&](std::string_view line, std::string &&event, double t) {
            TakeWhole(read, line, std::move(event), t);
        },
        error);
}

bool ReadEachEvent(const fs::path &path, TEventsLines &lines,
                   const std::function<void(TReadEvent &&)> &take, std::string &error) {
    lines = TEventsLines{};
    try {
        return ReadLines(
            path, lines,
            [&](std::string_view line, std::string &&event, double t) {
                take(TReadEvent{std::move(event), t, Json::parse(line)});
            },
            error);
    } catch (const std::bad_alloc &) {
        error = "there is not enough memory to read it";
    }
    return false;
}

namespace {

// Adds one event to the counts.
void Count(TEventCounts &counts, const std::string &event, double t) {
    counts.SpanS = std::max(counts.SpanS, t);
    // Every event's minute is in the counts, so that they reach the run's last event.
    const auto minute = static_cast<size_t>(t / 60);
    if (counts.ResetsPerMinute.size() <= minute) {
        counts.ResetsPerMinute.resize(minute + 1, 0);
        counts.HostLatePerMinute.resize(minute + 1, 0);
    }
    if (event == "reset")
        ++counts.ResetsPerMinute[minute];
    else if (event == "host_late")
        ++counts.HostLatePerMinute[minute];
    if (!(t < TEventCounts::FineSpanS))
        return;
    const auto tenth = static_cast<size_t>(t * 10);
    if (counts.ResetsPerTenth.size() <= tenth) {
        counts.ResetsPerTenth.resize(tenth + 1, 0);
        counts.HostLatePerTenth.resize(tenth + 1, 0);
    }
    if (event == "reset")
        ++counts.ResetsPerTenth[tenth];
    else if (event == "host_late")
        ++counts.HostLatePerTenth[tenth];
}

} // namespace

TEventCounts CountEvents(std::string_view bytes) {
    TEventCounts counts;
    TLineSplitter splitter(
        counts, [&](std::string_view, std::string &&event, double t) { Count(counts, event, t); });
    splitter.Feed(bytes);
    splitter.Finish();
    return counts;
}

bool ReadEventCounts(const fs::path &path, TEventCounts &counts, std::string &error) {
    counts = TEventCounts{};
    try {
        const auto count = [&counts](std::string_view, std::string &&event, double t) {
            Count(counts, event, t);
        };
        if (ReadLines(path, counts, count, error)) {
            counts.ResetsPerMinute.shrink_to_fit();
            counts.HostLatePerMinute.shrink_to_fit();
            counts.ResetsPerTenth.shrink_to_fit();
            counts.HostLatePerTenth.shrink_to_fit();
            return true;
        }
    } catch (const std::bad_alloc &) {
        error = "there is not enough memory to read it";
    }
    counts = TEventCounts{};
    return false;
}

std::string SkippedLinesText(const TEventsLines &lines) {
    const int64_t skipped = lines.SkippedLines();
    if (skipped <= 0)
        return {};
    return std::to_string(skipped) +
           (skipped == 1 ? " line that is not an event was" : " lines that are not events were") +
           " skipped (the first: line " + std::to_string(lines.FirstBadLine) + ", " +
           lines.FirstBadReason + ")";
}

TTimeline BucketEvents(const TEventCounts &counts, double bucketS) {
    TTimeline timeline;
    const bool fine = bucketS < 60 && counts.SpanS < TEventCounts::FineSpanS;
    const double unitS = fine ? 0.1 : 60;
    const std::vector<uint32_t> &resets = fine ? counts.ResetsPerTenth : counts.ResetsPerMinute;
    const std::vector<uint32_t> &late = fine ? counts.HostLatePerTenth : counts.HostLatePerMinute;
    const auto units = static_cast<size_t>(std::max(1.0, std::round(bucketS / unitS)));
    timeline.BucketS = static_cast<double>(units) * unitS;
    const size_t n = resets.size();
    timeline.Resets.assign((n + units - 1) / units, 0);
    timeline.HostLate.assign(timeline.Resets.size(), 0);
    for (size_t m = 0; m < n; ++m) {
        timeline.Resets[m / units] += resets[m];
        timeline.HostLate[m / units] += late[m];
    }
    return timeline;
}
