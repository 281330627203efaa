/*
 * Turns the command line into a filled TOptions, or into an exit status with its message already
 * printed. CLI11 only splits the arguments into texts by option; the takers here then check and
 * convert each text, so number syntax and wording of refusals are this code's own. One table
 * drives registration, conversion and the help text alike. Rules that span several options are
 * checked after all values are taken, because a taker sees one value at a time. An empty string
 * from a taker means the value was accepted; the first refusal ends parsing.
 */
#include "SoakOptions.h"

#include "SequentialTest.h"
#include "SoakExit.h"
#include "SoakReportFile.h"
#include "SoakText.h"
#include "StreamThreads.h"
#include "TolvaneVersion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>

namespace {

// Rate indices count in steps of 100 Hz, hence the factor here and the multiple-of-100 checks in
// TakeRate and TakeRates.
constexpr int MinRateHz = MinRateIndex * 100;
constexpr int MaxRateHz = MaxRateIndex * 100;
// A year: far beyond any soak run, and far from the clock's limits.
constexpr double MaxDurationS = 366.0 * 86400.0;
constexpr int32_t MinBandWidth = 100;
// The extra 100 counts both end rates of the 100 Hz grid: with 44100 and 4410000 Hz as the ends,
// the widest band is 4366000 Hz and spans every rate.
constexpr int32_t MaxBandWidth = MaxRateHz - MinRateHz + 100;

// Empty text is refused, which is what makes DecimalReal turn down ".5" and "5.". The cast matters
// because isdigit is undefined for negative char values, as bytes above 127 can be.
bool AllDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

} // namespace

std::optional<uint64_t> DecimalInteger(const std::string &text) {
    // 19 digits always fit.
    if (!AllDigits(text) || text.size() > 19)
        return std::nullopt;
    // Cannot throw: the text is all digits, and the largest 19-digit number is below the 64-bit
    // limit of about 1.8e19. The length test counts leading zeros too, so a 1 padded to 20 digits
    // is refused.
    return std::stoull(text);
}

// Splits at the first point and wants digits on both sides. "1.2.3" fails because its second part,
// "2.3", still holds a point.
std::optional<double> DecimalReal(const std::string &text) {
    const size_t point = text.find('.');
    if (point == std::string::npos) {
        if (!AllDigits(text))
            return std::nullopt;
    } else if (!AllDigits(text.substr(0, point)) || !AllDigits(text.substr(point + 1))) {
        return std::nullopt;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    // A text of several hundred digits passes the digit checks but overflows a double to infinity;
    // it is refused here, so callers can compare the result without minding infinities.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> ConfidenceLevelOf(const std::string &text) {
    const auto level = DecimalReal(text);
    if (!level || !(*level > 0) || !(*level < 1))
        return std::nullopt;
    return level;
}

// Plain seconds are tried first, and a plain number out of range is refused at once. Otherwise the
// text is read as number and unit pairs: "1h30m" adds 1 x 3600, then 30 x 60, giving 5400. Empty
// text skips the loop and is refused for its total of 0.
std::optional<double> DurationSeconds(const std::string &text) {
    if (const auto plain = DecimalReal(text))
        return *plain > 0 && *plain <= MaxDurationS ? plain : std::nullopt;
    static const std::string Units = "dhms";
    // Runs parallel to Units: the position of a letter there is the index of its seconds here, so
    // the two must change together.
    static const double Scale[] = {86400, 3600, 60, 1};
    double total = 0;
    size_t next = 0; // units must come in the order d, h, m, s, each once
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.'))
            ++j;
        // Digits with no unit after them, as the 30 in "1h30"; without this return text[j] below
        // would not be a unit letter.
        if (j == text.size())
            return std::nullopt;
        const auto number = DecimalReal(text.substr(i, j - i));
        // Searching from next rather than from 0 enforces the order: in "30m1h" the m at position
        // 2 sets next to 3, and h at position 1 is no longer found. A repeated unit fails the same
        // way. A unit without a number, as in "h", leaves an empty text that DecimalReal refuses.
        const size_t unit = Units.find(text[j], next);
        if (!number || unit == std::string::npos)
            return std::nullopt;
        total += *number * Scale[unit];
        next = unit + 1;
        i = j + 1;
    }
    // Parts of zero are fine as long as the sum is not: "0h5m" gives 300, "0h0m" is refused. The
    // limit applies to the sum, so "366d" passes and "366d1s" does not.
    if (!(total > 0) || total > MaxDurationS)
        return std::nullopt;
    return total;
}

