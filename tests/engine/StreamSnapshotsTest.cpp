// The worker's snapshots of the statistics for another thread, against the recording fake
// device: copies taken during a run are whole tables and the last is the final one, how often
// they are made, and opening and closing the hand-off.
#include "FakeDevice.h"
#include "StreamThreads.h"
#include "WorkerFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace worker_test;

// ---- Snapshots of the statistics for another thread

// The hand-off does not depend on the stream kind; one kind is enough.
class SnapshotTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        Stats->Snapshots.Open();
    }
    void TearDown() override {
        WorkerTest::TearDown();
        Stats->Snapshots.Close();
    }
};

// What a thread taking copies during a run saw; checked on the test thread.
struct TReaderLog {
    int Copies = 0;
    bool SawFinal = false;
    std::vector<std::string> Faults;
};

// Takes every copy it can until the final one or the close, checking that each is one whole
// table: its tests add up to the count the worker attached, the version only grows, and no entry
// ever shrinks.
void ReadCopies(TSnapshots &snapshots, TReaderLog &log) {
    auto previous = std::make_unique<TRateStats>();
    previous->fill(TRateStat{0, 0});
    auto copy = std::make_unique<TRateStats>();
    uint64_t seen = 0;
    for (;;) {
        const TSnapshotWait wait = snapshots.Wait(seen, Guard);
        if (wait == swTimedOut) {
            log.Faults.push_back("no copy and no close within the guard");
            return;
        }
        // After a close the last copy is still taken: it may be one not yet seen.
        const TSnapshotInfo info = snapshots.Take(*copy);
        if (info.Version <= seen) {
            if (wait == swNewer)
                log.Faults.push_back("version " + std::to_string(info.Version) + " after " +
                                     std::to_string(seen));
            return;
        }
        ++log.Copies;
        if (TotalTests(*copy) != info.Tests)
            log.Faults.push_back("copy " + std::to_string(info.Version) + " holds " +
                                 std::to_string(TotalTests(*copy)) + " tests, made after " +
                                 std::to_string(info.Tests));
        for (size_t k = 0; k < copy->size(); ++k)
            if ((*copy)[k].Tests < (*previous)[k].Tests ||
                (*copy)[k].Resets < (*previous)[k].Resets)
                log.Faults.push_back("entry " + std::to_string(k) + " shrank in copy " +
                                     std::to_string(info.Version));
        seen = info.Version;
        std::swap(previous, copy);
        log.SawFinal = info.Final;
        if (info.Final || wait == swClosed)
            return;
    }
}

TEST_P(SnapshotTest, CopiesTakenDuringTheRunAreWholeAndTheLastIsTheFinalTable) {
    constexpr int Tests = 300;
    Period = std::chrono::nanoseconds(0);
    FakeDevice::OnFrame([this](int64_t frame) { IssueResetsMidTest(frame); });
    TReaderLog log;
    std::thread reader(ReadCopies, std::ref(Stats->Snapshots), std::ref(log));
    RunTests(700000.0, Tests);
    Stats->Snapshots.Close(); // ends the reader even if it missed the final copy
    reader.join();

    for (const std::string &fault : log.Faults)
        ADD_FAILURE() << fault;
    EXPECT_GT(log.Copies, 0);
    EXPECT_TRUE(log.SawFinal);

    auto last = std::make_unique<TRateStats>();
    const TSnapshotInfo info = Stats->Snapshots.Take(*last);
    EXPECT_TRUE(info.Final);
    EXPECT_EQ(info.Version, uint64_t{Tests} + 1); // one per test, then the final one
    EXPECT_EQ(info.Tests, Tests);
    EXPECT_EQ(TotalTests(*last), Tests);
    EXPECT_TRUE(SameTable(*last, Stats->RateStats));
}

struct TPeriodCase {
    const char *Name;
    std::chrono::nanoseconds Period;
    int Tests;
    uint64_t Versions; // copies made in the run, the final one included
};

