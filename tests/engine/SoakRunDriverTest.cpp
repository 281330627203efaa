// How a soak run on the stand-in judges a stall by what its worker does in it (blocked, spinning,
// or only waiting for a processor), a call begun between two ticks, and the run driver's own
// thread: working while its controller is blocked, stopping on request, ending a run whose device
// never lets go. Free of Qt, so it also runs under the thread sanitizer.
#include "FakeDevice.h"
#include "RunDriver.h"
#include "SoakRun.h"
#include "SoakRunFixture.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace soak_run_test;

// Ticks a run once per interval, as a driver does, until tick says stop; false when the guard
// passed first.
bool TickUntil(TSoakRun &run, bool autoReset,
               const std::function<bool(const TTickResult &)> &stop) {
    const auto deadline = Clock::now() + Guard;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(run.Interval()));
        if (stop(run.Tick(autoReset)))
            return true;
    }
    return false;
}

// The judgment tells what the worker does in a stall: blocked in the call, or spinning in it
// (stall.kind=spin). Either is reset at the first tick that finds no progress and the worker
// running or blocked; only a worker waiting for a processor (which this busy machine may make a
// spinning one do for a while) holds the tick back. Where the platform tells no thread state, a
// blocked worker is judged by the timed look alone.
TEST_F(SoakRunTest, AStallIsJudgedByWhatTheWorkerDoesInIt) {
    struct TCase {
        const char *Kind;
        TWorkerState Worker;
    } cases[] = {{"block", TWorkerState::Blocked}, {"spin", TWorkerState::Running}};
    const bool statesKnown = ThreadRunState(CurrentThreadId()) != trsUnknown;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Kind);
        fs::remove(RecordPath); // each case's own record
        ASSERT_TRUE(
            UseStandIn(std::string("instant=1;stall=none;stall.frames=50;stall.kind=") + c.Kind));
        TSoakRun &run = NewRun();
        std::string error;
        ASSERT_TRUE(run.Start(Settings(), error)) << error;
        ASSERT_TRUE(WaitForStalls(1));
        EXPECT_FALSE(run.Tick(true).Stalled); // the first tick has no count to compare with
        TTickResult tick;
        int held = 0;
        ASSERT_TRUE(TickUntil(run, true, [&tick, &held](const TTickResult &t) {
            tick = t;
            held += t.HeldBack;
            return !t.HeldBack;
        }));
        EXPECT_TRUE(tick.Stalled);
        EXPECT_TRUE(tick.Reset);
        const TStillView seen = run.LastJudgment();
        if (statesKnown || c.Worker == TWorkerState::Running)
            EXPECT_STREQ(WorkerStateName(seen.Worker), WorkerStateName(c.Worker));
        else
            EXPECT_EQ(seen.Worker, TWorkerState::Unknown);
        EXPECT_GE(seen.Still, milliseconds(run.Interval()));
        // A wait for a processor that held ticks back is counted once it is over.
        EXPECT_EQ(run.Stats().HostLate.load(), held > 0 ? 1 : 0);

        const TStopResult stop = run.Stop();
        EXPECT_EQ(stop.StopResets, 0u);
        EXPECT_EQ(Record().Resets(0), 1);
        EXPECT_EQ(Record().Count("DACOutputFrameRaw", 0, StatusReleased), 1);
        Runs.clear();
    }
}

