#include "SoakOptions.h"

#include "SoakExit.h"
#include "SoakText.h"
#include "StreamThreads.h"
#include "TolvaneVersion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

constexpr int MinRateHz = MinRateIndex * 100;
constexpr int MaxRateHz = MaxRateIndex * 100;
// A year: far beyond any soak run, and far from the clock's limits.
constexpr double MaxDurationS = 366.0 * 86400.0;
constexpr int32_t MinBandWidth = 100;
constexpr int32_t MaxBandWidth = MaxRateHz - MinRateHz + 100;

bool AllDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// A usage error that names the option and the value.
struct TUsage {
    std::string Option;
    std::string Message;
};

} // namespace

std::optional<uint64_t> DecimalInteger(const std::string &text) {
    // 19 digits always fit.
    if (!AllDigits(text) || text.size() > 19)
        return std::nullopt;
    return std::stoull(text);
}

std::optional<double> DecimalReal(const std::string &text) {
    const size_t point = text.find('.');
    if (point == std::string::npos) {
        if (!AllDigits(text))
            return std::nullopt;
    } else if (!AllDigits(text.substr(0, point)) || !AllDigits(text.substr(point + 1))) {
        return std::nullopt;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> DurationSeconds(const std::string &text) {
    if (const auto plain = DecimalReal(text))
        return *plain > 0 && *plain <= MaxDurationS ? plain : std::nullopt;
    static const std::string Units = "dhms";
    static const double Scale[] = {86400, 3600, 60, 1};
    double total = 0;
    size_t next = 0; // units must come in the order d, h, m, s, each once
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.'))
            ++j;
        if (j == text.size())
            return std::nullopt;
        const auto number = DecimalReal(text.substr(i, j - i));
        const size_t unit = Units.find(text[j], next);
        if (!number || unit == std::string::npos)
            return std::nullopt;
        total += *number * Scale[unit];
        next = unit + 1;
        i = j + 1;
    }
    if (!(total > 0) || total > MaxDurationS)
        return std::nullopt;
    return total;
}

std::string HelpText() {
    return std::string("tolvane-soak ") + TOLVANE_VERSION + R"(
Soak-tests the output streaming of USB data-acquisition devices from a terminal: plays the test
frame over and over at random clock rates, resets the chip when a stream stalls, and writes a log
of the resets per rate.

Usage: tolvane-soak [options]

Devices:
  --list                   List the devices present (product id, whether it can be driven, name)
  --list --all             List all 32 device indices
  --device N|all           Device index 0..31 to run on; repeat for several at once, each with
                           its own log; all: every device present that can be driven
                           (default: the only device present)
Run:
  --rate HZ                Start rate in Hz, a multiple of 100 from 44100 to 4410000 (4000000)
  --timeout 1.25|12.5      Stall-check timeout factor (1.25)
  --no-auto-reset          Do not reset the chip when a stream stalls
  --duration D             Stop after D: 90s, 45m, 8h, 2d, compounds like 1h30m, or seconds
  --tests N                Stop after N completed tests per device
  --seed N                 Seed of the random sequence of rates (default: drawn and printed)
  --log-dir DIR            Directory for the logs, created if missing (default: working dir)
  --play-once              Play the test frame once at --rate and exit
Thresholds (exit 1 when exceeded):
  --max-resets-per-test X       A device's resets per completed test above X
  --max-rate-resets-per-test X  Any single rate's resets per test above X
  --max-band-resets-per-test X  Any band's resets per test above X, among bands of
                                --band-width HZ (43660) with at least --min-band-tests N (20)
  --sequential             Judge --max-resets-per-test X by a sequential test per device: a
                           device's run ends as soon as its rate is shown to be at most
                           X / --discrimination D (2; accept) or at least X (reject), with
                           --risk A[,B] the risks of a wrong reject and a wrong accept (0.1,0.1)
Output:
  --json FILE              JSON summary, written at the end (- for standard output)
  --junit FILE             JUnit XML report: a suite per device, a case per threshold or verdict
  --metrics-file FILE      Keep FILE (name it *.prom) up to date with the run's figures in the
                           Prometheus text format, for a textfile collector
  --quiet                  No progress and no summary text; a failure still says why on stderr
  --help, --version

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
  4  a device stopped answering (three failed tests in a row; its log is written)
  5  a log, the JSON summary, the JUnit report or the metrics file could not be written
  6  interrupted by a signal before the --tests or --duration limit (logs are written);
     --play-once: interrupted before the frame played
When several apply, the first of 4, 5, 6, 1 is given. SIGINT, SIGTERM and SIGHUP stop every run
and write its log; a further signal during the stop is ignored. A run without a limit ended by a
signal gives 0 or 1 by its thresholds.
)";
}

