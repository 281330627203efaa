// The run log: its bytes for the edge cases of a run, the quotient format and the decimal point,
// the time stamp, writing that never replaces a file and leaves nothing behind when it fails, the
// device's suffix in the names, and the check that a log directory takes a file.
#include "RunReport.h"

#include "TestFiles.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using TestFiles::Entries;
using TestFiles::ReadAll;
using TestFiles::TTempDir;
using TestFiles::WriteNew;

// One rate's counts. Index is the rate in steps of 100 Hz, so 441 stands for 44100 Hz.
struct TEntry {
    int32_t Index;
    int32_t Resets;
    int32_t Tests;
};

// Builds the statistics of a run from the few rates a case names. Index must lie inside the array,
// since it is not checked here, and if an index is listed twice the later entry wins.
std::unique_ptr<TRateStats> MakeStats(std::initializer_list<TEntry> entries) {
    auto stats = std::make_unique<TRateStats>();
    // Rates not listed stay at 0 tests, which is what keeps them out of the log.
    stats->fill(TRateStat{0, 0});
    for (const TEntry &entry : entries)
        (*stats)[static_cast<size_t>(entry.Index)] = TRateStat{entry.Resets, entry.Tests};
    return stats;
}

// Makes bytes readable in failure messages. A backslash is not escaped, so byte 0x85 and the four
// characters \x85 come out alike; equality of the raw bytes has to be checked separately.
std::string Printable(const std::string &bytes) {
    static const char Hex[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Plain char may be signed, and then 0x85 would be negative: the range test would misjudge
        // it and the shift would give a negative index into Hex.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (u < 0x20 || u >= 0x7F)
            out += std::string("\\x") + Hex[u >> 4] + Hex[u & 0xF];
        else
            out += c;
    }
    return out;
}

std::string Joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---- The bytes of the log

struct TReportCase {
    // Also used as the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *Name;
    // Copying a case copies a view of the entries, not the entries themselves. The table therefore
    // has to outlive its copies, as it does at namespace scope.
    std::initializer_list<TEntry> Entries;
    char Point;
    std::string Expected;
};

// Has to be defined above the tables and strings built from it, because these globals are
// initialised in the order they are written.
const std::string Header("Hz\tTests\tResets/100\r\n");

// Each line holds the rate, its tests and resets divided by tests, so 4 resets in 3 tests give
// 1.33333333333333. A line with the byte 0x85 marks skipped rates, counted from index 441: a log
// starting at 441 needs none, one starting at 442 does, and 442 followed by 444 gets one for 443.
// In LargestCounts, 1/2147483647 rounds to 4.65661287524580E-10 at 15 digits and loses its last
// zero.
const TReportCase ReportCases[] = {
    {"NoCompletedTest", {}, '.', Header},
    {"Only44100Hz", {{441, 0, 5}}, '.', Header + "44100\t5\t0\r\n"},
    {"Indices441And443",
     {{441, 0, 1}, {443, 0, 1}},
     '.',
     Header + "44100\t1\t0\r\n\x85\r\n44300\t1\t0\r\n"},
    {"NeighboursNeedNoMarker",
     {{441, 1, 1}, {442, 2, 1}, {444, 3, 1}},
     '.',
     Header + "44100\t1\t1\r\n44200\t1\t2\r\n\x85\r\n44400\t1\t3\r\n"},
    {"LeadingGap", {{442, 0, 1}}, '.', Header + "\x85\r\n44200\t1\t0\r\n"},
    {"OneTestAt4MHzWith3Resets", {{40000, 3, 1}}, '.', Header + "\x85\r\n4000000\t1\t3\r\n"},
    {"TwoTestsOneReset", {{1000, 1, 2}}, '.', Header + "\x85\r\n100000\t2\t0.5\r\n"},
    {"FourResetsInThreeTests",
     {{1000, 4, 3}},
     '.',
     Header + "\x85\r\n100000\t3\t1.33333333333333\r\n"},
    {"TinyQuotientAtTopRate",
     {{44100, 1, 20000}},
     '.',
     Header + "\x85\r\n4410000\t20000\t5E-5\r\n"},
    {"LargestCounts",
     {{441, 2147483647, 1}, {44100, 1, 2147483647}},
     '.',
     Header + "44100\t1\t2147483647\r\n\x85\r\n4410000\t2147483647\t4.6566128752458E-10\r\n"},
    {"CommaLocale",
     {{441, 1, 2}, {443, 4, 3}, {600, 1, 30000}, {601, 7, 7}},
     ',',
     Header + "44100\t2\t0,5\r\n\x85\r\n44300\t3\t1,33333333333333\r\n\x85\r\n"
              "60000\t30000\t3,33333333333333E-5\r\n60100\t7\t1\r\n"},
};

