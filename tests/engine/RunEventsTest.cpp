// The events file on its own: the writer's lines, events from many threads at once in the order
// of their time and numbers, a full disk (cut lines, retries, a full queue), the host's
// lateness, a reset's release or its absence, and reading back a file with unknown keys and
// events, broken lines and a cut last line, counted per minute piece by piece and bucketed over
// time. Files that are not events files are refused with the line and the reason, those that are
// not regular files at once, without an open that waits for a writer; reading stays within
// memory.
#include "RunEvents.h"

#include "EventLine.h"
#include "FileOps.h"
#include "LogReader.h"
#include "TestFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <numeric>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using TestFiles::ReadAll;
using TestFiles::TTempDir;
using TestFiles::WriteNew;

// Hang guard only: every wait below ends far sooner in a working build.
bool WaitUntilTrue(const std::function<bool()> &cond) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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

// A disk that takes a given number of bytes more, then none, as a full one (FileOps' fault for
// tests); Free() lets it take everything again. Cleared when it goes.
class TFullDisk {
public:
    TFullDisk() {
        FileOps::SetAppendFault([this](std::string_view bytes) {
            size_t room = FRoom.load();
            size_t take = 0;
            do
                take = std::min(room, bytes.size());
            while (!FRoom.compare_exchange_weak(room, room - take));
            return take;
        });
    }
    ~TFullDisk() { FileOps::SetAppendFault({}); }
    void Fill(size_t roomLeft) { FRoom.store(roomLeft); }
    void Free() { FRoom.store(Unlimited); }

private:
    static constexpr size_t Unlimited = SIZE_MAX / 2;
    std::atomic<size_t> FRoom{Unlimited};
};

// What every events file must be, checked in file order: "t" never goes back, the resets are
// numbered 1, 2, 3, ... and each release follows its reset.
void ExpectOrdered(const std::vector<TReadEvent> &events) {
    double t = 0;
    uint64_t resets = 0;
    for (const TReadEvent &event : events) {
        EXPECT_GE(event.T, t) << event.Object.dump();
        t = std::max(t, event.T);
        if (event.Event == "reset") {
            EXPECT_EQ(event.Object["reset"].get<uint64_t>(), ++resets) << event.Object.dump();
        } else if (event.Event == "release") {
            EXPECT_LE(event.Object["reset"].get<uint64_t>(), resets) << event.Object.dump();
        }
    }
}

// Posted from many threads at once, resets and other events: time and numbers are taken in the
// order of the file, however the posters interleave.
TEST_F(RunEventsTest, TimeNeverGoesBackAndResetNumbersNeverSkip) {
    constexpr int Threads = 4;
    constexpr int Each = 2000;
    TRunEvents events;
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t)
        posters.emplace_back([&events, t] {
            TResetEvent reset;
            reset.Test = t;
            for (int i = 0; i < Each; ++i) {
                if (i % 2 == 0)
                    events.Reset(reset);
                else
                    events.Post("test_failed", {{"thread", t}});
            }
        });
    for (std::thread &poster : posters)
        poster.join();
    events.Close();
    const auto read = ReadBack();
    ASSERT_EQ(read.size(), static_cast<size_t>(Threads * Each));
    ExpectOrdered(read);
    EXPECT_EQ(events.Resets(), static_cast<uint64_t>(Threads * Each / 2));
}

