// Reading run logs back: logs that are ours in each of their forms, a table of files that are not
// (each refused at the right line, with the table left empty), reading from disk, and bands and
// sums computed by hand.
#include "LogReader.h"

#include "RateBands.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One expected entry of a table. Index is the rate divided by 100, so 441 stands for 44100 Hz.
// Resets come before tests here, the other way round from a log line, which gives the rate, the
// tests and the quotient.
struct TEntry {
    int32_t Index;
    int32_t Resets;
    int32_t Tests;
};

std::unique_ptr<TRateStats> MakeStats(std::initializer_list<TEntry> entries) {
    // On the heap, because a table reaches up to index 44100 and would weigh on the stack.
    auto stats = std::make_unique<TRateStats>();
    stats->fill(TRateStat{0, 0});
    for (const TEntry &entry : entries)
        (*stats)[static_cast<size_t>(entry.Index)] = TRateStat{entry.Resets, entry.Tests};
    return stats;
}

// Compares every entry, not just the listed ones, so a count that the parser put at a wrong rate
// is found too.
bool Equal(const TRateStats &a, const TRateStats &b) {
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].Resets != b[k].Resets || a[k].Tests != b[k].Tests)
            return false;
    return true;
}

bool AllZero(const TRateStats &table) {
    for (const TRateStat &entry : table)
        if (entry.Resets != 0 || entry.Tests != 0)
            return false;
    return true;
}

// The third column is resets divided by tests, not scaled by 100 in spite of its heading: 2 tests
// with 0.5 mean 1 reset. Header has to stay above the case tables, which are built from it at
// start-up in the order of definition.
const std::string Header = "Hz\tTests\tResets/100\r\n";

// ---- Logs that are ours

struct TGoodCase {
    const char *Name;
    std::string Bytes;
    // Copies of a case share the list's array, which lives as long as GoodCases; a case made
    // inside a function could not be handed out this way.
    std::initializer_list<TEntry> Entries;
    // 0 when no quotient in the log has a fraction, so that nothing shows which separator was in
    // use.
    char Separator;
    bool CrLf;
};

// A quotient times its tests, rounded, gives the resets: 3 tests at 1.33333333333333 make
// 3.99999999999999, so 4 resets, and 20000 at 5E-5 make 1. LargestCounts takes both counts to the
// top of signed 32 bits: 2147483647 tests at 4.6566128752458E-10 make 1. The single byte 0x85 on a
// line of its own marks skipped rates; it also stands before the first rate when that is not 44100
// Hz.
const TGoodCase GoodCases[] = {
    {"HeaderOnly", Header, {}, 0, true},
    {"HeaderOnlyLf", "Hz\tTests\tResets/100\n", {}, 0, false},
    {"WholeQuotients",
     Header + "44100\t1\t2\r\n\x85\r\n100000\t3\t0\r\n",
     {{441, 2, 1}, {1000, 0, 3}},
     0,
     true},
    {"Fractions",
     Header + "\x85\r\n100000\t2\t0.5\r\n100100\t3\t1.33333333333333\r\n\x85\r\n"
              "4410000\t20000\t5E-5\r\n",
     {{1000, 1, 2}, {1001, 4, 3}, {44100, 1, 20000}},
     '.',
     true},
    {"CommaSeparator",
     Header + "44100\t2\t0,5\r\n\x85\r\n44300\t3\t1,33333333333333\r\n\x85\r\n"
              "60000\t30000\t3,33333333333333E-5\r\n60100\t7\t1\r\n",
     {{441, 1, 2}, {443, 4, 3}, {600, 1, 30000}, {601, 7, 7}},
     ',',
     true},
    {"LfLineEnds",
     "Hz\tTests\tResets/100\n44100\t2\t0.5\n\x85\n44300\t3\t1.33333333333333\n",
     {{441, 1, 2}, {443, 4, 3}},
     '.',
     false},
    {"LargestCounts",
     Header + "44100\t1\t2147483647\r\n\x85\r\n4410000\t2147483647\t4.6566128752458E-10\r\n",
     {{441, 2147483647, 1}, {44100, 1, 2147483647}},
     '.',
     true},
};

