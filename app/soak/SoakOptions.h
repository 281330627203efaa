// The terminal runner's command line: the options, their plain-decimal values and the help text.
// The options are one table (SoakOptions.cpp): a row names the option, says how its value is
// taken into TOptions and holds its lines in --help. A value is checked here, so that a refused
// command line starts nothing.
#pragma once

#include "RunLabels.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr uint32_t DeviceSlots = 32;

struct TOptions {
    bool List = false;
    bool ListAll = false;
    bool AllDevices = false; // --device all
    std::vector<uint32_t> Devices;
    int RateHz = 4000000;
    std::string Timeout = "1.25";
    bool NoAutoReset = false;
    std::string Duration; // as given; DurationS is its value
    double DurationS = 0; // 0: no duration
    int64_t Tests = 0;    // 0: no limit
    std::optional<uint32_t> Seed;
    bool SameRates = false; // every device of a batch the batch's seed
    int RatesLowHz = 44100; // --rates: the range of the random rates
    int RatesHighHz = 4410000;
    TRunLabels Labels;
    std::string LogDir;
    bool PlayOnce = false;
    std::optional<double> MaxResetsPerTest;
    std::optional<double> MaxRateResetsPerTest;
    std::optional<double> MaxBandResetsPerTest;
    std::optional<double> MaxStallSeconds; // a stall this long exceeds it and ends the run
    int32_t BandWidthHz = 43660;
    int64_t MinBandTests = 20;
    bool Sequential = false;
    double Discrimination = 2.0;
    double Alpha = 0.1;
    double Beta = 0.1;
    double ConfidenceLevel = 0.95; // of the intervals in the summary and the comparison
    std::string Json;
    std::string JUnit;
    std::string MetricsFile;
    bool Quiet = false;
    bool RequireDeviceLibrary = false;
    bool Help = false;
    bool Version = false;

    int Factor() const { return Timeout == "12.5" ? 12500 : 1250; }
    bool AutoReset() const { return !NoAutoReset; }
    bool Limited() const { return DurationS > 0 || Tests > 0; }
};

// Parses the command line into o; returns an exit status when the program should end (help,
// version, a usage error, with its message given), nullopt to go on.
std::optional<int> ParseOptions(int argc, char **argv, TOptions &o);

// Plain decimal numbers: digits, for a real also a point and digits; nothing else (no sign, no
// exponent, no hexadecimal, no spaces).
std::optional<uint64_t> DecimalInteger(const std::string &text);
std::optional<double> DecimalReal(const std::string &text);
// "90s", "45m", "8h", "2d", compounds in that order ("1h30m", "1d12h"), or plain seconds;
// fractions allowed. nullopt when malformed, not positive or longer than a year.
std::optional<double> DurationSeconds(const std::string &text);

// A confidence level: a plain decimal above 0 and below 1; nullopt otherwise.
std::optional<double> ConfidenceLevelOf(const std::string &text);

// The --help text.
std::string HelpText();
