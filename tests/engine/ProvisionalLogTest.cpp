// The provisional log of a running soak test, with a worker on the fake device feeding it: the
// file holds the latest snapshot in the final log's bytes, is replaced whole while a reader
// watches, stays or goes at stop as asked, leaves no temporary behind, never takes an earlier
// run's file, carries the device's suffix, and a write failure is remembered and counted without
// stopping the run.
#include "FakeDevice.h"
#include "RunReport.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestFiles::Entries;
using TestFiles::ReadAll;
using TestFiles::TTempDir;
using TestFiles::WriteNew;

constexpr char Start[] = "20240611 101500";
constexpr uint32_t Device = 1;
constexpr uint32_t Seed = 7;
// Hang guards only: every wait below ends far sooner in a working build. The longer one is for a
// wait on many synced writes, which a busy machine can slow down a great deal.
constexpr auto Guard = 20s;
constexpr auto HangGuard = 8min;

const std::string Header("Hz\tTests\tResets/100\r\n");

std::string Joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

int64_t TotalTests(const TRateStats &stats) {
    int64_t total = 0;
    for (const TRateStat &stat : stats)
        total += stat.Tests;
    return total;
}

bool AllDigits(const std::string &field) {
    return !field.empty() &&
           std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks that bytes are a complete log: the header first, then only whole data lines and gap
// markers, each ended by CR LF. Adds up the tests column into tests; says what is wrong in why.
bool WholeLog(const std::string &bytes, int64_t &tests, std::string &why) {
    tests = 0;
    if (!bytes.starts_with(Header)) {
        why = "no header: " + bytes.substr(0, 40);
        return false;
    }
    for (size_t at = Header.size(); at < bytes.size();) {
        const size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            why = "an unfinished last line";
            return false;
        }
        const std::string line = bytes.substr(at, end - at);
        at = end + 2;
        if (line == "\x85")
            continue;
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        if (fields.size() != 3 || !AllDigits(fields[0]) || !AllDigits(fields[1]) ||
            fields[2].empty() || Contains(line, "\r") || Contains(line, "\n")) {
            why = "a broken line: " + line;
            return false;
        }
        tests += std::stoll(fields[1]);
    }
    return true;
}

class ProvisionalLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.Valid());
        StreamKind = skDAC;
        FakeDevice::Install();
        BuildWave(Wave);
        Stats = std::make_unique<TRunStats>();
        Log = std::make_unique<TProvisionalLog>();
    }

    void TearDown() override {
        if (Thread) {
            Thread->Terminate();
            FakeDevice::Unblock();
            Thread->WaitFor(Guard);
            Thread.reset();
        }
        if (Log)
            Log->Stop(false);
        FakeDevice::Uninstall();
        StreamKind = skNone;
    }

    // The run's start sequence: clear, start the provisional log, then the worker, which copies
    // the table after every test. With holdAfterTests, the first frame after that many tests is
    // held.
    void StartRun(const fs::path &dir, int64_t holdAfterTests = -1,
                  const std::string &suffix = {}) {
        if (holdAfterTests >= 0)
            FakeDevice::HoldFrame(holdAfterTests * FramesPerTest + 1);
        Stats->Clear(2500000.0, Seed);
        Log->Start(Stats->Snapshots, Start, dir, suffix);
        Thread = std::make_unique<TStreamThread>(*Stats);
        Thread->Wave = Wave;
        Thread->DeviceIndex = Device;
        Thread->ClockHz = 2500000.0;
        Thread->Period = std::chrono::nanoseconds(0);
        Thread->Resume();
    }

    // The run's stop sequence up to Done.
    void EndRun() {
        Thread->Terminate();
        FakeDevice::Release();
        ASSERT_TRUE(Thread->WaitFor(Guard));
        ASSERT_TRUE(Thread->Done.load(std::memory_order_acquire));
    }

    // Waits until the file at path holds exactly expected; false after the guard.
    static bool WaitForContent(const fs::path &path, const std::string &expected) {
        const auto deadline = std::chrono::steady_clock::now() + Guard;
        while (ReadAll(path) != expected) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits until done() holds; false after the guard.
    template <typename F> static bool WaitUntil(F done) {
        const auto deadline = std::chrono::steady_clock::now() + Guard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    fs::path Provisional() const { return Dir.Path() / ProvisionalLogName(Start); }

    TTempDir Dir;
    TARBWave Wave;
    std::unique_ptr<TRunStats> Stats; // outlives the log's writer and the worker
    std::unique_ptr<TProvisionalLog> Log;
    std::unique_ptr<TStreamThread> Thread;
};

TEST_F(ProvisionalLogTest, IsNamedForTheStartAndKeptInTheGivenDirectory) {
    EXPECT_EQ(ProvisionalLogName("20261215 101500"), "20261215 101500 (running).log");
    StartRun(Dir.Path(), 0);
    EXPECT_EQ(Log->Path(), Provisional());
}

TEST_F(ProvisionalLogTest, DefaultsToTheWorkingDirectory) {
    {
        const TestFiles::TWorkingDirectory here(Dir.Path());
        ASSERT_TRUE(here.Changed());
        StartRun(fs::path(), 2);
    }
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    ASSERT_TRUE(Log->Stop(false));
    EXPECT_EQ(Entries(Dir.Path()), std::vector<std::string>{ProvisionalLogName(Start)});
    EXPECT_EQ(ReadAll(Provisional()), ReportBytes(Stats->RateStats));
}

// What stop leaves: the provisional log goes once the final log is written, and stays as the
// run's record, holding the final table, when the final log could not be written.
class ProvisionalStopTest : public ProvisionalLogTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(ProvisionalStopTest, HoldsTheLatestSnapshotAndStopRemovesOrKeepsIt) {
    const bool remove = GetParam();
    constexpr int Tests = 3;
    StartRun(Dir.Path(), Tests);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));

    // The worker waits inside the next test: the snapshot is the table after Tests tests.
    auto snapshot = std::make_unique<TRateStats>();
    const TSnapshotInfo info = Stats->Snapshots.Take(*snapshot);
    ASSERT_EQ(info.Version, uint64_t{Tests});
    ASSERT_EQ(TotalTests(*snapshot), Tests);
    EXPECT_TRUE(WaitForContent(Provisional(), ReportBytes(*snapshot))) << ReadAll(Provisional());
    EXPECT_EQ(Entries(Dir.Path()), std::vector<std::string>{ProvisionalLogName(Start)});

    EndRun();
    std::string logName = Start;
    std::string error;
    ASSERT_TRUE(WriteRunReport(logName, Stats->RateStats, &error, Dir.Path())) << error;
    EXPECT_TRUE(Log->Stop(remove));
    EXPECT_TRUE(Log->Error().empty()) << Log->Error();

    if (remove) {
        EXPECT_EQ(Entries(Dir.Path()), std::vector<std::string>{logName});
    } else {
        std::vector<std::string> expected{logName, ProvisionalLogName(Start)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Entries(Dir.Path()), expected);
        EXPECT_EQ(ReadAll(Provisional()), ReadAll(Dir.Path() / logName));
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, ProvisionalStopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Remove" : "Keep");
                         });

TEST_F(ProvisionalLogTest, AReaderAlwaysFindsAWholeLogThatNeverGoesBack) {
    // The worker completes this many tests, a copy after each, then waits in the next one; the
    // reader watches until the file holds the last of them, however long a busy machine takes.
    constexpr int Tests = 40;
    StartRun(Dir.Path(), Tests);

    const auto deadline = std::chrono::steady_clock::now() + HangGuard;
    std::string last;
    int versions = 0;
    int64_t lastTests = -1;
    while (lastTests < Tests) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the log never reached " << Tests << " tests; it holds " << lastTests;
        std::ifstream file(Provisional(), std::ios::binary);
        // Taken at the start, the file is there from then on.
        ASSERT_TRUE(file) << "the provisional log went missing";
        const std::string bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
        if (bytes == last) {
            std::this_thread::yield();
            continue;
        }
        int64_t tests = 0;
        std::string why;
        ASSERT_TRUE(WholeLog(bytes, tests, why)) << why;
        ASSERT_GE(tests, lastTests) << "an older table replaced a newer one";
        last = bytes;
        lastTests = tests;
        ++versions;
    }
    EXPECT_GE(versions, 1);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();

    ASSERT_TRUE(Log->Stop(false));
    EXPECT_EQ(ReadAll(Provisional()), ReportBytes(Stats->RateStats));
    EXPECT_EQ(Entries(Dir.Path()), std::vector<std::string>{ProvisionalLogName(Start)});
}