void PrintTo(const TGoodCase &c, std::ostream *out) {
    *out << c.Name;
}

class GoodLogTest : public ::testing::TestWithParam<TGoodCase> {};

TEST_P(GoodLogTest, ReadsTheTable) {
    const TGoodCase &c = GetParam();
    auto table = std::make_unique<TRateStats>();
    TLogError error;
    TLogInfo info;
    ASSERT_TRUE(ParseRunLog(c.Bytes, *table, error, &info)) << LogErrorText("log", error);
    EXPECT_TRUE(Equal(*table, *MakeStats(c.Entries)));
    EXPECT_EQ(info.Rates, static_cast<int32_t>(c.Entries.size()));
    EXPECT_EQ(info.Separator, c.Separator);
    EXPECT_EQ(info.CrLf, c.CrLf);
}

INSTANTIATE_TEST_SUITE_P(Logs, GoodLogTest, ::testing::ValuesIn(GoodCases),
                         [](const ::testing::TestParamInfo<TGoodCase> &info) {
                             // Becomes part of the test's name, so each Name must be unique and
                             // made of letters, digits or underscores.
                             return std::string(info.param.Name);
                         });

// ---- Files that are not ours

struct TBadCase {
    const char *Name;
    std::string Bytes;
    int64_t Line;
    const char *Reason; // a part of the reason
};

// A valid line for the lowest rate, which needs no marker before it. It puts the bad line of a
// case further down, so a line number that is merely constant would fail.
const std::string L1 = "44100\t1\t0\r\n";

