// The events file on its own: the writer's lines, events from many threads at once, the host's
// lateness, a reset's release or its absence, and reading back a file with unknown keys and
// events, broken lines and a cut last line, bucketed over time. Files that are not regular files
// are refused at once, without an open that waits for a writer.
#include "RunEvents.h"

#include "LogReader.h"
#include "TestFiles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using TestFiles::ReadAll;
using TestFiles::TTempDir;
using TestFiles::WriteNew;

class RunEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.Valid());
        Path = Dir.Path() / "run.events.jsonl";
        ASSERT_TRUE(WriteNew(Path, ""));
    }

    std::vector<TReadEvent> ReadBack() {
        TEventsRead read;
        std::string error;
        EXPECT_TRUE(ReadEvents(Path, read, error)) << error;
        EXPECT_EQ(read.BadLines, 0) << ReadAll(Path);
        return read.Events;
    }

    TTempDir Dir;
    fs::path Path;
};

TEST_F(RunEventsTest, NamesPairWithTheLog) {
    EXPECT_EQ(EventsNameOf("20261215 101500 to 20261215 183000 device 2 (2).log"),
              "20261215 101500 to 20261215 183000 device 2 (2).events.jsonl");
    EXPECT_EQ(EventsNameOf("20261215 101500 (running).log"),
              "20261215 101500 (running).events.jsonl");
    EXPECT_EQ(TRunEvents::UtcText(
                  std::chrono::sys_days(std::chrono::year(2026) / std::chrono::December / 15) +
                  std::chrono::hours(10) + std::chrono::minutes(15) +
                  std::chrono::milliseconds(123)),
              "2026-12-15T10:15:00.123Z");
}

// Each event is one line with its name, time and seconds since the start first, its own keys
// after; text that is not UTF-8 is written replaced rather than lost.
TEST_F(RunEventsTest, WritesOneStampedLinePerEvent) {
    TRunEvents events;
    const auto start = Clock::now() - std::chrono::milliseconds(1500);
    std::string error;
    ASSERT_TRUE(events.Open(Path, start, error)) << error;
    events.HostLate(0.0123456, 7, 4203900.0);
    events.Post("start", {{"name", "bad \xff name"}, {"seed", 5}});
    events.Close();

    const std::string bytes = ReadAll(Path);
    const size_t first = bytes.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string line = bytes.substr(0, first);
    EXPECT_TRUE(line.starts_with("{\"event\":\"host_late\",\"utc\":\"")) << line;
    EXPECT_NE(line.find("\",\"t\":1.5"), std::string::npos) << line;
    const auto read = ReadBack();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].Event, "host_late");
    EXPECT_GE(read[0].T, 1.5);
    EXPECT_EQ(read[0].Object["waited_s"], 0.012);
    EXPECT_EQ(read[0].Object["test"], 7);
    EXPECT_EQ(read[0].Object["rate_hz"], 4203900.0);
    EXPECT_EQ(read[1].Object["name"], "bad \xEF\xBF\xBD name");
    EXPECT_EQ(read[1].Object["seed"], 5);
}

// Posted from many threads while the writer writes: every event arrives, whole, each thread's
// in its order.
TEST_F(RunEventsTest, EventsFromManyThreadsAllArriveWhole) {
    constexpr int Threads = 4;
    constexpr int Each = 2000;
    TRunEvents events;
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t)
        posters.emplace_back([&events, t] {
            for (int i = 0; i < Each; ++i)
                events.Post("test_failed", {{"thread", t}, {"i", i}});
        });
    for (std::thread &poster : posters)
        poster.join();
    events.Close();
    EXPECT_EQ(events.Failures(), 0u) << events.Error();
    EXPECT_EQ(events.Dropped(), 0u);

    const auto read = ReadBack();
    ASSERT_EQ(read.size(), static_cast<size_t>(Threads * Each));
    std::vector<int> next(Threads, 0);
    for (const TReadEvent &event : read) {
        const int t = event.Object["thread"];
        EXPECT_EQ(event.Object["i"], next[static_cast<size_t>(t)]++);
    }
}

// A reset is released when the progress it was given moves; one followed by another reset, or by
// the end of the watch, before it moved was not.
TEST_F(RunEventsTest, AResetIsFollowedByWhetherItReleasedTheStream) {
    std::atomic<int64_t> progress{10};
    TRunEvents events;
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    TResetEvent reset;
    reset.Test = 3;
    reset.RateHz = 4000000;
    reset.Frame = 42;
    reset.StillS = 0.0171;
    reset.Worker = "blocked";
    const auto read = [&] { return progress.load(); };
    events.Reset(reset, read); // 1: another reset comes first
    reset.By = TResetBy::ResetChip;
    events.Reset(reset, read); // 2: released
    progress.store(11);
    // The writer sees the move on its own; the release is in the file before the next reset.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ReadAll(Path).find("\"event\":\"release\",") == std::string::npos ||
           ReadAll(Path).find("\"released\":true") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << ReadAll(Path);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reset.By = TResetBy::Stop;
    events.Reset(reset, read); // 3: the watch ends unmoved
    events.EndWatch();
    events.Close();

    const auto all = ReadBack();
    std::vector<Json> resets, releases;
    for (const TReadEvent &event : all)
        (event.Event == "reset" ? resets : releases).push_back(event.Object);
    ASSERT_EQ(resets.size(), 3u);
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_EQ(resets[0]["by"], "watchdog");
    EXPECT_EQ(resets[1]["by"], "reset_chip");
    EXPECT_EQ(resets[2]["by"], "stop");
    EXPECT_EQ(resets[0]["test"], 3);
    EXPECT_EQ(resets[0]["rate_hz"], 4000000.0);
    EXPECT_EQ(resets[0]["frame"], 42);
    EXPECT_EQ(resets[0]["still_s"], 0.017);
    EXPECT_EQ(resets[0]["worker"], "blocked");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(releases[static_cast<size_t>(i)]["reset"],
                  resets[static_cast<size_t>(i)]["reset"]);
    EXPECT_EQ(releases[0]["released"], false);
    EXPECT_EQ(releases[1]["released"], true);
    EXPECT_GE(releases[1]["after_s"].get<double>(), 0.0);
    EXPECT_EQ(releases[2]["released"], false);
    EXPECT_FALSE(releases[2].contains("after_s"));
}

