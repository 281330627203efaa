// The files of a soak run on the stand-in library: a log directory that takes no file or goes
// away, the provisional log, the events file with what it tells of the start, resets, stalls and
// the stop, the names of runs started in one second, and the directory a start probes and takes.
// Free of Qt, so it also runs under the thread sanitizer.
#include "RunEvents.h"
#include "SoakRun.h"
#include "SoakRunFixture.h"
#include "TestFiles.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace soak_run_test;

// A log directory that takes no file: the start fails naming it and the system's reason, and
// nothing starts.
TEST_F(SoakRunTest, StartRefusesALogDirectoryThatTakesNoFile) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    ASSERT_TRUE(TestFiles::WriteNew(Dir.Path() / "file", "x"));
    const struct {
        const char *What;
        fs::path Path;
        int Error;
    } cases[] = {
        {"missing", Dir.Path() / "missing", ENOENT},
        {"a regular file", Dir.Path() / "file", ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        const std::vector<std::string> before = Entries(Dir.Path());
        const size_t calls = Record().Size();
        TSoakRun &run = NewRun();
        TSoakSettings settings = Settings();
        settings.LogDir = c.Path;
        std::string error;
        EXPECT_FALSE(run.Start(settings, error));
        EXPECT_EQ(error, "Cannot write \"" + c.Path.string() +
                             "\": " + std::generic_category().message(c.Error));
        EXPECT_FALSE(run.Running());
        EXPECT_FALSE(run.HasWorker());
        EXPECT_TRUE(run.Provisional().Path().empty());
        EXPECT_FALSE(run.Tick(true).Ran);
        EXPECT_FALSE(run.Stop().Stopped);
        EXPECT_EQ(Record().Size(), calls); // the device was not touched
        EXPECT_EQ(Entries(Dir.Path()), before);
    }
}

// The log directory goes away under a running run. Its name is a link: while it leads nowhere,
// the provisional log's writes fail and are counted. Then it leads back to the directory that
// held the provisional log, but the run names it relative to the working directory, which has
// moved on to one without it: the stop cannot write the log, and the provisional log, reachable
// again, is kept and takes the run's final table.
TEST_F(SoakRunTest, LogDirectoryGoneKeepsTheProvisionalLog) {
    // No record: a run on a device that takes no time for a few seconds.
    ASSERT_TRUE(UseStandIn("instant=1;stall=none", {0}, false));
    const fs::path real = Dir.Path() / "real";
    const fs::path link = Dir.Path() / "link";
    const fs::path elsewhere = Dir.Path() / "elsewhere";
    ASSERT_TRUE(fs::create_directory(real));
    ASSERT_TRUE(fs::create_directory(elsewhere));
    fs::create_directory_symlink(real, link);
    TestFiles::TWorkingDirectory here(Dir.Path());
    ASSERT_TRUE(here.Changed());
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.LogDir = "link";
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    const fs::path provisional = run.Provisional().Path();
    EXPECT_EQ(provisional, link / ProvisionalLogName(run.StartStamp()));
    const fs::path kept = real / provisional.filename();
    const std::string events = EventsNameOf(kept.filename().string());
    // Taken at the start, the log first holds no tests; wait for a snapshot with some.
    ASSERT_TRUE(Driver.Drive({{&run, true}}, [&] {
        TTable table;
        std::string why;
        return ReadLog(kept, table, why) && Total(table).Tests >= 1;
    }));
    EXPECT_EQ(run.Provisional().Failures(), 0u);

    fs::remove(link);
    fs::create_directory_symlink(Dir.Path() / "gone", link);
    // The next snapshot comes within SnapshotPeriod.
    ASSERT_TRUE(Driver.Drive({{&run, true}}, [&] { return run.Provisional().Failures() > 0; }));
    const std::string reason = std::generic_category().message(ENOENT);
    EXPECT_EQ(run.Provisional().Error(),
              "Cannot write \"" + provisional.string() + "\": " + reason);
    EXPECT_EQ(Entries(real), (std::vector<std::string>{events, kept.filename().string()}));

    // The directory is still gone at the stop: the final log cannot be written either, and the
    // provisional log stays as the run's record, whole, with the tests up to the directory's
    // going. The run's directory was resolved at the start, so a working directory changed
    // meanwhile changes nothing.
    TestFiles::TWorkingDirectory moved(elsewhere);
    ASSERT_TRUE(moved.Changed());
    const TStopResult stop = run.Stop();
    EXPECT_TRUE(stop.Stopped);
    EXPECT_FALSE(stop.Written);
    const std::string meant = (link / (run.StartStamp() + " to ")).string();
    EXPECT_TRUE(stop.Error.starts_with("Cannot write \"" + meant)) << stop.Error;
    EXPECT_TRUE(stop.Error.ends_with(".log\": " + reason)) << stop.Error;
    EXPECT_TRUE(stop.LogName.starts_with(run.StartStamp() + " to ")) << stop.LogName;
    EXPECT_EQ(stop.LogPath, link / stop.LogName);
    // The name given is the one the message names, not a stop time read again.
    EXPECT_EQ(stop.Error, "Cannot write \"" + stop.LogPath.string() + "\": " + reason);
    EXPECT_TRUE(Entries(elsewhere).empty());

    // Kept whole, no temporary file and no final log beside it.
    EXPECT_EQ(Entries(real), (std::vector<std::string>{events, kept.filename().string()}));
    TTable table;
    std::string why;
    ASSERT_TRUE(ReadLog(kept, table, why)) << why;
    EXPECT_GE(Total(table).Tests, 1);
    EXPECT_LE(Total(table).Tests, run.Stats().Tests.load());
}

