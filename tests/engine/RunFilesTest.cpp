// Which files make up a run as opened: a log with or without its events file beside it, an events
// file with or without its log, and names that only look alike.
#include "RunFiles.h"

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TCase {
    const char *Opened;
    const char *Present; // files in the directory, separated by '|'
    const char *Log;     // expected, "" for none
    const char *Events;
    bool ReadEvents;
    bool EventsOnly;
};

const TCase Cases[] = {
    {"a.log", "a.log", "a.log", "a.events.jsonl", false, false},
    {"a.log", "a.log|a.events.jsonl", "a.log", "a.events.jsonl", true, false},
    {"a.events.jsonl", "a.log|a.events.jsonl", "a.log", "a.events.jsonl", true, false},
    {"a.events.jsonl", "a.events.jsonl", "", "a.events.jsonl", true, true},
    // Only "<stem>.log" pairs: another log's events file is no partner.
    {"a.log", "a.log|b.events.jsonl", "a.log", "a.events.jsonl", false, false},
    {"a.events.jsonl", "a.events.jsonl|a.events.jsonl.log", "", "a.events.jsonl", true, true},
    // A name without ".log" still gets the tail added, as the writer names it.
    {"run.txt", "run.txt|run.txt.events.jsonl", "run.txt", "run.txt.events.jsonl", true, false},
    {"20261219 101500 to 20261219 111500.log",
     "20261219 101500 to 20261219 111500.log|20261219 101500 to 20261219 111500.events.jsonl",
     "20261219 101500 to 20261219 111500.log", "20261219 101500 to 20261219 111500.events.jsonl",
     true, false},
};

TEST(RunFilesTest, PairsALogWithItsEventsFile) {
    for (const TCase &c : Cases) {
        SCOPED_TRACE(std::string(c.Opened) + " among " + c.Present);
        TestFiles::TTempDir dir;
        ASSERT_TRUE(dir.Valid());
        std::string present = c.Present;
        for (size_t at = 0; at <= present.size();) {
            const size_t end = std::min(present.find('|', at), present.size());
            ASSERT_TRUE(TestFiles::WriteNew(dir.Path() / present.substr(at, end - at), "x"));
            at = end + 1;
        }
        const TRunFiles files = PairRunFiles(dir.Path() / c.Opened);
        EXPECT_EQ(files.Log, *c.Log ? dir.Path() / c.Log : fs::path());
        EXPECT_EQ(files.Events, dir.Path() / c.Events);
        EXPECT_EQ(files.ReadEvents, c.ReadEvents);
        EXPECT_EQ(files.EventsOnly, c.EventsOnly);
    }
}

// Labels from the start event's line alone; anything else gives none.
TEST(RunFilesTest, ReadsTheRunsLabelsFromItsStartEvent) {
    TestFiles::TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const struct {
        const char *Bytes;
        const char *Text;
    } cases[] = {
        {"{\"event\":\"start\",\"t\":0,\"labels\":{\"serial\":\"PEL0042\",\"firmware\":\"2.3.1-"
         "rc2\"}}"
         "\n{\"event\":\"stop\",\"t\":1,\"labels\":{\"x\":\"y\"}}\n",
         "firmware=2.3.1-rc2, serial=PEL0042"},
        {"{\"event\":\"start\",\"t\":0,\"labels\":{}}\n", ""},
        {"{\"event\":\"start\",\"t\":0,\"labels\":{\"n\":3,\"k\":\"v\"}}", "k=v"},
        {"{\"event\":\"start\",\"t\":0}\n", ""},
        {"not json\n{\"labels\":{\"a\":\"b\"}}\n", ""},
        {"", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path path = dir.Path() / ("run" + std::to_string(++n) + ".events.jsonl");
        ASSERT_TRUE(TestFiles::WriteNew(path, c.Bytes));
        EXPECT_EQ(LabelsText(ReadRunLabels(path)), c.Text) << c.Bytes;
    }
    EXPECT_TRUE(ReadRunLabels(dir.Path() / "missing.events.jsonl").empty());
    EXPECT_TRUE(ReadRunLabels(dir.Path()).empty());
}

} // namespace
