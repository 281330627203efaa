// A long stall's repeated resets in the events file: after the stall's first reset they are
// folded into one line with their count, numbered without a gap, released only at the fold's
// end, written before any later event and at least once a period; read back as the resets they
// stand for (timeline counts, run facts), a file of one line per reset read as before; and a run
// on the stand-in whose device never lets go leaves a small file that still counts every reset.
// Free of Qt, so it also runs under the thread sanitizer.
#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "RunDriver.h"
#include "RunEvents.h"
#include "RunFacts.h"
#include "SoakRun.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using TestFiles::ReadAll;

// Hang guard only: every wait below ends far sooner in a working build.
bool WaitUntil(const std::function<bool()> &cond) {
    const auto deadline = Clock::now() + 120s;
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<TReadEvent> EventsOf(const fs::path &path) {
    TEventsRead read;
    std::string error;
    EXPECT_TRUE(ReadEvents(path, read, error)) << error;
    EXPECT_EQ(read.BadLines, 0) << ReadAll(path);
    return read.Events;
}

uint64_t CountOf(const Json &reset) {
    return reset.contains("count") ? reset["count"].get<uint64_t>() : 1;
}

// The resets and releases of a file in short: "r2x3w" is a line of 3 folded watchdog resets
// numbered from 2, "l4+" the release of reset 4 (+ released, - not), "p" any other event. Checks
// on the way what every file holds: "t" never goes back, reset numbers go on without a gap, a
// fold's first reset is no later than its line and a release names a reset already written.
std::string Summary(const std::vector<TReadEvent> &events, uint64_t &resets) {
    std::string text;
    double t = 0;
    resets = 0;
    for (const TReadEvent &event : events) {
        EXPECT_GE(event.T, t) << event.Object.dump();
        t = event.T;
        const Json &o = event.Object;
        if (event.Event == "reset") {
            EXPECT_EQ(o["reset"].get<uint64_t>(), resets + 1) << o.dump();
            const uint64_t count = CountOf(o);
            EXPECT_GE(count, 1u) << o.dump();
            EXPECT_EQ(o.contains("first_t"), count > 1) << o.dump();
            if (count > 1) {
                EXPECT_LE(o["first_t"].get<double>(), event.T) << o.dump();
            }
            resets += count;
            text += " r" + std::to_string(o["reset"].get<uint64_t>());
            if (count > 1)
                text += "x" + std::to_string(count);
            text += o["by"].get<std::string>().substr(0, 1);
        } else if (event.Event == "release") {
            EXPECT_LE(o["reset"].get<uint64_t>(), resets) << o.dump();
            text += " l" + std::to_string(o["reset"].get<uint64_t>()) +
                    (o["released"].get<bool>() ? "+" : "-");
        } else if (event.Event != "start" && event.Event != "stop") {
            text += " p";
        }
    }
    return text.empty() ? text : text.substr(1);
}

class ResetFoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.Valid());
        Path = Dir.Path() / "run.events.jsonl";
        ASSERT_TRUE(TestFiles::WriteNew(Path, ""));
    }
    TestFiles::TTempDir Dir;
    fs::path Path;
};

