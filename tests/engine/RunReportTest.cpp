// The run log: its bytes for the edge cases of a run, the quotient format, the time stamp, and
// writing that never replaces a file and leaves nothing behind when it fails.
#include "RunReport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct TEntry {
    int32_t Index;
    int32_t Resets;
    int32_t Tests;
};

std::unique_ptr<TRateStats> MakeStats(std::initializer_list<TEntry> entries) {
    auto stats = std::make_unique<TRateStats>();
    stats->fill(TRateStat{0, 0});
    for (const TEntry &entry : entries)
        (*stats)[static_cast<size_t>(entry.Index)] = TRateStat{entry.Resets, entry.Tests};
    return stats;
}

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

void WriteAll(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Every entry of dir, hidden ones included.
QStringList Entries(const QString &dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

std::string Printable(const QByteArray &bytes) {
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (u < 0x20 || u >= 0x7F)
            out += "\\x" + QByteArray::number(u, 16).toStdString();
        else
            out += c;
    }
    return out;
}

// ---- The bytes of the log

struct TReportCase {
    const char *Name;
    std::initializer_list<TEntry> Entries;
    QLocale::Language Language;
    QByteArray Expected;
};

const QByteArray Header("Hz\tTests\tResets/100\r\n");

const TReportCase ReportCases[] = {
    {"NoCompletedTest", {}, QLocale::C, Header},
    {"Only44100Hz", {{441, 0, 5}}, QLocale::C, Header + "44100\t5\t0\r\n"},
    {"Indices441And443",
     {{441, 0, 1}, {443, 0, 1}},
     QLocale::C,
     Header + "44100\t1\t0\r\n\x85\r\n44300\t1\t0\r\n"},
    {"NeighboursNeedNoMarker",
     {{441, 1, 1}, {442, 2, 1}, {444, 3, 1}},
     QLocale::C,
     Header + "44100\t1\t1\r\n44200\t1\t2\r\n\x85\r\n44400\t1\t3\r\n"},
    {"LeadingGap", {{442, 0, 1}}, QLocale::C, Header + "\x85\r\n44200\t1\t0\r\n"},
    {"OneTestAt4MHzWith3Resets", {{40000, 3, 1}}, QLocale::C, Header + "\x85\r\n4000000\t1\t3\r\n"},
    {"TwoTestsOneReset", {{1000, 1, 2}}, QLocale::C, Header + "\x85\r\n100000\t2\t0.5\r\n"},
    {"FourResetsInThreeTests",
     {{1000, 4, 3}},
     QLocale::C,
     Header + "\x85\r\n100000\t3\t1.33333333333333\r\n"},
    {"TinyQuotientAtTopRate",
     {{44100, 1, 20000}},
     QLocale::C,
     Header + "\x85\r\n4410000\t20000\t5E-5\r\n"},
    {"LargestCounts",
     {{441, 2147483647, 1}, {44100, 1, 2147483647}},
     QLocale::C,
     Header + "44100\t1\t2147483647\r\n\x85\r\n4410000\t2147483647\t4.6566128752458E-10\r\n"},
    {"CommaLocale",
     {{441, 1, 2}, {443, 4, 3}, {600, 1, 30000}, {601, 7, 7}},
     QLocale::German,
     Header + "44100\t2\t0,5\r\n\x85\r\n44300\t3\t1,33333333333333\r\n\x85\r\n"
              "60000\t30000\t3,33333333333333E-5\r\n60100\t7\t1\r\n"},
};

void PrintTo(const TReportCase &c, std::ostream *out) {
    *out << c.Name;
}

class ReportBytesTest : public ::testing::TestWithParam<TReportCase> {};

TEST_P(ReportBytesTest, MatchesByteForByte) {
    const TReportCase &c = GetParam();
    const auto stats = MakeStats(c.Entries);
    const QByteArray bytes = ReportBytes(*stats, QLocale(c.Language));
    EXPECT_EQ(Printable(bytes), Printable(c.Expected));
    EXPECT_EQ(bytes, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportBytesTest, ::testing::ValuesIn(ReportCases),
                         [](const ::testing::TestParamInfo<TReportCase> &info) {
                             return std::string(info.param.Name);
                         });

TEST(ReportBytes, SeparatorWithoutWindows1252ByteFallsBackToPoint) {
    const QLocale arabic(QLocale::Arabic, QLocale::Egypt);
    ASSERT_GT(arabic.decimalPoint().front().unicode(), 0xFF) << "locale data changed";
    const auto stats = MakeStats({{441, 1, 2}});
    EXPECT_EQ(ReportBytes(*stats, arabic), Header + "44100\t2\t0.5\r\n");
}

// ---- The quotient format

struct TQuotientCase {
    double Value;
    const char *Point; // with QLocale::C
    const char *Comma; // with QLocale::German
};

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

void PrintTo(const TQuotientCase &c, std::ostream *out) {
    *out << c.Point;
}

class FormatQuotientTest : public ::testing::TestWithParam<TQuotientCase> {};

TEST_P(FormatQuotientTest, GeneralFormat) {
    const TQuotientCase &c = GetParam();
    EXPECT_EQ(FormatQuotient(c.Value, QLocale::c()).toStdString(), c.Point);
    EXPECT_EQ(FormatQuotient(c.Value, QLocale(QLocale::German)).toStdString(), c.Comma);
}

INSTANTIATE_TEST_SUITE_P(Values, FormatQuotientTest, ::testing::ValuesIn(QuotientCases));

// ---- The time stamp

TEST(TimeStamp, IsLocalTimeToTheSecond) {
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-999);
    const QString stamp = TimeStamp();
    const QDateTime after = QDateTime::currentDateTime();

    static const QRegularExpression shape(QStringLiteral("^\\d{8} \\d{6}$"));
    ASSERT_TRUE(shape.match(stamp).hasMatch()) << stamp.toStdString();
    const QDateTime read = QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd hhmmss"));
    ASSERT_TRUE(read.isValid()) << stamp.toStdString();
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
}

// ---- Writing

constexpr char Start[] = "20240611 101500";

// Report bytes of StatsToWrite, which have whole quotients so no locale shows in them.
const QByteArray WrittenBytes = Header + "44100\t1\t2\r\n\x85\r\n100000\t3\t0\r\n";
std::unique_ptr<TRateStats> StatsToWrite() {
    return MakeStats({{441, 2, 1}, {1000, 0, 3}});
}

TEST(WriteRunReport, WritesTheLogUnderTheExtendedNameAndNothingElse) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString logName = QString::fromLatin1(Start);
    QString error;
    const auto stats = StatsToWrite();

    ASSERT_TRUE(WriteRunReport(logName, *stats, &error, dir.path())) << error.toStdString();
    static const QRegularExpression name(
        QStringLiteral("^20240611 101500 to \\d{8} \\d{6}\\.log$"));
    EXPECT_TRUE(name.match(logName).hasMatch()) << logName.toStdString();
    EXPECT_EQ(Entries(dir.path()), QStringList{logName});
    EXPECT_EQ(ReadAll(QDir(dir.path()).filePath(logName)), WrittenBytes);
}

