// libFuzzer target: the run log reader (and the events file's reader) against arbitrary bytes.
// Traps when a refused input leaves anything in the table or gives a reason that is not one line of
// plain text or a line number beyond the input, and when an accepted input gives a table no run
// could have made or one that the report does not write back to itself; ASan and UBSan catch the
// rest.
#include "EventLine.h"
#include "LogReader.h"
#include "RunEvents.h"
#include "RunReport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>

namespace {

void Fail(const char *what) {
    std::fprintf(stderr, "log reader fuzz: %s\n", what);
    std::abort();
}

// Heap tables made once: 350 KiB each, too large for the fuzzer's stack.
TRateStats &Table() {
    static const auto table = std::make_unique<TRateStats>();
    return *table;
}
TRateStats &Again() {
    static const auto table = std::make_unique<TRateStats>();
    return *table;
}

void CheckRefused(std::string_view bytes, const TLogError &error) {
    static const auto zero = std::make_unique<TRateStats>();
    if (std::memcmp(Table().data(), zero->data(), sizeof(TRateStats)) != 0)
        Fail("a refused log left counts in the table");
    if (error.Reason.empty())
        Fail("a refused log without a reason");
    for (char c : error.Reason)
        if (c < 0x20 || c >= 0x7F)
            Fail("the reason holds a byte that is not plain text");
    const auto lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    if (error.Line < 0 || error.Line > lines)
        Fail("the reason's line is not in the input");
}

void CheckAccepted(const TLogInfo &info) {
    const TRateStats &table = Table();
    int32_t rates = 0;
    for (size_t k = 0; k < table.size(); ++k) {
        const TRateStat &entry = table[k];
        if (entry.Tests < 0 || entry.Resets < 0)
            Fail("a negative count was accepted");
        if (k < MinRateIndex && (entry.Tests != 0 || entry.Resets != 0))
            Fail("counts below the lowest rate");
        if (entry.Tests == 0 && entry.Resets != 0)
            Fail("resets at a rate without tests");
        rates += entry.Tests > 0 ? 1 : 0;
    }
    if (rates != info.Rates)
        Fail("the number of rates read differs from the table's");
    if (info.Separator != 0 && info.Separator != '.' && info.Separator != ',')
        Fail("a separator other than point or comma");

    // What the report writes of this table reads back as the same table.
    const std::string written = ReportBytes(table, info.Separator == ',' ? ',' : '.');
    TLogError error;
    if (!ParseRunLog(written, Again(), error))
        Fail("the report of an accepted table is refused");
    if (!std::equal(table.begin(), table.end(), Again().begin(),
                    [](const TRateStat &a, const TRateStat &b) {
                        return a.Resets == b.Resets && a.Tests == b.Tests;
                    }))
        Fail("the report of an accepted table reads back differently");
}

// Whether the parser refuses bytes for a number beyond a double's range: the grammar has no such
// limit, and the line check takes the number (a "t" that far is beyond any run).
bool NumberOverflows(std::string_view bytes) {
    try {
        (void)nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::out_of_range &error) {
        return error.id == 406;
    } catch (const nlohmann::json::exception &) {
    }
    return false;
}

} // namespace

// The events reader takes the same bytes: every line is an event or counted as bad, and the
// buckets hold exactly the resets and lateness read.
void CheckEvents(std::string_view bytes) {
    const TEventsRead read = ParseEvents(bytes);
    const auto lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    if (static_cast<int64_t>(read.Events.size()) + read.BadLines > lines)
        Fail("more events and bad lines than lines");
    if (read.CutLastLine && (bytes.empty() || bytes.back() == '\n'))
        Fail("a cut last line in input that ends with a line end");
    if (!read.Refused.empty() && !read.Events.empty())
        Fail("events taken from a file that was refused");
    int64_t resets = 0;
    for (const TReadEvent &event : read.Events)
        if (event.Event == "reset")
            resets += static_cast<int64_t>(ResetSpanOf(event.Object, event.T).Count);
    const TEventCounts counts = CountEvents(bytes);
    if (counts.EventCount != read.EventCount || counts.BadLines != read.BadLines ||
        counts.Refused != read.Refused)
        Fail("the counts and the whole read saw different lines");
    // The line check is JSON's grammar, as the parser reads it, within its nesting depth. The
    // parser takes a NUL byte for the end of its input, where the grammar has none: such input
    // is left out of the comparison (the line check refuses it, as a control character); so is
    // input that the parser refuses for a number beyond a double's range.
    if (bytes.size() <= MaxEventLineBytes && bytes.find('\0') == std::string_view::npos &&
        std::count(bytes.begin(), bytes.end(), '[') + std::count(bytes.begin(), bytes.end(), '{') <
            MaxEventLineDepth &&
        ScanEventLine(bytes).Json != nlohmann::json::accept(bytes) && !NumberOverflows(bytes))
        Fail("the line check and the JSON parser disagree");
    const TTimeline timeline = BucketEvents(counts, 60);
    if (std::accumulate(timeline.Resets.begin(), timeline.Resets.end(), int64_t{0}) != resets)
        Fail("the buckets lost or made up resets");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    TLogError error;
    TLogInfo info;
    if (ParseRunLog(bytes, Table(), error, &info))
        CheckAccepted(info);
    else
        CheckRefused(bytes, error);
    CheckEvents(bytes);
    return 0;
}
