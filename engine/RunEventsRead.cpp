// Reading an events file back: line by line and piece by piece, tolerant of what it does not
// know, refusing what is not an events file; and its counts over time for the timeline.
#include "EventLine.h"
#include "FileOps.h"
#include "RunEvents.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace fs = std::filesystem;
using Json = nlohmann::json;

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
bool ReadLines(const fs::path &path, TEventsLines &lines, TTaker take, std::string &error,
               const std::atomic<bool> *stop = nullptr) {
    TLineSplitter splitter(lines, std::move(take));
    std::string reason;
    constexpr size_t Piece = 1u << 20;
    bool stopped = false;
    const auto feed = [&](std::string_view bytes) {
        stopped = stop && stop->load(std::memory_order_relaxed);
        return !stopped && splitter.Feed(bytes);
    };
    const FileOps::TRead result =
        FileOps::ReadRegularFileInPieces(path, MaxEventsBytes, Piece, feed, reason);
    switch (result) {
    case FileOps::TRead::Read:
        if (stopped) {
            error = "its reading was stopped";
            return false;
        }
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

TResetSpan ResetSpanOf(const Json &object, double t) {
    TResetSpan span;
    span.FirstT = t;
    const auto count = object.find("count");
    if (count == object.end() || !count->is_number())
        return span;
    const double value = count->get<double>();
    if (value >= 1)
        span.Count = static_cast<uint64_t>(std::min(value, static_cast<double>(MaxFoldedResets)));
    const auto first = object.find("first_t");
    if (first != object.end() && first->is_number()) {
        const double from = first->get<double>();
        if (from >= 0 && from <= t)
            span.FirstT = from;
    }
    return span;
}

void SpreadResets(const TResetSpan &span, double t, double unitS, uint64_t last,
                  const std::function<void(uint64_t unit, uint64_t resets)> &add) {
    if (!(span.FirstT < t) || span.Count <= 1 || !(unitS > 0)) {
        add(last, span.Count);
        return;
    }
    // Each unit takes the resets up to its end, rounded, less those given before it.
    const double length = t - span.FirstT;
    uint64_t given = 0;
    const double first = std::floor(span.FirstT / unitS);
    for (uint64_t unit = std::min(last, static_cast<uint64_t>(first)); unit <= last; ++unit) {
        const double end = std::min(t, static_cast<double>(unit + 1) * unitS);
        const uint64_t upTo =
            unit == last ? span.Count
                         : std::min(span.Count, static_cast<uint64_t>(std::llround(
                                                    span.Count * (end - span.FirstT) / length)));
        if (upTo > given) {
            add(unit, upTo - given);
            given = upTo;
        }
    }
}

namespace {

void AddTo(std::vector<uint32_t> &cells, uint64_t at, uint64_t n) {
    uint32_t &cell = cells[at];
    cell =
        static_cast<uint32_t>(std::min<uint64_t>(std::numeric_limits<uint32_t>::max(), cell + n));
}

// Adds one event to the counts; line is read whole only for a reset that may be a fold.
void Count(TEventCounts &counts, std::string_view line, const std::string &event, double t) {
    counts.SpanS = std::max(counts.SpanS, t);
    // Every event's minute is in the counts, so that they reach the run's last event.
    const auto minute = static_cast<size_t>(t / 60);
    if (counts.ResetsPerMinute.size() <= minute) {
        counts.ResetsPerMinute.resize(minute + 1, 0);
        counts.HostLatePerMinute.resize(minute + 1, 0);
    }
    const bool fine = t < TEventCounts::FineSpanS;
    const auto tenth = static_cast<size_t>(fine ? t * 10 : 0);
    if (fine && counts.ResetsPerTenth.size() <= tenth) {
        counts.ResetsPerTenth.resize(tenth + 1, 0);
        counts.HostLatePerTenth.resize(tenth + 1, 0);
    }
    if (event == "host_late") {
        ++counts.HostLatePerMinute[minute];
        if (fine)
            ++counts.HostLatePerTenth[tenth];
        return;
    }
    if (event != "reset")
        return;
    TResetSpan span;
    // Only a line that may name a count (perhaps spelt with escapes) is parsed.
    if (line.find("count") != std::string_view::npos || line.find('\\') != std::string_view::npos)
        span = ResetSpanOf(Json::parse(line, nullptr, false), t);
    SpreadResets(span, t, 60, minute,
                 [&](uint64_t at, uint64_t n) { AddTo(counts.ResetsPerMinute, at, n); });
    if (fine)
        SpreadResets(span, t, 0.1, tenth,
                     [&](uint64_t at, uint64_t n) { AddTo(counts.ResetsPerTenth, at, n); });
}

} // namespace

TEventCounts CountEvents(std::string_view bytes) {
    TEventCounts counts;
    TLineSplitter splitter(counts, [&](std::string_view line, std::string &&event, double t) {
        Count(counts, line, event, t);
    });
    splitter.Feed(bytes);
    splitter.Finish();
    return counts;
}

bool ReadEventCounts(const fs::path &path, TEventCounts &counts, std::string &error,
                     const std::atomic<bool> *stop) {
    counts = TEventCounts{};
    try {
        const auto count = [&counts](std::string_view line, std::string &&event, double t) {
            Count(counts, line, event, t);
        };
        if (ReadLines(path, counts, count, error, stop)) {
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
