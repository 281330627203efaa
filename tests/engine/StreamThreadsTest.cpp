// The soak worker against a recording fake device: what each test charges to the run's
// statistics, the rate-changed notices, termination mid-test and while a frame is stalled, resets
// issued from another thread while tests end or while a close is stalled, failed tests and the
// ends a worker comes to by itself.
#include "StreamThreads.h"

#include "FakeDevice.h"
#include "TestWave.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Names the kind in test output (gtest would print the raw byte).
void PrintTo(TStreamKind kind, std::ostream *out) {
    *out << (kind == skDIO ? "skDIO" : kind == skDAC ? "skDAC" : "skNone");
}

void PrintTo(TWorkerEnd end, std::ostream *out) {
    *out << (end == weTestLimit      ? "weTestLimit"
             : end == weNotAnswering ? "weNotAnswering"
                                     : "weNone");
}

namespace {

using namespace std::chrono_literals;

constexpr uint32_t Device = 3;
constexpr uint32_t Seed = 20240611;
// A library status for a call the device did not carry out.
constexpr uint32_t Failure = 0x1F;
// Hang guard only: every wait below ends at once in a working build.
constexpr auto Guard = 30s;

bool AllZero(const TRateStats &stats) {
    for (const TRateStat &stat : stats)
        if (stat.Resets != 0 || stat.Tests != 0)
            return false;
    return true;
}

int64_t TotalTests(const TRateStats &stats) {
    int64_t total = 0;
    for (const TRateStat &stat : stats)
        total += stat.Tests;
    return total;
}

bool SameTable(const TRateStats &a, const TRateStats &b) {
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].Tests != b[k].Tests || a[k].Resets != b[k].Resets)
            return false;
    return true;
}

void ExpectEntries(const TRateStats &actual, const TRateStats &expected) {
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(actual[k].Tests, expected[k].Tests) << "index " << k;
        EXPECT_EQ(actual[k].Resets, expected[k].Resets) << "index " << k;
    }
}

// The entry a test opened at clockHz is charged to.
size_t EntryOf(double clockHz) {
    return static_cast<size_t>(RateIndexOf(clockHz));
}

class WorkerTest : public ::testing::TestWithParam<TStreamKind> {
protected:
    void SetUp() override {
        StreamKind = GetParam();
        FakeDevice::Install();
        BuildWave(Wave);
        Stats = std::make_unique<TRunStats>();
        Stats->PostRateChanged = [this](uintptr_t wParam, intptr_t lParam) {
            std::lock_guard<std::mutex> hold(NoticeLock);
            Notices.emplace_back(wParam, lParam);
        };
    }

    void TearDown() override {
        if (Thread) {
            Thread->Terminate();
            FakeDevice::Unblock();
            Thread->WaitFor(Guard);
            Thread.reset();
        }
        FakeDevice::OnFrame(nullptr);
        FakeDevice::Uninstall();
        StreamKind = skNone;
    }

    // The start sequence: clear the statistics for the first rate, then create, fill and resume.
    void Start(double clockHz) {
        Stats->Clear(clockHz, Seed);
        Thread = std::make_unique<TStreamThread>(*Stats);
        Thread->Wave = Wave;
        Thread->DeviceIndex = Device;
        Thread->ClockHz = clockHz;
        Thread->MaxTests = MaxTests;
        Thread->Period = Period;
        TStreamThread *worker = Thread.get();
        Thread->EndedByItself = [this, worker] {
            EndSeen.store(worker->End.load());
            DoneAtEnd.store(worker->Done.load());
            EndCalls.fetch_add(1);
        };
        Thread->Resume();
    }

    // Lets exactly `tests` tests complete, then terminates during the first frame of the next.
    void RunTests(double clockHz, int tests) {
        StartTests(clockHz, tests);
        FinishTests();
    }
    void StartTests(double clockHz, int tests) {
        FakeDevice::HoldFrame(int64_t{tests} * FramesPerTest + 1);
        Start(clockHz);
    }
    void FinishTests() {
        ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
        Thread->Terminate();
        FakeDevice::Release();
        ASSERT_TRUE(Thread->WaitFor(Guard));
        ASSERT_TRUE(Thread->Done.load(std::memory_order_acquire));
    }

    // A reset as the controller makes it: counted in Resets and ChipResets, then issued.
    void ResetAsTheController() { Stats->IssueReset(Device); }

    // Issues 0 to 3 resets in the middle of each test, as the window would during a stall.
    void IssueResetsMidTest(int64_t frame) {
        if ((frame - 1) % FramesPerTest != FramesPerTest / 2)
            return;
        const int64_t test = (frame - 1) / FramesPerTest + 1;
        const auto count = static_cast<int32_t>(test % 4);
        Stats->Resets.fetch_add(count);
        IssuedInTest[test] += count;
    }

    std::vector<std::pair<uintptr_t, intptr_t>> TakeNotices() {
        std::lock_guard<std::mutex> hold(NoticeLock);
        return Notices;
    }

    // The open and close calls of the current kind, opens carrying their clock.
    std::vector<std::string> ExpectedCycle() const {
        if (GetParam() == skDIO)
            return {"DIO_StreamOpen", "DIO_StreamSetClocks", "DIO_StreamClose"};
        return {"DACOutputOpen", "DACOutputClose"};
    }

    // Checks that the calls are `streams` open/close cycles of the current kind on Device.
    void ExpectStreamCycles(size_t streams) const {
        const std::vector<FakeDevice::TCall> calls = FakeDevice::Calls();
        const std::vector<std::string> cycle = ExpectedCycle();
        ASSERT_EQ(calls.size(), streams * cycle.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].Name, cycle[i % cycle.size()]) << "call " << i;
            EXPECT_EQ(calls[i].Index, Device) << "call " << i;
        }
    }

    TARBWave Wave;
    std::unique_ptr<TRunStats> Stats; // outlives the worker
    std::unique_ptr<TStreamThread> Thread;
    int64_t MaxTests = 0;
    std::chrono::nanoseconds Period = SnapshotPeriod;

    std::mutex NoticeLock; // guards Notices
    std::vector<std::pair<uintptr_t, intptr_t>> Notices;
    // Resets that the frame hook issued per test (test numbers from 1); written on the worker
    // thread, read after the worker is done.
    std::map<int64_t, int32_t> IssuedInTest;
    // What the worker's EndedByItself saw; written on the worker.
    std::atomic<int> EndCalls{0};
    std::atomic<TWorkerEnd> EndSeen{weNone};
    std::atomic<bool> DoneAtEnd{false};
};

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

INSTANTIATE_TEST_SUITE_P(Kinds, WorkerTest, ::testing::Values(skDAC, skDIO),
                         [](const ::testing::TestParamInfo<TStreamKind> &info) {
                             return std::string(info.param == skDIO ? "DIO" : "DAC");
                         });

} // namespace
