// The terminal runner's plain-decimal option values, durations, UTF-8 escaping and ISO 8601
// times.
#include "SoakText.h"

#include "SoakOptions.h"

#include <gtest/gtest.h>

namespace {

// Checks the conversions behind the terminal runner's options and output against literal answers.
// The tests share no state and can run in any order. The number and duration parsers refuse an
// input by returning an empty optional, while StampTime returns false and hands its result back
// through its second argument.
TEST(SoakOptionValues, OnlyPlainDecimalNumbers) {
    EXPECT_EQ(DecimalInteger("0"), 0u);
    EXPECT_EQ(DecimalInteger("4410000"), 4410000u);
    EXPECT_EQ(DecimalReal("0.05"), 0.05);
    EXPECT_EQ(DecimalReal("12"), 12.0);
    // Both parsers must refuse the whole list. C's strtod would accept "0x10", "1e3", "+5", " 5",
    // "nan" and "inf", so it cannot simply be called here.
    for (const char *bad :
         {"", "0x10", "1e3", "-1", "+5", " 5", "5 ", "1.", ".5", "1.2.3", "nan", "inf"}) {
        EXPECT_FALSE(DecimalInteger(bad).has_value()) << bad;
        EXPECT_FALSE(DecimalReal(bad).has_value()) << bad;
    }
    // Past what a whole number option can hold.
    EXPECT_FALSE(DecimalInteger("12345678901234567890").has_value());
}

TEST(SoakOptionValues, Durations) {
    // Parts add up: "1d12h" is 86400 + 43200 = 129600. A zero part is fine inside a longer value,
    // as in "2h0m30s".
    const std::pair<const char *, double> good[] = {
        {"90", 90},        {"1.5", 1.5},           {"90s", 90},
        {"45m", 2700},     {"8h", 28800},          {"2d", 172800},
        {"1.5h", 5400},    {"1h30m", 5400},        {"1d12h", 129600},
        {"2h0m30s", 7230}, {"366d", 366 * 86400.0}};
    for (const auto &[text, seconds] : good)
        EXPECT_EQ(DurationSeconds(text), seconds) << text;
    // A total of zero is refused, as are units that repeat or go from small to large. 366 days
    // pass above, 367 do not.
    for (const char *bad : {"", "0", "0s", "5x", "m", "1m1h", "1h1h", "1e3", "0x10", "-5", "1h 30m",
                            "367d", "h30m", "1.h"})
        EXPECT_FALSE(DurationSeconds(bad).has_value()) << bad;
}

// Progress fields fit the width whole or not at all, a mark saying that some were left out; the
// width counts characters, not bytes.
TEST(SoakText, FieldsFitTheWidthWholeOrNotAtAll) {
    const std::vector<std::string> fields = {
        " 0: 1234 tests",     "3.2/min", "4000000 Hz", "resets 5", "accept in 88 clean tests,",
        "reject at +3 resets"};
    // Pure ASCII, so size() is also the width in characters.
    const std::string all =
        " 0: 1234 tests 3.2/min 4000000 Hz resets 5 accept in 88 clean tests, reject at +3 resets";
    // The mark needs a space and a column of its own. The fields through "resets 5" take 42
    // columns, so 44 shows them with the mark, and 43 must drop "resets 5" to make room. At 15 the
    // first field's 14 columns leave no room for a mark, and at 5 that field itself is cut.
    const struct {
        size_t Width;
        std::string Line;
    } cases[] = {
        {1000, all},
        {all.size(), all},
        {all.size() - 1,
         " 0: 1234 tests 3.2/min 4000000 Hz resets 5 accept in 88 clean tests, \u2026"},
        {44, " 0: 1234 tests 3.2/min 4000000 Hz resets 5 \u2026"},
        {43, " 0: 1234 tests 3.2/min 4000000 Hz \u2026"},
        {16, " 0: 1234 tests \u2026"},
        {15, " 0: 1234 tests"},
        {5, " 0: 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FitFields(fields, c.Width), c.Line) << c.Width;
    // 5 + 1 + 2 characters fill the width of 8 exactly, though the text is 12 bytes long in UTF-8.
    EXPECT_EQ(FitFields({"Gr\u00fc\u00dfe", "\u00e4\u00e4"}, 8), "Gr\u00fc\u00dfe \u00e4\u00e4");
    EXPECT_EQ(FitFields({"\u00e4\u00e4\u00e4"}, 2), "\u00e4\u00e4");
}

TEST(SoakText, InvalidUtf8IsEscapedValidPassesUnchanged) {
    // Each byte of a bad sequence is escaped on its own. The "log" literal is split because the d
    // of "dir" is a hex digit and would join the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"log\xFF"
         "dir",
         "log\\xFFdir"},
        {"\xC3", "\\xC3"},                            // cut short
        {"\xC0\xAF", "\\xC0\\xAF"},                   // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // above U+10FFFF
        {"a\xE2\x82", "a\\xE2\\x82"}};
    for (const auto &[raw, want] : cases)
        EXPECT_EQ(ValidUtf8(raw), want);
}

TEST(SoakText, IsoTimes) {
    EXPECT_EQ(IsoUtc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(IsoUtc(1781430245), "2026-06-14T09:44:05Z");
    // 2000 is a leap year although it is divisible by 100, because it is divisible by 400.
    EXPECT_EQ(IsoUtc(951782400), "2000-02-29T00:00:00Z");
    // Local: the stamp of the same moment read back gives it again, with an offset of the form
    // +hh:mm.
    std::time_t t = 0;
    ASSERT_TRUE(StampTime("20260614 094405", t));
    const std::string local = IsoLocal(t);
    // 19 characters of date and time plus 6 of offset; fatal on mismatch because the checks below
    // index into the string.
    ASSERT_EQ(local.size(), 25u) << local;
    EXPECT_EQ(local.substr(0, 19), "2026-06-14T09:44:05");
    EXPECT_TRUE(local[19] == '+' || local[19] == '-') << local;
    EXPECT_EQ(local[22], ':');
    // The last two have the right length of 15, so a length check alone would let them through.
    for (const char *bad : {"", "20260614", "20260614-094405", "20260614 0944051",
                            "20260614 -94405", "2026061 0094405"})
        EXPECT_FALSE(StampTime(bad, t)) << bad;
}

} // namespace