// ----- the events file -----

std::vector<TReadEvent> EventsOf(const fs::path &path) {
    TEventsRead read;
    std::string error;
    EXPECT_TRUE(ReadEvents(path, read, error)) << error;
    EXPECT_EQ(read.BadLines, 0);
    return read.Events;
}

std::vector<TReadEvent> Named(const std::vector<TReadEvent> &events, const std::string &name) {
    std::vector<TReadEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const TReadEvent &e) { return e.Event == name; });
    return out;
}

// A run limited to three tests whose second test's 50th frame stalls until the watchdog resets
// it: the events file, renamed with the log, tells the start (with the run's labels and the range
// of its random rates, which its later tests keep to), the reset with where and why, its release,
// and the stop, each line stamped.
TEST_F(SoakRunTest, EventsFileTellsTheStartAWatchdogResetItsReleaseAndTheStop) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 3;
    settings.About = {"tolvane-soak 9.9.9",
                      "0x1234",
                      "Bench unit",
                      "DAC",
                      true,
                      {{"firmware", "2.3.1-rc2"}, {"serial", "PEL0042"}}};
    settings.LowestHz = 441000;
    settings.HighestHz = 442000;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    EXPECT_EQ(run.Events().Path(), LogDir / (run.StartStamp() + " (running).events.jsonl"));
    ASSERT_TRUE(Driver.Drive({{&run, true}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    ASSERT_EQ(stop.EventsPath, LogDir / EventsNameOf(stop.LogName));
    EXPECT_TRUE(stop.EventsError.empty()) << stop.EventsError;

    const std::string bytes = TestFiles::ReadAll(stop.EventsPath);
    const std::regex line(
        R"(\{"event":"[a-z_]+","utc":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","t":\d+\.\d{3}(,.*)?\})");
    std::istringstream lines(bytes);
    for (std::string text; std::getline(lines, text);)
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_TRUE(bytes.ends_with("}\n"));

    const std::vector<TReadEvent> events = EventsOf(stop.EventsPath);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().Event, "start");
    EXPECT_EQ(events.back().Event, "stop");
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i].T, events[i - 1].T) << events[i].Object.dump();

    const nlohmann::json &start = events.front().Object;
    EXPECT_EQ(start["program"], "tolvane-soak 9.9.9");
    EXPECT_EQ(start["device"], 0);
    EXPECT_EQ(start["product_id"], "0x1234");
    EXPECT_EQ(start["name"], "Bench unit");
    EXPECT_EQ(start["kind"], "DAC");
    EXPECT_EQ(start["start_hz"], 4410000.0);
    EXPECT_EQ(start["timeout_factor"], 1.25);
    EXPECT_EQ(start["auto_reset"], true);
    EXPECT_EQ(start["seed"], 1);
    EXPECT_EQ(start["labels"], nlohmann::json({{"firmware", "2.3.1-rc2"}, {"serial", "PEL0042"}}));
    EXPECT_EQ(start["rates_hz"], nlohmann::json({441000, 442000}));
    EXPECT_EQ(start["log_dir"], LogDir.string());
    // The first test at the start rate, the others at random rates within the range.
    int64_t inRange = 0;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const TRateStat &entry = run.Stats().RateStats[static_cast<size_t>(k)];
        if (k >= 4410 && k <= 4420) {
            inRange += entry.Tests;
        } else if (k != 44100) {
            EXPECT_EQ(entry.Tests, 0) << k * 100 << " Hz";
        }
    }
    EXPECT_EQ(inRange + run.Stats().RateStats[44100].Tests, 3);
    EXPECT_GE(inRange, 2);
    EXPECT_TRUE(start["host"].is_string());

    const auto resets = Named(events, "reset");
    ASSERT_EQ(resets.size(), 1u);
    const nlohmann::json &reset = resets[0].Object;
    EXPECT_EQ(reset["by"], "watchdog");
    EXPECT_EQ(reset["test"], 2);
    EXPECT_EQ(reset["frame"], 50);
    EXPECT_EQ(reset["rate_hz"], static_cast<double>(Record().StallRates(0).at(0)));
    // Blocked in the stand-in's frame call for at least the tick before.
    EXPECT_EQ(reset["worker"], "blocked");
    EXPECT_GT(reset["still_s"].get<double>(), 0.0);
    const auto releases = Named(events, "release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].Object["reset"], reset["reset"]);
    EXPECT_EQ(releases[0].Object["released"], true);
    EXPECT_GE(releases[0].Object["after_s"].get<double>(), 0.0);

    const nlohmann::json &end = events.back().Object;
    EXPECT_EQ(end["why"], "tests");
    EXPECT_EQ(end["tests"], 3);
    EXPECT_EQ(end["resets"], 1);
    EXPECT_EQ(end["log"], stop.LogName);
    EXPECT_EQ(end["log_written"], true);
}