// GoogleTest finds this overload through the argument's namespace and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const TReportCase &c, std::ostream *out) {
    *out << c.Name;
}

class ReportBytesTest : public ::testing::TestWithParam<TReportCase> {};

TEST_P(ReportBytesTest, MatchesByteForByte) {
    const TReportCase &c = GetParam();
    const auto stats = MakeStats(c.Entries);
    const std::string bytes = ReportBytes(*stats, c.Point);
    // Compared in printable form first, so a mismatch shows its tabs, line ends and 0x85 bytes;
    // the raw comparison after it is the one that decides.
    EXPECT_EQ(Printable(bytes), Printable(c.Expected));
    EXPECT_EQ(bytes, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportBytesTest, ::testing::ValuesIn(ReportCases),
                         [](const ::testing::TestParamInfo<TReportCase> &info) {
                             // Without this function the cases would be numbered by position; with
                             // it one can be picked by a filter such as
                             // Runs/ReportBytesTest.MatchesByteForByte/CommaLocale.
                             return std::string(info.param.Name);
                         });

// ---- The decimal point of the log

TEST(ReportBytes, SeparatorWithoutWindows1252ByteFallsBackToPoint) {
    const char point = LogDecimalPoint("\u066B"); // the Arabic decimal separator
    EXPECT_EQ(point, '.');
    // One reset in two tests gives 0.5, a quotient that shows the decimal point; a whole one would
    // not.
    const auto stats = MakeStats({{441, 1, 2}});
    EXPECT_EQ(ReportBytes(*stats, point), Header + "44100\t2\t0.5\r\n");
}

struct TPointCase {
    const char *Name;
    const char *Separator; // UTF-8
    char Point;
};

// Only a separator with a usable single byte is kept: U+00B7 becomes 0xB7, while an empty one or
// one without such a byte turns into '.'.
const TPointCase PointCases[] = {
    {"Comma", ",", ','},
    {"FullStop", ".", '.'},
    {"MiddleDot", "\u00B7", '\xB7'},
    {"ArabicSeparator", "\u066B", '.'},
    {"None", "", '.'},
    // Latin-1 would give 0x85 here, but Windows-1252 puts "..." there and has no byte for it.
    {"C1Control", "\u0085", '.'},
    // Windows-1252's own characters in 0x80..0x9F are no decimal separator of any locale; only
    // the printable range it shares with Latin-1 is taken.
    {"RightSingleQuote", "\u2019", '.'},
};

void PrintTo(const TPointCase &c, std::ostream *out) {
    *out << c.Name;
}

class LogDecimalPointTest : public ::testing::TestWithParam<TPointCase> {};

TEST_P(LogDecimalPointTest, IsTheSeparatorsWindows1252ByteOrAPoint) {
    const TPointCase &c = GetParam();
    // Cast on both sides, so 0xB7 compares as 183 whether or not char is signed.
    EXPECT_EQ(static_cast<unsigned char>(LogDecimalPoint(c.Separator)),
              static_cast<unsigned char>(c.Point));
}

INSTANTIATE_TEST_SUITE_P(Separators, LogDecimalPointTest, ::testing::ValuesIn(PointCases),
                         [](const ::testing::TestParamInfo<TPointCase> &info) {
                             return std::string(info.param.Name);
                         });

// ---- The quotient format

struct TQuotientCase {
    double Value;
    const char *Point; // with '.'
    const char *Comma; // with ','
};

// Values are rounded to 15 significant digits and lose trailing zeros: 2/3 ends in a 7, and
// 123456789012345678 becomes 1.23456789012346E17. Fixed notation covers 0.0001 up to
// 999999999999999; outside that an exponent is used, without a plus sign or padding zeros. The
// choice follows the rounded value, and a result of one digit, such as 5E-5, has no separator, so
// both columns agree.
const TQuotientCase QuotientCases[] = {
    {0.0, "0", "0"},
    {0.5, "0.5", "0,5"},
    {2.0, "2", "2"},
    {100.0, "100", "100"},
    {4.0 / 3.0, "1.33333333333333", "1,33333333333333"},
    {2.0 / 3.0, "0.666666666666667", "0,666666666666667"},
    {12345.678, "12345.678", "12345,678"},
    {0.0001, "0.0001", "0,0001"},
    {0.00012, "0.00012", "0,00012"},
    {5e-5, "5E-5", "5E-5"},
    {1.0 / 30000.0, "3.33333333333333E-5", "3,33333333333333E-5"},
    {1e-5, "1E-5", "1E-5"},
    {1.5e-12, "1.5E-12", "1,5E-12"},
    {1e-100, "1E-100", "1E-100"},
    {0.9999999999999999, "1", "1"},               // rounds up to one digit
    {0.00009999999999999999, "0.0001", "0,0001"}, // rounding moves it into fixed notation
    {999999999999999.0, "999999999999999", "999999999999999"},
    {1e15, "1E15", "1E15"},
    {123456789012345678.0, "1.23456789012346E17", "1,23456789012346E17"},
    {-0.5, "-0.5", "-0,5"},
};

// These cases have no name, so the expected text with '.' identifies them.
void PrintTo(const TQuotientCase &c, std::ostream *out) {
    *out << c.Point;
}

class FormatQuotientTest : public ::testing::TestWithParam<TQuotientCase> {};

TEST_P(FormatQuotientTest, GeneralFormat) {
    const TQuotientCase &c = GetParam();
    EXPECT_EQ(FormatQuotient(c.Value, '.'), c.Point);
    EXPECT_EQ(FormatQuotient(c.Value, ','), c.Comma);
}

// No name function here, so the tests are numbered by their place in the table; a row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Values, FormatQuotientTest, ::testing::ValuesIn(QuotientCases));

// ---- The time stamp

// "yyyyMMdd hhmmss" of t in local time, computed apart from the code under test.
std::string LocalStamp(std::time_t t) {
    std::tm local{};
    // The text returned on failure starts with '<', which sorts after the digits, so it fails the
    // lower bound in the time stamp test instead of slipping through.
    if (::localtime_r(&t, &local) == nullptr)
        return "<no local time>";
    // The stamp takes 15 characters and a terminating null.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H%M%S", &local);
    return text;
}

std::time_t SecondsNow() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

TEST(TimeStamp, IsLocalTimeToTheSecond) {
    // The second may turn over during the call, so the stamp is held between two clock readings
    // and not compared with one.
    const std::time_t before = SecondsNow();
    const std::string stamp = TimeStamp();
    const std::time_t after = SecondsNow();

    // The shape is asserted first because the comparisons below are of text, which agrees with
    // time order only for stamps of equal width.
    static const std::regex shape("^\\d{8} \\d{6}$");
    ASSERT_TRUE(std::regex_match(stamp, shape)) << stamp;
    // Stamps of one format sort as the times they show.
    EXPECT_LE(LocalStamp(before), stamp);
    EXPECT_LE(stamp, LocalStamp(after));
}

// ---- Writing

constexpr char Start[] = "20240611 101500";

// Report bytes of StatsToWrite, which have whole quotients so no locale shows in them.
const std::string WrittenBytes = Header + "44100\t1\t2\r\n\x85\r\n100000\t3\t0\r\n";
// WrittenBytes must be changed together with these entries: 2 resets in 1 test give 2, 0 in 3 give
// 0, and the gap between the two rates gives the marker line.
std::unique_ptr<TRateStats> StatsToWrite() {
    return MakeStats({{441, 2, 1}, {1000, 0, 3}});
}

// "<Start> to <stop>" for every stop stamp WriteRunReport could take while a test runs.
std::vector<std::string> PossibleStems() {
    const std::time_t now = SecondsNow();
    std::vector<std::string> stems;
    // From 2 s before now to 60 s after it makes 63 stems. A test relying on them must do its
    // writing within that minute, or the stop stamp may fall outside the list.
    for (int s = -2; s <= 60; ++s)
        stems.push_back(std::string(Start) + " to " + LocalStamp(now + s));
    return stems;
}

bool OneOf(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names)
        if (n == name)
            return true;
    return false;
}

