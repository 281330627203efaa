// The run control of a soak run against the stand-in library, driven the way the window and the
// terminal program drive it: the test thread ticks every Interval() ms and handles the run's
// notices, which only queue a wake-up. Every expectation about tests and resets comes from the
// stand-in's record of calls: the log's table, resets released by a tick and what they are charged
// to, the interval following the rate, the stop releasing a stuck worker, a device that goes away,
// two devices at once, and a single playback. Free of Qt, so it also runs under the thread
// sanitizer.
#include "SoakRun.h"

#include "FakeDevice.h"
#include "PELDAQ.h"
#include "SoakRunFixture.h"
#include "TestFiles.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace soak_run_test;

// A chip reset that reaches the device at once but whose call returns only when WhileHeld has: a
// reset under way for as long as a test wants, as a controller held up inside the call, or a
// device slow to answer it, leaves one. Set and called on the test's thread only.
namespace HeldReset {
decltype(&::PELDAQ_ResetChip) Real = nullptr;
std::function<void()> WhileHeld;
uint32_t PELDAQ_CALL Reset(uint32_t index) {
    const uint32_t status = Real(index);
    if (WhileHeld)
        std::exchange(WhileHeld, {})();
    return status;
}
} // namespace HeldReset

const std::regex FinalName(R"(\d{8} \d{6} to \d{8} \d{6}( device \d+)?\.log)");

// A run limited to a number of tests, its stalls released by Reset Chip, ends by itself and writes
// a log whose table is the record's; the provisional log goes with it.
TEST_F(SoakRunTest, TestLimitWritesTheRecordsTable) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=50,250"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 4;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    EXPECT_TRUE(run.Running());
    const fs::path provisional = run.Provisional().Path();
    EXPECT_EQ(provisional, fs::absolute(LogDir) / ProvisionalLogName(run.StartStamp()));

    ASSERT_TRUE(Driver.Drive({{&run, false, Operator(run, 0)}}));
    EXPECT_TRUE(run.EndedByItself());
    const TStopResult stop = run.Stop();
    EXPECT_FALSE(run.EndedByItself());
    EXPECT_FALSE(run.HasWorker());
    EXPECT_TRUE(stop.Stopped);
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_EQ(stop.End, weTestLimit);
    EXPECT_EQ(stop.StopResets, 0u);
    EXPECT_TRUE(std::regex_match(stop.LogName, FinalName)) << stop.LogName;
    EXPECT_TRUE(stop.LogName.starts_with(run.StartStamp() + " to ")) << stop.LogName;
    EXPECT_EQ(stop.LogPath, fs::absolute(LogDir / stop.LogName));

    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(Total(log).Tests, 4);
    EXPECT_EQ(record.Stalls(0), 2);
    EXPECT_EQ(record.Resets(0), 2);
    EXPECT_EQ(Total(log).Resets, 2);
    for (int rate : record.StallRates(0))
        EXPECT_GE(log[rate].Resets, 1) << rate << " Hz";
    const TRunStats &stats = run.Stats();
    EXPECT_EQ(stats.Tests.load(), 4);
    EXPECT_EQ(stats.ChargedResets.load(), Total(log).Resets);
    EXPECT_EQ(stats.ChipResets.load(), static_cast<uint64_t>(record.Resets(0)));
    EXPECT_EQ(stats.FailedTests.load(), 0);

    // The provisional log was written without a failure and went once the log was on disk.
    EXPECT_EQ(run.Provisional().Failures(), 0u) << run.Provisional().Error();
    EXPECT_FALSE(fs::exists(provisional));
    // The events file went with the log to its final name.
    EXPECT_EQ(stop.EventsPath, LogDir / EventsNameOf(stop.LogName));
    EXPECT_EQ(Entries(LogDir),
              (std::vector<std::string>{EventsNameOf(stop.LogName), stop.LogName}));
}