TEST_F(ProvisionalLogTest, AWriteFailureIsRememberedAndNeitherTheRunNorTheWriterStops) {
    const fs::path missing = Dir.Path() / "gone";
    const fs::path path = missing / ProvisionalLogName(Start);
    constexpr int Tests = 4;
    StartRun(missing, Tests);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard)); // every test completed regardless
    WaitUntil([this] { return !Log->Error().empty(); });
    const std::string error = Log->Error();
    EXPECT_TRUE(Contains(error, path.string())) << error;
    EXPECT_TRUE(Contains(error, std::strerror(ENOENT))) << error;
    EXPECT_TRUE(Entries(Dir.Path()).empty()) << Joined(Entries(Dir.Path()));

    // Once the directory is back, the next snapshot (the final one here) is written.
    ASSERT_TRUE(fs::create_directories(missing));
    EndRun();
    auto snapshot = std::make_unique<TRateStats>();
    EXPECT_EQ(Stats->Snapshots.Take(*snapshot).Tests, Tests);
    ASSERT_TRUE(Log->Stop(false));
    EXPECT_EQ(ReadAll(path), ReportBytes(Stats->RateStats));
    EXPECT_TRUE(Log->Error().empty()) << Log->Error();
    EXPECT_EQ(Entries(missing), std::vector<std::string>{ProvisionalLogName(Start)});
}

TEST_F(ProvisionalLogTest, FailuresGrowWhileTheDirectoryIsGoneMidRun) {
    const fs::path logs = Dir.Path() / "logs";
    ASSERT_TRUE(fs::create_directory(logs));
    const fs::path path = logs / ProvisionalLogName(Start);
    StartRun(logs); // runs freely, a copy after every test
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(path); }));
    EXPECT_EQ(Log->Failures(), 0u);

    // Moved away in one step, so no write can land in between.
    fs::rename(logs, Dir.Path() / "moved");
    ASSERT_TRUE(WaitUntil([this] { return Log->Failures() > 0; }));
    const uint64_t first = Log->Failures();
    // Every later snapshot is tried again, and fails again.
    EXPECT_TRUE(WaitUntil([&] { return Log->Failures() > first; }));
    const std::string error = Log->Error();
    EXPECT_TRUE(Contains(error, path.string())) << error;
    EXPECT_TRUE(Contains(error, std::strerror(ENOENT))) << error;
    EXPECT_GT(Thread->Frames.load(), 0); // the run goes on

    EndRun();
    EXPECT_TRUE(Log->Stop(false)); // keeping a file never fails the stop
    EXPECT_GT(Log->Failures(), first);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ProvisionalLogTest, DestroyingItWithTheWriterGoingStopsTheWriterAndKeepsTheFile) {
    // A program ended during a run, without the stop sequence.
    StartRun(Dir.Path(), 2);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    Log.reset();

    EXPECT_EQ(Stats->Snapshots.Wait(0, Guard), swClosed); // only a stop closes the hand-off
    EXPECT_EQ(ReadAll(Provisional()), ReportBytes(Stats->RateStats));
    EXPECT_EQ(Entries(Dir.Path()), std::vector<std::string>{ProvisionalLogName(Start)});
}

TEST_F(ProvisionalLogTest, AnEarlierRunsProvisionalLogKeepsItsName) {
    ASSERT_TRUE(WriteNew(Provisional(), "earlier run"));
    const std::string name = ProvisionalLogName(Start);
    const std::string second = name.substr(0, name.size() - 4) + " (2).log";
    StartRun(Dir.Path(), 1);
    EXPECT_EQ(Log->Path(), Dir.Path() / second);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    ASSERT_TRUE(Log->Stop(false));

    EXPECT_EQ(ReadAll(Provisional()), "earlier run");
    EXPECT_EQ(ReadAll(Dir.Path() / second), ReportBytes(Stats->RateStats));
    std::vector<std::string> expected{ProvisionalLogName(Start), second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(Dir.Path()), expected);
}

TEST_F(ProvisionalLogTest, TheDevicesSuffixComesBeforeRunningAndAnyCopyNumber) {
    const std::string Suffix = " device 3";
    EXPECT_EQ(ProvisionalLogName("20261215 101500", Suffix),
              "20261215 101500 device 3 (running).log");
    // The same device's earlier file takes the name; another device's does not matter.
    const std::string own = "20240611 101500 device 3 (running).log";
    const std::string copy = "20240611 101500 device 3 (running) (2).log";
    ASSERT_TRUE(WriteNew(Dir.Path() / own, "earlier run"));
    ASSERT_TRUE(WriteNew(Provisional(), "other device"));
    StartRun(Dir.Path(), 1, Suffix);
    EXPECT_EQ(Log->Path(), Dir.Path() / copy);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EndRun();
    ASSERT_TRUE(Log->Stop(false));

    EXPECT_EQ(ReadAll(Dir.Path() / own), "earlier run");
    EXPECT_EQ(ReadAll(Provisional()), "other device");
    EXPECT_EQ(ReadAll(Dir.Path() / copy), ReportBytes(Stats->RateStats));
    std::vector<std::string> expected{ProvisionalLogName(Start), own, copy};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(Dir.Path()), expected);
}

} // namespace