TEST(WriteRunReport, WritesTheLogUnderTheExtendedNameAndNothingElse) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    // Passed in as the start stamp; after a successful write it holds the full file name.
    std::string logName = Start;
    std::string error;
    const auto stats = StatsToWrite();

    ASSERT_TRUE(WriteRunReport(logName, *stats, &error, dir.Path())) << error;
    static const std::regex name("^20240611 101500 to \\d{8} \\d{6}\\.log$");
    EXPECT_TRUE(std::regex_match(logName, name)) << logName;
    // The listing must equal this one name, so a temporary file left behind would fail here as
    // well.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{logName});
    EXPECT_EQ(ReadAll(dir.Path() / logName), WrittenBytes);
}

TEST(WriteRunReport, DefaultsToTheWorkingDirectory) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    std::string logName = Start;
    const auto stats = StatsToWrite();
    // Declared outside the block so that the checks run after the working directory guard has been
    // destroyed.
    bool written = false;
    {
        const TestFiles::TWorkingDirectory here(dir.Path());
        ASSERT_TRUE(here.Changed());
        // Passes no directory and a null error pointer, so a successful write must manage without
        // either.
        written = WriteRunReport(logName, *stats, nullptr);
    }

    ASSERT_TRUE(written);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{logName});
}

TEST(WriteRunReport, NeverReplacesAnExistingLog) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const fs::path &where = dir.Path();
    // The stop stamp is read inside; take every name it could produce while this test runs.
    const std::vector<std::string> stems = PossibleStems();
    // With all possible plain names taken, the write below has to choose a numbered one, whichever
    // second it stops in.
    for (const std::string &stem : stems)
        ASSERT_TRUE(WriteNew(where / (stem + ".log"), "earlier log")) << stem;
    const auto stats = StatsToWrite();

    std::string first = Start;
    std::string error;
    ASSERT_TRUE(WriteRunReport(first, *stats, &error, where)) << error;
    ASSERT_TRUE(first.ends_with(" (2).log")) << first;
    // The 8 characters cut off are " (2).log"; what remains must be one of the stems.
    EXPECT_TRUE(OneOf(stems, first.substr(0, first.size() - 8))) << first;
    EXPECT_EQ(ReadAll(where / first), WrittenBytes);

    for (const std::string &stem : stems) {
        // The first write already holds one of the " (2)" names. That file stays, and the other 62
        // are filled in, so the next write can only go on to " (3)".
        if (!fs::exists(where / (stem + " (2).log"))) {
            ASSERT_TRUE(WriteNew(where / (stem + " (2).log"), "earlier log")) << stem;
        }
    }
    std::string second = Start;
    ASSERT_TRUE(WriteRunReport(second, *stats, &error, where)) << error;
    ASSERT_TRUE(second.ends_with(" (3).log")) << second;
    EXPECT_EQ(ReadAll(where / second), WrittenBytes);

    for (const std::string &stem : stems)
        EXPECT_EQ(ReadAll(where / (stem + ".log")), "earlier log");
    // 63 plain logs, 63 with " (2)" and one with " (3)" make 127.
    EXPECT_EQ(Entries(where).size(), 2 * stems.size() + 1); // no temporary left
}