std::optional<int> ParseOptions(int argc, char **argv, TOptions &o) {
    CLI::App app("tolvane-soak", "tolvane-soak");
    app.set_help_flag();
    bool help = false;
    bool version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    std::vector<std::string> devices;
    std::string rate, duration, tests, seed, maxResets, maxRate, maxBand, bandWidth, minBand,
        discrimination, risk;
    app.add_flag("--list", o.List);
    app.add_flag("--all", o.ListAll);
    app.add_option("--device", devices);
    app.add_option("--rate", rate);
    app.add_option("--timeout", o.Timeout);
    app.add_flag("--no-auto-reset", o.NoAutoReset);
    app.add_option("--duration", duration);
    app.add_option("--tests", tests);
    app.add_option("--seed", seed);
    app.add_option("--log-dir", o.LogDir);
    app.add_flag("--play-once", o.PlayOnce);
    app.add_option("--max-resets-per-test", maxResets);
    app.add_option("--max-rate-resets-per-test", maxRate);
    app.add_option("--max-band-resets-per-test", maxBand);
    app.add_option("--band-width", bandWidth);
    app.add_option("--min-band-tests", minBand);
    app.add_flag("--sequential", o.Sequential);
    app.add_option("--discrimination", discrimination);
    app.add_option("--risk", risk);
    app.add_option("--json", o.Json);
    app.add_option("--junit", o.JUnit);
    app.add_option("--metrics-file", o.MetricsFile);
    app.add_flag("--quiet", o.Quiet);

    const auto refuse = [](const std::string &option, const std::string &message) {
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", option.c_str(),
                     message.c_str());
        return std::optional<int>(exUsage);
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // The parser's message names the option (and the value where there is one).
        std::fprintf(stderr, "%s\nRun with --help for more information.\n", e.what());
        return exUsage;
    }
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exOk;
    }
    if (version) {
        std::printf("tolvane-soak %s\n", TOLVANE_VERSION);
        return exOk;
    }
    const auto value = [](const std::string &text) { return "Value " + text + " "; };

    for (const std::string &d : devices) {
        if (d == "all") {
            o.AllDevices = true;
            continue;
        }
        const auto index = DecimalInteger(d);
        if (!index || *index >= DeviceSlots)
            return refuse("--device", value(d) + "is not a device index 0..31 or all");
        if (std::find(o.Devices.begin(), o.Devices.end(), *index) != o.Devices.end())
            return refuse("--device", value(d) + "given twice");
        o.Devices.push_back(static_cast<uint32_t>(*index));
    }
    if (o.AllDevices && !o.Devices.empty())
        return refuse("--device", "all cannot go with device indices");
    if (!rate.empty()) {
        const auto hz = DecimalInteger(rate);
        if (!hz || *hz < static_cast<uint64_t>(MinRateHz) || *hz > static_cast<uint64_t>(MaxRateHz))
            return refuse("--rate", value(rate) + Format("is not a rate from %d to %d Hz",
                                                         MinRateHz, MaxRateHz));
        if (*hz % 100 != 0)
            return refuse("--rate", value(rate) + "is not a multiple of 100 Hz");
        o.RateHz = static_cast<int>(*hz);
    }
    if (o.Timeout != "1.25" && o.Timeout != "12.5")
        return refuse("--timeout", value(o.Timeout) + "is not 1.25 or 12.5");
    if (!duration.empty()) {
        const auto seconds = DurationSeconds(duration);
        if (!seconds)
            return refuse("--duration", value(duration) +
                                            "is not a duration above 0 and up to a year (90s, "
                                            "45m, 8h, 2d, 1h30m or seconds)");
        o.Duration = duration;
        o.DurationS = *seconds;
    }
    if (!tests.empty()) {
        const auto n = DecimalInteger(tests);
        if (!n || *n < 1 || *n > (uint64_t{1} << 40))
            return refuse("--tests", value(tests) + "is not a whole number from 1 to 2^40");
        o.Tests = static_cast<int64_t>(*n);
    }
    if (!seed.empty()) {
        const auto n = DecimalInteger(seed);
        if (!n || *n > UINT32_MAX)
            return refuse("--seed", value(seed) + "is not a whole number from 0 to 4294967295");
        o.Seed = static_cast<uint32_t>(*n);
    }
    const auto threshold = [](const std::string &text, std::optional<double> &to) {
        if (text.empty())
            return true;
        to = DecimalReal(text);
        return to.has_value();
    };
    if (!threshold(maxResets, o.MaxResetsPerTest))
        return refuse("--max-resets-per-test", value(maxResets) + "is not a number of 0 or more");
    if (!threshold(maxRate, o.MaxRateResetsPerTest))
        return refuse("--max-rate-resets-per-test",
                      value(maxRate) + "is not a number of 0 or more");
    if (!threshold(maxBand, o.MaxBandResetsPerTest))
        return refuse("--max-band-resets-per-test",
                      value(maxBand) + "is not a number of 0 or more");
    if (!bandWidth.empty()) {
        const auto hz = DecimalInteger(bandWidth);
        if (!hz || *hz < static_cast<uint64_t>(MinBandWidth) ||
            *hz > static_cast<uint64_t>(MaxBandWidth))
            return refuse("--band-width", value(bandWidth) + Format("is not a width from %d to "
                                                                    "%d Hz",
                                                                    MinBandWidth, MaxBandWidth));
        o.BandWidthHz = static_cast<int32_t>(*hz);
    }
    if (!minBand.empty()) {
        const auto n = DecimalInteger(minBand);
        if (!n || *n < 1 || *n > (uint64_t{1} << 40))
            return refuse("--min-band-tests",
                          value(minBand) + "is not a whole number of 1 or more");
        o.MinBandTests = static_cast<int64_t>(*n);
    }
    if ((!bandWidth.empty() || !minBand.empty()) && !o.MaxBandResetsPerTest)
        return refuse(bandWidth.empty() ? "--min-band-tests" : "--band-width",
                      "needs --max-band-resets-per-test");
    if (!discrimination.empty()) {
        const auto d = DecimalReal(discrimination);
        if (!d || !(*d > 1))
            return refuse("--discrimination", value(discrimination) + "is not a number above 1");
        o.Discrimination = *d;
    }
    if (!risk.empty()) {
        const size_t comma = risk.find(',');
        const auto a = DecimalReal(risk.substr(0, comma));
        const auto b = comma == std::string::npos ? a : DecimalReal(risk.substr(comma + 1));
        if (!a || !b || !(*a > 0) || !(*b > 0) || !(*a + *b < 1))
            return refuse("--risk", value(risk) + "is not A or A,B with each above 0 and A + B "
                                                  "below 1");
        o.Alpha = *a;
        o.Beta = *b;
    }
    if (o.Sequential) {
        if (!o.MaxResetsPerTest)
            return refuse("--sequential", "needs --max-resets-per-test X");
        if (!(*o.MaxResetsPerTest > 0))
            return refuse("--sequential", "needs --max-resets-per-test above 0 (at 0 a single "
                                          "reset decides)");
    } else if (!discrimination.empty() || !risk.empty()) {
        return refuse(discrimination.empty() ? "--risk" : "--discrimination", "needs --sequential");
    }
    if (o.ListAll && !o.List)
        return refuse("--all", "goes with --list");
    if (o.PlayOnce) {
        const std::pair<const char *, bool> conflicts[] = {
            {"--duration", !duration.empty()},
            {"--tests", !tests.empty()},
            {"--seed", !seed.empty()},
            {"--max-resets-per-test", o.MaxResetsPerTest.has_value()},
            {"--max-rate-resets-per-test", o.MaxRateResetsPerTest.has_value()},
            {"--max-band-resets-per-test", o.MaxBandResetsPerTest.has_value()},
            {"--sequential", o.Sequential},
            {"--json", !o.Json.empty()},
            {"--junit", !o.JUnit.empty()},
            {"--metrics-file", !o.MetricsFile.empty()},
            {"--list", o.List},
        };
        for (const auto &[option, given] : conflicts)
            if (given)
                return refuse("--play-once", std::string("cannot go with ") + option);
    }
    if (o.JUnit == "-")
        return refuse("--junit", "needs a file name");
    if (o.MetricsFile == "-")
        return refuse("--metrics-file", "needs a file name");
    return std::nullopt;
}