const TPeriodCase PeriodCases[] = {
    {"EveryTestWithZeroPeriod", std::chrono::nanoseconds(0), 25, 26},
    {"FirstTestAndEndWithLongPeriod", std::chrono::hours(1), 25, 2},
    {"OnlyEndWithoutCompletedTest", std::chrono::hours(1), 0, 1},
};

TEST_P(SnapshotTest, CopiesAreMadeAfterTheFirstTestWhenThePeriodHasPassedAndAtTheEnd) {
    for (const TPeriodCase &c : PeriodCases) {
        SCOPED_TRACE(c.Name);
        FakeDevice::Uninstall(); // a fresh record and hold for each case
        FakeDevice::Install();
        Stats->Snapshots.Open();
        Period = c.Period;
        RunTests(2000000.0, c.Tests);
        Thread.reset();

        auto last = std::make_unique<TRateStats>();
        const TSnapshotInfo info = Stats->Snapshots.Take(*last);
        EXPECT_EQ(info.Version, c.Versions);
        EXPECT_EQ(info.Tests, c.Tests);
        EXPECT_TRUE(info.Final);
        EXPECT_TRUE(SameTable(*last, Stats->RateStats));
    }
}

TEST_P(SnapshotTest, CopiesAreNoMoreFrequentThanThePeriod) {
    constexpr auto CopyPeriod = 40ms;
    constexpr int Tests = 40;
    Period = CopyPeriod;
    // A test then lasts at least 10 ms.
    FakeDevice::OnFrame([](int64_t) { std::this_thread::sleep_for(100us); });
    const auto began = std::chrono::steady_clock::now();
    RunTests(3000000.0, Tests);
    const auto elapsed = std::chrono::steady_clock::now() - began;

    auto last = std::make_unique<TRateStats>();
    const TSnapshotInfo info = Stats->Snapshots.Take(*last);
    // Copies after tests lie at least a period apart inside the run; then the final one.
    const auto bound = static_cast<uint64_t>(1 + elapsed / CopyPeriod + 1);
    EXPECT_GE(info.Version, 2u);
    EXPECT_LE(info.Version, bound)
        << "run took " << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
    EXPECT_TRUE(SameTable(*last, Stats->RateStats));
}

TEST_P(SnapshotTest, OpeningClearsAndClosingWakesAWaiter) {
    Period = std::chrono::nanoseconds(0);
    RunTests(1500000.0, 3);
    TSnapshots &snapshots = Stats->Snapshots;
    auto copy = std::make_unique<TRateStats>();
    ASSERT_EQ(snapshots.Take(*copy).Version, 4u);
    ASSERT_EQ(TotalTests(*copy), 3);

    snapshots.Open();
    const TSnapshotInfo cleared = snapshots.Take(*copy);
    EXPECT_EQ(cleared.Version, 0u);
    EXPECT_EQ(cleared.Tests, 0);
    EXPECT_FALSE(cleared.Final);
    EXPECT_TRUE(AllZero(*copy));
    EXPECT_EQ(snapshots.Wait(0, 20ms), swTimedOut);

    TSnapshotWait woken = swNewer;
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto began = std::chrono::steady_clock::now();
        woken = snapshots.Wait(0, Guard);
        waited = std::chrono::steady_clock::now() - began;
    });
    std::this_thread::sleep_for(50ms); // lets the waiter block first
    snapshots.Close();
    waiter.join();
    EXPECT_EQ(woken, swClosed);
    EXPECT_LT(waited, Guard / 2); // woken by the close, not by its own time-out

    // Closed wins over a newer copy, and the copy can still be taken.
    snapshots.Publish(Stats->RateStats, 0, true);
    EXPECT_EQ(snapshots.Wait(0, Guard), swClosed);
    EXPECT_EQ(snapshots.Take(*copy).Version, 1u);
}

INSTANTIATE_TEST_SUITE_P(Dac, SnapshotTest, ::testing::Values(skDAC),
                         [](const ::testing::TestParamInfo<TStreamKind> &) {
                             return std::string("DAC");
                         });

} // namespace
