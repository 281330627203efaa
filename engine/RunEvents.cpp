// The writer holds the lock only to take the queue and to look at the release watch; the file is
// written with the lock released, so a poster waits at most for a vector swap, never for the disk.
#include "RunEvents.h"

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
        FFold = TFold{};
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

void TRunEvents::Drop(uint64_t resets) {
    FDropped.fetch_add(1);
    // One event stands where the dropped ones would have been, counting them.
    if (FQueue.back().Event != LostEvent)
        FQueue.push_back(TQueued{LostEvent,
                                 std::chrono::system_clock::now(),
                                 Clock::now(),
                                 {{"events", 0}, {"resets", 0}}});
    Json &lost = FQueue.back().Fields;
    lost["events"] = lost["events"].get<uint64_t>() + 1;
    lost["resets"] = lost["resets"].get<uint64_t>() + resets;
}

void TRunEvents::FlushFold() {
    if (FFold.Count == 0)
        return;
    TQueued line = std::move(FFold.Last);
    // A fold of one is written as any reset.
    line.Fields["reset"] = FFold.First;
    if (FFold.Count > 1) {
        line.Fields["count"] = FFold.Count;
        line.Fields["first_t"] =
            Millis(std::max(0.0, std::chrono::duration<double>(FFold.FirstAt - FStart).count()));
    }
    const uint64_t count = FFold.Count;
    FFold = TFold{};
    // Stamped as its last reset: nothing was queued since, or it would have been written then.
    if (FQueue.size() >= FMaxQueued)
        Drop(count);
    else
        FQueue.push_back(std::move(line));
}

bool TRunEvents::Enqueue(TQueued &&event, bool isReset) {
    if (!FOpen || FClosing)
        return false;
    // A fold goes before whatever comes after its resets.
    FlushFold();
    // Stamped here, under the lock, so that the file's order is the order of "t".
    event.Utc = std::chrono::system_clock::now();
    event.At = Clock::now();
    if (FQueue.size() >= FMaxQueued) {
        Drop(isReset ? 1 : 0);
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
    FlushFold();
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
        const bool moved = FWatch.Reset != 0 && FWatch.Read && FWatch.Read() != FWatch.Progress;
        const bool repeat = FWatch.Reset != 0 && !moved && progress && FWatch.By == reset.By &&
                            (reset.By == TResetBy::Watchdog || reset.By == TResetBy::Stop);
        if (repeat) {
            const int64_t still = FWatch.Progress;
            // Only a fold's last reset may be released; the reset before the fold was not.
            if (!FWatch.Folded)
                Settle(FWatch, false, at);
            // Stamped after that release, as "t" follows the order of the file.
            queued.Utc = std::chrono::system_clock::now();
            queued.At = Clock::now();
            if (FFold.Count++ == 0) {
                FFold.First = number;
                FFold.FirstAt = queued.At;
            }
            FWatch = TWatch{number, still, queued.At, std::move(progress), reset.By, true};
            FFold.Last = std::move(queued);
            FResets.store(number);
        } else {
            // A reset that came before the stream moved again did not release it.
            if (FWatch.Reset != 0)
                Settle(FWatch, moved, at);
            if (!Enqueue(std::move(queued), true))
                return;
            FResets.store(number);
            if (progress) {
                const int64_t from = progress();
                FWatch =
                    TWatch{number, from, FQueue.back().At, std::move(progress), reset.By, false};
            }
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
        FlushFold();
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
            FlushFold();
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
        else if (FFold.Count > 0 && now >= FFold.FirstAt + FFoldPeriod)
            FlushFold();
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
        if (FFold.Count > 0)
            until = std::min(until, FFold.FirstAt + FFoldPeriod);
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
