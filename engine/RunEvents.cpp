// The writer holds the lock only to take the queue and to look at the release watch; the file is
// written with the lock released, so a poster waits at most for a vector swap, never for the disk.
#include "RunEvents.h"

#include "FileOps.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr char Tail[] = ".events.jsonl";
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
    FPath = path;
    FStart = start;
    {
        // Other threads may post meanwhile (and find it closed until the writer runs).
        std::lock_guard<std::mutex> hold(FLock);
        FClosing = false;
        FOpen = false;
        FQueue.clear();
        FWatch = TWatch{};
        FError.clear();
    }
    FResets.store(0);
    FDropped.store(0);
    FFailures.store(0);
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

std::string TRunEvents::Error() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FError;
}

void TRunEvents::Post(std::string_view event, Json fields) {
    TQueued queued{std::string(event), std::chrono::system_clock::now(), Clock::now(),
                   std::move(fields)};
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (!FOpen || FClosing)
            return;
        if (FQueue.size() >= MaxQueued) {
            FDropped.fetch_add(1);
            return;
        }
        FQueue.push_back(std::move(queued));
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
    FQueue.push_back(TQueued{"release", std::chrono::system_clock::now(), at, std::move(fields)});
    watch = TWatch{};
}

void TRunEvents::Reset(const TResetEvent &reset, std::function<int64_t()> progress) {
    const uint64_t number = FResets.fetch_add(1) + 1;
    TQueued queued{"reset",
                   std::chrono::system_clock::now(),
                   Clock::now(),
                   {{"reset", number},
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
        // A reset that came before the stream moved again did not release it.
        if (FWatch.Reset != 0) {
            const bool moved = FWatch.Read && FWatch.Read() != FWatch.Progress;
            Settle(FWatch, moved, queued.At);
        }
        const Clock::time_point at = queued.At;
        FQueue.push_back(std::move(queued));
        if (progress) {
            FWatch.Reset = number;
            FWatch.Progress = progress();
            FWatch.At = at;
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

void TRunEvents::Write() {
    std::string reason;
    const bool opened = FFile.IsOpen();
    std::vector<TQueued> batch;
    std::string bytes;
    bool unsynced = false;
    Clock::time_point lastSync = Clock::now() - SyncPeriod;
    auto fail = [this](const std::string &why) {
        FFailures.fetch_add(1);
        std::lock_guard<std::mutex> hold(FLock);
        FError = PathError(FPath, why);
    };

    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (FWatch.Reset != 0 && FWatch.Read && FWatch.Read() != FWatch.Progress)
            Settle(FWatch, true, now);
        if (!FQueue.empty()) {
            batch.swap(FQueue);
            hold.unlock();
            bytes.clear();
            for (const TQueued &event : batch)
                bytes += Line(event);
            batch.clear();
            if (opened) {
                if (FFile.Append(bytes, reason))
                    unsynced = true;
                else
                    fail(reason);
            }
            hold.lock();
            continue;
        }
        if (unsynced && (FClosing || now >= lastSync + SyncPeriod)) {
            hold.unlock();
            if (!FFile.Sync(reason))
                fail(reason);
            lastSync = Clock::now();
            unsynced = false;
            hold.lock();
            continue;
        }
        if (FClosing)
            break;
        Clock::time_point until = Clock::time_point::max();
        if (FWatch.Reset != 0)
            until = now + (now - FWatch.At < FirstPollFor ? FirstPoll : LaterPoll);
        if (unsynced)
            until = std::min(until, lastSync + SyncPeriod);
        const auto woken = [this] { return !FQueue.empty() || FClosing; };
        if (until == Clock::time_point::max())
            FWake.wait(hold, woken);
        else
            FWake.wait_until(hold, until, woken);
    }
    hold.unlock();
    FFile.Close();
}

// ----- reading -----

TEventsRead ParseEvents(std::string_view bytes) {
    TEventsRead read;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        const bool ended = end != std::string_view::npos;
        if (!ended)
            end = bytes.size();
        std::string_view line = bytes.substr(at, end - at);
        at = ended ? end + 1 : end;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        Json object = Json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object() || !object.contains("event") ||
            !object["event"].is_string() || !object.contains("t") || !object["t"].is_number()) {
            ++read.BadLines;
            if (!ended)
                read.CutLastLine = true;
            continue;
        }
        TReadEvent event;
        event.Event = object["event"].get<std::string>();
        event.T = object["t"].get<double>();
        event.Object = std::move(object);
        read.Events.push_back(std::move(event));
    }
    return read;
}

bool ReadEvents(const fs::path &path, TEventsRead &read, std::string &error) {
    read = TEventsRead{};
    std::string bytes;
    std::string reason;
    switch (FileOps::ReadRegularFile(path, MaxEventsBytes, bytes, reason)) {
    case FileOps::TRead::Read:
        read = ParseEvents(bytes);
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

TTimeline BucketEvents(const TEventsRead &read, double bucketS) {
    TTimeline timeline;
    timeline.BucketS = bucketS;
    if (!(bucketS > 0))
        return timeline;
    for (const TReadEvent &event : read.Events) {
        if (!(event.T >= 0) || !std::isfinite(event.T))
            continue;
        const double slot = std::floor(event.T / bucketS);
        // A bucket far beyond any run is a broken line, not a reason to allocate without bound.
        if (slot > 1e6)
            continue;
        const auto index = static_cast<size_t>(slot);
        if (timeline.Resets.size() <= index) {
            timeline.Resets.resize(index + 1, 0);
            timeline.HostLate.resize(index + 1, 0);
        }
        if (event.Event == "reset")
            ++timeline.Resets[index];
        else if (event.Event == "host_late")
            ++timeline.HostLate[index];
    }
    return timeline;
}