TEST(WriteRunReport, DefaultsToTheWorkingDirectory) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QString logName = QString::fromLatin1(Start);
    const auto stats = StatsToWrite();
    const bool written = WriteRunReport(logName, *stats, nullptr);
    QDir::setCurrent(previous);

    ASSERT_TRUE(written);
    EXPECT_EQ(Entries(dir.path()), QStringList{logName});
}

TEST(WriteRunReport, NeverReplacesAnExistingLog) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir where(dir.path());
    // The stop stamp is read inside; take every name it could produce while this test runs.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList stems;
    for (int s = -2; s <= 60; ++s)
        stems << QStringLiteral("%1 to %2")
                     .arg(QLatin1String(Start), now.addSecs(s).toString("yyyyMMdd hhmmss"));
    for (const QString &stem : stems)
        WriteAll(where.filePath(stem + ".log"), "earlier log");
    const auto stats = StatsToWrite();

    QString first = QString::fromLatin1(Start);
    QString error;
    ASSERT_TRUE(WriteRunReport(first, *stats, &error, dir.path())) << error.toStdString();
    ASSERT_TRUE(first.endsWith(" (2).log")) << first.toStdString();
    EXPECT_TRUE(stems.contains(first.chopped(8))) << first.toStdString();
    EXPECT_EQ(ReadAll(where.filePath(first)), WrittenBytes);

    for (const QString &stem : stems)
        if (!QFile::exists(where.filePath(stem + " (2).log")))
            WriteAll(where.filePath(stem + " (2).log"), "earlier log");
    QString second = QString::fromLatin1(Start);
    ASSERT_TRUE(WriteRunReport(second, *stats, &error, dir.path())) << error.toStdString();
    ASSERT_TRUE(second.endsWith(" (3).log")) << second.toStdString();
    EXPECT_EQ(ReadAll(where.filePath(second)), WrittenBytes);

    for (const QString &stem : stems)
        EXPECT_EQ(ReadAll(where.filePath(stem + ".log")), "earlier log");
    EXPECT_EQ(Entries(dir.path()).size(), 2 * stems.size() + 1); // no temporary left
}

struct TOutcome {
    bool Written = false;
    std::string LogName;
    std::string Error;
};

