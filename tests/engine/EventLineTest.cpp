// The line check of the events reader against a JSON parser where its quick paths could go wrong:
// strings checked eight bytes at a time with the byte that ends a plain run at every place of
// the eight, and "t" taken by a short decimal's own division or by from_chars. Then a reading of
// counts that is asked to stop, before it starts or from another thread while it runs.
#include "EventLine.h"

#include "RunEvents.h"
#include "TestFiles.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using Json = nlohmann::json;
using TestFiles::TTempDir;
using TestFiles::WriteNew;

namespace {

// Checks the line against the parser: whether it is JSON, its event and its "t".
void ExpectAsTheParser(const std::string &line) {
    SCOPED_TRACE(line);
    const TEventLine scanned = ScanEventLine(line);
    ASSERT_EQ(scanned.Json, Json::accept(line));
    if (!scanned.Json)
        return;
    const Json object = Json::parse(line);
    ASSERT_TRUE(object.is_object());
    ASSERT_EQ(scanned.HasEvent, object["event"].is_string());
    if (scanned.HasEvent) {
        EXPECT_EQ(scanned.Event, object["event"].get<std::string>());
    }
    ASSERT_EQ(scanned.HasT, object["t"].is_number());
    if (scanned.HasT) {
        EXPECT_EQ(scanned.T, object["t"].get<double>());
    }
}

} // namespace

// Each byte that ends a run of plain characters, at every offset within strings of up to 40
// bytes (so at every place of an eight-byte word and in the last seven bytes), in the event's
// name and in another key's value: the line is JSON, or not, as the parser says, and the name is
// the parser's.
TEST(EventLine, StringsAgreeWithAJsonParserWhereverTheirSpecialBytesFall) {
    const std::string specials[] = {
        "\\\"",                 // an escaped quote
        "\\\\",                 // an escaped backslash
        "\\u00e9",              // an escape of a code point
        "\"",                   // a quote: the string ends early
        "\\",                   // a backslash alone
        "\\q",                  // no escape
        std::string(1, '\x01'), // a control character
        std::string(1, '\x1f'), // the last control character
        "\x7f",                 // DEL, which JSON allows
        " ",                    // the first plain character
        "\xC3\xA9",             // two bytes of UTF-8
        "\xE2\x82\xAC",         // three
        "\xF0\x9F\x98\x80",     // four
        "\xE2\x82",             // cut short
        "\xC0\xAF",             // overlong
        "\xFF",                 // never UTF-8
        std::string("\0", 1),   // a NUL byte, which the parser takes for the input's end
    };
    for (const std::string &special : specials)
        for (size_t length = 0; length <= 40; ++length)
            for (size_t at = 0; at <= length; ++at) {
                const std::string text =
                    std::string(at, 'a') + special + std::string(length - at, 'b');
                if (special.front() == '\0') {
                    EXPECT_FALSE(ScanEventLine("{\"event\":\"" + text + "\",\"t\":1}").Json);
                    continue;
                }
                ExpectAsTheParser("{\"event\":\"" + text + "\",\"t\":1}");
                ExpectAsTheParser("{\"note\":\"" + text + "\",\"event\":\"x\",\"t\":2}");
                if (testing::Test::HasFailure())
                    return;
            }
}

// "t" as the parser reads it, bit for bit: decimals short enough for the division of two exact
// numbers, and those that are not (more digits, an exponent, beyond a double's digits).
TEST(EventLine, TimesAgreeWithAJsonParserToTheLastBit) {
    const char *times[] = {
        "0",
        "-0",
        "-0.0",
        "7",
        "12.5",
        "0.001",
        "0.1",
        "0.3",
        "50318.117",
        "31622400.000",
        "31622400.001",
        "999999999999999",
        "99999999999999.9",
        "0.000000000000001",
        "1234567890123456",
        "9007199254740993",
        "0.12345678901234567890123",
        "123456789012345678901234567890",
        "1e2",
        "1.5E-3",
        "2.5e+1",
        "-12.75",
    };
    for (const std::string t : times) {
        const std::string line = "{\"event\":\"reset\",\"t\":" + t + "}";
        ExpectAsTheParser(line);
        // The sign of a zero too, as from_chars reads it (the parser reads "-0" as an integer).
        double expected = 0;
        ASSERT_EQ(std::from_chars(t.data(), t.data() + t.size(), expected).ec, std::errc());
        EXPECT_EQ(std::signbit(ScanEventLine(line).T), std::signbit(expected)) << t;
    }
}

// A reading asked to stop before it starts reads nothing and says why; given a stop that is
// never set, it reads what it reads without one; stopped from another thread while it runs, it
// ends either whole or refused as stopped, never with part of the counts taken for the whole.
TEST(EventsReader, ReadingOfCountsStopsWhenAsked) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    std::string bytes = "{\"event\":\"start\",\"t\":0}\n";
    for (int i = 0; bytes.size() < 6u * 1024 * 1024; ++i)
        bytes +=
            "{\"event\":\"reset\",\"t\":" + std::to_string(i * 0.25) + ",\"by\":\"watchdog\"}\n";
    const auto path = dir.Path() / "run.events.jsonl";
    ASSERT_TRUE(WriteNew(path, bytes));
    TEventCounts whole;
    std::string error;
    ASSERT_TRUE(ReadEventCounts(path, whole, error)) << error;

    std::atomic<bool> stop{false};
    TEventCounts counts;
    ASSERT_TRUE(ReadEventCounts(path, counts, error, &stop)) << error;
    EXPECT_EQ(counts.EventCount, whole.EventCount);
    EXPECT_EQ(counts.ResetsPerMinute, whole.ResetsPerMinute);

    stop = true;
    EXPECT_FALSE(ReadEventCounts(path, counts, error, &stop));
    EXPECT_EQ(error, "its reading was stopped");
    EXPECT_EQ(counts.EventCount, 0);
    EXPECT_TRUE(counts.ResetsPerMinute.empty());

    for (int round = 0; round < 4; ++round) {
        std::atomic<bool> later{false};
        std::thread stopper([&later] { later = true; });
        const bool read = ReadEventCounts(path, counts, error, &later);
        stopper.join();
        if (read) {
            EXPECT_EQ(counts.EventCount, whole.EventCount);
            EXPECT_EQ(counts.ResetsPerMinute, whole.ResetsPerMinute);
        } else {
            EXPECT_EQ(error, "its reading was stopped");
            EXPECT_EQ(counts.EventCount, 0);
        }
    }
}