class TStarvation {
public:
    // The worker and a spinner of the highest real-time priority share one processor; the
    // calling thread (the ticks) moves to the others. The spinner runs 40 ms of every 200 until
    // End: the worker gets no processor at all for those 40 ms, whatever else the machine runs.
    explicit TStarvation(int64_t worker) {
        if (::sched_getaffinity(0, sizeof FOwn, &FOwn) != 0 || CPU_COUNT(&FOwn) < 2)
            return;
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &FOwn))
            ++cpu;
        CPU_ZERO(&FOne);
        CPU_SET(cpu, &FOne);
        cpu_set_t others = FOwn;
        CPU_CLR(cpu, &others);
        FHog = std::thread([this] {
            struct sched_param param = {};
            param.sched_priority = ::sched_get_priority_max(SCHED_FIFO);
            const bool ready = ::sched_setaffinity(0, sizeof FOne, &FOne) == 0 &&
                               ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
            FHogState.store(ready ? 1 : -1);
            while (ready && !FOver.load()) {
                const auto until = Clock::now() + milliseconds(40);
                while (Clock::now() < until && !FOver.load(std::memory_order_relaxed)) {
                }
                for (int i = 0; i < 16 && !FOver.load(); ++i)
                    std::this_thread::sleep_for(milliseconds(10));
            }
        });
        while (FHogState.load() == 0)
            std::this_thread::yield();
        FMoved = ::sched_setaffinity(0, sizeof others, &others) == 0;
        FReady = FHogState.load() == 1 && FMoved &&
                 ::sched_setaffinity(static_cast<pid_t>(worker), sizeof FOne, &FOne) == 0;
    }
    ~TStarvation() { End(); }
    // False where the processors or the rights for it are missing.
    bool Ready() const { return FReady; }
    void End() {
        FOver.store(true);
        if (FHog.joinable())
            FHog.join();
        if (FMoved)
            ::sched_setaffinity(0, sizeof FOwn, &FOwn);
        FMoved = false;
    }

private:
    cpu_set_t FOwn;
    cpu_set_t FOne;
    std::atomic<bool> FOver{false};
    std::atomic<int> FHogState{0}; // 1: spinning at its priority, -1: not allowed
    bool FMoved = false;
    bool FReady = false;
    std::thread FHog;
};

// A healthy worker pinned to a processor on which a real-time task spins 40 ms of every 200
// waits for that processor for three intervals at a time: the ticks that find no progress then
// are held back, none resets, and each wait is counted as the host's lateness once the worker
// moves again.
TEST_F(SoakRunTest, AWorkerOnlyWaitingForAProcessorIsNeverResetAndItsWaitIsCounted) {
    // Healthy, real pacing; no record, whose file writes could block a worker that gets next to
    // no processor time.
    ASSERT_TRUE(UseStandIn("stall=none", {0}, false));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    std::vector<std::pair<milliseconds, int>> lateness; // waited, rate
    settings.OnHostLate = [&lateness](Clock::duration waited, int64_t test, int rateHz) {
        EXPECT_GE(test, 1);
        lateness.emplace_back(std::chrono::duration_cast<milliseconds>(waited), rateHz);
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitUntil([&run] { return run.Worker()->ThreadId.load() != 0; }));
    TStarvation starve(run.Worker()->ThreadId.load());
    if (!starve.Ready()) {
        run.Stop();
        GTEST_SKIP() << "needs two processors and the right to a real-time priority";
    }

    int held = 0;
    bool stalled = false;
    ASSERT_TRUE(TickUntil(run, true, [&](const TTickResult &tick) {
        held += tick.HeldBack;
        if (tick.Stalled)
            ADD_FAILURE() << "reset a worker judged " << WorkerStateName(run.LastJudgment().Worker)
                          << " after "
                          << std::chrono::duration_cast<std::chrono::microseconds>(
                                 run.LastJudgment().Still)
                                 .count()
                          << " us, frames " << run.Worker()->Frames.load();
        stalled = stalled || tick.Stalled;
        return held >= 3;
    }));
    EXPECT_FALSE(stalled);
    starve.End();
    // The next tick that sees the worker move on ends the wait.
    ASSERT_TRUE(TickUntil(run, true, [&](const TTickResult &tick) {
        stalled = stalled || tick.Stalled;
        return !tick.HeldBack && !tick.Stalled;
    }));
    EXPECT_FALSE(stalled);
    EXPECT_GE(run.Stats().HostLate.load(), 1);
    ASSERT_EQ(static_cast<int64_t>(lateness.size()), run.Stats().HostLate.load());
    for (const auto &[waited, rate] : lateness) {
        EXPECT_GE(waited, milliseconds(CheckInterval(4410000.0, 1250)));
        EXPECT_EQ(rate, 4410000);
    }

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.StopResets, 0u);
    EXPECT_EQ(run.Stats().ChipResets.load(), 0u);
}