TEST(WriteRunReport, TheDevicesSuffixEndsTheNameBeforeAnyCopyNumber) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const fs::path &where = dir.Path();
    const std::string Suffix = " device 3";
    // Logs of the run without a suffix take none of the device's names.
    const std::vector<std::string> stems = PossibleStems();
    for (const std::string &stem : stems)
        ASSERT_TRUE(WriteNew(where / (stem + ".log"), "earlier log")) << stem;
    const auto stats = StatsToWrite();

    std::string first = Start;
    std::string error;
    // The plain names are all taken, yet this one gets no copy number, because the suffix makes it
    // a different name.
    ASSERT_TRUE(WriteRunReport(first, *stats, &error, where, Suffix)) << error;
    static const std::regex name("^20240611 101500 to \\d{8} \\d{6} device 3\\.log$");
    EXPECT_TRUE(std::regex_match(first, name)) << first;
    EXPECT_EQ(ReadAll(where / first), WrittenBytes);

    for (const std::string &stem : stems) {
        if (!fs::exists(where / (stem + Suffix + ".log"))) {
            ASSERT_TRUE(WriteNew(where / (stem + Suffix + ".log"), "earlier log")) << stem;
        }
    }
    std::string second = Start;
    ASSERT_TRUE(WriteRunReport(second, *stats, &error, where, Suffix)) << error;
    ASSERT_TRUE(second.ends_with(" device 3 (2).log")) << second;
    // The 17 characters cut off are " device 3" (9) and " (2).log" (8).
    EXPECT_TRUE(OneOf(stems, second.substr(0, second.size() - 17))) << second;
    EXPECT_EQ(ReadAll(where / second), WrittenBytes);

    for (const std::string &stem : stems)
        EXPECT_EQ(ReadAll(where / (stem + ".log")), "earlier log");
    // Again 63 plain logs, 63 with the suffix and one numbered copy.
    EXPECT_EQ(Entries(where).size(), 2 * stems.size() + 1); // no temporary left
}

