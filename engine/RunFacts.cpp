// What a run's events file says about the run as a whole.
#include "RunFacts.h"

#include <algorithm>
#include <cmath>

namespace {

// A string comes back without its JSON quotes, any other value as its JSON text, so a seed written
// as 42 or as "42" reads the same. A missing key and null both give an empty text.
std::string TextOf(const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// The fallback also stands in for a value of another type or one that is not finite, so sums and
// comparisons made from the result never meet a NaN from the file.
double NumberOf(const nlohmann::json &object, const char *key, double otherwise = 0) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return otherwise;
    const double value = it->get<double>();
    return std::isfinite(value) ? value : otherwise;
}

// The bound lies just under 2^53, up to which a double holds whole numbers exactly, and keeps the
// cast within int64_t. A fraction is cut off: 7.9 counts as 7.
int64_t CountOf(const nlohmann::json &object, const char *key) {
    const double value = NumberOf(object, key);
    return value >= 0 && value < 9e15 ? static_cast<int64_t>(value) : 0;
}

} // namespace

void TRunFactsBuilder::CountAt(std::vector<int64_t> &perHour, double t, int64_t count) {
    // Written as a negation so that NaN is turned away along with negative times.
    if (!(t >= 0))
        return;
    const double hour = std::floor(t / 3600.0);
    // Compared as a double before the cast, since a huge hour would not fit the index. A time of
    // 7300 s gives hour 2 and a table of at least three entries.
    if (hour >= static_cast<double>(MaxHours))
        return;
    const auto index = static_cast<size_t>(hour);
    if (perHour.size() <= index)
        perHour.resize(index + 1, 0);
    perHour[index] += count;
}

void TRunFactsBuilder::AddStall(const TStallFact &stall) {
    ++FFacts.Stalls;
    FFacts.StallSeconds += stall.LengthS;
    CountAt(FFacts.StallsPerHour, stall.StartS);
    auto &longest = FFacts.LongestStalls;
    // The list runs from longest to shortest, and upper_bound puts a stall after those of equal
    // length, so the earlier one keeps its place. In a full list of ten, a stall no longer than
    // the last lands at index 10 and is left out; the totals above have counted it already.
    const auto at = std::upper_bound(
        longest.begin(), longest.end(), stall,
        [](const TStallFact &a, const TStallFact &b) { return a.LengthS > b.LengthS; });
    if (static_cast<size_t>(at - longest.begin()) >= MaxLongestStalls)
        return;
    longest.insert(at, stall);
    if (longest.size() > MaxLongestStalls)
        longest.pop_back();
}

void TRunFactsBuilder::Add(const TReadEvent &event) {
    const nlohmann::json &o = event.Object;
    if (std::isfinite(event.T) && event.T > FFacts.LastT)
        FFacts.LastT = event.T;
    if (event.Event == "start") {
        FFacts.HasStart = true;
        FFacts.Program = TextOf(o, "program");
        FFacts.Host = TextOf(o, "host");
        FFacts.Device = TextOf(o, "device");
        FFacts.ProductId = TextOf(o, "product_id");
        FFacts.DeviceName = TextOf(o, "name");
        FFacts.Kind = TextOf(o, "kind");
        // What was loaded ("stand-in" or "device library") and from where.
        FFacts.Library = TextOf(o, "library");
        if (const std::string path = TextOf(o, "library_path"); !path.empty())
            FFacts.Library += (FFacts.Library.empty() ? "" : ": ") + path;
        FFacts.StartUtc = TextOf(o, "utc");
        FFacts.Seed = TextOf(o, "seed");
        FFacts.StartHz = NumberOf(o, "start_hz");
        const auto labels = o.find("labels");
        if (labels != o.end() && labels->is_object())
            for (const auto &[key, value] : labels->items())
                FFacts.Labels[key] = value.is_string() ? value.get<std::string>() : value.dump();
    } else if (event.Event == "stop") {
        FFacts.HasStop = true;
        FFacts.StopUtc = TextOf(o, "utc");
        FFacts.StopWhy = TextOf(o, "why");
        FFacts.StopTests = CountOf(o, "tests");
        FFacts.StopResets = CountOf(o, "resets");
    } else if (event.Event == "reset") {
        // A long stall's repeated resets may come folded into one event with their count.
        const TResetSpan span = ResetSpanOf(o, event.T);
        FFacts.Resets += static_cast<int64_t>(span.Count);
        // A negative time must not reach the cast to an unsigned hour. Ten resets folded between
        // 3000 s and 4200 s give five to hour 0 and five to hour 1; each hour is turned back into
        // seconds because CountAt takes a time.
        if (event.T >= 0)
            SpreadResets(span, event.T, 3600, static_cast<uint64_t>(event.T / 3600),
                         [this](uint64_t hour, uint64_t n) {
                             CountAt(FFacts.ResetsPerHour, static_cast<double>(hour) * 3600,
                                     static_cast<int64_t>(n));
                         });
    } else if (event.Event == "host_late") {
        ++FFacts.HostLate;
    } else if (event.Event == "test_failed") {
        ++FFacts.FailedTests;
    } else if (event.Event == "stall") {
        FStalled = true;
        // The stream had already been still for "still_s" when the event was written: at 12 s with
        // 2 s still, the stall began at 10 s.
        FStallStart = std::max(0.0, event.T - NumberOf(o, "still_s"));
    } else if (event.Event == "stall_end") {
        // The event's own length wins over the one measured from the remembered start, and the
        // start is then worked out back from the end.
        const double length = NumberOf(o, "length_s", event.T - FStallStart);
        AddStall({std::max(0.0, event.T - length), std::max(0.0, length), true});
        FStalled = false;
    }
}

TRunFacts TRunFactsBuilder::Result() const {
    if (!FStalled)
        return FFacts;
    // The open stall is added to a copy, so the builder can take more events and a later
    // "stall_end" does not count the same stall twice. Begun at 10 s with the last event at 25 s,
    // it counts as 15 s.
    TRunFactsBuilder open = *this;
    open.FStalled = false;
    open.AddStall({FStallStart, std::max(0.0, FFacts.LastT - FStallStart), false});
    return open.FFacts;
}

TRunFacts FactsOf(const TEventsRead &read) {
    TRunFactsBuilder builder;
    for (const TReadEvent &event : read.Events)
        builder.Add(event);
    builder.AddBadLines(read.BadLines);
    return builder.Result();
}

bool ReadRunFacts(const std::filesystem::path &path, TRunFacts &facts, std::string &error) {
    TRunFactsBuilder builder;
    TEventsLines lines;
    // Events may have been added before a read fails; they stay in the local builder, and the
    // caller's facts are left as they were.
    if (!ReadEachEvent(
            path, lines, [&builder](TReadEvent &&event) { builder.Add(event); }, error))
        return false;
    builder.AddBadLines(lines.BadLines);
    facts = builder.Result();
    return true;
}
