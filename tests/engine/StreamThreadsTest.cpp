// The soak worker against a recording fake device: what each test charges to the run's
// statistics, the rate-changed notices, termination mid-test and while a frame is stalled, resets
// issued from another thread while tests end or while a close is stalled, failed tests and the
// ends a worker comes to by itself.
#include "StreamThreads.h"

#include "FakeDevice.h"
#include "WorkerFixture.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace worker_test;

TEST_P(WorkerTest, EachTestChargesOneEntryAndAnnouncesTheNextRate) {
    constexpr int Tests = 40;
    constexpr double StartHz = 1234500.0;
    FakeDevice::OnFrame([this](int64_t frame) { IssueResetsMidTest(frame); });
    RunTests(StartHz, Tests);

    const std::vector<double> opens = FakeDevice::OpenClocks();
    ASSERT_EQ(opens.size(), size_t{Tests + 1}); // the last one was cut short
    EXPECT_EQ(opens[0], StartHz);
    ExpectStreamCycles(Tests + 1);
    EXPECT_EQ(FakeDevice::Frames(), int64_t{Tests} * FramesPerTest + 1);

    // Test i ran at opens[i - 1]; every later test opens at exactly the rate announced before it.
    const auto notices = TakeNotices();
    ASSERT_EQ(notices.size(), size_t{Tests});
    for (size_t i = 0; i < notices.size(); ++i) {
        const uintptr_t hz = notices[i].first;
        EXPECT_EQ(hz % 100, 0u) << "notice " << i;
        EXPECT_GE(hz, 44100u) << "notice " << i;
        EXPECT_LE(hz, 4410000u) << "notice " << i;
        EXPECT_EQ(notices[i].second, 0) << "notice " << i;
        EXPECT_EQ(opens[i + 1], static_cast<double>(hz)) << "notice " << i;
    }

    TRateStats expected{};
    for (int test = 1; test <= Tests; ++test) {
        const auto index = static_cast<size_t>(opens[static_cast<size_t>(test - 1)] / 100.0);
        expected[index].Tests += 1;
        expected[index].Resets += IssuedInTest[test];
    }
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(Stats->RateStats[k].Tests, expected[k].Tests) << "index " << k;
        EXPECT_EQ(Stats->RateStats[k].Resets, expected[k].Resets) << "index " << k;
    }
    EXPECT_EQ(Stats->Resets.load(), 0); // the cut test issued none
}

TEST_P(WorkerTest, TerminateAfter37FramesChargesNothingAndClosesOnce) {
    FakeDevice::HoldFrame(37);
    FakeDevice::OnFrame([this](int64_t frame) {
        if (frame == 10)
            Stats->Resets.fetch_add(2);
    });
    Start(1000000.0);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    Thread->Terminate();
    FakeDevice::Release();
    ASSERT_TRUE(Thread->WaitFor(Guard));

    EXPECT_TRUE(Thread->Done.load(std::memory_order_acquire));
    EXPECT_EQ(Thread->Reps.load(), 37);
    EXPECT_EQ(FakeDevice::Frames(), 37);
    ExpectStreamCycles(1);
    EXPECT_TRUE(AllZero(Stats->RateStats));
    EXPECT_EQ(Stats->Resets.load(), 2); // an unfinished test leaves its resets uncharged
    EXPECT_TRUE(TakeNotices().empty());
}

TEST_P(WorkerTest, DestroyingARunningWorkerEndsIt) {
    FakeDevice::HoldFrame(150);
    Start(1000000.0);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    // Released only once the destructor is waiting, so the worker must see the request to end.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FakeDevice::Release();
    });
    Thread.reset();
    release.join();
    EXPECT_EQ(FakeDevice::Frames(), 150); // it ended within the test it was in
    ExpectStreamCycles(2);
}

TEST_P(WorkerTest, TerminateDuringStalledFrameEndsOnlyAfterReset) {
    FakeDevice::HoldFrame(5);
    Start(500000.0);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    Thread->Terminate();

    // Still inside the stalled frame: terminating alone must not end the worker.
    EXPECT_FALSE(Thread->WaitFor(200ms));
    EXPECT_FALSE(Thread->Done.load(std::memory_order_acquire));
    EXPECT_EQ(Thread->Reps.load(), 4);
    EXPECT_EQ(FakeDevice::Calls().size(), ExpectedCycle().size() - 1); // not closed yet

    // The stop sequence's reset.
    Stats->IssueReset(Device);
    ASSERT_TRUE(Thread->WaitFor(Guard));
    EXPECT_TRUE(Thread->Done.load(std::memory_order_acquire));
    EXPECT_EQ(Thread->Reps.load(), 5); // the released frame counts
    EXPECT_EQ(FakeDevice::ChipResets(), 1);
    const std::vector<FakeDevice::TCall> calls = FakeDevice::Calls();
    ASSERT_EQ(calls.size(), ExpectedCycle().size() + 1);
    EXPECT_EQ(calls[calls.size() - 2].Name, "PELDAQ_ResetChip");
    EXPECT_EQ(calls.back().Name, ExpectedCycle().back());
    EXPECT_TRUE(AllZero(Stats->RateStats));
}