// Reset Chip and the stop's resets are told apart, and a stop reset the stream did not move
// after is recorded as no release; a device that stops answering leaves its failed tests with
// the library's status.
TEST_F(SoakRunTest, EventsFileTellsWhoResetAndWhyTheDeviceWasGivenUp) {
    {
        ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150;resets=3"));
        TSoakRun &run = NewRun();
        TSoakSettings settings = Settings();
        settings.Factor = 12500;
        std::string error;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        ASSERT_TRUE(WaitForStalls(1));
        run.ManualReset();
        run.SetStopReason("operator");
        const TStopResult stop = run.Stop();
        ASSERT_TRUE(stop.Written) << stop.Error;
        const auto events = EventsOf(stop.EventsPath);
        const auto resets = Named(events, "reset");
        ASSERT_EQ(resets.size(), 1 + stop.StopResets);
        EXPECT_EQ(resets[0].Object["by"], "reset_chip");
        for (size_t i = 1; i < resets.size(); ++i)
            EXPECT_EQ(resets[i].Object["by"], "stop");
        // Three resets release the frame: the first two did not, the last did.
        const auto releases = Named(events, "release");
        ASSERT_EQ(releases.size(), resets.size());
        for (size_t i = 0; i + 1 < releases.size(); ++i)
            EXPECT_EQ(releases[i].Object["released"], false) << releases[i].Object.dump();
        EXPECT_EQ(releases.back().Object["released"], true);
        EXPECT_EQ(events.back().Object["why"], "operator");
        EXPECT_EQ(events.back().Object["resets_while_stopping"], stop.StopResets);
    }
    {
        ASSERT_TRUE(UseStandIn("instant=1;stall=none;gone.at=251"));
        TSoakRun &run = NewRun();
        std::string error;
        ASSERT_TRUE(run.Start(Settings(), error)) << error;
        ASSERT_TRUE(Driver.Drive({{&run, false}}));
        const TStopResult stop = run.Stop();
        ASSERT_TRUE(stop.Written) << stop.Error;
        const auto events = EventsOf(stop.EventsPath);
        const auto failed = Named(events, "test_failed");
        ASSERT_EQ(failed.size(), 3u);
        EXPECT_EQ(failed[0].Object["test"], 3);
        EXPECT_EQ(failed[0].Object["frames"], 50);
        for (const auto &f : failed)
            EXPECT_EQ(f.Object["status"], StatusNoDevice);
        const auto gone = Named(events, "not_answering");
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].Object["status"], StatusNoDevice);
        EXPECT_EQ(events.back().Object["why"], "not_answering");
    }
}

// Two runs started in the same second in one directory each take their own provisional log and
// events file at the start; the first to stop leaves the other's files alone.
TEST_F(SoakRunTest, RunsStartedInOneSecondNeverShareAFile) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;device=0:0x8068:A;device=1:0x8068:B", {0, 1}));
    TSoakRun *first = nullptr;
    TSoakRun *second = nullptr;
    // Started again until both fall in one second, which the first try nearly always does.
    for (int attempt = 0; attempt < 20; ++attempt) {
        first = &NewRun();
        second = &NewRun();
        std::string error;
        ASSERT_TRUE(first->Start(Settings(0, 0), error)) << error;
        ASSERT_TRUE(second->Start(Settings(1, 1), error)) << error;
        if (first->StartStamp() == second->StartStamp())
            break;
        first->Stop();
        second->Stop();
    }
    ASSERT_EQ(first->StartStamp(), second->StartStamp());
    const std::string running = first->StartStamp() + " (running)";
    EXPECT_EQ(first->Provisional().Path(), LogDir / (running + ".log"));
    EXPECT_EQ(first->Events().Path(), LogDir / (running + ".events.jsonl"));
    EXPECT_EQ(second->Provisional().Path(), LogDir / (running + " (2).log"));
    EXPECT_EQ(second->Events().Path(), LogDir / (running + " (2).events.jsonl"));

    const TStopResult stop = first->Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_TRUE(fs::exists(second->Provisional().Path()));
    EXPECT_TRUE(fs::exists(second->Events().Path()));
    const TStopResult other = second->Stop();
    ASSERT_TRUE(other.Written) << other.Error;
    EXPECT_NE(stop.LogName, other.LogName);
    EXPECT_NE(stop.EventsPath, other.EventsPath);
    EXPECT_EQ(EventsOf(other.EventsPath).front().Object["device"], 1);
}