// Runs write as an unprivileged user, so that directory permissions hold even when the tests run
// as root (root may write anywhere); the child sends the outcome back through a pipe.
TOutcome RunUnprivileged(const std::function<TOutcome()> &write) {
    if (::geteuid() != 0)
        return write();
    int fds[2];
    if (::pipe(fds) != 0)
        return TOutcome{true, "", "pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return TOutcome{true, "", "fork failed"};
    }
    if (child == 0) {
        ::close(fds[0]);
        constexpr uid_t Nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(2);
        const TOutcome outcome = write();
        const std::string message =
            std::string(outcome.Written ? "1" : "0") + outcome.LogName + '\n' + outcome.Error;
        const bool sent =
            ::write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty())
        return TOutcome{true, "", "child failed, status " + std::to_string(status)};
    const size_t newline = message.find('\n');
    return TOutcome{message[0] == '1', message.substr(1, newline - 1), message.substr(newline + 1)};
}

TEST(WriteRunReport, ReadOnlyDirectoryFailsWithNameAndReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner |
                                                      QFile::ReadGroup | QFile::ExeGroup |
                                                      QFile::ReadOther | QFile::ExeOther));
    const auto stats = StatsToWrite();
    const TRateStats before = *stats;

    const TOutcome outcome = RunUnprivileged([&] {
        QString logName = QString::fromLatin1(Start);
        QString error;
        const bool written = WriteRunReport(logName, *stats, &error, dir.path());
        return TOutcome{written, logName.toStdString(), error.toStdString()};
    });
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_FALSE(outcome.Written);
    EXPECT_EQ(outcome.LogName, Start); // left for another try
    const std::string named = QDir(dir.path()).filePath(Start).toStdString() + " to ";
    EXPECT_NE(outcome.Error.find(named), std::string::npos) << outcome.Error;
    EXPECT_NE(outcome.Error.find(".log"), std::string::npos) << outcome.Error;
    EXPECT_NE(outcome.Error.find(std::strerror(EACCES)), std::string::npos) << outcome.Error;
    EXPECT_TRUE(Entries(dir.path()).isEmpty()) << Entries(dir.path()).join(", ").toStdString();
    EXPECT_EQ(0, std::memcmp(&before, stats.get(), sizeof before));
}

TEST(WriteRunReport, FailureAfterTheTemporaryWasWrittenLeavesNothing) {
    // A directory whose path leaves room for the short temporary name but not for the log's
    // name, so writing succeeds and only giving the file its name fails.
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    constexpr qsizetype DirLength = 4065; // + "/" + 38-character log name > PATH_MAX - 1
    QString deep = base.path();
    while (deep.size() < DirLength) {
        const qsizetype left = DirLength - deep.size() - 1;
        deep += QLatin1Char('/') + QString(std::min<qsizetype>(left, 200), QLatin1Char('d'));
    }
    ASSERT_EQ(deep.size(), DirLength);
    ASSERT_TRUE(QDir().mkpath(deep));

    QString logName = QString::fromLatin1(Start);
    QString error;
    const auto stats = StatsToWrite();
    EXPECT_FALSE(WriteRunReport(logName, *stats, &error, deep));
    EXPECT_EQ(logName, QLatin1String(Start));
    EXPECT_TRUE(error.contains(QDir(deep).filePath(Start) + " to ")) << error.toStdString();
    EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(ENAMETOOLONG))))
        << error.toStdString();
    EXPECT_TRUE(Entries(deep).isEmpty()) << Entries(deep).join(", ").toStdString();
}

// ---- Saving again elsewhere

struct TSaveCase {
    const char *Name;
    bool Existing;      // a file is already at the path
    bool Replace;       // the operator agreed to replace it
    bool Saved;         // expected result
    const char *Reason; // expected in the error when not saved
};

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
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = QDir(dir.path()).filePath("chosen.log");
    if (c.Existing)
        WriteAll(path, "operator's file");
    const auto stats = StatsToWrite();

    QString error;
    EXPECT_EQ(SaveReportAs(path, *stats, &error, c.Replace), c.Saved) << error.toStdString();
    EXPECT_EQ(ReadAll(path), c.Saved ? WrittenBytes : QByteArray("operator's file"));
    if (!c.Saved) {
        EXPECT_TRUE(error.contains(path)) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.Reason))) << error.toStdString();
    }
    EXPECT_EQ(Entries(dir.path()), QStringList{"chosen.log"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveReportAsTest, ::testing::ValuesIn(SaveCases),
                         [](const ::testing::TestParamInfo<TSaveCase> &info) {
                             return std::string(info.param.Name);
                         });

TEST(SaveReportAs, MissingDirectoryFailsWithNameAndReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto stats = StatsToWrite();
    for (const bool replace : {false, true}) {
        const QString path = QDir(dir.path()).filePath("gone/chosen.log");
        QString error;
        EXPECT_FALSE(SaveReportAs(path, *stats, &error, replace));
        EXPECT_TRUE(error.contains(path)) << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(ENOENT))))
            << error.toStdString();
    }
    EXPECT_TRUE(Entries(dir.path()).isEmpty());
}

} // namespace