// What a write attempt reports. RunUnprivileged also uses it for its own failures with Written set
// to true: its callers expect a refusal, so a broken pipe or child fails the test instead of
// passing for one.
struct TOutcome {
    bool Written = false;
    std::string LogName;
    std::string Error;
};

// Runs write as an unprivileged user, so that directory permissions hold even when the tests run
// as root (root may write anywhere); the child sends the outcome back through a pipe.
TOutcome RunUnprivileged(const std::function<TOutcome()> &write) {
    // Directory permissions already bind a user other than root, so no child is needed.
    if (::geteuid() != 0)
        return write();
    int fds[2];
    if (::pipe(fds) != 0)
        return TOutcome{true, "", "pipe failed"};
    // The child runs on a copy of the parent's memory; what write sets there reaches the parent
    // only through the pipe.
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return TOutcome{true, "", "fork failed"};
    }
    // The child leaves by _exit on each path, so it does not return into GoogleTest or run exit
    // handlers inherited from the parent. Status 2 means the user could not be changed, 3 that the
    // message was not sent whole.
    if (child == 0) {
        ::close(fds[0]);
        constexpr uid_t Nobody = 65534;
        // Groups go first: after setuid the process no longer has the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(2);
        const TOutcome outcome = write();
        // One flag character, the log name, a newline, then the error. The name must hold no
        // newline, as the parent splits at the first one; the error may.
        const std::string message =
            std::string(outcome.Written ? "1" : "0") + outcome.LogName + '\n' + outcome.Error;
        const bool sent =
            ::write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[512];
    // The parent has closed its own write end above; otherwise read would wait forever for the end
    // of the data. Reading comes before waitpid so that a child with more to send than the pipe
    // holds is not left blocked.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Covers a child ended by a signal, a nonzero status and an empty message. Past this check the
    // message holds a newline.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty())
        return TOutcome{true, "", "child failed, status " + std::to_string(status)};
    const size_t newline = message.find('\n');
    // For "0abc\nwhy" the newline is at 4, so the name is the 3 characters from 1 and the error
    // starts at 5.
    return TOutcome{message[0] == '1', message.substr(1, newline - 1), message.substr(newline + 1)};
}

// r-x for everyone: a directory nobody can add to.
constexpr fs::perms ReadOnlyDir = fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

TEST(WriteRunReport, ReadOnlyDirectoryFailsWithNameAndReason) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    std::error_code ec;
    fs::permissions(dir.Path(), ReadOnlyDir, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto stats = StatsToWrite();
    const TRateStats before = *stats;

    const TOutcome outcome = RunUnprivileged([&] {
        std::string logName = Start;
        std::string error;
        const bool written = WriteRunReport(logName, *stats, &error, dir.Path());
        return TOutcome{written, logName, error};
    });
    // Restored before the checks, so that the directory can be changed and removed again whatever
    // they find.
    fs::permissions(dir.Path(), fs::perms::owner_all, ec);

    EXPECT_FALSE(outcome.Written);
    EXPECT_EQ(outcome.LogName, Start); // left for another try
    // The stop stamp is not known here, so the error is checked for the path up to " to " and for
    // the extension separately.
    const std::string named = (dir.Path() / Start).string() + " to ";
    EXPECT_TRUE(Contains(outcome.Error, named)) << outcome.Error;
    EXPECT_TRUE(Contains(outcome.Error, ".log")) << outcome.Error;
    EXPECT_TRUE(Contains(outcome.Error, std::strerror(EACCES))) << outcome.Error;
    EXPECT_TRUE(Entries(dir.Path()).empty()) << Joined(Entries(dir.Path()));
    EXPECT_EQ(0, std::memcmp(&before, stats.get(), sizeof before));
}

