// libFuzzer target: the run log reader against arbitrary bytes. Traps when a refused input leaves
// anything in the table or gives a reason that is not one line of plain text or a line number
// beyond the input, and when an accepted input gives a table no run could have made or one that
// the report does not write back to itself; ASan and UBSan catch the rest.
#include "LogReader.h"
#include "RunReport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    TLogError error;
    TLogInfo info;
    if (ParseRunLog(bytes, Table(), error, &info))
        CheckAccepted(info);
    else
        CheckRefused(bytes, error);
    return 0;
}