TEST_P(WorkerTest, OddStartRateRunsExactlyAndChargesRoundedEntry) {
    constexpr double StartHz = 4000050.0;
    FakeDevice::HoldFrame(FramesPerTest + 1);
    Stats->Clear(StartHz, Seed);
    EXPECT_EQ(Stats->RateIndex, 40000); // 40000.5 goes to the even neighbour
    RunTests(StartHz, 1);

    const std::vector<double> opens = FakeDevice::OpenClocks();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], 4000050.0);
    TRateStats expected{};
    expected[40000] = TRateStat{0, 1};
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(Stats->RateStats[k].Tests, expected[k].Tests) << "index " << k;
        EXPECT_EQ(Stats->RateStats[k].Resets, expected[k].Resets) << "index " << k;
    }
    const auto notices = TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(opens[1], static_cast<double>(notices[0].first));
}

// Stands in for the window's resets: increments Resets as fast as it can, counting each one,
// until it is destroyed.
class THammer {
public:
    explicit THammer(TRunStats &stats)
        : FThread([this, &stats] {
              while (!FStop.load()) {
                  stats.Resets.fetch_add(1);
                  FIssued.fetch_add(1);
                  std::this_thread::yield();
              }
          }) {}
    THammer(const THammer &) = delete;
    THammer &operator=(const THammer &) = delete;
    ~THammer() { Stop(); }
    void Stop() {
        FStop.store(true);
        if (FThread.joinable())
            FThread.join();
    }
    int64_t Issued() const { return FIssued.load(); }

private:
    std::atomic<bool> FStop{false};
    std::atomic<int64_t> FIssued{0};
    std::thread FThread;
};

TEST_P(WorkerTest, ResetsFromAnotherThreadAreAllCharged) {
    constexpr int Tests = 2000;
    // On a busy machine the fake's instant tests could all be over before the hammer's thread
    // first runs: the first test waits in its middle until the hammer has begun.
    static std::atomic<THammer *> started{nullptr};
    started.store(nullptr);
    FakeDevice::OnFrame([](int64_t frame) {
        if (frame != FramesPerTest / 2)
            return;
        const auto until = std::chrono::steady_clock::now() + Guard;
        while (std::chrono::steady_clock::now() < until &&
               (started.load() == nullptr || started.load()->Issued() == 0))
            std::this_thread::yield();
    });
    StartTests(300000.0, Tests); // clears Resets, so the hammer starts after it
    THammer hammer(*Stats);
    started.store(&hammer);
    FinishTests();
    hammer.Stop();

    int64_t charged = 0;
    int64_t tests = 0;
    for (const TRateStat &stat : Stats->RateStats) {
        charged += stat.Resets;
        tests += stat.Tests;
    }
    EXPECT_EQ(tests, Tests);
    EXPECT_GT(hammer.Issued(), 0);
    EXPECT_EQ(charged + Stats->Resets.load(), hammer.Issued());
}

// ---- Resets around the close, failed tests, and ends of the worker's own

TEST_P(WorkerTest, AResetThatReleasesAStalledCloseIsChargedToTheStalledStream) {
    FakeDevice::HoldClose(1);
    MaxTests = 2;
    Start(800000.0);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    ResetAsTheController();
    ASSERT_TRUE(Thread->WaitFor(Guard));
    EXPECT_EQ(Thread->End.load(), weTestLimit);

    // The reset came while the first stream was closing, before the second one opened.
    const std::vector<FakeDevice::TCall> calls = FakeDevice::Calls();
    const size_t cycle = ExpectedCycle().size();
    ASSERT_EQ(calls.size(), 2 * cycle + 1);
    EXPECT_EQ(calls[cycle - 1].Name, ExpectedCycle().back());
    EXPECT_EQ(calls[cycle].Name, "PELDAQ_ResetChip");

    const std::vector<double> opens = FakeDevice::OpenClocks();
    ASSERT_EQ(opens.size(), 2u);
    ASSERT_NE(EntryOf(opens[0]), EntryOf(opens[1])) << "the seed must move the second test";
    TRateStats expected{};
    expected[EntryOf(opens[0])] = TRateStat{1, 1}; // the test whose close stalled
    expected[EntryOf(opens[1])] = TRateStat{0, 1};
    ExpectEntries(Stats->RateStats, expected);
    EXPECT_EQ(Stats->ChargedResets.load(), 1);
    EXPECT_EQ(Stats->Resets.load(), 0);
}