// Several cases sit just beyond a limit. 2 tests at 1073741824 make 2147483648 resets, one more
// than a signed 32-bit count holds; 3 tests at 0.5 make 1.5 resets. A rate of 99999999999 is
// refused as no whole number rather than as outside the range. Cases with NUL bytes give their
// length, since a plain literal would end at the first one. The ELF literal is split because its E
// would otherwise be read as part of the hex escape before it.
const TBadCase BadCases[] = {
    {"Empty", "", 0, "empty"},
    {"WrongHeader", "Hz\tTests\tResets\r\n", 1, "not a run log"},
    {"HeaderWithByteOrderMark", "\xEF\xBB\xBFHz\tTests\tResets/100\r\n", 1,
     "first line is \"\\xEF\\xBB\\xBFHz\\x09Tests"},
    {"BinaryWithoutLineEnd",
     std::string("\x7F"
                 "ELF\x02\x01\x01\0\0\0",
                 10),
     1, "not a run log"},
    {"Png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), 1, "\"\\x89PNG\""},
    {"HeaderCutOff", "Hz\tTests\tResets/100", 1, "ends in the middle of this line"},
    {"DataLineCutOff", Header + "44100\t1\t0", 2, "ends in the middle of this line"},
    {"TwoFields", Header + "44100\t1\r\n", 2, "separated by tabs"},
    {"FourFields", Header + "44100\t1\t0\t0\r\n", 2, "separated by tabs"},
    {"SpacesForTabs", Header + "44100 1 0\r\n", 2, "separated by tabs"},
    {"RateNotANumber", Header + "44l00\t1\t0\r\n", 2, "the rate \"44l00\" is not a whole number"},
    {"RateWithFraction", Header + "44100.0\t1\t0\r\n", 2, "is not a whole number"},
    {"RateTooLow", Header + "\x85\r\n44000\t1\t0\r\n", 3, "44000 Hz is outside 44100 to 4410000"},
    {"RateTooHigh", Header + L1 + "\x85\r\n4410100\t1\t0\r\n", 4, "outside"},
    {"RateHuge", Header + L1 + "\x85\r\n99999999999\t1\t0\r\n", 4, "is not a whole number"},
    {"RateNotMultipleOf100", Header + L1 + "\x85\r\n44150\t1\t0\r\n", 4,
     "44150 Hz is not a multiple of 100 Hz"},
    {"RatesDecreasing", Header + "\x85\r\n44200\t1\t0\r\n44100\t1\t0\r\n", 4,
     "44100 Hz does not come after 44200 Hz"},
    {"RateRepeated", Header + L1 + L1, 3, "does not come after"},
    {"NegativeTests", Header + "44100\t-1\t0\r\n", 2, "count of tests \"-1\" is negative"},
    {"ZeroTests", Header + "44100\t0\t0\r\n", 2, "no tests at 44100 Hz"},
    {"TestsBeyond32Bits", Header + "44100\t2147483648\t0\r\n", 2, "larger than a run can count"},
    {"TestsNotWhole", Header + "44100\t1.5\t0\r\n", 2, "count of tests \"1.5\" is not a whole"},
    {"NegativeQuotient", Header + "44100\t2\t-0.5\r\n", 2, "\"-0.5\" is negative"},
    {"QuotientWord", Header + "44100\t2\tabc\r\n", 2, "\"abc\" is not a number of resets"},
    {"QuotientNan", Header + "44100\t2\tNAN\r\n", 2, "is not a number of resets"},
    {"QuotientTwoPoints", Header + "44100\t2\t0.5.5\r\n", 2, "is not a number of resets"},
    {"QuotientLowerCaseExponent", Header + "44100\t20000\t5e-5\r\n", 2, "is not a number"},
    {"QuotientBareExponent", Header + "44100\t2\t5E\r\n", 2, "is not a number"},
    {"QuotientNoWholePart", Header + "44100\t2\t.5\r\n", 2, "is not a number"},
    {"QuotientEmpty", Header + "44100\t2\t\r\n", 2, "\"\" is not a number"},
    {"QuotientOutOfDouble", Header + "44100\t2\t1E999\r\n", 2, "is not a number"},
    {"QuotientNotWholeResets", Header + "44100\t3\t0.5\r\n", 2,
     "\"0.5\" times 3 tests is not a whole number of resets"},
    {"QuotientTooManyResets", Header + "44100\t2\t1E300\r\n", 2, "more resets than a run can"},
    {"ResetsBeyond32Bits", Header + "44100\t2\t1073741824\r\n", 2, "more resets than a run can"},
    {"SeparatorsMixed", Header + "44100\t2\t0.5\r\n44200\t2\t0,5\r\n", 3,
     "separator ',' differs from the '.' of line 2"},
    {"MarkerMissing", Header + L1 + "44300\t1\t0\r\n", 3, "no gap marker before 44300 Hz"},
    {"MarkerMissingBeforeFirst", Header + "44200\t1\t0\r\n", 2, "no gap marker"},
    {"MarkerWithoutGapAtStart", Header + "\x85\r\n" + L1, 2,
     "gap marker stands before 44100 Hz, which follows without a gap"},
    {"MarkerWithoutGap", Header + L1 + "\x85\r\n44200\t1\t0\r\n", 3, "without a gap"},
    {"TwoMarkers", Header + L1 + "\x85\r\n\x85\r\n44300\t1\t0\r\n", 4,
     "second gap marker follows the one on line 3"},
    {"MarkerAtEnd", Header + L1 + "\x85\r\n", 3, "gap marker ends the log"},
    {"MarkerInUtf8", Header + L1 + "\xE2\x80\xA6\r\n44300\t1\t0\r\n", 3, "\"\\xE2\\x80\\xA6\""},
    {"LfAfterCrLfHeader", Header + "44100\t1\t0\n", 2, "LF alone, the header with CR LF"},
    {"CrLfAfterLfHeader", "Hz\tTests\tResets/100\n44100\t1\t0\r\n", 2,
     "CR LF, the header with LF alone"},
    {"CarriageReturnInside", Header + "44100\r\t1\t0\r\n", 2, "\"44100\\x0D\""},
    {"NulByte", Header + std::string("44100\t1\t0\0\r\n", 12), 2, "\"0\\x00\""},
    {"BlankLine", Header + L1 + "\r\n", 3, "separated by tabs, found \"\""},
    {"TooLarge", Header + std::string(MaxLogBytes, 'x'), 0, "larger than any run log"},
};

void PrintTo(const TBadCase &c, std::ostream *out) {
    *out << c.Name;
}

class BadLogTest : public ::testing::TestWithParam<TBadCase> {};