TEST(WriteRunReport, FailureAfterTheTemporaryWasWrittenLeavesNothing) {
    // A directory whose path leaves room for the short temporary name but not for the log's
    // name, so writing succeeds and only giving the file its name fails.
    TTempDir base;
    ASSERT_TRUE(base.Valid());
    // A log name is 15 + 4 + 15 + 4 = 38 characters, so the path comes to 4065 + 1 + 38 = 4104,
    // over the 4095 that Linux allows. A temporary name still fits if it has at most 29
    // characters.
    constexpr size_t DirLength = 4065; // + "/" + 38-character log name > PATH_MAX - 1
    std::string deep = base.Path().string();
    while (deep.size() < DirLength) {
        // Room for the slash is taken off first, so the last step lands exactly on DirLength: with
        // 50 characters missing it adds '/' and 49 letters. The cap of 200 keeps each component
        // under the usual limit of 255 for a file name.
        const size_t left = DirLength - deep.size() - 1;
        deep += '/' + std::string(std::min<size_t>(left, 200), 'd');
    }
    // Also catches a base path that was already too long, for which the loop does nothing.
    ASSERT_EQ(deep.size(), DirLength);
    std::error_code ec;
    fs::create_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();

    std::string logName = Start;
    std::string error;
    const auto stats = StatsToWrite();
    EXPECT_FALSE(WriteRunReport(logName, *stats, &error, deep));
    EXPECT_EQ(logName, Start);
    EXPECT_TRUE(Contains(error, (fs::path(deep) / Start).string() + " to ")) << error;
    EXPECT_TRUE(Contains(error, std::strerror(ENAMETOOLONG))) << error;
    // An empty directory shows that the temporary was removed after the naming step failed.
    EXPECT_TRUE(Entries(deep).empty()) << Joined(Entries(deep));
}

// ---- Saving again elsewhere

struct TSaveCase {
    const char *Name;
    bool Existing;      // a file is already at the path
    bool Replace;       // the operator agreed to replace it
    bool Saved;         // expected result
    const char *Reason; // expected in the error when not saved
};

// Replace matters only when a file is already there; "File exists" is the system's text for
// EEXIST.
const TSaveCase SaveCases[] = {
    {"NewFile", false, false, true, ""},
    {"NewFileReplaceAllowed", false, true, true, ""},
    {"ExistingKept", true, false, false, "File exists"},
    {"ExistingReplaced", true, true, true, ""},
};

void PrintTo(const TSaveCase &c, std::ostream *out) {
    *out << c.Name;
}

class SaveReportAsTest : public ::testing::TestWithParam<TSaveCase> {};

TEST_P(SaveReportAsTest, WritesOrKeepsAndLeavesNoTemporary) {
    const TSaveCase &c = GetParam();
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const fs::path path = dir.Path() / "chosen.log";
    if (c.Existing) {
        ASSERT_TRUE(WriteNew(path, "operator's file"));
    }
    const auto stats = StatsToWrite();

    std::string error;
    EXPECT_EQ(SaveReportAs(path, *stats, &error, c.Replace), c.Saved) << error;
    // On refusal the operator's bytes must still be there, whole.
    EXPECT_EQ(ReadAll(path), c.Saved ? WrittenBytes : std::string("operator's file"));
    if (!c.Saved) {
        EXPECT_TRUE(Contains(error, path.string())) << error;
        EXPECT_TRUE(Contains(error, c.Reason)) << error;
    }
    // Saved or refused, the directory ends with this single file.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"chosen.log"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveReportAsTest, ::testing::ValuesIn(SaveCases),
                         [](const ::testing::TestParamInfo<TSaveCase> &info) {
                             return std::string(info.param.Name);
                         });