namespace {

// The value's text as usage messages quote it.
std::string Value(const std::string &text) {
    return "Value " + text + " ";
}

// Whether "all" is mixed with indices is left to Combination, since either may come first on the
// command line.
std::string TakeDevice(const std::string &text, TOptions &o) {
    if (text == "all") {
        o.AllDevices = true;
        return "";
    }
    const auto index = DecimalInteger(text);
    if (!index || *index >= DeviceSlots)
        return Value(text) + "is not a device index 0..31 or all";
    // Compares numbers, not texts, so "7" and "07" count as the same device.
    if (std::find(o.Devices.begin(), o.Devices.end(), *index) != o.Devices.end())
        return Value(text) + "given twice";
    o.Devices.push_back(static_cast<uint32_t>(*index));
    return "";
}

std::string TakeRate(const std::string &text, TOptions &o) {
    const auto hz = DecimalInteger(text);
    if (!hz || *hz < static_cast<uint64_t>(MinRateHz) || *hz > static_cast<uint64_t>(MaxRateHz))
        return Value(text) + Format("is not a rate from %d to %d Hz", MinRateHz, MaxRateHz);
    // Tested after the range, so that 44150 gets this more exact message while 50 is told the
    // range.
    if (*hz % 100 != 0)
        return Value(text) + "is not a multiple of 100 Hz";
    o.RateHz = static_cast<int>(*hz);
    return "";
}

std::string TakeRates(const std::string &text, TOptions &o) {
    // Without a dash substr(0, npos) is the whole text and high copies low; the check for npos
    // below then refuses it, so a single rate is not taken as a range. In "1-2-3" the high part is
    // "2-3", which is no integer.
    const size_t dash = text.find('-');
    const auto low = DecimalInteger(text.substr(0, dash));
    const auto high = dash == std::string::npos ? low : DecimalInteger(text.substr(dash + 1));
    const auto inRange = [](std::optional<uint64_t> hz) {
        return hz && *hz >= static_cast<uint64_t>(MinRateHz) &&
               *hz <= static_cast<uint64_t>(MaxRateHz) && *hz % 100 == 0;
    };
    // The order of the tests matters: inRange also proves that low and high hold values before
    // they are compared. LO equal to HI is accepted and leaves a single rate.
    if (dash == std::string::npos || !inRange(low) || !inRange(high) || *low > *high)
        return Value(text) + Format("is not LO-HI, multiples of 100 from %d to %d Hz with LO <= HI",
                                    MinRateHz, MaxRateHz);
    o.RatesLowHz = static_cast<int>(*low);
    o.RatesHighHz = static_cast<int>(*high);
    return "";
}

std::string TakeLabel(const std::string &text, TOptions &o) {
    std::string why;
    return ParseRunLabel(text, o.Labels, why) ? "" : Value(text) + why;
}

std::string TakeTimeout(const std::string &text, TOptions &o) {
    // Compares the text, so "1.250" is refused. TOptions::Factor relies on this: it knows "12.5"
    // by its exact spelling and takes anything else as 1.25.
    if (text != "1.25" && text != "12.5")
        return Value(text) + "is not 1.25 or 12.5";
    o.Timeout = text;
    return "";
}

std::string TakeDuration(const std::string &text, TOptions &o) {
    const auto seconds = DurationSeconds(text);
    if (!seconds)
        return Value(text) + "is not a duration above 0 and up to a year (90s, 45m, 8h, 2d, "
                             "1h30m or seconds)";
    o.Duration = text;
    o.DurationS = *seconds;
    return "";
}

std::string TakeTests(const std::string &text, TOptions &o) {
    const auto n = DecimalInteger(text);
    // The limit, 1099511627776, lies far inside int64_t, so the cast below keeps the value.
    if (!n || *n < 1 || *n > (uint64_t{1} << 40))
        return Value(text) + "is not a whole number from 1 to 2^40";
    o.Tests = static_cast<int64_t>(*n);
    return "";
}

std::string TakeSeed(const std::string &text, TOptions &o) {
    const auto n = DecimalInteger(text);
    // Checked while still 64 bits wide: 4294967296 is refused here rather than wrapping to seed 0.
    if (!n || *n > UINT32_MAX)
        return Value(text) + "is not a whole number from 0 to 4294967295";
    o.Seed = static_cast<uint32_t>(*n);
    return "";
}

// A threshold of resets per test into the field given.
template <std::optional<double> TOptions::*Field>
std::string TakeThreshold(const std::string &text, TOptions &o) {
    // The field is a template argument so that each instantiation has the plain signature of TTake
    // and fits in the table. Zero is a valid threshold; a refused text leaves the field empty.
    o.*Field = DecimalReal(text);
    return (o.*Field).has_value() ? "" : Value(text) + "is not a number of 0 or more";
}

std::string TakeStallSeconds(const std::string &text, TOptions &o) {
    const auto s = DecimalReal(text);
    if (!s || !(*s > 0) || *s > 366.0 * 86400.0)
        return Value(text) + "is not a number of seconds above 0 (at most a year)";
    o.MaxStallSeconds = *s;
    return "";
}

// No multiple of 100 is asked for, unlike with the rates: the default width, 43660, is not one
// either.
std::string TakeBandWidth(const std::string &text, TOptions &o) {
    const auto hz = DecimalInteger(text);
    if (!hz || *hz < static_cast<uint64_t>(MinBandWidth) ||
        *hz > static_cast<uint64_t>(MaxBandWidth))
        return Value(text) + Format("is not a width from %d to %d Hz", MinBandWidth, MaxBandWidth);
    o.BandWidthHz = static_cast<int32_t>(*hz);
    return "";
}

std::string TakeMinBandTests(const std::string &text, TOptions &o) {
    const auto n = DecimalInteger(text);
    if (!n || *n < 1 || *n > (uint64_t{1} << 40))
        return Value(text) + "is not a whole number of 1 or more";
    o.MinBandTests = static_cast<int64_t>(*n);
    return "";
}

std::string TakeDiscrimination(const std::string &text, TOptions &o) {
    const auto d = DecimalReal(text);
    // Combination divides the threshold by this number to get the lower rate of the sequential
    // plan; above 1 it keeps that rate below the threshold.
    if (!d || !(*d > 1))
        return Value(text) + "is not a number above 1";
    o.Discrimination = *d;
    return "";
}

// A single number serves as both risks: "0.1" gives 0.1 and 0.1. For that reason "0.5" is refused,
// as 0.5 + 0.5 is not below 1, while "0.5,0.2" passes. A second comma fails because it stays in
// the second part.
std::string TakeRisk(const std::string &text, TOptions &o) {
    const size_t comma = text.find(',');
    const auto a = DecimalReal(text.substr(0, comma));
    const auto b = comma == std::string::npos ? a : DecimalReal(text.substr(comma + 1));
    if (!a || !b || !(*a > 0) || !(*b > 0) || !(*a + *b < 1))
        return Value(text) + "is not A or A,B with each above 0 and A + B below 1";
    o.Alpha = *a;
    o.Beta = *b;
    return "";
}

std::string TakeConfidence(const std::string &text, TOptions &o) {
    const auto level = ConfidenceLevelOf(text);
    if (!level)
        return Value(text) + "is not a level above 0 and below 1";
    o.ConfidenceLevel = *level;
    return "";
}

// A text kept as given, into the field given.
template <std::string TOptions::*Field> std::string TakeText(const std::string &text, TOptions &o) {
    o.*Field = text;
    return "";
}

// Tells ParseOptions where the parser puts what it finds: nowhere for a heading, straight into a
// bool of TOptions for a flag, into one string for a value, into a list of strings for a repeated
// one.
enum class TArity { Heading, Flag, Value, Repeated };

// Takes a value into the options; returns why it is refused, "" when it is taken.
using TTake = std::string (*)(const std::string &text, TOptions &o);

// One row of the option table. A value is taken in the table's order; --help shows each row's
// lines in that order too, a heading row starting a group.
struct TOptionRow {
    TArity Arity;
    const char *Name;     // as the parser knows it; a heading's text for a heading row
    bool TOptions::*Flag; // a flag's field
    TTake Take;           // a value's taker
    const char *Help;     // the row's lines in --help; "" when another row's lines tell of it
};

// The text goes into Help and Name stays null. HelpText therefore prints a heading like any other
// row, and ParseOptions registers nothing for it.
constexpr TOptionRow Heading(const char *text) {
    return {TArity::Heading, nullptr, nullptr, nullptr, text};
}
// Take stays null, so a flag must be passed over before the taker is called, as ParseOptions does.
constexpr TOptionRow Flag(const char *name, bool TOptions::*field, const char *help) {
    return {TArity::Flag, name, field, nullptr, help};
}
constexpr TOptionRow Option(const char *name, TTake take, const char *help) {
    return {TArity::Value, name, nullptr, take, help};
}
// The taker runs once per value given, so it has to add to its field rather than replace it, as
// TakeDevice does.
constexpr TOptionRow Repeated(const char *name, TTake take, const char *help) {
    return {TArity::Repeated, name, nullptr, take, help};
}

// clang-format off
const TOptionRow OptionTable[] = {
    Heading("Devices:\n"),
    Flag("--list", &TOptions::List,
         "  --list                   List the devices present (product id, whether it can be driven, name)\n"),
    Flag("--all", &TOptions::ListAll,
         "  --list --all             List all 32 device indices\n"),
    Repeated("--device", TakeDevice,
         "  --device N|all           Device index 0..31 to run on; repeat for several at once, each with\n"
         "                           its own log; all: every device present that can be driven\n"
         "                           (default: the only device present)\n"),
    Flag("--require-device-library", &TOptions::RequireDeviceLibrary,
         "  --require-device-library Refuse to run on the stand-in library that simulates devices (exit 3)\n"),
    Heading("Run:\n"),
    Option("--rate", TakeRate,
         "  --rate HZ                Start rate in Hz, a multiple of 100 from 44100 to 4410000 (4000000)\n"),
    Option("--timeout", TakeTimeout,
         "  --timeout 1.25|12.5      Stall-check timeout factor (1.25)\n"),
    Flag("--no-auto-reset", &TOptions::NoAutoReset,
         "  --no-auto-reset          Do not reset the chip when a stream stalls\n"),
    Option("--duration", TakeDuration,
         "  --duration D             Stop after D: 90s, 45m, 8h, 2d, compounds like 1h30m, or seconds\n"),
    Option("--tests", TakeTests,
         "  --tests N                Stop after N completed tests per device\n"),
    Option("--seed", TakeSeed,
         "  --seed N                 Seed of the random sequence of rates (default: drawn and printed);\n"
         "                           in a batch device D gets N + D x 2654435769 mod 2^32\n"),
    Flag("--same-rates", &TOptions::SameRates,
         "  --same-rates             Every device of a batch the batch's seed: the same rates at once\n"),
    Option("--rates", TakeRates,
         "  --rates LO-HI            Draw the random rates from LO to HI Hz only (multiples of 100);\n"
         "                           the start rate is then LO unless --rate is given within it\n"),
    Repeated("--label", TakeLabel,
         "  --label KEY=VALUE        Say what the run is (firmware=2.3.1-rc2, serial=PEL0042); in the\n"
         "                           events file, the JSON summary, JUnit and the metrics; repeatable\n"),
    Option("--log-dir", TakeText<&TOptions::LogDir>,
         "  --log-dir DIR            Directory for the logs, created if missing (default: working dir)\n"),
    Flag("--play-once", &TOptions::PlayOnce,
         "  --play-once              Play the test frame once at --rate and exit\n"),
    Heading("Thresholds (exit 1 when exceeded):\n"),
    Option("--max-resets-per-test", TakeThreshold<&TOptions::MaxResetsPerTest>,
         "  --max-resets-per-test X       A device's resets per completed test above X\n"),
    Option("--max-rate-resets-per-test", TakeThreshold<&TOptions::MaxRateResetsPerTest>,
         "  --max-rate-resets-per-test X  Any single rate's resets per test above X\n"),
    Option("--max-band-resets-per-test", TakeThreshold<&TOptions::MaxBandResetsPerTest>,
         "  --max-band-resets-per-test X  Any band's resets per test above X, among bands of\n"
         "                                --band-width HZ (43660) with at least --min-band-tests N (20)\n"),
    Option("--band-width", TakeBandWidth, ""),
    Option("--min-band-tests", TakeMinBandTests, ""),
    Option("--max-stall-seconds", TakeStallSeconds,
         "  --max-stall-seconds S         A stall of S seconds or more: the stream did not move, with\n"
         "                                or without resets (--no-auto-reset); it also ends the run\n"),
    Flag("--sequential", &TOptions::Sequential,
         "  --sequential             Judge --max-resets-per-test X by a sequential test per device: a\n"
         "                           device's run ends as soon as its rate is shown to be at most\n"
         "                           X / --discrimination D (2; accept) or at least X (reject), with\n"
         "                           --risk A[,B] the risks of a wrong reject and a wrong accept (0.1,0.1)\n"),
    Option("--discrimination", TakeDiscrimination, ""),
    Option("--risk", TakeRisk, ""),
    Heading("Output:\n"),
    Option("--json", TakeText<&TOptions::Json>,
         "  --json FILE              JSON summary, written at the end (- for standard output)\n"),
    Option("--junit", TakeText<&TOptions::JUnit>,
         "  --junit FILE             JUnit XML report: a suite per device, a case per threshold or verdict\n"),
    Option("--metrics-file", TakeText<&TOptions::MetricsFile>,
         "  --metrics-file FILE      Keep FILE (name it *.prom) up to date with the run's figures in the\n"
         "                           Prometheus text format, for a textfile collector\n"),
    Option("--confidence", TakeConfidence,
         "  --confidence L           Level of the intervals of resets per test in the summary (0.95)\n"),
    Flag("--quiet", &TOptions::Quiet,
         "  --quiet                  No progress and no summary text; a failure still says why on stderr\n"),
    Flag("-h,--help", &TOptions::Help,
         "  --help, --version\n"),
    Flag("--version", &TOptions::Version, ""),
};
// clang-format on

// Pairs of options that need or exclude one another, checked once every value is taken.
std::optional<std::pair<std::string, std::string>> Combination(const TOptions &o,
                                                               const std::set<std::string> &given) {
    using TRefusal = std::pair<std::string, std::string>;
    // The tests run from top to bottom and the first that fails is the one reported, so their
    // order decides the message when several apply.
    if (o.AllDevices && !o.Devices.empty())
        return TRefusal{"--device", "all cannot go with device indices"};
    // Both options have defaults in TOptions, so their values cannot show whether they were typed;
    // only the names in given can.
    const bool band = given.count("--band-width") || given.count("--min-band-tests");
    if (band && !o.MaxBandResetsPerTest)
        return TRefusal{given.count("--band-width") ? "--band-width" : "--min-band-tests",
                        "needs --max-band-resets-per-test"};
    if (o.Sequential) {
        if (!o.MaxResetsPerTest)
            return TRefusal{"--sequential", "needs --max-resets-per-test X"};
        // The plan below divides this threshold by the discrimination, and at 0 both of its rates
        // would be 0.
        if (!(*o.MaxResetsPerTest > 0))
            return TRefusal{"--sequential", "needs --max-resets-per-test above 0 (at 0 a single "
                                            "reset decides)"};
        // With --max-resets-per-test 0.05 and the default discrimination of 2, the plan sets 0.05
        // against 0.025, with the risks 0.1 and 0.1. Invalid returns null when the plan can be
        // used, otherwise the reason, which goes into the message.
        const TSequentialPlan plan{*o.MaxResetsPerTest, *o.MaxResetsPerTest / o.Discrimination,
                                   o.Alpha, o.Beta};
        if (const char *why = TSequentialTest::Invalid(plan))
            return TRefusal{"--sequential", std::string("cannot judge --max-resets-per-test ") +
                                                Ratio(plan.Lambda1) + " with --discrimination " +
                                                Ratio(o.Discrimination) + ": " + why};
    } else if (given.count("--discrimination") || given.count("--risk")) {
        return TRefusal{given.count("--discrimination") ? "--discrimination" : "--risk",
                        "needs --sequential"};
    }
    // Asked only when both were typed. With --rates 1000000-2000000 alone, RateHz still holds its
    // default of 4000000 here, outside the range; ParseOptions moves it to the low end afterwards.
    if (given.count("--rates") && given.count("--rate") &&
        (o.RateHz < o.RatesLowHz || o.RateHz > o.RatesHighHz))
        return TRefusal{"--rate", "is outside --rates"};
    if (o.ListAll && !o.List)
        return TRefusal{"--all", "goes with --list"};
    // The first option of this list found in given is the one named, whatever the order on the
    // command line. Options not listed, --timeout and --quiet among them, may go with --play-once.
    if (o.PlayOnce) {
        for (const char *option :
             {"--duration", "--tests", "--seed", "--max-resets-per-test",
              "--max-rate-resets-per-test", "--max-band-resets-per-test", "--sequential", "--json",
              "--junit", "--metrics-file", "--list", "--rates", "--same-rates", "--label"})
            if (given.count(option))
                return TRefusal{"--play-once", std::string("cannot go with ") + option};
    }
    if (o.JUnit == "-")
        return TRefusal{"--junit", "needs a file name"};
    if (o.MetricsFile == "-")
        return TRefusal{"--metrics-file", "needs a file name"};
    return std::nullopt;
}

// Returns the status as an optional so that ParseOptions can hand it straight on as its own
// result.
std::optional<int> Refuse(const std::string &option, const std::string &message) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", option.c_str(),
                 message.c_str());
    return exUsage;
}

} // namespace