TEST_P(BadLogTest, IsRefusedAtItsLine) {
    const TBadCase &c = GetParam();
    auto table = std::make_unique<TRateStats>();
    // Whatever was in the table before, a refused log leaves it empty.
    table->fill(TRateStat{7, 7});
    TLogError error;
    EXPECT_FALSE(ParseRunLog(c.Bytes, *table, error));
    EXPECT_EQ(error.Line, c.Line) << error.Reason;
    EXPECT_NE(error.Reason.find(c.Reason), std::string::npos) << error.Reason;
    // Bytes from the file are quoted as \x escapes, so the reason is plain ASCII. The check works
    // for signed and unsigned char: a byte such as 0x85 is negative in the one and above 0x7F in
    // the other.
    for (char ch : error.Reason)
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "reason holds a byte that is not plain text";
    EXPECT_TRUE(AllZero(*table));
}

INSTANTIATE_TEST_SUITE_P(Logs, BadLogTest, ::testing::ValuesIn(BadCases),
                         [](const ::testing::TestParamInfo<TBadCase> &info) {
                             return std::string(info.param.Name);
                         });

TEST(LogErrorText, NamesTheFileAndTheLine) {
    EXPECT_EQ(LogErrorText("/tmp/a.log", TLogError{12, "the rate is odd"}),
              "/tmp/a.log, line 12: the rate is odd");
    EXPECT_EQ(LogErrorText("a.log", TLogError{0, "the file is empty"}), "a.log: the file is empty");
}

// ---- Reading from disk

class ReadRunLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's files.
        Dir = fs::path(::testing::TempDir()) /
              ("logreader-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Dir);
        fs::create_directories(Dir);
    }
    void TearDown() override { fs::remove_all(Dir); }

    fs::path Write(const std::string &name, const std::string &bytes) {
        const fs::path path = Dir / name;
        // Binary, so that line ends reach the disk as given on every system. The stream is a
        // temporary, closed at the end of the statement, so the file is complete when its path is
        // returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path Dir;
    std::unique_ptr<TRateStats> Table = std::make_unique<TRateStats>();
    // Shared by the calls of one test, so every refusal has to write its own reason over the last
    // one.
    TLogError Error;
};

TEST_F(ReadRunLogTest, ReadsALog) {
    const fs::path path = Write("a.log", Header + "44100\t2\t0.5\r\n");
    ASSERT_TRUE(ReadRunLog(path.string(), *Table, Error)) << Error.Reason;
    EXPECT_TRUE(Equal(*Table, *MakeStats({{441, 1, 2}})));
}

TEST_F(ReadRunLogTest, ReportsWhyAFileCannotBeRead) {
    EXPECT_FALSE(ReadRunLog((Dir / "missing.log").string(), *Table, Error));
    EXPECT_EQ(Error.Line, 0);
    // The system's own message: "No such file or directory" on POSIX, "The system cannot find
    // the file specified." on Windows.
    EXPECT_TRUE(Error.Reason.starts_with("cannot be read: ")) << Error.Reason;
    // The system's message has to follow the prefix: an empty one or a short error number is not
    // enough.
    EXPECT_GT(Error.Reason.size(), std::string("cannot be read: ").size() + 4) << Error.Reason;
    EXPECT_EQ(Error.Reason.find('\n'), std::string::npos) << Error.Reason;

    EXPECT_FALSE(ReadRunLog(Dir.string(), *Table, Error));
    EXPECT_EQ(Error.Reason, "it is a directory, not a run log");
}

TEST_F(ReadRunLogTest, RefusesAFileLargerThanAnyLogAndEndlessInput) {
    // MaxLogBytes zeros after a header of 21 bytes exceed the limit by exactly the header, and the
    // reason has to name the file's size.
    const fs::path path = Write("big.log", Header + std::string(MaxLogBytes, '0'));
    EXPECT_FALSE(ReadRunLog(path.string(), *Table, Error));
    EXPECT_EQ(Error.Line, 0);
    EXPECT_NE(Error.Reason.find("is " + std::to_string(MaxLogBytes + Header.size()) + " bytes"),
              std::string::npos)
        << Error.Reason;

    // Endless input where the system has some (not on Windows) is a device, refused unread.
    if (fs::exists("/dev/zero")) {
        // Reading until the end would never return here, so the kind of file has to be looked at
        // before the contents.
        EXPECT_FALSE(ReadRunLog("/dev/zero", *Table, Error));
        EXPECT_EQ(Error.Reason, "it is a device, not a run log");
    }
}