// A stalled frame: the first tick has no earlier count to compare with; later ticks without Auto
// Reset report the stall and leave the device alone; one with Auto Reset releases it, and the
// reset is charged to the stalled test's rate.
TEST_F(SoakRunTest, TickReportsAStallAndResetsOnlyWithAutoReset) {
    // Frame 150 is the 50th frame of the second test, at the first drawn rate.
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 3;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitForStalls(1));

    // The controller follows the hop to the second test's rate first, as it would have by now;
    // a tick that is due by then runs within and is the first.
    TTickResult tick;
    const auto rate = static_cast<int>(run.TakeRateNotice());
    ASSERT_EQ(Record().StallRates(0), std::vector<int>{rate});
    run.RateChanged(rate, false, &tick);
    if (!tick.Ran)
        tick = run.Tick(false);
    EXPECT_TRUE(tick.Ran);
    EXPECT_FALSE(tick.Stalled);
    EXPECT_EQ(run.LastReps(), 49);
    for (int i = 0; i < 2; ++i) {
        tick = run.Tick(false);
        EXPECT_TRUE(tick.Ran);
        EXPECT_TRUE(tick.Stalled);
        EXPECT_FALSE(tick.Reset);
        EXPECT_EQ(run.LastReps(), 49);
    }
    EXPECT_EQ(Record().Resets(0), 0);
    EXPECT_EQ(run.Stats().Resets.load(), 0);
    EXPECT_EQ(run.Stats().ChipResets.load(), 0u);
    EXPECT_EQ(run.Worker()->Frames.load(), 149);

    tick = run.Tick(true);
    EXPECT_TRUE(tick.Stalled);
    EXPECT_TRUE(tick.Reset);
    ASSERT_TRUE(Driver.Drive({{&run, false}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;

    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(record.Resets(0), 1);
    ASSERT_EQ(record.StallRates(0).size(), 1u);
    EXPECT_EQ(log[record.StallRates(0)[0]].Resets, 1);
    EXPECT_EQ(Total(log), (TEntry{3, 1}));
    EXPECT_EQ(run.Stats().ChargedResets.load(), 1);
}

// The interval is the new rate's as soon as a run follows it, and the caller is told to restart
// its timer when the interval changed or a tick ran. Exact figures, not the function's own: the
// rate over 45056 x the factor, rounded half to even.
TEST_F(SoakRunTest, IntervalFollowsTheRate) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    struct TCase {
        int Rate;
        int Ms;
    };
    const struct {
        int Factor;
        int StartMs; // at 4 410 000 Hz
        std::vector<TCase> Cases;
    } runs[] = {
        {1250,
         13,
         {{44100, 1277},
          {409600, 138},
          {2048000, 28},
          {4505600, 12},
          {4410000, 13},
          {4410000, 13}}},
        {12500, 128, {{44100, 12771}, {4000000, 141}, {4410000, 128}}},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.Factor);
        TSoakRun &run = NewRun();
        TSoakSettings settings = Settings();
        settings.Factor = r.Factor;
        settings.MaxTests = 1;
        std::string error;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        EXPECT_EQ(run.Interval(), r.StartMs);
        EXPECT_EQ(run.CurrentRate(), 4410000);
        for (const TCase &c : r.Cases) {
            SCOPED_TRACE(c.Rate);
            const int before = run.Interval();
            TTickResult tick;
            const bool restart = run.RateChanged(c.Rate, false, &tick);
            EXPECT_EQ(run.Interval(), c.Ms);
            EXPECT_EQ(run.CurrentRate(), c.Rate);
            EXPECT_EQ(restart, c.Ms != before || tick.Ran);
        }
        EXPECT_TRUE(run.Stop().Written);
    }

    // A run driven through its notices follows each rate its worker announces.
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 20;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, true}}));
    EXPECT_TRUE(run.Stop().Written);
    ASSERT_FALSE(Driver.Followed.empty());
    for (const auto &[rate, ms] : Driver.Followed) {
        EXPECT_GE(rate, MinRateIndex * 100);
        EXPECT_LE(rate, MaxRateIndex * 100);
        EXPECT_EQ(ms, static_cast<int>(std::nearbyint(56320000.0 / rate))) << rate << " Hz";
    }
}