// Steps: w, s, c a watchdog, stop or Reset Chip reset; m the stream moves (and the writer has
// seen it); p another event. The stream moves only where a case says so.
TEST_F(ResetFoldTest, RepeatedResetsOfOneStallAreFoldedAndOnlyTheLastIsReleased) {
    const struct {
        const char *Steps;
        const char *File;
    } cases[] = {
        {"wwwm", "r1w l1- r2x2w l3+"},
        {"ww", "r1w l1- r2w l2-"},
        {"wwwcwwwm", "r1w l1- r2x2w l3- r4r l4- r5w l5- r6x2w l7+"},
        {"wwssm", "r1w l1- r2w l2- r3s l3- r4s l4+"},
        {"wmwwm", "r1w l1+ r2w l2- r3w l3+"},
        {"wwwpwwm", "r1w l1- r2x2w p r4x2w l5+"},
        {"wwwwwwwwwwws", "r1w l1- r2x10w l11- r12s l12-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Steps);
        const fs::path path = Dir.Path() / (std::string(c.Steps) + ".events.jsonl");
        ASSERT_TRUE(TestFiles::WriteNew(path, ""));
        std::atomic<int64_t> progress{0};
        TRunEvents events;
        std::string error;
        ASSERT_TRUE(events.Open(path, Clock::now(), error)) << error;
        events.Post("start");
        uint64_t posted = 0;
        int released = 0;
        for (const char *step = c.Steps; *step != 0; ++step) {
            TResetEvent reset;
            reset.Worker = "blocked";
            switch (*step) {
            case 'm':
                progress.fetch_add(1);
                ++released;
                // The writer sees the move on its own and writes the release.
                ASSERT_TRUE(WaitUntil([&] {
                    const std::string text = ReadAll(path);
                    int n = 0;
                    for (size_t at = text.find("\"released\":true"); at != std::string::npos;
                         at = text.find("\"released\":true", at + 1))
                        ++n;
                    return n == released;
                })) << ReadAll(path);
                continue;
            case 'p':
                events.Post("host_late");
                continue;
            case 's':
                reset.By = TResetBy::Stop;
                break;
            case 'c':
                reset.By = TResetBy::ResetChip;
                break;
            default:
                reset.By = TResetBy::Watchdog;
            }
            events.Reset(reset, [&progress] { return progress.load(); });
            ++posted;
        }
        events.EndWatch();
        events.Post("stop");
        events.Close();
        EXPECT_EQ(events.Resets(), posted);
        uint64_t resets = 0;
        EXPECT_EQ(Summary(EventsOf(path), resets), c.File);
        EXPECT_EQ(resets, posted);
    }
}

// A fold is written once its period is over, with no other event to bring it out, so that a
// reader of a file still being written never waits for the stall to end; a burst of resets takes
// a few lines, not one each.
TEST_F(ResetFoldTest, AFoldIsWrittenWithinItsPeriodWithoutAnotherEvent) {
    constexpr uint64_t Posted = 1000;
    TRunEvents events(TRunEvents::MaxQueued, 50ms);
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    events.Post("start");
    TResetEvent reset;
    for (uint64_t i = 0; i < Posted; ++i)
        events.Reset(reset, [] { return int64_t{7}; });
    uint64_t resets = 0;
    std::vector<TReadEvent> read;
    ASSERT_TRUE(WaitUntil([&] {
        TEventsRead now;
        std::string why;
        if (!ReadEvents(Path, now, why))
            return false;
        resets = 0;
        for (const TReadEvent &event : now.Events)
            if (event.Event == "reset")
                resets += CountOf(event.Object);
        read = std::move(now.Events);
        return resets == Posted;
    })) << resets
        << " resets in the file";
    const auto lines = std::count_if(read.begin(), read.end(),
                                     [](const TReadEvent &e) { return e.Event == "reset"; });
    EXPECT_LT(lines, 100) << ReadAll(Path);
    events.Close();
    Summary(EventsOf(Path), resets);
    EXPECT_EQ(resets, Posted);
}

// Folded resets count where they happened: spread evenly from their first to their last, in the
// timeline's minutes and tenths and in the run facts' hours; a line without a count is one reset,
// and a count that no run writes is taken within bounds.
TEST(ResetFoldCounts, AFoldCountsItsResetsSpreadOverItsTime) {
    const struct {
        const char *Name;
        const char *Resets; // reset lines after the start
        std::vector<uint32_t> PerMinute;
        std::vector<int64_t> PerHour;
        int64_t Total;
    } cases[] = {
        {"one line each",
         R"({"event":"reset","t":30.0,"reset":1})"
         "\n"
         R"({"event":"reset","t":90.0,"reset":2})",
         {1, 1},
         {2},
         2},
        {"a fold over three minutes",
         R"({"event":"reset","t":30.0,"reset":1})"
         "\n"
         R"({"event":"reset","t":150.5,"reset":2,"count":120,"first_t":30.5})",
         {31, 60, 30},
         {121},
         121},
        {"a fold over an hour's end",
         R"({"event":"reset","t":3610.0,"reset":1,"count":20,"first_t":3590.0})",
         std::vector<uint32_t>(59, 0),
         {10, 10},
         20},
        {"a fold without its first time",
         R"({"event":"reset","t":70.0,"reset":1,"count":5})",
         {0, 5},
         {5},
         5},
        {"a first time after the line's",
         R"({"event":"reset","t":70.0,"reset":1,"count":5,"first_t":500})",
         {0, 5},
         {5},
         5},
        {"counts no run writes",
         R"({"event":"reset","t":1.0,"reset":1,"count":-4})"
         "\n"
         R"({"event":"reset","t":2.0,"reset":2,"count":"many"})"
         "\n"
         R"({"event":"reset","t":3.0,"reset":3,"count":1e15})",
         {2 + static_cast<uint32_t>(MaxFoldedResets)},
         {2 + static_cast<int64_t>(MaxFoldedResets)},
         2 + static_cast<int64_t>(MaxFoldedResets)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string bytes =
            std::string(R"({"event":"start","t":0.0})") + "\n" + c.Resets + "\n";
        const TEventCounts counts = CountEvents(bytes);
        ASSERT_TRUE(counts.Refused.empty()) << counts.Refused;
        std::vector<uint32_t> perMinute = counts.ResetsPerMinute;
        if (c.Name == std::string("a fold over an hour's end")) {
            ASSERT_EQ(perMinute.size(), 61u);
            EXPECT_EQ(perMinute[59] + perMinute[60], 20u);
            EXPECT_EQ(perMinute[59], 10u);
            perMinute.resize(59);
        }
        EXPECT_EQ(perMinute, c.PerMinute);
        const auto sum = [](const auto &v) {
            return std::accumulate(v.begin(), v.end(), int64_t{0});
        };
        EXPECT_EQ(sum(counts.ResetsPerTenth), c.Total);
        EXPECT_EQ(sum(BucketEvents(counts, 60).Resets), c.Total);
        EXPECT_EQ(sum(BucketEvents(counts, 1).Resets), c.Total);
        const TRunFacts facts = FactsOf(ParseEvents(bytes));
        EXPECT_EQ(facts.Resets, c.Total);
        EXPECT_EQ(facts.ResetsPerHour, c.PerHour);
    }
}

// A device whose stalled frame no reset releases, on the stand-in, until the run gives up: every
// watchdog reset is in the file, numbered and counted, in a few lines written before the give-up,
// and the stall's end counts them all.
TEST(ResetFoldRun, ADeviceThatNeverLetsGoLeavesASmallFileThatCountsEveryReset) {
    ASSERT_TRUE(LoadPELDAQ()) << PELDAQLoadError();
    TestFiles::TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    ASSERT_EQ(PELDAQSim_Configure("instant=1;stall=none;stall.frames=120;resets=1000000"), 0);
    ASSERT_EQ(ConfigureDevice(0), 0u);
    StreamKind = skDAC;
    TSoakRun run;
    TRunDriver driver(run);
    TSoakSettings settings;
    BuildWave(settings.Wave);
    settings.StartHz = 4410000.0;
    settings.Seed = 1;
    settings.LogDir = dir.Path();
    settings.Notify = driver.Notifier();
    std::string error;
    const Clock::time_point began = Clock::now();
    ASSERT_TRUE(run.Start(settings, error)) << error;
    // Left in the library at the give-up, and never freed.
    TStreamThread *worker = run.Worker();
    driver.Drive({}, true);
    driver.Wait(); // the give-up ends the run by itself
    const double tookS = std::chrono::duration<double>(Clock::now() - began).count();
    ASSERT_TRUE(driver.Finished());
    const TStopResult &stop = driver.Result();
    EXPECT_TRUE(stop.GaveUp);
    EXPECT_EQ(stop.End, weNotAnswering);
    ASSERT_TRUE(stop.Written) << stop.Error;

    const std::vector<TReadEvent> events = EventsOf(stop.EventsPath);
    uint64_t resets = 0;
    const std::string summary = Summary(events, resets);
    EXPECT_EQ(resets, static_cast<uint64_t>(ResetsToGiveUp));
    EXPECT_EQ(run.Stats().ChipResets.load(), static_cast<uint64_t>(ResetsToGiveUp));
    // The stall's first reset on its own, then a fold per period at most, then the last one.
    const auto lines = std::count_if(events.begin(), events.end(),
                                     [](const TReadEvent &e) { return e.Event == "reset"; });
    const auto periods =
        static_cast<long>(tookS / std::chrono::duration<double>(TRunEvents::FoldPeriod).count());
    EXPECT_LE(lines, 3 + periods) << summary;
    EXPECT_LT(ReadAll(stop.EventsPath).size(), 3000u + 400u * static_cast<size_t>(periods));
    // Every reset is written before the give-up, and the last one is not released.
    size_t giveUp = 0, lastReset = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].Event == "not_answering" && giveUp == 0)
            giveUp = i;
        if (events[i].Event == "reset")
            lastReset = i;
    }
    ASSERT_GT(giveUp, 0u);
    EXPECT_LT(lastReset, giveUp) << summary;
    EXPECT_NE(summary.find(" l" + std::to_string(ResetsToGiveUp) + "-"), std::string::npos)
        << summary;
    int ends = 0;
    for (const TReadEvent &event : events)
        if (event.Event == "stall_end") {
            ++ends;
            EXPECT_EQ(event.Object["resets"], ResetsToGiveUp);
        }
    EXPECT_EQ(ends, 1);
    TRunFacts facts;
    ASSERT_TRUE(ReadRunFacts(stop.EventsPath, facts, error)) << error;
    EXPECT_EQ(facts.Resets, ResetsToGiveUp);
    // Calls blocked in the stand-in are released, and the worker left there ends.
    PELDAQSim_Configure("devices=none");
    EXPECT_TRUE(WaitUntil([worker] { return worker->WaitFor(std::chrono::milliseconds(10)); }));
    StreamKind = skNone;
}

} // namespace
