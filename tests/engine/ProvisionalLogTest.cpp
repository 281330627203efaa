// The provisional log of a running soak test, with a worker on the fake device feeding it: the
// file holds the latest snapshot in the final log's bytes, is replaced whole while a reader
// watches, stays or goes at stop as asked, leaves no temporary behind, never takes an earlier
// run's file, and a write failure is remembered without stopping the run.
#include "FakeDevice.h"
#include "RunReport.h"
#include "TestWave.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr char Start[] = "20240611 101500";
constexpr uint32_t Device = 1;
// Hang guard only: every wait below ends far sooner in a working build.
constexpr auto Guard = 20s;

const QByteArray Header("Hz\tTests\tResets/100\r\n");

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// Every entry of dir, hidden ones included.
QStringList Entries(const QString &dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

int64_t TotalTests(const TRateStats &stats) {
    int64_t total = 0;
    for (const TRateStat &stat : stats)
        total += stat.Tests;
    return total;
}

bool AllDigits(const QByteArray &field) {
    if (field.isEmpty())
        return false;
    for (char c : field)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Checks that bytes are a complete log: the header first, then only whole data lines and gap
// markers, each ended by CR LF. Adds up the tests column into tests; says what is wrong in why.
bool WholeLog(const QByteArray &bytes, int64_t &tests, std::string &why) {
    tests = 0;
    if (!bytes.startsWith(Header)) {
        why = "no header: " + bytes.left(40).toStdString();
        return false;
    }
    for (qsizetype at = Header.size(); at < bytes.size();) {
        const qsizetype end = bytes.indexOf("\r\n", at);
        if (end < 0) {
            why = "an unfinished last line";
            return false;
        }
        const QByteArray line = bytes.mid(at, end - at);
        at = end + 2;
        if (line == "\x85")
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3 || !AllDigits(fields[0]) || !AllDigits(fields[1]) ||
            fields[2].isEmpty() || line.contains('\r') || line.contains('\n')) {
            why = "a broken line: " + line.toStdString();
            return false;
        }
        tests += fields[1].toLongLong();
    }
    return true;
}

class ProvisionalLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        StreamKind = skDAC;
        FakeDevice::Install();
        BuildWave(Wave);
        RandSeed(7);
        SetSnapshotPeriod(std::chrono::nanoseconds(0)); // a copy after every test
    }

    void TearDown() override {
        if (Thread) {
            Thread->Terminate();
            FakeDevice::Unblock();
            Thread->WaitFor(Guard);
            Thread.reset();
        }
        StopProvisionalLog(false);
        SetSnapshotPeriod(SnapshotPeriod);
        FakeDevice::Uninstall();
        StreamKind = skNone;
    }

    // The window's start sequence: clear, start the provisional log, then the worker. With
    // holdAfterTests, the first frame after that many tests is held.
    void StartRun(const QString &dir, int64_t holdAfterTests = -1) {
        if (holdAfterTests >= 0)
            FakeDevice::HoldFrame(holdAfterTests * FramesPerTest + 1);
        ClearRunStats(2500000.0);
        StartProvisionalLog(QString::fromLatin1(Start), dir);
        Thread = std::make_unique<TStreamThread>();
        Thread->Wave = Wave;
        Thread->DeviceIndex = Device;
        Thread->ClockHz = 2500000.0;
        Thread->Resume();
    }

    // The window's stop sequence up to Done.
    void EndRun() {
        Thread->Terminate();
        FakeDevice::Release();
        ASSERT_TRUE(Thread->WaitFor(Guard));
        ASSERT_TRUE(Thread->Done.load(std::memory_order_acquire));
    }

    // Waits until the file at path holds exactly expected; false after the guard.
    static bool WaitForContent(const QString &path, const QByteArray &expected) {
        const auto deadline = std::chrono::steady_clock::now() + Guard;
        while (ReadAll(path) != expected) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    QString Provisional() const { return QDir(Dir.path()).filePath(ProvisionalLogName(Start)); }

    QTemporaryDir Dir;
    TARBWave Wave;
    std::unique_ptr<TStreamThread> Thread;
};

TEST_F(ProvisionalLogTest, IsNamedForTheStartAndKeptInTheGivenDirectory) {
    EXPECT_EQ(ProvisionalLogName(QStringLiteral("20261215 101500")),
              QStringLiteral("20261215 101500 (running).log"));
    StartRun(Dir.path(), 0);
    EXPECT_EQ(ProvisionalLogPath(), Provisional());
}

TEST_F(ProvisionalLogTest, DefaultsToTheWorkingDirectory) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Dir.path()));
    StartRun(QString(), 2);
    QDir::setCurrent(previous);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    ASSERT_TRUE(StopProvisionalLog(false));
    EXPECT_EQ(Entries(Dir.path()), QStringList{ProvisionalLogName(Start)});
    EXPECT_EQ(ReadAll(Provisional()), ReportBytes(RateStats));
}

