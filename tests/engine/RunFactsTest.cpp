// A run's facts from its events: the start's and the stop's fields, resets and stalls per hour,
// the longest stalls and a stall still going at the end of the file.
#include "RunFacts.h"

#include "TestFiles.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

// Adjacent literals join into one text with one event to a line, so each line needs its own "\n".
// The second reset carries a count of 4 and the first has none. A stall follows the stop event, so
// the last event's time is 7500 s and not the stop's 7400 s.
const char *const Night =
    R"({"event":"start","utc":"2026-12-15T10:15:00.004Z","t":0.0,"device":0,"host":"lab-3",)"
    R"("kind":"DAC","name":"PEL DAQ 1","product_id":"0x8068","program":"tolvane-soak 1.1.0",)"
    R"("seed":2718,"start_hz":4000000.0,"library":"device library",)"
    R"("library_path":"/opt/lib/libPELDAQ.so",)"
    R"("labels":{"firmware":"2.3.1-rc2","serial":"PEL0042"}})"
    "\n"
    R"({"event":"reset","t":10.5,"reset":1,"test":3})"
    "\n"
    R"({"event":"stall","t":3700.0,"still_s":0.5})"
    "\n"
    R"({"event":"reset","t":3700.1,"reset":2,"count":4})"
    "\n"
    R"({"event":"stall_end","t":3712.5,"length_s":13.0})"
    "\n"
    "not an event\n"
    R"({"event":"host_late","t":3800.0,"waited_s":0.02})"
    "\n"
    R"({"event":"stall","t":7300.0,"still_s":1.0})"
    "\n"
    R"({"event":"stall_end","t":7302.0,"length_s":3.0})"
    "\n"
    R"({"event":"stop","utc":"2026-12-15T12:15:00.000Z","t":7400.0,"why":"duration","tests":900,)"
    R"("resets":5})"
    "\n"
    R"({"event":"stall","t":7500.0,"still_s":0})"
    "\n";

TEST(RunFactsTest, TheFileSaysWhoRanWhatAndHowItWent) {
    const TRunFacts facts = FactsOf(ParseEvents(Night));
    EXPECT_TRUE(facts.HasStart);
    EXPECT_EQ(facts.Program, "tolvane-soak 1.1.0");
    EXPECT_EQ(facts.Host, "lab-3");
    // The start event gives device and seed as JSON numbers; the facts hold both as text.
    EXPECT_EQ(facts.Device, "0");
    EXPECT_EQ(facts.Seed, "2718");
    // Joined from two fields of the start event, library and library_path.
    EXPECT_EQ(facts.Library, "device library: /opt/lib/libPELDAQ.so");
    EXPECT_EQ(facts.StartUtc, "2026-12-15T10:15:00.004Z");
    EXPECT_EQ(facts.Labels.at("firmware"), "2.3.1-rc2");
    EXPECT_EQ(facts.Labels.at("serial"), "PEL0042");
    EXPECT_TRUE(facts.HasStop);
    EXPECT_EQ(facts.StopWhy, "duration");
    EXPECT_EQ(facts.StopTests, 900);
    // Taken from the stop event's own field, while Resets below is summed over the reset events: 1
    // + 4.
    EXPECT_EQ(facts.StopResets, 5);

    // A folded reset counts as many as it says, in the hour it was written.
    EXPECT_EQ(facts.Resets, 5);
    // Hours count from t = 0, so 10.5 s falls in hour 0 and 3700.1 s, past 3600, in hour 1.
    EXPECT_EQ(facts.ResetsPerHour, (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(facts.HostLate, 1);
    EXPECT_EQ(facts.BadLines, 1);

    // Two ended stalls and one still going when the file ends (at its last event, 7500 s).
    ASSERT_EQ(facts.Stalls, 3);
    // 3700 s is in hour 1; 7300 and 7500 s are in hour 2, which begins at 7200 s. Hour 0 had no
    // stall but keeps its place as a 0.
    EXPECT_EQ(facts.StallsPerHour, (std::vector<int64_t>{0, 1, 2}));
    ASSERT_EQ(facts.LongestStalls.size(), 3u);
    EXPECT_DOUBLE_EQ(facts.LongestStalls[0].LengthS, 13.0);
    // 3700.0 s less the 0.5 s it had already stood still, which equals its end at 3712.5 s less
    // 13.0 s.
    EXPECT_DOUBLE_EQ(facts.LongestStalls[0].StartS, 3699.5);
    EXPECT_DOUBLE_EQ(facts.LongestStalls[1].LengthS, 3.0);
    EXPECT_FALSE(facts.LongestStalls[2].Ended);
    EXPECT_DOUBLE_EQ(facts.LongestStalls[2].LengthS, 0.0);
    EXPECT_DOUBLE_EQ(facts.StallSeconds, 16.0);
}

TEST(RunFactsTest, AFileIsReadAsItsBytesAreAndRefusedWhenItIsNoEventsFile) {
    TestFiles::TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const auto night = dir.Path() / "night.events.jsonl";
    const auto other = dir.Path() / "other.events.jsonl";
    std::ofstream(night, std::ios::binary) << Night;
    std::ofstream(other, std::ios::binary) << "Hz\tTests\tResets/100\r\n";
    TRunFacts facts;
    std::string error;
    ASSERT_TRUE(ReadRunFacts(night, facts, error)) << error;
    const TRunFacts parsed = FactsOf(ParseEvents(Night));
    EXPECT_EQ(facts.Resets, parsed.Resets);
    EXPECT_EQ(facts.StallsPerHour, parsed.StallsPerHour);
    EXPECT_EQ(facts.Labels, parsed.Labels);
    // A single unreadable line is counted and does not make the file refused.
    EXPECT_EQ(facts.BadLines, 1);
    EXPECT_FALSE(ReadRunFacts(other, facts, error));
    EXPECT_NE(error.find("not an events file"), std::string::npos) << error;
}

TEST(RunFactsTest, OnlyTheLongestStallsAreKept) {
    TRunFactsBuilder builder;
    for (int i = 0; i < 30; ++i) {
        builder.Add({"stall", 100.0 * i, nlohmann::json::object()});
        // Lengths grow with i, so later stalls have to push out the shorter ones kept before them.
        builder.Add({"stall_end", 100.0 * i + i, {{"length_s", double(i)}}});
    }
    const TRunFacts facts = builder.Result();
    EXPECT_EQ(facts.Stalls, 30);
    // The list is capped while the count above is not; it runs longest first: 29, 28, 27 and so
    // on.
    ASSERT_EQ(facts.LongestStalls.size(), TRunFactsBuilder::MaxLongestStalls);
    for (size_t i = 0; i < facts.LongestStalls.size(); ++i)
        EXPECT_DOUBLE_EQ(facts.LongestStalls[i].LengthS, 29.0 - double(i));
}

} // namespace