// ---- Bands and sums

// The band of rate k x 100 Hz by the definition, computed with a division per rate.
int32_t DefinedBand(int32_t k, int32_t width) {
    // Whole-number division rounds down here because k is never below MinRateIndex. At a width of
    // 43660 Hz, k = 877 gives 43600 / 43660 = 0 and k = 878 gives 43700 / 43660 = 1.
    return (k * 100 - MinRateHz) / width;
}

TEST(RateBands, DefaultIsOneHundredBandsOf43660Hz) {
    EXPECT_EQ(BandCount(DefaultBandWidthHz), 100);
    auto totals = std::make_unique<TRateTotals>();
    std::vector<TBand> bands;
    MakeBands(*totals, DefaultBandWidthHz, bands);
    ASSERT_EQ(bands.size(), 100u);
    EXPECT_EQ(bands[0].FirstHz, 44100);
    EXPECT_EQ(bands[0].LastHz, 87700); // 44 100 + 43 660 = 87 760 starts band 1
    EXPECT_EQ(bands[1].FirstHz, 87800);
    EXPECT_EQ(bands[99].FirstHz, 4366500); // 44 100 + 99 x 43 660 = 4 366 440
    EXPECT_EQ(bands[99].LastHz, 4410000);
}

// Every width, the rates of each band and its sums agree with the definition computed rate by
// rate, and the bands add up to the whole table.
TEST(RateBands, SumsMatchTheDefinitionForEveryWidth) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    int64_t allTests = 0;
    int64_t allResets = 0;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        // A deterministic pattern with empty rates, large counts at both ends.
        const int32_t tests = (k * 7919) % 13 < 4 ? 0 : (k * 31) % 97 + 1;
        // Up to three resets per test. k = 441 gives 92 tests and 7497 % 277 = 18 resets. The
        // products stay within 32 bits: 44100 x 7919 is about 349 million.
        const int32_t resets = tests == 0 ? 0 : (k * 17) % (tests * 3 + 1);
        (*table)[static_cast<size_t>(k)] = TRateStat{resets, tests};
        allTests += tests;
        allResets += resets;
    }
    // 100 gives each rate its own band and the largest width gives one band in all. 150 is no
    // multiple of the rate step, so bands hold two rates and one in turn: 44100 and 44200, then
    // 44300.
    for (int32_t width : {100, 150, 4366, 12345, DefaultBandWidthHz, 4365900, MaxBandWidthHz}) {
        SCOPED_TRACE(width);
        std::vector<TBand> bands;
        MakeBands(*table, width, bands);
        const int32_t count = DefinedBand(MaxRateIndex, width) + 1;
        ASSERT_EQ(static_cast<int32_t>(bands.size()), count);
        ASSERT_EQ(BandCount(width), count);
        std::vector<TBand> expected(static_cast<size_t>(count));
        for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
            TBand &b = expected[static_cast<size_t>(DefinedBand(k, width))];
            // 0 means not set yet, as no rate is 0 Hz. The rates go upwards, so the first to
            // arrive is the lowest and LastHz ends at the highest.
            if (b.FirstHz == 0)
                b.FirstHz = k * 100;
            b.LastHz = k * 100;
            b.Tests += (*table)[static_cast<size_t>(k)].Tests;
            b.Resets += (*table)[static_cast<size_t>(k)].Resets;
            ASSERT_EQ(BandOf(k * 100, width), DefinedBand(k, width));
        }
        int64_t tests = 0;
        int64_t resets = 0;
        for (size_t b = 0; b < bands.size(); ++b) {
            ASSERT_EQ(bands[b].FirstHz, expected[b].FirstHz) << "band " << b;
            ASSERT_EQ(bands[b].LastHz, expected[b].LastHz) << "band " << b;
            ASSERT_EQ(bands[b].Tests, expected[b].Tests) << "band " << b;
            ASSERT_EQ(bands[b].Resets, expected[b].Resets) << "band " << b;
            tests += bands[b].Tests;
            resets += bands[b].Resets;
        }
        EXPECT_EQ(tests, allTests);
        EXPECT_EQ(resets, allResets);
    }
    // (4410000 - 44100) / 100 + 1 = 43660, one band for each rate.
    EXPECT_EQ(BandCount(100), 43660);
    EXPECT_EQ(BandCount(MaxBandWidthHz), 1);
    EXPECT_EQ(BandCount(4365900), 2); // the top rate alone in the second band
}