// The disk fills up in the middle of a line and stays full for a while: the part of the line that
// went in is taken off again, the failure is counted with its reason, and once the disk takes
// data again every event held back is written whole and in order, followed by an event that says
// the writes failed.
TEST_F(RunEventsTest, ADiskFullForAWhileCutsNoLineAndLosesNoEvent) {
    TFullDisk disk;
    TRunEvents events;
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    TResetEvent reset;
    const auto post = [&](int n) {
        for (int i = 0; i < n; ++i) {
            events.Reset(reset);
            events.Post("test_failed", {{"i", i}});
        }
    };
    post(5);
    ASSERT_TRUE(WaitUntilTrue([&] { return ReadAll(Path).find("\"i\":4") != std::string::npos; }));
    const size_t before = ReadAll(Path).size();
    disk.Fill(37); // part of a line, then nothing
    post(5);
    ASSERT_TRUE(WaitUntilTrue([&] { return events.Failures() >= 2; }));
    EXPECT_EQ(ReadAll(Path).size(), before) << "a cut line stayed in the file";
    disk.Free();
    post(5);
    events.Close();

    EXPECT_GE(events.Failures(), 2u);
    EXPECT_NE(events.Error().find(std::generic_category().message(ENOSPC)), std::string::npos)
        << events.Error();
    EXPECT_EQ(events.Unwritten(), 0u);
    const auto read = ReadBack();
    ExpectOrdered(read);
    ASSERT_EQ(read.size(), 31u);
    EXPECT_EQ(std::count_if(read.begin(), read.end(),
                            [](const TReadEvent &e) { return e.Event == "reset"; }),
              15);
    const auto told = std::find_if(read.begin(), read.end(), [](const TReadEvent &e) {
        return e.Event == "events_write_failed";
    });
    ASSERT_NE(told, read.end());
    EXPECT_GE(told->Object["failures"].get<int>(), 2);
    EXPECT_NE(told->Object["error"].get<std::string>().find(Path.string()), std::string::npos);
    EXPECT_GE(told->Object["delayed_s"].get<double>(), 0.0);
    // The ten events posted before the disk came back are all before the event that tells.
    EXPECT_GE(told - read.begin(), 20);
}

// A disk still full at the close: the writer gives up after a few tries; what is in the file is
// whole, and what is not is counted.
TEST_F(RunEventsTest, ADiskStillFullAtTheCloseLeavesWholeLinesAndCountsTheRest) {
    TFullDisk disk;
    TRunEvents events;
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    events.Post("start");
    ASSERT_TRUE(WaitUntilTrue([&] { return !ReadAll(Path).empty(); }));
    disk.Fill(10);
    for (int i = 0; i < 7; ++i)
        events.Post("test_failed", {{"i", i}});
    events.Close();
    EXPECT_GE(events.Failures(), static_cast<uint64_t>(TRunEvents::CloseTries));
    EXPECT_EQ(events.Unwritten(), 7u);
    const auto read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Event, "start");
}

