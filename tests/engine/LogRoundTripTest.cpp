// A log written by the report reads back as the table it was written from: random tables with
// the point and the comma as separator, with LF line ends, and the largest log there can be.
#include "LogReader.h"
#include "RunReport.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace {

bool Equal(const TRateStats &a, const TRateStats &b, std::string &first) {
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].Resets != b[k].Resets || a[k].Tests != b[k].Tests) {
            first = "index " + std::to_string(k) + ": " + std::to_string(a[k].Resets) + "/" +
                    std::to_string(a[k].Tests) + " read back as " + std::to_string(b[k].Resets) +
                    "/" + std::to_string(b[k].Tests);
            return false;
        }
    return true;
}

// A table like a night's run with some hot spots, or one with counts up to the 32-bit limit.
std::unique_ptr<TRateStats> RandomTable(std::mt19937 &random, bool huge) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    std::uniform_int_distribution<int32_t> index(MinRateIndex, MaxRateIndex);
    std::uniform_int_distribution<int32_t> filled(0, RateCount);
    const int32_t rates = filled(random);
    for (int32_t i = 0; i < rates; ++i) {
        TRateStat &entry = (*table)[static_cast<size_t>(index(random))];
        if (huge) {
            entry.Tests = std::uniform_int_distribution<int32_t>(1, INT32_MAX)(random);
            entry.Resets = std::uniform_int_distribution<int32_t>(0, INT32_MAX)(random);
        } else {
            entry.Tests += std::uniform_int_distribution<int32_t>(1, 40)(random);
            entry.Resets += std::geometric_distribution<int32_t>(0.6)(random);
        }
    }
    return table;
}

std::string WithLfLineEnds(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out += bytes[i];
    return out;
}

TEST(LogRoundTrip, RandomTablesReadBackWithEitherSeparator) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 40; ++round) {
        const auto table = RandomTable(random, round % 4 == 3);
        for (const char point : {'.', ','}) {
            SCOPED_TRACE("round " + std::to_string(round) + (point == '.' ? ", point" : ", comma"));
            const std::string bytes = ReportBytes(*table, point);
            for (const std::string &form : {bytes, WithLfLineEnds(bytes)}) {
                auto back = std::make_unique<TRateStats>();
                TLogError error;
                ASSERT_TRUE(ParseRunLog(form, *back, error)) << LogErrorText("log", error);
                std::string first;
                ASSERT_TRUE(Equal(*table, *back, first)) << first;
            }
        }
    }
}

// Every rate with the longest count and quotient there are; the reader's size cap leaves room.
TEST(LogRoundTrip, TheLargestLogFitsUnderTheCap) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k)
        // Ten-digit counts, and quotients of 15 digits in scientific notation ("4.6566...E-10").
        (*table)[static_cast<size_t>(k)] = TRateStat{k % 3 + 1, INT32_MAX - k};
    const std::string bytes = ReportBytes(*table, '.');
    EXPECT_GT(bytes.size(), 1700 * 1024);
    EXPECT_LE(static_cast<size_t>(bytes.size()), MaxLogBytes);
    auto back = std::make_unique<TRateStats>();
    TLogError error;
    TLogInfo info;
    ASSERT_TRUE(ParseRunLog(bytes, *back, error, &info)) << LogErrorText("log", error);
    EXPECT_EQ(info.Rates, RateCount);
    std::string first;
    EXPECT_TRUE(Equal(*table, *back, first)) << first;
}

} // namespace