// The window's run on the only device present, which the library addresses without an index,
// names none in its start event, rather than the stand-in for "the only one" as a number.
TEST_F(SoakRunTest, EventsFileOfTheOnlyDeviceNamesNoIndex) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none", {OnlyDevice}));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings(OnlyDevice);
    settings.MaxTests = 1;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, true}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    const nlohmann::json start = EventsOf(stop.EventsPath).front().Object;
    ASSERT_TRUE(start.contains("device")) << start.dump();
    EXPECT_TRUE(start["device"].is_null()) << start.dump();
}

// A provisional log that cannot be removed after a good final log is reported in the result and
// the events file: here a directory has taken its name. It goes in at the stop, once the writer
// has ended: while the writer runs, its next snapshot may take the name between the file's
// removal and the directory's making.
TEST_F(SoakRunTest, AProvisionalLogThatStaysAfterTheLogIsReported) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    bool placed = false;
    std::error_code ec;
    settings.OnStopStep = [&](const char *step) {
        if (std::string(step) != "provisional_stopped")
            return;
        const fs::path provisional = run.Provisional().Path();
        placed = fs::remove(provisional, ec) && fs::create_directories(provisional / "inside", ec);
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    const fs::path provisional = run.Provisional().Path();
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(placed) << ec.message();
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_TRUE(
        stop.ProvisionalError.starts_with("Cannot remove \"" + provisional.string() + "\": "))
        << stop.ProvisionalError;
    bool told = false;
    for (const auto &e : Named(EventsOf(stop.EventsPath), "log_write_failed"))
        told = told || (e.Object.value("log", "") == "provisional" &&
                        e.Object.value("action", "") == "remove" &&
                        e.Object.value("error", "") == stop.ProvisionalError);
    EXPECT_TRUE(told);
}

// The start refuses a directory whose path leaves no room for the run's longest file name, though
// a short name still fits, as every write of that run would fail.
TEST_F(SoakRunTest, StartProbesTheDirectoryWithTheLongestName) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    const size_t longest = LongestLogFileName(" device 1");
    // The final events file is the longest name: "<start> to <stop> device 1 (9999).events.jsonl".
    EXPECT_EQ(
        longest,
        std::string("20261215 101500 to 20261215 183000 device 1 (9999).events.jsonl").size());
    // A directory path that leaves room for a name of 30 characters within the system's limit on
    // a path, but not for the longest.
    fs::path deep = Dir.Path();
    const size_t limit = 4095; // PATH_MAX less its terminator
    while (deep.string().size() + 1 + longest <= limit) {
        const size_t room = limit - deep.string().size() - 1 - 30;
        deep /= std::string(std::min<size_t>(200, std::max<size_t>(room, 1)), 'd');
    }
    ASSERT_LE(deep.string().size() + 1 + 30, limit);
    std::error_code ec;
    fs::create_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.LogDir = deep;
    settings.LogSuffix = " device 1";
    std::string error;
    EXPECT_FALSE(run.Start(settings, error));
    EXPECT_TRUE(error.find(std::generic_category().message(ENAMETOOLONG)) != std::string::npos)
        << error;
    EXPECT_FALSE(run.HasWorker());
}

// The log directory is resolved at the start: the working directory changed mid-run changes
// nothing, and the final log and events file go where the provisional log went.
TEST_F(SoakRunTest, TheWorkingDirectoryIsTakenAtTheStart) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    const fs::path elsewhere = Dir.Path() / "elsewhere";
    ASSERT_TRUE(fs::create_directory(elsewhere));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.LogDir.clear();
    std::string error;
    {
        TestFiles::TWorkingDirectory here(LogDir);
        ASSERT_TRUE(here.Changed());
        ASSERT_TRUE(run.Start(settings, error)) << error;
    }
    TestFiles::TWorkingDirectory moved(elsewhere);
    ASSERT_TRUE(moved.Changed());
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_EQ(stop.LogPath, LogDir / stop.LogName);
    EXPECT_EQ(Entries(LogDir),
              (std::vector<std::string>{EventsNameOf(stop.LogName), stop.LogName}));
    EXPECT_TRUE(Entries(elsewhere).empty());
}

} // namespace