// More events than the queue holds while the disk takes none: those beyond it are dropped, and one
// event stands where they would have been, counting them and the resets among them; the resets
// written keep their numbers without a gap.
TEST_F(RunEventsTest, EventsDroppedForAFullQueueLeaveAnEventWhereTheyWere) {
    constexpr size_t Cap = 100;
    TFullDisk disk;
    TRunEvents events(Cap);
    std::string error;
    ASSERT_TRUE(events.Open(Path, Clock::now(), error)) << error;
    disk.Fill(0);
    TResetEvent reset;
    // The writer holds at most one queue's worth of lines for a retry, the queue another.
    constexpr size_t Posted = 2 * Cap + 50;
    for (size_t i = 0; i < Posted; ++i)
        events.Reset(reset);
    ASSERT_TRUE(WaitUntilTrue([&] { return events.Failures() > 0; }));
    ASSERT_GT(events.Dropped(), 0u);
    disk.Free();
    // Once the queue is written, the stop has room again.
    ASSERT_TRUE(WaitUntilTrue(
        [&] { return ReadAll(Path).find("events_write_failed") != std::string::npos; }));
    events.Post("stop");
    events.Close();

    const auto read = ReadBack();
    ExpectOrdered(read);
    uint64_t resets = 0, lostEvents = 0, lostResets = 0;
    for (const TReadEvent &event : read) {
        if (event.Event == "reset")
            ++resets;
        if (event.Event == "events_lost") {
            lostEvents += event.Object["events"].get<uint64_t>();
            lostResets += event.Object["resets"].get<uint64_t>();
        }
    }
    EXPECT_EQ(resets + lostResets, Posted);
    EXPECT_EQ(lostEvents, events.Dropped());
    EXPECT_EQ(events.Unwritten(), events.Dropped());
    EXPECT_EQ(events.Resets(), resets);
    EXPECT_EQ(read.back().Event, "stop");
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
// kept, lines that are no event are counted and skipped (the first named), a cut last line too;
// CR LF line ends pass.
TEST(EventsReader, ToleratesUnknownKeysBrokenLinesAndACutLastLine) {
    const std::string bytes = "{\"event\":\"start\",\"utc\":\"x\",\"t\":0.000,\"future\":[1]}\n"
                              "\n"
                              "not json\n"
                              "{\"event\":\"reset\",\"t\":12.5,\"event\":\"reset\"}\r\n"
                              "{\"event\":7,\"t\":1}\n"
                              "{\"t\":2,\"x\":{\"event\":\"reset\"}}\n"
                              "{\"event\":\"moon_phase\",\"t\":3601}\n"
                              "[{\"event\":\"reset\",\"t\":1}]\n"
                              "{\"event\":\"reset\",\"t\":-1}\n"
                              "{\"event\":\"host_late\",\"t\":3602,\"waited_s\":0.0";
    const TEventsRead read = ParseEvents(bytes);
    EXPECT_EQ(read.Refused, "");
    ASSERT_EQ(read.Events.size(), 3u);
    EXPECT_EQ(read.EventCount, 3);
    EXPECT_EQ(read.Events[0].Event, "start");
    EXPECT_EQ(read.Events[0].Object["future"], Json::array({1}));
    EXPECT_EQ(read.Events[1].Event, "reset");
    EXPECT_EQ(read.Events[1].T, 12.5);
    EXPECT_EQ(read.Events[2].Event, "moon_phase");
    EXPECT_EQ(read.BadLines, 6);
    EXPECT_TRUE(read.CutLastLine);
    EXPECT_EQ(SkippedLinesText(read),
              "5 lines that are not events were skipped (the first: line 3, not JSON)");
    EXPECT_FALSE(ParseEvents("{\"event\":\"start\",\"t\":1}\n").CutLastLine);
    EXPECT_EQ(SkippedLinesText(ParseEvents("{\"event\":\"start\",\"t\":1}\n{\"event\":\"x\"}\n")),
              "1 line that is not an event was skipped (the first: line 2, no number \"t\")");
    // The counts see the same lines as the whole read.
    const TEventCounts counts = CountEvents(bytes);
    EXPECT_EQ(counts.EventCount, 3);
    EXPECT_EQ(counts.BadLines, 6);
    EXPECT_EQ(counts.FirstBadLine, 3);
    EXPECT_DOUBLE_EQ(counts.SpanS, 3601);
}

// The hand-written line check agrees with a JSON parser on what is JSON, and takes the
// top-level "event" and "t" that the parsed object has; nesting beyond its depth is refused.
TEST(EventsReader, LineCheckAgreesWithAJsonParser) {
    const std::string lines[] = {
        R"({"event":"reset","t":12.5})",
        R"( {"t":1e2 , "event" : "a\u00e9\ud83d\ude00\n", "x":[1,-0,0.5e-3,1E+2,true,false,null,{}]} )",
        R"({"event":"x","t":-0})",
        R"({"event":"x","t":1,"event":2})",
        R"({"event":1,"t":1,"event":"y","t":"2"})",
        R"({"nested":{"event":"x","t":1}})",
        R"({})",
        R"([])",
        R"("text")",
        R"(12)",
        R"({"event":"x","t":01})",
        R"({"event":"x","t":.5})",
        R"({"event":"x","t":1.})",
        R"({"event":"x","t":+1})",
        R"({"event":"x","t":1,})",
        R"({"event":"x" "t":1})",
        R"({"event":"x","t":1}})",
        R"({"event":"x","t":1} x)",
        R"({"event":"x\q","t":1})",
        R"({"event":"\ud800","t":1})",
        R"({"event":"\udc00x","t":1})",
        R"({"event":"\u12G4","t":1})",
        R"({"event":"x","t":NaN})",
        R"({"event":"x","t":tru})",
        R"({"event":"x,"t":1})",
        R"({event:"x","t":1})",
        std::string("{\"event\":\"a\tb\",\"t\":1}"),
        std::string("{\"event\":\"\xC3\xA9\",\"t\":1}"),
        std::string("{\"event\":\"\xC0\xAF\",\"t\":1}"),
        std::string("{\"event\":\"\xED\xA0\x80\",\"t\":1}"),
        std::string("{\"event\":\"\xF4\x90\x80\x80\",\"t\":1}"),
        std::string("{\"event\":\"\xE2\x82\",\"t\":1}"),
        std::string("{\"event\":\"x\",\"t\":1}\xFF"),
        std::string(R"({"a":)") + std::string(100, '[') + std::string(100, ']') + "}",
        "",
        "   ",
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        const TEventLine scanned = ScanEventLine(line);
        ASSERT_EQ(scanned.Json, Json::accept(line));
        if (!scanned.Json)
            continue;
        const Json object = Json::parse(line);
        EXPECT_EQ(scanned.Object, object.is_object());
        if (!object.is_object())
            continue;
        EXPECT_EQ(scanned.HasEvent, object.contains("event") && object["event"].is_string());
        if (scanned.HasEvent) {
            EXPECT_EQ(scanned.Event, object["event"].get<std::string>());
        }
        EXPECT_EQ(scanned.HasT, object.contains("t") && object["t"].is_number());
        if (scanned.HasT) {
            EXPECT_EQ(scanned.T, object["t"].get<double>());
        }
    }
    const std::string deep =
        std::string(MaxEventLineDepth + 1, '[') + std::string(MaxEventLineDepth + 1, ']');
    EXPECT_FALSE(ScanEventLine(deep).Json);
    EXPECT_FALSE(ScanEventLine(std::string(100000, '[')).Json);
}