// A rate notice whose interval is already over runs the due tick itself: on a stalled worker with
// Auto Reset it resets, charged to the stalled test. One not yet due runs none.
TEST_F(SoakRunTest, DueTickRunsInsideRateChanged) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=1"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.StartHz = 44100.0; // 1277 ms
    settings.MaxTests = 1;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitForStalls(1));
    EXPECT_FALSE(run.Tick(true).Stalled); // the first tick has nothing to compare with

    TTickResult early;
    const bool restart = run.RateChanged(44100, true, &early);
    if (run.SinceTick() < 1277ms) {
        EXPECT_FALSE(early.Ran);
        EXPECT_FALSE(restart);
    }
    // 13 ms at 4 410 000 Hz.
    while (run.SinceTick() < 13ms)
        std::this_thread::sleep_for(1ms);
    TTickResult due;
    EXPECT_TRUE(run.RateChanged(4410000, true, &due));
    EXPECT_TRUE(due.Ran);
    EXPECT_TRUE(due.Stalled);
    ASSERT_TRUE(due.Reset); // else nothing releases the stall
    EXPECT_EQ(run.Interval(), 13);

    ASSERT_TRUE(Driver.Drive({{&run, false}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    EXPECT_EQ(log, Record().Table(0));
    EXPECT_EQ(log, (TTable{{44100, {1, 1}}}));
}

// A worker stuck in a frame that needs three resets: the stop releases it with one reset per
// interval, counts none of them in Resets nor charges them, and reports them. A tick queued
// before the stop then does nothing.
TEST_F(SoakRunTest, StopReleasesAStuckWorker) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150;resets=3"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.Factor = 12500; // 128 ms between the stop's resets
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitForStalls(1));

    int waits = 0;
    const TStopResult stop = run.Stop([&] { ++waits; });
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(stop.Stopped);
    EXPECT_EQ(stop.End, weNone);
    EXPECT_GE(stop.StopResets, 3u);
    const TRecord record = Record();
    EXPECT_EQ(static_cast<uint64_t>(record.Resets(0)), stop.StopResets);
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusReleased), 1);
    // The stop's resets went to the test it cut short, which the log leaves out.
    EXPECT_EQ(stop.CutTestResets, static_cast<int64_t>(stop.StopResets));
    EXPECT_EQ(run.Stats().CutTestResets.load(), stop.CutTestResets);
    EXPECT_EQ(run.Stats().ChargedResets.load(), 0);
    EXPECT_EQ(run.Stats().ChipResets.load(), stop.StopResets);

    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));

    EXPECT_FALSE(run.Tick(true).Ran);
    EXPECT_EQ(Record().Resets(0), record.Resets(0));
}

// A device that goes away mid-run (gone from frame 251 on, the 51st of the third test): the worker
// gives up after three failed tests and says so through Notify; the log holds the two tests
// completed before and no failed one.
TEST_F(SoakRunTest, DeviceGoneEndsTheRunWithTheTestsBefore) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;gone.at=251"));
    TSoakRun &run = NewRun();
    std::string error;
    ASSERT_TRUE(run.Start(Settings(), error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, false}}));
    EXPECT_TRUE(run.EndedByItself());

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.End, weNotAnswering);
    EXPECT_EQ(stop.StopResets, 0u);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(Total(log), (TEntry{2, 0}));
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusNoDevice), 1);
    EXPECT_EQ(record.Count("DACOutputOpen", 0, StatusNoDevice), 2);
    const TRunStats &stats = run.Stats();
    EXPECT_EQ(stats.Tests.load(), 2);
    EXPECT_EQ(stats.FailedTests.load(), 3);
    EXPECT_EQ(stats.LastFailure.load(), StatusNoDevice);
}

// The device goes away while a chip reset is under way (it has reached the device, its call has
// not returned). The reset excuses the frame it released, not the frames the gone device refuses
// meanwhile: the test under way fails, and the log holds only the test before it.
TEST_F(SoakRunTest, DeviceGoneDuringAResetFailsTheTestUnderWay) {
    // Frame 140, the 40th of the second test, stalls; from frame 151 on the device is gone.
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=140;gone.at=151"));
    TSoakRun &run = NewRun();
    std::string error;
    ASSERT_TRUE(run.Start(Settings(), error)) << error;
    ASSERT_TRUE(WaitForStalls(1));

    // Held until the worker has given up on the device, which it does either way.
    HeldReset::Real = LoadedTable.PELDAQ_ResetChip;
    PELDAQ.PELDAQ_ResetChip = &HeldReset::Reset;
    bool ended = false;
    HeldReset::WhileHeld = [&] { ended = WaitUntil([&] { return run.Worker()->Done.load(); }); };
    run.ManualReset();
    PELDAQ = LoadedTable;
    ASSERT_TRUE(ended);

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.End, weNotAnswering);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusReleased), 1);
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusNoDevice), 1);
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));
    const TRunStats &stats = run.Stats();
    EXPECT_EQ(stats.Tests.load(), 1);
    EXPECT_EQ(stats.FailedTests.load(), 3);
    EXPECT_EQ(stats.UnchargedResets.load(), 1);
    EXPECT_EQ(stats.LastFailure.load(), StatusNoDevice);
}

// A stop right after the worker ended by itself finds it past its last device call, though not
// yet done: it waits and resets nothing. The notice of the end queues the wake-up and then holds
// the worker for many intervals, as a busy machine may.
TEST_F(SoakRunTest, StopAfterTheWorkerEndedIssuesNoReset) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings(); // 13 ms between the stop's resets
    settings.MaxTests = 1;
    settings.Notify = [&run, notify = Driver.Notifier(0)] {
        notify();
        if (run.EndedByItself())
            std::this_thread::sleep_for(200ms);
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, false}}));

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.End, weTestLimit);
    EXPECT_EQ(stop.StopResets, 0u);
    EXPECT_EQ(run.Stats().ChipResets.load(), 0u);
    EXPECT_EQ(Record().Resets(0), 0);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));
}