// What stop leaves: the provisional log goes once the final log is written, and stays as the
// run's record, holding the final table, when the final log could not be written.
class ProvisionalStopTest : public ProvisionalLogTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(ProvisionalStopTest, HoldsTheLatestSnapshotAndStopRemovesOrKeepsIt) {
    const bool remove = GetParam();
    constexpr int Tests = 3;
    StartRun(Dir.path(), Tests);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));

    // The worker waits inside the next test: the snapshot is the table after Tests tests.
    auto snapshot = std::make_unique<TRateStats>();
    const TSnapshotInfo info = TakeSnapshot(*snapshot);
    ASSERT_EQ(info.Version, uint64_t{Tests});
    ASSERT_EQ(TotalTests(*snapshot), Tests);
    EXPECT_TRUE(WaitForContent(Provisional(), ReportBytes(*snapshot)))
        << ReadAll(Provisional()).toStdString();
    EXPECT_EQ(Entries(Dir.path()), QStringList{ProvisionalLogName(Start)});

    EndRun();
    QString logName = QString::fromLatin1(Start);
    QString error;
    ASSERT_TRUE(WriteRunReport(logName, RateStats, &error, Dir.path())) << error.toStdString();
    EXPECT_TRUE(StopProvisionalLog(remove));
    EXPECT_TRUE(ProvisionalLogError().isEmpty()) << ProvisionalLogError().toStdString();

    if (remove) {
        EXPECT_EQ(Entries(Dir.path()), QStringList{logName});
    } else {
        QStringList expected{logName, ProvisionalLogName(Start)};
        expected.sort();
        EXPECT_EQ(Entries(Dir.path()), expected);
        EXPECT_EQ(ReadAll(Provisional()), ReadAll(QDir(Dir.path()).filePath(logName)));
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, ProvisionalStopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Remove" : "Keep");
                         });

TEST_F(ProvisionalLogTest, AReaderAlwaysFindsAWholeLogThatNeverGoesBack) {
    constexpr int Versions = 40; // distinct file contents to watch
    StartRun(Dir.path());        // runs freely, a copy after every test

    const auto deadline = std::chrono::steady_clock::now() + Guard;
    QByteArray last;
    int versions = 0;
    int64_t lastTests = 0;
    bool appeared = false;
    while (versions < Versions && std::chrono::steady_clock::now() < deadline) {
        QFile file(Provisional());
        if (!file.open(QIODevice::ReadOnly)) {
            ASSERT_FALSE(appeared) << "the provisional log went missing";
            std::this_thread::yield();
            continue;
        }
        appeared = true;
        const QByteArray bytes = file.readAll();
        if (bytes == last) {
            std::this_thread::yield();
            continue;
        }
        int64_t tests = 0;
        std::string why;
        ASSERT_TRUE(WholeLog(bytes, tests, why)) << why;
        ASSERT_GE(tests, lastTests) << "an older table replaced a newer one";
        ASSERT_GT(tests, 0); // only copies after completed tests are written
        last = bytes;
        lastTests = tests;
        ++versions;
    }
    EndRun();
    EXPECT_EQ(versions, Versions) << "the writer made too few versions within the guard";

    ASSERT_TRUE(StopProvisionalLog(false));
    EXPECT_EQ(ReadAll(Provisional()), ReportBytes(RateStats));
    EXPECT_EQ(Entries(Dir.path()), QStringList{ProvisionalLogName(Start)});
}

TEST_F(ProvisionalLogTest, AWriteFailureIsRememberedAndNeitherTheRunNorTheWriterStops) {
    const QString missing = QDir(Dir.path()).filePath("gone");
    const QString path = QDir(missing).filePath(ProvisionalLogName(Start));
    constexpr int Tests = 4;
    StartRun(missing, Tests);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard)); // every test completed regardless
    const auto deadline = std::chrono::steady_clock::now() + Guard;
    while (ProvisionalLogError().isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const QString error = ProvisionalLogError();
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
    EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(ENOENT))))
        << error.toStdString();
    EXPECT_TRUE(Entries(Dir.path()).isEmpty()) << Entries(Dir.path()).join(", ").toStdString();

    // Once the directory is back, the next snapshot (the final one here) is written.
    ASSERT_TRUE(QDir().mkpath(missing));
    EndRun();
    auto snapshot = std::make_unique<TRateStats>();
    EXPECT_EQ(TakeSnapshot(*snapshot).Tests, Tests);
    ASSERT_TRUE(StopProvisionalLog(false));
    EXPECT_EQ(ReadAll(path), ReportBytes(RateStats));
    EXPECT_TRUE(ProvisionalLogError().isEmpty()) << ProvisionalLogError().toStdString();
    EXPECT_EQ(Entries(missing), QStringList{ProvisionalLogName(Start)});
}

TEST_F(ProvisionalLogTest, TheApplicationsEndStopsTheWriterAndKeepsTheFile) {
    // A window closed during a run ends the program without the stop sequence.
    int argc = 1;
    char name[] = "report_tests";
    char *argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    StartRun(Dir.path(), 2);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    application.reset();

    EXPECT_EQ(WaitForSnapshot(0, Guard), swClosed); // only a stop closes the hand-off
    EXPECT_EQ(ReadAll(Provisional()), ReportBytes(RateStats));
    EXPECT_EQ(Entries(Dir.path()), QStringList{ProvisionalLogName(Start)});
}

TEST_F(ProvisionalLogTest, AnEarlierRunsProvisionalLogKeepsItsName) {
    {
        QFile earlier(Provisional());
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        ASSERT_EQ(earlier.write("earlier run"), 11);
    }
    const QString second = ProvisionalLogName(Start).chopped(4) + " (2).log";
    StartRun(Dir.path(), 1);
    EXPECT_EQ(ProvisionalLogPath(), QDir(Dir.path()).filePath(second));
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    ASSERT_TRUE(StopProvisionalLog(false));

    EXPECT_EQ(ReadAll(Provisional()), QByteArray("earlier run"));
    EXPECT_EQ(ReadAll(QDir(Dir.path()).filePath(second)), ReportBytes(RateStats));
    QStringList expected{ProvisionalLogName(Start), second};
    expected.sort();
    EXPECT_EQ(Entries(Dir.path()), expected);
}

} // namespace