std::string HelpText() {
    std::string text = std::string("tolvane-soak ") + TOLVANE_VERSION + R"(
Soak-tests the output streaming of USB data-acquisition devices from a terminal: plays the test
frame over and over at random clock rates, resets the chip when a stream stalls, and writes a log
of the resets per rate.

Usage: tolvane-soak [options]
       tolvane-soak compare --baseline LOG... --candidate LOG... [options]   (see compare --help)

)";
    // Joins the rows without separators, so each non-empty Help must end with its own newline. A
    // row with an empty Help adds nothing, its option being told of in another row's lines.
    for (const TOptionRow &row : OptionTable)
        text += row.Help;
    return text + R"(
Examples:
  Overnight run on the only device present, logs in ~/soak (created if missing):
    tolvane-soak --duration 12h --log-dir ~/soak
  A batch of every board present at once, one log per board ("<start> to <stop> device <N>.log"):
    tolvane-soak --device all --duration 8h
  CI gate after a firmware build: stop as soon as each board's reset rate is known, JUnit report:
    tolvane-soak --device all --sequential --max-resets-per-test 0.05 --tests 2000 \
                 --junit soak.xml --json soak.json --quiet
  Repeat an earlier run's sequence of rates (its seed is in its summary):
    tolvane-soak --seed 2718281828 --tests 1000
  Play the test frame once at 1 MHz:
    tolvane-soak --play-once --rate 1000000