// Resets and lateness per minute, then per bucket of whole minutes; the buckets reach the run's
// last event.
TEST(EventsReader, BucketsResetsAndHostLatenessOverTime) {
    const TEventCounts counts = CountEvents("{\"event\":\"start\",\"t\":0}\n"
                                            "{\"event\":\"reset\",\"t\":10}\n"
                                            "{\"event\":\"reset\",\"t\":59.999}\n"
                                            "{\"event\":\"host_late\",\"t\":60}\n"
                                            "{\"event\":\"reset\",\"t\":1e300}\n"
                                            "{\"event\":\"reset\",\"t\":150}\n"
                                            "{\"event\":\"stop\",\"t\":230}\n");
    EXPECT_EQ(counts.BadLines, 1);
    EXPECT_EQ(counts.FirstBadReason, "\"t\" is not a time within a run");
    const TTimeline timeline = BucketEvents(counts, 60);
    EXPECT_EQ(timeline.Resets, (std::vector<int64_t>{2, 0, 1, 0}));
    EXPECT_EQ(timeline.HostLate, (std::vector<int64_t>{0, 1, 0, 0}));
    const TTimeline wide = BucketEvents(counts, 120);
    EXPECT_EQ(wide.BucketS, 120);
    EXPECT_EQ(wide.Resets, (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(wide.HostLate, (std::vector<int64_t>{1, 0}));
    // A bucket under a minute over a short run: whole tenths of a second, the last one reaching
    // the run's last event.
    const TTimeline fine = BucketEvents(counts, 5);
    EXPECT_EQ(fine.BucketS, 5);
    ASSERT_EQ(fine.Resets.size(), size_t(47));
    EXPECT_EQ(fine.Resets[2], 1);  // 10 s
    EXPECT_EQ(fine.Resets[11], 1); // 59.999 s
    EXPECT_EQ(fine.HostLate[12], 1);
    EXPECT_EQ(fine.Resets[30], 1); // 150 s
    EXPECT_EQ(std::accumulate(fine.Resets.begin(), fine.Resets.end(), int64_t(0)), 3);
    EXPECT_EQ(BucketEvents(counts, 0.01).BucketS, 0.1);
    // A run longer than the fine counts keep is bucketed by minutes whatever is asked.
    const TEventCounts longRun = CountEvents("{\"event\":\"start\",\"t\":0}\n"
                                             "{\"event\":\"reset\",\"t\":7000}\n");
    EXPECT_TRUE(longRun.ResetsPerTenth.size() <= size_t(TEventCounts::FineSpanS * 10));
    EXPECT_EQ(BucketEvents(longRun, 5).BucketS, 60);
}

// A file that is not an events file is refused, naming the line and the reason, by both readers:
// an empty one, text, a program, JSON of something else.
TEST(EventsReader, RefusesWhatIsNotAnEventsFile) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string start = "{\"event\":\"start\",\"t\":0}\n";
    const struct {
        std::string Bytes;
        std::string Error;
    } cases[] = {
        {"", "it is empty, not an events file"},
        {"\n\r\n\n", "it is empty, not an events file"},
        {"Hz\tTests\tResets/100\r\n44100\t1\t0\r\n", "line 1: not JSON, so not an events file"},
        {"just words, no line end", "line 1: not JSON, so not an events file"},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\n",
                     21) +
             start,
         "line 1: not JSON, so not an events file"},
        {"\n[1,2]\n" + start, "line 2: not a JSON object, so not an events file"},
        {"{\"name\":\"x\",\"t\":0}\n", "line 1: no \"event\" name, so not an events file"},
        {"{\"event\":\"start\",\"t\":\"" + std::string(70000, 'x') + "\"}\n",
         "line 1: longer than any event (65536 bytes), so not an events file"},
        {"{\"event\":\"start\",\"t\":0,", "it holds no event, not an events file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Error);
        const fs::path path = dir.Path() / "x.events.jsonl";
        fs::remove(path);
        ASSERT_TRUE(WriteNew(path, c.Bytes));
        TEventsRead read;
        std::string error;
        EXPECT_FALSE(ReadEvents(path, read, error));
        EXPECT_EQ(error, c.Error);
        EXPECT_TRUE(read.Events.empty());
        TEventCounts counts;
        error.clear();
        EXPECT_FALSE(ReadEventCounts(path, counts, error));
        EXPECT_EQ(error, c.Error);
    }
}