// Two runs at once on two devices, stalls on device 1 only, released by Reset Chip on its run:
// each run's counts and log follow its own device's record, and the logs carry the devices'
// suffixes.
TEST_F(SoakRunTest, TwoDevicesAtOnce) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=50,150;faults.device=1;"
                           "device=0:0x8068:A;device=1:0x8068:B",
                           {0, 1}));
    TSoakRun *runs[2];
    for (uint32_t d = 0; d < 2; ++d) {
        runs[d] = &NewRun();
        TSoakSettings settings = Settings(d, d);
        settings.Seed = 11 + d;
        settings.MaxTests = 3;
        settings.LogSuffix = " device " + std::to_string(d);
        std::string error;
        ASSERT_TRUE(runs[d]->Start(settings, error)) << error;
        EXPECT_EQ(runs[d]->Provisional().Path().filename(),
                  ProvisionalLogName(runs[d]->StartStamp(), settings.LogSuffix));
    }
    ASSERT_TRUE(Driver.Drive(
        {{runs[0], false, Operator(*runs[0], 0)}, {runs[1], false, Operator(*runs[1], 1)}}));

    const TRecord record = Record();
    EXPECT_EQ(record.Stalls(0), 0);
    EXPECT_EQ(record.Resets(0), 0);
    EXPECT_EQ(record.Stalls(1), 2);
    EXPECT_EQ(record.Resets(1), 2);
    std::vector<std::string> names;
    for (uint32_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const TStopResult stop = runs[d]->Stop();
        ASSERT_TRUE(stop.Written) << stop.Error;
        EXPECT_EQ(stop.End, weTestLimit);
        EXPECT_TRUE(std::regex_match(stop.LogName, FinalName)) << stop.LogName;
        EXPECT_TRUE(stop.LogName.starts_with(runs[d]->StartStamp() + " to ")) << stop.LogName;
        EXPECT_TRUE(stop.LogName.ends_with(" device " + std::to_string(d) + ".log"))
            << stop.LogName;
        names.push_back(stop.LogName);
        TTable log;
        std::string why;
        ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
        EXPECT_EQ(log, record.Table(d));
        EXPECT_EQ(Total(log).Tests, 3);
        EXPECT_EQ(Total(log).Resets, record.Resets(d));
        EXPECT_EQ(runs[d]->Stats().ChargedResets.load(), record.Resets(d));
        EXPECT_EQ(runs[d]->Stats().ChipResets.load(), static_cast<uint64_t>(record.Resets(d)));
        for (int rate : record.StallRates(d))
            EXPECT_GE(log[rate].Resets, 1) << rate << " Hz";
    }
    for (size_t d = 0, n = names.size(); d < n; ++d)
        names.push_back(EventsNameOf(names[d]));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Entries(LogDir), names);
}

// A single playback of a frame that stalls until two resets: the helper resets once per interval
// until the frame is released, and the result counts its resets.
TEST_F(SoakRunTest, PlayOnceReleasesAStalledFrame) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=1;resets=2"));
    const TPlayResult result = PlayOnce(0, Wave, 4410000.0, 1250);
    EXPECT_EQ(result.OpenStatus, 0u);
    EXPECT_EQ(result.FrameStatus, StatusReleased);
    EXPECT_GE(result.Resets, 2);
    const TRecord record = Record();
    EXPECT_EQ(record.Resets(0), result.Resets);
    EXPECT_EQ(record.Count("DACOutputClose", 0, 0), 1);
}

// Play Once counts a reset as releasing a stall only when the call it landed in then failed: here
// the frame has gone out but its call returns only once a reset has arrived (a helper's reset
// that lands as the frame finishes), and succeeds. Reported as a released stall before.
TEST_F(SoakRunTest, PlayOnceReportsNoStallForAFrameThatWentOut) {
    FakeDevice::Install();
    FakeDevice::OnFrame([](int64_t) { WaitUntil([] { return FakeDevice::ChipResets() >= 1; }); });
    const TPlayResult result = PlayOnce(0, Wave, 4410000.0, 1250);
    const int resets = FakeDevice::ChipResets();
    FakeDevice::Uninstall();
    EXPECT_EQ(result.OpenStatus, 0u);
    EXPECT_EQ(result.FrameStatus, 0u);
    EXPECT_EQ(result.CloseStatus, 0u);
    EXPECT_GE(result.Issued, 1);
    EXPECT_EQ(result.Issued, resets);
    EXPECT_EQ(result.Resets, 0);
}

} // namespace