TEST(SaveReportAs, MissingDirectoryFailsWithNameAndReason) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const auto stats = StatsToWrite();
    // Agreeing to replace must not change the outcome when the directory is missing.
    for (const bool replace : {false, true}) {
        const fs::path path = dir.Path() / "gone/chosen.log";
        std::string error;
        EXPECT_FALSE(SaveReportAs(path, *stats, &error, replace));
        EXPECT_TRUE(Contains(error, path.string())) << error;
        EXPECT_TRUE(Contains(error, std::strerror(ENOENT))) << error;
    }
    // The missing "gone" directory must not have been created by the attempt.
    EXPECT_TRUE(Entries(dir.Path()).empty());
}

// ---- Checking a log directory before a run

enum class TDirKind { Good, WorkingDirectory, RegularFile, Missing, ReadOnly };

struct TCheckCase {
    const char *Name;
    TDirKind Kind;
    bool Takes; // expected result
    // Compared through strerror, so the expected text follows the system's own wording; unused
    // when Takes is true.
    int Errno;  // its reason when not
};

const TCheckCase CheckCases[] = {
    {"Good", TDirKind::Good, true, 0},
    {"EmptyMeansTheWorkingDirectory", TDirKind::WorkingDirectory, true, 0},
    {"RegularFile", TDirKind::RegularFile, false, ENOTDIR},
    {"Missing", TDirKind::Missing, false, ENOENT},
    {"ReadOnly", TDirKind::ReadOnly, false, EACCES},
};

void PrintTo(const TCheckCase &c, std::ostream *out) {
    *out << c.Name;
}

class CheckLogDirectoryTest : public ::testing::TestWithParam<TCheckCase> {};

TEST_P(CheckLogDirectoryTest, TakesAFileOrSaysWhyNotAndLeavesNothing) {
    const TCheckCase &c = GetParam();
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    fs::path checked = dir.Path();
    // Declared after dir, so if an ASSERT ends the test early this guard is destroyed before the
    // directory is.
    std::unique_ptr<TestFiles::TWorkingDirectory> here;
    std::error_code ec;
    switch (c.Kind) {
    case TDirKind::Good:
    case TDirKind::ReadOnly:
        break;
    case TDirKind::WorkingDirectory:
        here = std::make_unique<TestFiles::TWorkingDirectory>(dir.Path());
        ASSERT_TRUE(here->Changed());
        // An empty path is how the caller asks for the working directory.
        checked.clear();
        break;
    case TDirKind::RegularFile:
        checked = dir.Path() / "a file";
        ASSERT_TRUE(WriteNew(checked, "not a directory"));
        break;
    case TDirKind::Missing:
        checked = dir.Path() / "gone";
        break;
    }
    if (c.Kind == TDirKind::ReadOnly) {
        fs::permissions(dir.Path(), ReadOnlyDir, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    // Taken after the setup, since the RegularFile case has put "a file" there; the other kinds
    // start empty.
    const std::vector<std::string> before = Entries(dir.Path());

    const auto check = [&] {
        std::string error;
        const bool takes = CheckLogDirectory(checked, error);
        // Written carries the answer and the name stays empty. Through the pipe a refusal travels
        // as "0\n" and the error, which splits back into an empty name.
        return TOutcome{takes, "", error};
    };
    // Only the read-only directory needs a user that its permissions bind.
    const TOutcome outcome = c.Kind == TDirKind::ReadOnly ? RunUnprivileged(check) : check();
    // The guard goes before the checks, so they run after its hold on the working directory has
    // ended.
    here.reset();
    // Needed after the read-only case and harmless for the others, so it is done without a test of
    // the kind.
    fs::permissions(dir.Path(), fs::perms::owner_all, ec);

    EXPECT_EQ(outcome.Written, c.Takes) << outcome.Error;
    if (!c.Takes) {
        EXPECT_TRUE(Contains(outcome.Error, checked.string())) << outcome.Error;
        EXPECT_TRUE(Contains(outcome.Error, std::strerror(c.Errno))) << outcome.Error;
    }
    EXPECT_EQ(Entries(dir.Path()), before); // the trial file is gone
}

INSTANTIATE_TEST_SUITE_P(Directories, CheckLogDirectoryTest, ::testing::ValuesIn(CheckCases),
                         [](const ::testing::TestParamInfo<TCheckCase> &info) {
                             return std::string(info.param.Name);
                         });

} // namespace