// A worker that finished its last frame before a tick and got to its next call only after it
// (here held between two tests, in its rate notice, as a busy machine would keep it from a
// processor) is not judged by that call at the next tick: the call has not had an interval to go
// out. That tick holds back and the wait counts as the host's lateness; a later tick resets
// the call, which really is stuck. Before, the first tick reset the worker it found blocked.
TEST_F(SoakRunTest, ACallBegunSinceThePreviousTickIsJudgedAtTheNextOne) {
    FakeDevice::Install();
    FakeDevice::HoldFrame(FramesPerTest + 1); // the second test's first frame
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    // 1: the worker is in its first notice; 2: it may go on. Shared with the worker, which
    // outlives this body when an assertion ends it early.
    auto stage = std::make_shared<std::atomic<int>>(0);
    settings.Notify = [stage] {
        int idle = 0;
        if (stage->compare_exchange_strong(idle, 1))
            WaitUntil([&stage] { return stage->load() == 2; });
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitUntil([&stage] { return stage->load() == 1; }));
    // The controller follows the hop, so that the ticks below go by the rate the worker is at.
    TTickResult tick;
    run.RateChanged(static_cast<int>(run.TakeRateNotice()), true, &tick);
    tick = run.Tick(true);
    EXPECT_FALSE(tick.Stalled); // the first test's frames
    stage->store(2);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EXPECT_EQ(run.Worker()->Frames.load(), FramesPerTest);
    tick = run.Tick(true);
    EXPECT_TRUE(tick.HeldBack);
    EXPECT_FALSE(tick.Stalled);
    EXPECT_EQ(FakeDevice::ChipResets(), 0);
    // The next tick that finds the worker asleep in the held call resets it (one that comes while
    // the worker is still on its way into the wait finds it runnable, and holds back too).
    ASSERT_TRUE(TickUntil(run, true, [&tick](const TTickResult &t) {
        tick = t;
        return !t.HeldBack;
    }));
    EXPECT_TRUE(tick.Stalled);
    EXPECT_TRUE(tick.Reset);
    EXPECT_EQ(run.Stats().HostLate.load(), 1);
    run.Stop();
    EXPECT_EQ(FakeDevice::ChipResets(), 1);
    FakeDevice::Uninstall();
}

// The engine's run driver ticks, follows the rate notices and stops the run on its own thread:
// the controlling thread here does nothing but wait (as a window blocked in a dialog would), and
// the stall is still reset, the rates followed, the test limit's end noticed and the log written.
TEST_F(SoakRunTest, TheRunDriverWorksWhileTheControllerIsBlocked) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150"));
    TSoakRun &run = NewRun();
    TRunDriver driver(run);
    TSoakSettings settings = Settings();
    settings.MaxTests = 3;
    settings.Notify = driver.Notifier();
    std::atomic<int> rates{0};
    std::atomic<int> finished{0};
    TRunDriver::THooks hooks;
    hooks.OnRate = [&rates](int) { rates.fetch_add(1); };
    hooks.OnFinished = [&finished] { finished.fetch_add(1); };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    driver.Drive(hooks, true);
    ASSERT_TRUE(WaitUntil([&driver] { return driver.Finished(); }));
    driver.Wait();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(driver.End(), TRunDriver::TEnd::ByItself);
    EXPECT_GE(rates.load(), 1);
    EXPECT_GE(driver.Ticks(), 2u);
    const TStopResult &stop = driver.Result();
    EXPECT_EQ(stop.End, weTestLimit);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(record.Resets(0), 1);
    EXPECT_EQ(Total(log), (TEntry{3, 1}));
}