// A file that cannot be opened: Open says why, posting goes on harmlessly and is counted as failed.
TEST_F(RunEventsTest, AFileThatCannotBeOpenedIsReported) {
    TRunEvents events;
    std::string error;
    const fs::path missing = Dir.Path() / "gone" / "x.events.jsonl";
    EXPECT_FALSE(events.Open(missing, Clock::now(), error));
    EXPECT_EQ(error, "Cannot write \"" + missing.string() +
                         "\": " + std::generic_category().message(ENOENT));
    events.HostLate(1, 1, 1);
    events.Close();
    EXPECT_GE(events.Failures(), 1u);
}

// Reading tolerates what a crash, an older or a newer writer leaves: unknown events and keys are
// kept, lines that are no event are counted and skipped, a cut last line too; CR LF line ends
// pass.
TEST(EventsReader, ToleratesUnknownKeysBrokenLinesAndACutLastLine) {
    const std::string bytes = "{\"event\":\"start\",\"utc\":\"x\",\"t\":0.000,\"future\":[1]}\n"
                              "\n"
                              "not json\n"
                              "{\"event\":\"reset\",\"t\":12.5}\r\n"
                              "{\"event\":7,\"t\":1}\n"
                              "{\"t\":2}\n"
                              "{\"event\":\"moon_phase\",\"t\":3601}\n"
                              "{\"event\":\"host_late\",\"t\":3602,\"waited_s\":0.0";
    const TEventsRead read = ParseEvents(bytes);
    ASSERT_EQ(read.Events.size(), 3u);
    EXPECT_EQ(read.Events[0].Event, "start");
    EXPECT_EQ(read.Events[0].Object["future"], Json::array({1}));
    EXPECT_EQ(read.Events[1].Event, "reset");
    EXPECT_EQ(read.Events[1].T, 12.5);
    EXPECT_EQ(read.Events[2].Event, "moon_phase");
    EXPECT_EQ(read.BadLines, 4);
    EXPECT_TRUE(read.CutLastLine);
    EXPECT_FALSE(ParseEvents("{\"event\":\"stop\",\"t\":1}\n").CutLastLine);
}

TEST(EventsReader, BucketsResetsAndHostLatenessOverTime) {
    const TEventsRead read = ParseEvents("{\"event\":\"start\",\"t\":0}\n"
                                         "{\"event\":\"reset\",\"t\":10}\n"
                                         "{\"event\":\"reset\",\"t\":59.999}\n"
                                         "{\"event\":\"host_late\",\"t\":60}\n"
                                         "{\"event\":\"reset\",\"t\":-1}\n"
                                         "{\"event\":\"reset\",\"t\":1e300}\n"
                                         "{\"event\":\"reset\",\"t\":150}\n"
                                         "{\"event\":\"stop\",\"t\":230}\n");
    const TTimeline timeline = BucketEvents(read, 60);
    EXPECT_EQ(timeline.Resets, (std::vector<int64_t>{2, 0, 1, 0}));
    EXPECT_EQ(timeline.HostLate, (std::vector<int64_t>{0, 1, 0, 0}));
    EXPECT_TRUE(BucketEvents(read, 0).Resets.empty());
}

// A FIFO with no writer, a directory and a device are refused at once by both readers, naming
// what they are; a FIFO would otherwise hold the reader until something opened it for writing.
TEST(EventsReader, RefusesWhatIsNotARegularFileAtOnce) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const fs::path fifo = dir.Path() / "pipe.events.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::generic_category().message(errno);
    const struct {
        fs::path Path;
        const char *What;
    } cases[] = {{fifo, "a FIFO"}, {dir.Path(), "a directory"}, {"/dev/null", "a device"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Path.string());
        TEventsRead read;
        std::string error;
        EXPECT_FALSE(ReadEvents(c.Path, read, error));
        EXPECT_EQ(error, std::string("it is ") + c.What + ", not an events file");
        auto table = std::make_unique<TRateStats>();
        TLogError logError;
        EXPECT_FALSE(ReadRunLog(c.Path.string(), *table, logError));
        EXPECT_EQ(logError.Reason, std::string("it is ") + c.What + ", not a run log");
    }
}

} // namespace