Exit status:
  0  the run ended within its thresholds (or the sequential test accepted every device)
  1  a threshold was exceeded (or the sequential test rejected a device), or could not be
     judged because no test completed
  2  bad usage (the message names the option and value)
  3  no usable device or device library (the message says which and why)
  4  a device stopped answering (three failed tests in a row, or 1000 resets in a row
     that did not release it; its log is written)
  5  a log, the JSON summary, the JUnit report or the metrics file could not be written
  6  interrupted by a signal before the --tests or --duration limit (logs are written);
     --play-once: interrupted before the frame played
When several apply, the first of 4, 5, 6, 1 is given. SIGINT, SIGTERM and SIGHUP stop every run
and write its log; a further signal during the stop is ignored. A run without a limit ended by a
signal gives 0 or 1 by its thresholds.
)";
}

// Expects o to hold its defaults: devices are appended, and fields without an option keep what
// they had. After a refusal o may be partly filled and should not be used.
std::optional<int> ParseOptions(int argc, char **argv, TOptions &o) {
    CLI::App app("tolvane-soak", "tolvane-soak");
    // Called without arguments, this removes CLI11's built-in help option, which would otherwise
    // collide with the table's own -h,--help row and print the parser's text instead of HelpText.
    app.set_help_flag();
    // What the parser found for each row of the table, by the row's place.
    constexpr size_t Rows = std::size(OptionTable);
    // Both vectors get their full size before registration because the parser keeps references to
    // their elements; growing them later would leave those references dangling.
    std::vector<std::string> single(Rows);
    std::vector<std::vector<std::string>> repeated(Rows);
    std::vector<CLI::Option *> parsed(Rows, nullptr);
    for (size_t i = 0; i < Rows; ++i) {
        const TOptionRow &row = OptionTable[i];
        // Flags are written into o during the parse itself, which is why Help and Version can be
        // looked at before any value is taken.
        if (row.Arity == TArity::Flag)
            parsed[i] = app.add_flag(row.Name, o.*row.Flag);
        else if (row.Arity == TArity::Value)
            parsed[i] = app.add_option(row.Name, single[i]);
        else if (row.Arity == TArity::Repeated)
            parsed[i] = app.add_option(row.Name, repeated[i]);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // The parser's message names the option (and the value where there is one).
        std::fprintf(stderr, "%s\nRun with --help for more information.\n", e.what());
        return exUsage;
    }
    // Comes before the values are checked, so --help together with a bad rate still prints the
    // help and gives exOk. An unknown option has already ended in the catch above, even beside
    // --help.
    if (o.Help) {
        std::fputs(HelpText().c_str(), stdout);
        return exOk;
    }
    if (o.Version) {
        std::printf("tolvane-soak %s%s\n", TOLVANE_VERSION, TOLVANE_BUILD_TARGET);
        return exOk;
    }
    std::set<std::string> given;
    // Goes by the table, not the command line: with both --tests 0 and --rate 5 given, the rate is
    // the one refused, because its row comes first.
    for (size_t i = 0; i < Rows; ++i) {
        const TOptionRow &row = OptionTable[i];
        // A heading has no parser option, and a count of 0 means the option was not typed, so its
        // default in TOptions stays.
        if (!parsed[i] || parsed[i]->count() == 0)
            continue;
        // Flags are recorded too, before they are skipped, since Combination asks for some of them
        // by name. The name must match the table's spelling exactly.
        given.insert(row.Name);
        if (row.Arity == TArity::Flag)
            continue;
        // Wraps a single value in a list so that both kinds go through the same loop, with the
        // same check for empty text.
        const std::vector<std::string> values =
            row.Arity == TArity::Value ? std::vector<std::string>{single[i]} : repeated[i];
        for (const std::string &text : values) {
            // An empty value is a slip (an unset variable in a script), never "not given".
            if (text.empty())
                return Refuse(row.Name, "needs a value; it was given empty");
            if (const std::string why = row.Take(text, o); !why.empty())
                return Refuse(row.Name, why);
        }
    }
    if (const auto refusal = Combination(o, given))
        return Refuse(refusal->first, refusal->second);
    // Reached only when the combinations hold, so that output names are compared for options
    // already known to fit together.
    if (const auto clash = OutputClash(o))
        return Refuse(clash->first, clash->second);
    // A night on one band starts in it.
    if (given.count("--rates") && !given.count("--rate"))
        o.RateHz = o.RatesLowHz;
    return std::nullopt;
}