TEST_P(WorkerTest, AFailedFrameFailsItsTestWhoseResetsAreChargedToNone) {
    FakeDevice::FailFrames(FramesPerTest + 50, 1, Failure); // within the second test
    FakeDevice::OnFrame([this](int64_t frame) {
        if (frame == 30)
            Stats->Resets.fetch_add(1); // first test: charged
        if (frame == FramesPerTest + 20)
            Stats->Resets.fetch_add(2); // second test, before its failure
    });
    MaxTests = 2;
    Start(900000.0);
    ASSERT_TRUE(Thread->WaitFor(Guard));
    EXPECT_EQ(Thread->End.load(), weTestLimit); // only completed tests count towards the limit

    // One open per test: the first and third completed, the second failed.
    const std::vector<double> opens = FakeDevice::OpenClocks();
    ASSERT_EQ(opens.size(), 3u);
    TRateStats expected{};
    expected[EntryOf(opens[0])].Tests += 1;
    expected[EntryOf(opens[0])].Resets += 1;
    expected[EntryOf(opens[2])].Tests += 1;
    ExpectEntries(Stats->RateStats, expected);
    EXPECT_EQ(Stats->Tests.load(), 2);
    EXPECT_EQ(Stats->FailedTests.load(), 1);
    EXPECT_EQ(Stats->ChargedResets.load(), 1);
    EXPECT_EQ(Stats->UnchargedResets.load(), 2);
    EXPECT_EQ(Stats->Resets.load(), 0);
    EXPECT_EQ(Stats->LastFailure.load(), Failure);
}

TEST_P(WorkerTest, AFrameReleasedByAResetCountsEvenWhenItFails) {
    FakeDevice::HoldFrame(FramesPerTest + 50);
    FakeDevice::FailReleased(Failure);
    MaxTests = 2;
    Start(600000.0);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    ResetAsTheController();
    ASSERT_TRUE(Thread->WaitFor(Guard));

    EXPECT_EQ(Thread->End.load(), weTestLimit);
    EXPECT_EQ(FakeDevice::Frames(), 2 * FramesPerTest); // the released frame was one of them
    EXPECT_EQ(Thread->Frames.load(), 2 * FramesPerTest);
    EXPECT_EQ(Stats->FailedTests.load(), 0);
    const std::vector<double> opens = FakeDevice::OpenClocks();
    ASSERT_EQ(opens.size(), 2u);
    TRateStats expected{};
    expected[EntryOf(opens[0])].Tests += 1;
    expected[EntryOf(opens[1])].Tests += 1;
    expected[EntryOf(opens[1])].Resets += 1;
    ExpectEntries(Stats->RateStats, expected);
    EXPECT_EQ(Stats->UnchargedResets.load(), 0);
}

// The controller counts a reset while a frame is finishing on its own, and the reset then cuts
// the next frame short: that frame was released by a reset too, though the count moved before it
// began.
TEST_P(WorkerTest, AFrameFailingAfterAResetCountedDuringThePreviousFrameCounts) {
    FakeDevice::FailFrames(FramesPerTest + 51, 1, Failure);
    FakeDevice::OnFrame([this](int64_t frame) {
        if (frame == FramesPerTest + 50) {
            Stats->Resets.fetch_add(1);
            Stats->ChipResets.fetch_add(1);
        }
    });
    MaxTests = 2;
    Start(700000.0);
    ASSERT_TRUE(Thread->WaitFor(Guard));

    EXPECT_EQ(Stats->FailedTests.load(), 0);
    EXPECT_EQ(Stats->UnchargedResets.load(), 0);
    EXPECT_EQ(FakeDevice::Frames(), 2 * FramesPerTest);
    const std::vector<double> opens = FakeDevice::OpenClocks();
    ASSERT_EQ(opens.size(), 2u);
    TRateStats expected{};
    expected[EntryOf(opens[0])].Tests += 1;
    expected[EntryOf(opens[1])].Tests += 1;
    expected[EntryOf(opens[1])].Resets += 1;
    ExpectEntries(Stats->RateStats, expected);
}