// A stop asked from another thread (a signal's) while the worker spins in a stalled frame, Auto
// Reset off: the driver's stop releases it and writes the log.
TEST_F(SoakRunTest, TheRunDriverStopsOnRequestAndReleasesASpinningWorker) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150;stall.kind=spin"));
    TSoakRun &run = NewRun();
    TRunDriver driver(run);
    TSoakSettings settings = Settings();
    settings.Notify = driver.Notifier();
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    driver.Drive({}, false);
    ASSERT_TRUE(WaitForStalls(1));
    std::thread([&driver] { driver.RequestStop(); }).join();
    driver.Wait();
    ASSERT_TRUE(driver.Finished());
    EXPECT_EQ(driver.End(), TRunDriver::TEnd::Requested);
    const TStopResult &stop = driver.Result();
    EXPECT_GE(stop.StopResets, 1u);
    EXPECT_EQ(static_cast<uint64_t>(Record().Resets(0)), stop.StopResets);
    EXPECT_EQ(stop.CutTestResets, static_cast<int64_t>(stop.StopResets));
    EXPECT_TRUE(stop.Written) << stop.Error;
}

// A device whose stalled frame no reset releases: after GiveUpAfter resets in a row without the
// worker moving on, the run ends as not answering, whether the stop or the running watchdog
// issued them. The log holds the completed test, and the worker is left in the library.
TEST_F(SoakRunTest, ADeviceThatNeverLetsGoEndsItsRun) {
    struct TCase {
        const char *Name;
        bool AutoReset;  // the watchdog resets while running; else only the stop does
        uint32_t Device; // each its own: the first case's worker stays in its device's frame
    };
    ASSERT_TRUE(UseStandIn("device=0:0x8068:A;device=1:0x8068:B;instant=1;stall=none;"
                           "stall.frames=120;resets=1000000",
                           {0, 1}));
    // Left in the library at the give-up, and never freed.
    std::vector<TStreamThread *> left;
    for (const TCase c : {TCase{"stop", false, 0}, TCase{"watchdog", true, 1}}) {
        SCOPED_TRACE(c.Name);
        TSoakRun &run = NewRun();
        TRunDriver driver(run);
        TSoakSettings settings = Settings(c.Device);
        settings.Notify = driver.Notifier();
        settings.GiveUpAfter = 5;
        std::string error;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        TStreamThread *worker = run.Worker();
        driver.Drive({}, c.AutoReset);
        ASSERT_TRUE(WaitForStalls(1, c.Device));
        if (!c.AutoReset)
            driver.RequestStop("operator");
        driver.Wait();
        ASSERT_TRUE(driver.Finished());
        EXPECT_EQ(driver.End(),
                  c.AutoReset ? TRunDriver::TEnd::ByItself : TRunDriver::TEnd::Requested);
        const TStopResult &stop = driver.Result();
        if (stop.WorkerLeft)
            left.push_back(worker);
        EXPECT_TRUE(stop.GaveUp);
        EXPECT_TRUE(stop.WorkerLeft);
        EXPECT_EQ(stop.End, weNotAnswering);
        EXPECT_EQ(Record().Resets(c.Device), 5);
        ASSERT_TRUE(stop.Written) << stop.Error;
        TTable log;
        std::string why;
        ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
        EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));
        EXPECT_EQ(stop.CutTestResets, 5);
    }
    // Calls blocked in the stand-in are released, and the workers left there end before the
    // fixture clears the stream kind, which they still read as they end.
    PELDAQSim_Configure("devices=none");
    for (TStreamThread *worker : left)
        EXPECT_TRUE(WaitUntil([worker] { return worker->WaitFor(milliseconds(10)); }));
}

} // namespace
