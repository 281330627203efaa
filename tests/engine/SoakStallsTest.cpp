// A run's stalls and the files of its stop, on the stand-in library driven by the engine's run
// driver: a stall is recorded with or without resets, ends with its length when the stream moves
// again or at the stop, and its time is counted; at every step of a stop the run's table is in
// one log, and the events file never keeps its running name beside a final log. Free of Qt, so it
// also runs under the thread sanitizer.
#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "RunDriver.h"
#include "RunEvents.h"
#include "SoakRun.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hang guard only: every wait below ends far sooner in a working build.
bool WaitUntil(const std::function<bool()> &cond) {
    const auto deadline = Clock::now() + 60s;
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<TReadEvent> Named(const fs::path &path, const std::string &name) {
    TEventsRead read;
    std::string error;
    EXPECT_TRUE(ReadEvents(path, read, error)) << error;
    EXPECT_EQ(read.BadLines, 0);
    std::vector<TReadEvent> out;
    for (TReadEvent &event : read.Events)
        if (event.Event == name)
            out.push_back(std::move(event));
    return out;
}

class SoakStallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPELDAQ()) << PELDAQLoadError();
        ASSERT_TRUE(Dir.Valid());
        StreamKind = skDAC;
        BuildWave(Wave);
    }
    void TearDown() override {
        PELDAQSim_Configure("devices=none");
        StreamKind = skNone;
    }

    bool UseStandIn(const std::string &config) {
        return PELDAQSim_Configure(config.c_str()) == 0 && ConfigureDevice(0) == 0;
    }

    TSoakSettings Settings(TRunDriver &driver) {
        TSoakSettings settings;
        settings.Wave = Wave;
        settings.StartHz = 4410000.0;
        settings.Seed = 1;
        settings.LogDir = Dir.Path();
        settings.Notify = driver.Notifier();
        return settings;
    }

    TestFiles::TTempDir Dir;
    TARBWave Wave;
};

// One stall of test 2's 50th frame, ended by Reset Chip, by the watchdog's resets, or by the stop:
// each is recorded once, with the resets issued during it, and its time is counted.
TEST_F(SoakStallsTest, AStallIsRecordedWithItsLengthWithOrWithoutResets) {
    const struct {
        const char *Name;
        const char *Config;
        bool AutoReset;
        bool PressResetChip;
        const char *Ended;
        int Resets;
    } cases[] = {
        {"released by Reset Chip", "instant=1;stall=none;stall.frames=150", false, true, "moved",
         1},
        {"released by the watchdog", "instant=1;stall=none;stall.frames=150;resets=3", true, false,
         "moved", 3},
        {"released by the stop", "instant=1;stall=none;stall.frames=150;resets=2", false, false,
         "stop", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(UseStandIn(c.Config));
        TSoakRun run;
        TRunDriver driver(run);
        std::string error;
        TSoakSettings settings = Settings(driver);
        settings.MaxTests = c.Ended == std::string("stop") ? 0 : 3;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        driver.Drive({}, c.AutoReset);
        ASSERT_TRUE(WaitUntil([&] { return run.Stalls() == 1; }));
        const Clock::time_point seen = Clock::now();
        // The stall goes on while nothing releases it.
        ASSERT_TRUE(WaitUntil([&] { return run.CurrentStall() > 0ms; }) || !c.AutoReset);
        std::this_thread::sleep_for(20ms);
        if (c.PressResetChip) {
            const Clock::duration before = Clock::now() - seen;
            EXPECT_GE(run.CurrentStall(), before);
            ASSERT_TRUE(driver.ResetNow());
        }
        if (c.Ended == std::string("stop"))
            driver.Stop();
        else
            driver.Wait(); // the test limit
        const TStopResult &stop = driver.Result();
        ASSERT_TRUE(stop.Written) << stop.Error;
        EXPECT_EQ(run.Stalls(), 1);
        EXPECT_EQ(run.CurrentStall(), 0ms);
        EXPECT_GT(run.StallTime(), 0ms);
        EXPECT_EQ(run.LongestStall(), run.StallTime());

        const auto stalls = Named(stop.EventsPath, "stall");
        const auto ends = Named(stop.EventsPath, "stall_end");
        ASSERT_EQ(stalls.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(stalls[0].Object["stall"], 1);
        EXPECT_EQ(stalls[0].Object["test"], 2);
        EXPECT_EQ(stalls[0].Object["frame"], 50);
        EXPECT_LE(stalls[0].T, ends[0].T);
        EXPECT_EQ(ends[0].Object["stall"], 1);
        EXPECT_EQ(ends[0].Object["ended"], c.Ended);
        EXPECT_EQ(ends[0].Object["resets"], c.Resets);
        const double length = ends[0].Object["length_s"].get<double>();
        EXPECT_NEAR(length, std::chrono::duration<double>(run.StallTime()).count(), 0.0006);
        EXPECT_GE(length, 0.02);
        const auto stops = Named(stop.EventsPath, "stop");
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].Object["stalls"], 1);
        EXPECT_NEAR(stops[0].Object["stall_s"].get<double>(), length, 0.0006);
        EXPECT_NEAR(stops[0].Object["longest_stall_s"].get<double>(), length, 0.0006);
    }
}

// What the log directory holds, without the hidden temporary files: the run's logs and their
// events files.
std::map<std::string, std::string> Holds(const fs::path &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : TestFiles::Entries(dir))
        if (!name.starts_with("."))
            files[name] = TestFiles::ReadAll(dir / name);
    return files;
}

// At every step of the stop the run's table is in exactly one log (the provisional one, then the
// final one), and once the final log is there the events file has its stem.
TEST_F(SoakStallsTest, EveryStepOfTheStopLeavesTheTableInOneLog) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    TSoakRun run;
    TRunDriver driver(run);
    TSoakSettings settings = Settings(driver);
    settings.MaxTests = 3;
    std::vector<std::string> steps;
    std::string table;
    settings.OnStopStep = [&](const char *step) {
        steps.push_back(step);
        SCOPED_TRACE(step);
        int logs = 0;
        std::string finalLog, events;
        for (const auto &[name, bytes] : Holds(Dir.Path())) {
            if (name.ends_with(".log")) {
                ++logs;
                // The worker's last snapshot is its final table, so every step has the same.
                if (table.empty())
                    table = bytes;
                EXPECT_EQ(bytes, table) << name;
                if (name.find(" to ") != std::string::npos)
                    finalLog = name;
            } else if (name.ends_with(".events.jsonl")) {
                events = name;
            }
        }
        EXPECT_EQ(logs, 1);
        if (!finalLog.empty()) {
            EXPECT_EQ(events, EventsNameOf(finalLog));
        }
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    driver.Drive({}, true);
    driver.Wait();
    ASSERT_TRUE(driver.Result().Written) << driver.Result().Error;
    EXPECT_EQ(steps, (std::vector<std::string>{"provisional_stopped", "final_table_written",
                                               "provisional_holds_final", "events_renamed",
                                               "log_placed", "events_closed"}));
    EXPECT_NE(table.find("\t"), std::string::npos) << "no test in the table: " << table;
}

} // namespace