// The counts are read piece by piece: lines cut by the pieces' edges, a line too long for any
// event among them and a last line without its end come out as from the bytes whole, and what is
// kept is the minutes, not the events.
TEST(EventsReader, CountsALargeFileReadInPiecesAsTheBytesWhole) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    std::string bytes = "{\"event\":\"start\",\"t\":0.000,\"name\":\"PEL DAQ 1\"}\n";
    int64_t resets = 0;
    for (int i = 0; bytes.size() < 5u * 1024 * 1024; ++i) {
        const double t = i * 0.7;
        bytes += "{\"event\":\"reset\",\"t\":" + std::to_string(t) + ",\"by\":\"watchdog\"}\n";
        ++resets;
        if (i % 50000 == 17)
            bytes +=
                "{\"event\":\"release\",\"t\":1,\"pad\":\"" + std::string(100000, 'p') + "\"}\n";
        if (i % 7 == 0)
            bytes += "{\"event\":\"host_late\",\"t\":" + std::to_string(t) + "}\n";
    }
    bytes += "{\"event\":\"stop\",\"t\":99999.5";
    const fs::path path = dir.Path() / "big.events.jsonl";
    ASSERT_TRUE(WriteNew(path, bytes));
    TEventCounts counts;
    std::string error;
    ASSERT_TRUE(ReadEventCounts(path, counts, error)) << error;
    const TEventCounts whole = CountEvents(bytes);
    EXPECT_EQ(counts.EventCount, whole.EventCount);
    EXPECT_EQ(counts.BadLines, whole.BadLines);
    EXPECT_GE(counts.BadLines, 3);
    EXPECT_EQ(counts.FirstBadReason, "longer than any event (65536 bytes)");
    EXPECT_TRUE(counts.CutLastLine);
    EXPECT_EQ(counts.ResetsPerMinute, whole.ResetsPerMinute);
    EXPECT_EQ(counts.HostLatePerMinute, whole.HostLatePerMinute);
    const TTimeline timeline = BucketEvents(counts, 3600);
    EXPECT_EQ(std::accumulate(timeline.Resets.begin(), timeline.Resets.end(), int64_t{0}), resets);
    EXPECT_LT(counts.ResetsPerMinute.size(), 2000u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_SANITIZED 1
#endif
#endif

// Reading allocates what a file holds, not its cap, and a failed allocation refuses the file
// rather than ending the program: in a child process whose address space allows only a little
// more than it uses, a small events file and a small log read, and a large events file is
// refused. (Sanitizers reserve address space of their own, so not under them.)
TEST(EventsReader, ReadsWithinALimitedAddressSpaceAndRefusesWhenMemoryRunsOut) {
#ifdef TOLVANE_SANITIZED
    GTEST_SKIP() << "the address space limit means nothing under a sanitizer";
#else
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const fs::path small = dir.Path() / "small.events.jsonl";
    ASSERT_TRUE(WriteNew(small, "{\"event\":\"start\",\"t\":0}\n{\"event\":\"reset\",\"t\":61}\n"));
    const fs::path log = dir.Path() / "small.log";
    ASSERT_TRUE(WriteNew(log, "Hz\tTests\tResets/100\r\n44100\t1\t0\r\n"));
    const fs::path late = dir.Path() / "late.events.jsonl";
    ASSERT_TRUE(
        WriteNew(late, "{\"event\":\"start\",\"t\":0}\n{\"event\":\"stop\",\"t\":3.0e7}\n"));
    auto table = std::make_unique<TRateStats>();
    static void *blocks[8192];
    const auto limited = [&] {
        // The address space in use now and 3 MiB more, filled with blocks; one MiB of them is
        // given back: room for a small file's reading, far below the 256 MiB cap of an events
        // file or the 2 MiB of a log, and below almost a year of minutes' counts (4 MiB).
        long pages = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (3u << 20);
        const struct rlimit space = {limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &space) != 0)
            std::_Exit(3);
        size_t filled = 0;
        constexpr size_t Block = 64u << 10;
        while (filled < std::size(blocks) && (blocks[filled] = std::malloc(Block)) != nullptr)
            ++filled;
        if (filled < 16 || filled == std::size(blocks))
            std::_Exit(3);
        for (size_t i = filled - 16; i < filled; ++i)
            std::free(blocks[i]);
        TEventCounts counts;
        std::string error;
        if (!ReadEventCounts(small, counts, error) || counts.ResetsPerMinute.size() != 2)
            std::_Exit(4);
        TEventsRead read;
        if (!ReadEvents(small, read, error) || read.Events.size() != 2)
            std::_Exit(5);
        TLogError logError;
        if (!ReadRunLog(log.string(), *table, logError))
            std::_Exit(6);
        // A run of almost a year: its minutes' counts need more than the room left.
        if (ReadEventCounts(late, counts, error) ||
            error != "there is not enough memory to read it")
            std::_Exit(7);
        std::_Exit(0);
    };
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
#endif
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
