// The stall judgment counts only what happened inside one device call: the decision on two views
// of a worker (a table of readings, no threads), and a run on the recording fake whose worker is
// held outside any call, asleep on the program's own lock or busy in the program's own code, for
// many ticks. Free of Qt, so it also runs under the thread sanitizer.
#include "StallJudge.h"

#include "FakeDevice.h"
#include "SoakRun.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hang guard only.
constexpr auto Guard = 30s;

TThreadSample Reading(TThreadRunState state, int64_t cpuNs) {
    TThreadSample sample;
    sample.State = state;
    sample.HasCpu = true;
    sample.CpuNs = cpuNs;
    return sample;
}

TWorkerView ViewOf(uint64_t callEdges, Clock::time_point at, TThreadSample sample) {
    TWorkerView view;
    view.Call = callEdges;
    view.Inside = (callEdges & 1) != 0;
    view.Frames = 7;
    view.At = at;
    view.Sample = sample;
    return view;
}

// Two views 14 ms apart (an interval at 4 MHz with "1.25×") with no frame between them. The look
// is empty, so each case is decided by the readings alone; the thread id names no thread.
TEST(StallJudgeTest, OnlyTimeInsideOneCallCounts) {
    struct TCase {
        const char *Name;
        uint64_t FromEdges; // odd: inside a call
        TThreadSample From;
        uint64_t NowEdges;
        TThreadSample Now;
        TWorkerState Worker;
        bool Stalled;
    };
    constexpr int64_t Ms = 1000000;
    const TCase cases[] = {
        {"asleep in one call all along", 5, Reading(trsWaiting, 0), 5, Reading(trsWaiting, 0),
         TWorkerState::Blocked, true},
        {"spinning in one call all along", 5, Reading(trsRunnable, 0), 5,
         Reading(trsRunnable, 12 * Ms), TWorkerState::Running, true},
        {"runnable in one call, no processor", 5, Reading(trsRunnable, 0), 5,
         Reading(trsRunnable, 0), TWorkerState::WaitingForCpu, false},
        // The processor time was spent before this call began: frames were still completing.
        {"busy, then in a call begun since", 3, Reading(trsRunnable, 0), 5,
         Reading(trsRunnable, 12 * Ms), TWorkerState::OutsideCall, false},
        {"asleep in a call begun since", 3, Reading(trsWaiting, 0), 5, Reading(trsWaiting, 0),
         TWorkerState::OutsideCall, false},
        {"outside, then in a call", 4, Reading(trsWaiting, 0), 5, Reading(trsWaiting, 0),
         TWorkerState::OutsideCall, false},
        // Asleep on the program's own lock (a snapshot, an event, the driver's notice).
        {"asleep outside any call", 6, Reading(trsWaiting, 0), 6, Reading(trsWaiting, 0),
         TWorkerState::OutsideCall, false},
        {"busy outside any call", 6, Reading(trsRunnable, 0), 6, Reading(trsRunnable, 12 * Ms),
         TWorkerState::OutsideCall, false},
    };
    const Clock::time_point from = Clock::now();
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const TJudgment judgment = JudgeCall(
            0, ViewOf(c.FromEdges, from, c.From),
            ViewOf(c.NowEdges, from + milliseconds(14), c.Now), [] { return false; },
            Clock::duration::zero());
        EXPECT_STREQ(WorkerStateName(judgment.Worker), WorkerStateName(c.Worker));
        EXPECT_EQ(judgment.Stalled, c.Stalled);
        EXPECT_FALSE(judgment.Moved);
    }
}

// A gate in the run's notice, which the worker passes on its own thread between two tests,
// outside any device call: the worker either sleeps on a lock there or keeps a processor busy,
// until the test opens it. Shared with the worker, which may outlive a failing test's body.
class TNoticeGate {
public:
    explicit TNoticeGate(bool busy) : FBusy(busy) {}

    void Pass() {
        std::unique_lock<std::mutex> hold(FLock);
        if (FStage != 0)
            return;
        FStage = 1;
        FChanged.notify_all();
        if (!FBusy) {
            FChanged.wait(hold, [this] { return FStage == 2; });
            return;
        }
        hold.unlock();
        while (FOpen.load(std::memory_order_relaxed) == false) {
        }
    }
    bool WaitUntilInside() {
        std::unique_lock<std::mutex> hold(FLock);
        return FChanged.wait_for(hold, Guard, [this] { return FStage >= 1; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FStage = 2;
        }
        FOpen.store(true);
        FChanged.notify_all();
    }

private:
    const bool FBusy;
    std::mutex FLock; // guards FStage
    std::condition_variable FChanged;
    int FStage = 0; // 0: not reached, 1: inside, 2: open
    std::atomic<bool> FOpen{false};
};

class StallJudgeRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.Valid());
        FakeDevice::Install();
        StreamKind = skDAC;
        BuildWave(Wave);
    }
    void TearDown() override {
        FakeDevice::Unblock();
        Run.reset();
        FakeDevice::Uninstall();
        StreamKind = skNone;
    }

    TestFiles::TTempDir Dir;
    TARBWave Wave;
    std::unique_ptr<TSoakRun> Run = std::make_unique<TSoakRun>();
};

// The worker held in the run's notice after its first test, outside any device call, asleep on a
// lock or busy, for five ticks an interval apart: no tick takes that for a stall or resets, each
// holds back; once it goes on, the next tick sees progress and counts one lateness.
TEST_F(StallJudgeRunTest, AWorkerOutsideADeviceCallIsNeverStalled) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy in the program" : "asleep on the program's lock");
        auto gate = std::make_shared<TNoticeGate>(busy);
        TSoakSettings settings;
        settings.Wave = Wave;
        settings.StartHz = 4000000.0;
        settings.Seed = 1;
        settings.LogDir = Dir.Path();
        settings.Notify = [gate] { gate->Pass(); };
        std::string error;
        ASSERT_TRUE(Run->Start(settings, error)) << error;
        ASSERT_TRUE(gate->WaitUntilInside());
        const int resetsBefore = FakeDevice::ChipResets();
        EXPECT_FALSE(Run->Tick(true).Stalled); // the first tick has no count to compare with
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(milliseconds(Run->Interval()));
            const TTickResult tick = Run->Tick(true);
            EXPECT_FALSE(tick.Stalled) << "tick " << i << " judged the worker "
                                       << WorkerStateName(Run->LastJudgment().Worker);
            EXPECT_TRUE(tick.HeldBack) << "tick " << i;
            EXPECT_EQ(Run->LastJudgment().Worker, TWorkerState::OutsideCall) << "tick " << i;
        }
        EXPECT_EQ(FakeDevice::ChipResets(), resetsBefore);
        gate->Open();
        const auto deadline = Clock::now() + Guard;
        TTickResult tick;
        do {
            std::this_thread::sleep_for(milliseconds(Run->Interval()));
            tick = Run->Tick(true);
        } while (tick.HeldBack && Clock::now() < deadline);
        EXPECT_FALSE(tick.Stalled);
        EXPECT_EQ(Run->Stats().HostLate.load(), 1);
        const TStopResult stop = Run->Stop();
        EXPECT_EQ(stop.StopResets, 0u);
        EXPECT_EQ(FakeDevice::ChipResets(), resetsBefore);
    }
}

} // namespace