TEST(RateBands, WidthAndRateAreClamped) {
    EXPECT_EQ(ClampBandWidth(0), MinBandWidthHz);
    EXPECT_EQ(ClampBandWidth(-5), MinBandWidthHz);
    EXPECT_EQ(ClampBandWidth(1 << 30), MaxBandWidthHz);
    EXPECT_EQ(BandOf(0.0, DefaultBandWidthHz), 0);
    EXPECT_EQ(BandOf(1e12, DefaultBandWidthHz), 99);
    // A NaN compares false with everything, so plain limits would let it through, and turning it
    // into an integer is undefined.
    EXPECT_EQ(BandOf(std::nan(""), DefaultBandWidthHz), 0);
}

TEST(RateBands, TablesAddUpBeyond32Bits) {
    const auto a = MakeStats({{441, 2147483647, 2147483647}, {1000, 1, 3}});
    const auto b = MakeStats({{441, 2147483647, 1}, {44100, 5, 8}});
    auto sum = std::make_unique<TRateTotals>();
    AddTable(*sum, *a);
    AddTable(*sum, *b);
    // 2147483647 + 1, already past a signed 32-bit count; the resets, twice 2147483647, are
    // further on.
    EXPECT_EQ((*sum)[441].Tests, 2147483648LL);
    EXPECT_EQ((*sum)[441].Resets, 4294967294LL);
    EXPECT_EQ((*sum)[1000].Tests, 3);
    EXPECT_EQ((*sum)[44100].Resets, 5);
    std::vector<TBand> bands;
    MakeBands(*sum, MaxBandWidthHz, bands);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].Tests, 2147483648LL + 3 + 8);
    EXPECT_EQ(bands[0].Resets, 4294967294LL + 1 + 5);
    EXPECT_DOUBLE_EQ(bands[0].ResetsPerTest(), 4294967300.0 / 2147483659.0);
    // An empty band has no tests to divide by and gives 0, not a NaN.
    EXPECT_EQ(TBand{}.ResetsPerTest(), 0.0);
}

} // namespace

// Legend names: a batch's logs by their devices, runs of one device by what differs, and names
// with nothing in common as they are.
TEST(ShortLogNames, TellLogsApartByDeviceAndWhatDiffers) {
    // What the names share is dropped and … stands before the rest, but only whole words go: fw-a
    // keeps its fw- although both names have it. A device number, where there is one, comes last
    // and needs no such mark. A name that is not shortened keeps its .log, as a.log and b.log do.
    const struct {
        std::vector<std::string> Files;
        std::vector<std::string> Names;
    } cases[] = {
        {{"20261215 133759 to 20261215 142000 device 0.log",
          "20261215 133759 to 20261215 142000 device 1.log"},
         {"device 0", "device 1"}},
        {{"20261215 133759 to 20261215 142000 device 2 (2).log",
          "20261215 133759 to 20261215 142000 device 3.log"},
         {"…(2) · device 2", "device 3"}},
        // Time stamps stay whole: a time is not told without its date.
        {{"20261215 133759 to 20261215 142000.log", "20261215 150000 to 20261215 160000.log"},
         {"20261215 133759 to 20261215 142000.log", "20261215 150000 to 20261215 160000.log"}},
        {{"20261219 155413 to 20261219 155544 fw-a.log",
          "20261219 155413 to 20261219 155544 fw-b.log"},
         {"…fw-a", "…fw-b"}},
        {{"night 20261215 133759.log", "night 20261215 150000.log"},
         {"…20261215 133759", "…20261215 150000"}},
        {{"a.log", "b.log"}, {"a.log", "b.log"}},
        {{"night.log"}, {"night.log"}},
        {{"same.log", "same.log"}, {"same.log", "same.log"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShortLogNames(c.Files), c.Names) << c.Files.front();
}