struct TGiveUpCase {
    const char *Name;
    std::vector<int64_t> FailingOpens; // stream numbers whose open fails
    int64_t FailFramesFrom;            // every frame from this one fails; 0: none
    int64_t Completed;                 // tests completed before the worker gives up
    int64_t Failed;                    // failed tests in all
};

const TGiveUpCase GiveUpCases[] = {
    {"NoStreamOpens", {1, 2, 3}, 0, 0, 3},
    {"ACompletedTestStartsTheCountAgain", {1, 2, 4, 5, 6}, 0, 1, 5},
    {"FramesFailFromTheThirdTest", {}, 2 * FramesPerTest + 1, 2, 3},
};

TEST_P(WorkerTest, FailedTestsInARowEndTheWorkerAsNotAnswering) {
    for (const TGiveUpCase &c : GiveUpCases) {
        SCOPED_TRACE(c.Name);
        Thread.reset();
        FakeDevice::Uninstall(); // a fresh record and failures for each case
        FakeDevice::Install();
        FakeDevice::FailOpens(c.FailingOpens, Failure);
        if (c.FailFramesFrom > 0)
            FakeDevice::FailFrames(c.FailFramesFrom, std::numeric_limits<int64_t>::max(), Failure);
        EndCalls.store(0);
        EndSeen.store(weNone);
        DoneAtEnd.store(true);
        Start(1100000.0);
        ASSERT_TRUE(Thread->WaitFor(Guard)); // no Terminate: it ends by itself

        EXPECT_TRUE(Thread->Done.load(std::memory_order_acquire));
        EXPECT_EQ(Thread->End.load(), weNotAnswering);
        EXPECT_EQ(EndCalls.load(), 1);
        EXPECT_EQ(EndSeen.load(), weNotAnswering);
        EXPECT_FALSE(DoneAtEnd.load()); // called before Done
        EXPECT_EQ(Stats->FailedTests.load(), c.Failed);
        EXPECT_EQ(Stats->Tests.load(), c.Completed);
        EXPECT_EQ(TotalTests(Stats->RateStats), c.Completed);
        EXPECT_EQ(Stats->LastFailure.load(), Failure);

        auto last = std::make_unique<TRateStats>();
        const TSnapshotInfo info = Stats->Snapshots.Take(*last);
        EXPECT_TRUE(info.Final);
        EXPECT_TRUE(SameTable(*last, Stats->RateStats));
    }
}

TEST_P(WorkerTest, TheTestLimitEndsTheWorkerAfterExactlyThatManyTests) {
    constexpr int Tests = 5;
    MaxTests = Tests;
    Start(2000000.0);
    ASSERT_TRUE(Thread->WaitFor(Guard)); // no Terminate: it ends by itself

    EXPECT_TRUE(Thread->Done.load(std::memory_order_acquire));
    EXPECT_EQ(Thread->End.load(), weTestLimit);
    EXPECT_EQ(EndCalls.load(), 1);
    EXPECT_EQ(EndSeen.load(), weTestLimit);
    EXPECT_FALSE(DoneAtEnd.load()); // called before Done
    EXPECT_EQ(Stats->Tests.load(), Tests);
    EXPECT_EQ(TotalTests(Stats->RateStats), Tests);
    EXPECT_EQ(FakeDevice::Frames(), int64_t{Tests} * FramesPerTest);
    ExpectStreamCycles(Tests);

    auto last = std::make_unique<TRateStats>();
    const TSnapshotInfo info = Stats->Snapshots.Take(*last);
    EXPECT_TRUE(info.Final);
    EXPECT_EQ(info.Tests, Tests);
    EXPECT_TRUE(SameTable(*last, Stats->RateStats));
}

TEST_P(WorkerTest, TerminatedBeforeItsLimitTheWorkerHasNotEndedByItself) {
    MaxTests = 10;
    RunTests(2000000.0, 3);
    EXPECT_EQ(Thread->End.load(), weNone);
    EXPECT_EQ(EndCalls.load(), 0);
    EXPECT_EQ(Stats->Tests.load(), 3);
    EXPECT_EQ(Stats->FailedTests.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkerTest, ::testing::Values(skDAC, skDIO),
                         [](const ::testing::TestParamInfo<TStreamKind> &info) {
                             return std::string(info.param == skDIO ? "DIO" : "DAC");
                         });

} // namespace
