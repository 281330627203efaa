// tolvane-soak: the window's soak run from a terminal, a script or a service. It owns the options,
// the choice of devices (as the window's start-up makes it), one controlling thread per device
// that drives that device's TSoakRun (watchdog ticks, rate notices, the duration, stop requests),
// the progress display, and turning the results into a summary, a JSON file and an exit status.
// Free of Qt; what differs by platform is behind Console.h.
#include "Console.h"
#include "PELDAQ.h"
#include "RunDriver.h"
#include "RunReport.h"
#include "SoakRun.h"
#include "StreamThreads.h"
#include "TestWave.h"
#include "TolvaneVersion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
// Keys in the order written, so that the summary reads top-down.
using TJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Exit statuses; scripts act on them, so they never change meaning.
enum TExit : int {
    exOk = 0,            // the run ended (limit reached or interrupted) within its thresholds
    exThreshold = 1,     // a threshold was exceeded
    exUsage = 2,         // bad usage
    exNoDevice = 3,      // no usable device or device library
    exNotAnswering = 4,  // a device stopped answering
    exLogNotWritten = 5, // a log (or the JSON summary) could not be written
};

constexpr uint32_t DeviceSlots = 32;
constexpr uint32_t NameCapacity = 256;
constexpr int MinRateHz = MinRateIndex * 100;
constexpr int MaxRateHz = MaxRateIndex * 100;
// Progress: redrawn this often on a terminal; a plain line this often otherwise.
constexpr milliseconds RedrawPeriod(250);
constexpr std::chrono::seconds PlainLinePeriod(10);
// How often a run's thread publishes its progress figures between ticks (slow rates tick
// seldom).
constexpr milliseconds PublishPeriod(200);
constexpr size_t WorstRatesShown = 10;

const char *const Version = TOLVANE_VERSION;

const char *const HelpFooter = R"(Examples:
  Overnight run on the only device present, logs in ~/soak:
    tolvane-soak --duration 12h --log-dir ~/soak
  A batch of four boards at once, one log per board ("<start> to <stop> device <N>.log"):
    tolvane-soak --device 0 --device 1 --device 2 --device 3 --duration 8h
  CI gate after a firmware build: 500 tests, thresholds, JSON summary, no progress:
    tolvane-soak --tests 500 --max-resets-per-test 0.05 --max-rate-resets-per-test 1 \
                 --json soak.json --quiet
  Repeat an earlier run's sequence of rates (its seed is in its summary):
    tolvane-soak --seed 2718281828 --tests 1000
  Show the devices present:
    tolvane-soak --list
  Play the test frame once at 1 MHz:
    tolvane-soak --play-once --rate 1000000

Exit status:
  0  the run ended (limit reached or interrupted) within its thresholds
  1  a threshold was exceeded, or could not be judged because no test completed
  2  bad usage (the message names the option and value)
  3  no usable device or device library (the message says which and why)
  4  a device stopped answering (three failed tests in a row; its log is written)
  5  a log or the JSON summary could not be written (the message names the file and the reason)
When several apply, the first of 4, 5, 1 is given.
SIGINT, SIGTERM and SIGHUP stop every run and write its log; a further signal during the stop is
ignored.)";

struct TOptions {
    bool List = false;
    std::vector<uint32_t> Devices;
    int RateHz = 4000000;
    std::string Timeout = "1.25";
    bool NoAutoReset = false;
    std::string Duration;
    int64_t Tests = 0;
    std::optional<uint32_t> Seed;
    std::string LogDir;
    bool PlayOnce = false;
    std::optional<double> MaxResetsPerTest;
    std::optional<double> MaxRateResetsPerTest;
    std::string Json;
    bool Quiet = false;

    int Factor() const { return Timeout == "12.5" ? 12500 : 1250; }
    bool AutoReset() const { return !NoAutoReset; }
};

// ----- text -----

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string Clock3(std::chrono::seconds time) {
    const long long s = std::max<long long>(0, time.count());
    return Format("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

// A quotient as people read it: up to 6 significant digits.
std::string Ratio(double value) {
    return Format("%.6g", value);
}

std::string PathText(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Windows-1252 at 0x80..0x9F; 0 marks the five bytes the code page leaves unassigned.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string &text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A device's name (Windows-1252 from the library) as UTF-8, as the selection dialog shows it:
// control characters and unassigned bytes become the replacement character.
std::string DeviceNameText(const char *name, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        char32_t c = byte;
        if (byte >= 0x80 && byte < 0xA0)
            c = Cp1252High[byte - 0x80];
        if (c == 0 || byte < 0x20 || byte == 0x7F)
            c = 0xFFFD;
        AppendUtf8(text, c);
    }
    return text;
}

// ----- output -----

// Human text goes to standard output, or to standard error when the JSON summary goes to
// standard output; messages always to standard error. On a terminal the progress line is redrawn
// in place, and cleared before any other text so that the two never mix.
class TOutput {
public:
    void Setup(std::FILE *human, bool quiet) {
        FHuman = human;
        FQuiet = quiet;
        FTerminal = IsTerminal(human);
    }
    bool Terminal() const { return FTerminal; }
    bool Quiet() const { return FQuiet; }

    void Line(const std::string &text) {
        if (FQuiet)
            return;
        std::lock_guard<std::mutex> hold(FLock);
        ClearProgress();
        std::fprintf(FHuman, "%s\n", text.c_str());
        std::fflush(FHuman);
    }
    void Message(std::string text) {
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::lock_guard<std::mutex> hold(FLock);
        ClearProgress();
        std::fprintf(stderr, "tolvane-soak: %s\n", text.c_str());
        std::fflush(stderr);
    }
    void Progress(std::string text) {
        std::lock_guard<std::mutex> hold(FLock);
        const int columns = TerminalColumns(FHuman);
        if (columns > 1 && text.size() >= static_cast<size_t>(columns))
            text.resize(static_cast<size_t>(columns - 1));
        std::fprintf(FHuman, "\r%s\x1b[K", text.c_str());
        std::fflush(FHuman);
        FShown = true;
    }
    void EndProgress() {
        std::lock_guard<std::mutex> hold(FLock);
        ClearProgress();
    }

private:
    void ClearProgress() {
        if (FShown) {
            std::fputs("\r\x1b[K", FHuman);
            std::fflush(FHuman);
            FShown = false;
        }
    }

    std::mutex FLock; // guards the streams and FShown
    std::FILE *FHuman = stdout;
    bool FQuiet = false;
    bool FTerminal = false;
    bool FShown = false; // a progress line is on the terminal
};

TOutput Out;

// ----- options -----

// A year: far beyond any soak run, and far from the clock's limits.
constexpr double MaxDurationS = 366.0 * 86400.0;

// "90s", "45m", "8h", "2d" or plain seconds, fractions allowed; nullopt when malformed, not
// positive or longer than MaxDurationS.
std::optional<double> DurationSeconds(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    double scale = 1;
    std::string number = text;
    switch (text.back()) {
    case 's':
        number.pop_back();
        break;
    case 'm':
        scale = 60;
        number.pop_back();
        break;
    case 'h':
        scale = 3600;
        number.pop_back();
        break;
    case 'd':
        scale = 86400;
        number.pop_back();
        break;
    default:
        break;
    }
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front())))
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(number.c_str(), &end);
    if (errno != 0 || end != number.c_str() + number.size() || !(value > 0) ||
        value * scale > MaxDurationS)
        return std::nullopt;
    return value * scale;
}

// A threshold: a number, 0 or more.
const CLI::Validator NonNegative(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !(value >= 0) ||
            !std::isfinite(value))
            return "Value " + text + " is not a number of 0 or more";
        return {};
    },
    "");

// Parses the command line into options; returns an exit status when the program should end
// (help, version, a usage error), nullopt to go on.
std::optional<int> ParseOptions(int argc, char **argv, TOptions &o) {
    CLI::App app("Soak-tests the output streaming of USB data-acquisition devices from a "
                 "terminal: plays the test frame over and over at random clock rates, resets "
                 "the chip when a stream stalls, and writes a log of the resets per rate.",
                 "tolvane-soak");
    app.set_version_flag("--version", std::string("tolvane-soak ") + Version,
                         "Print the version and exit");
    app.footer(HelpFooter);
    app.get_formatter()->column_width(34);

    auto *list = app.add_flag("--list", o.List,
                              "Print the 32 device indices (product id, name, whether it can "
                              "be driven) and exit");
    app.add_option("--device", o.Devices,
                   "Device index to run on (repeat for several devices at once, each with its "
                   "own log); default: the only device present")
        ->check(CLI::Range(0u, DeviceSlots - 1))
        ->type_name("N");
    app.add_option("--rate", o.RateHz, "Start rate in Hz (default 4000000)")
        ->check(CLI::Range(MinRateHz, MaxRateHz))
        ->type_name("HZ");
    app.add_option("--timeout", o.Timeout,
                   "Stall-check timeout factor, 1.25 or 12.5 (default 1.25)")
        ->check(CLI::IsMember({"1.25", "12.5"}))
        ->type_name("1.25|12.5");
    app.add_flag("--no-auto-reset", o.NoAutoReset,
                 "Do not reset the chip when a stream stalls (a stall then holds the run)");
    auto *duration = app.add_option("--duration", o.Duration,
                                    "Stop after this time: 90s, 45m, 8h, 2d or plain seconds")
                         ->check(CLI::Validator(
                             [](std::string &text) -> std::string {
                                 return DurationSeconds(text)
                                            ? std::string()
                                            : "Value " + text +
                                                  " is not a duration above 0 and up to a "
                                                  "year (90s, 45m, 8h, 2d or seconds)";
                             },
                             ""))
                         ->type_name("D");
    auto *tests = app.add_option("--tests", o.Tests,
                                 "Stop after N completed tests (all rates together; per device)")
                      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
                      ->type_name("N");
    auto *seed = app.add_option("--seed", o.Seed,
                                "Seed of the random sequence of rates (default: drawn, and "
                                "printed so that a run can be repeated)")
                     ->type_name("N");
    app.add_option("--log-dir", o.LogDir, "Directory for the logs (default: the working directory)")
        ->type_name("DIR");
    auto *playOnce =
        app.add_flag("--play-once", o.PlayOnce, "Play the test frame once at --rate and exit");
    auto *maxResets =
        app.add_option("--max-resets-per-test", o.MaxResetsPerTest,
                       "Fail (exit 1) when the run's resets per completed test exceed X")
            ->check(NonNegative)
            ->type_name("X");
    auto *maxRateResets =
        app.add_option("--max-rate-resets-per-test", o.MaxRateResetsPerTest,
                       "Fail (exit 1) when any rate's resets per completed test exceed X")
            ->check(NonNegative)
            ->type_name("X");
    auto *json = app.add_option("--json", o.Json,
                                "Write a JSON summary of the run to FILE (- for standard output)")
                     ->type_name("FILE");
    app.add_flag("--quiet", o.Quiet, "No progress and no summary text; messages only");

    list->excludes(playOnce);
    for (CLI::Option *option : {duration, tests, seed, maxResets, maxRateResets, json})
        playOnce->excludes(option);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return e.get_exit_code() == 0 ? exOk : exUsage;
    }
    // Duplicates would run two controllers on one device.
    std::vector<uint32_t> sorted = o.Devices;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
        std::fprintf(stderr,
                     "--device: Value %u given twice\nRun with --help for more "
                     "information.\n",
                     *twice);
        return exUsage;
    }
    return std::nullopt;
}

// ----- devices -----

struct TDeviceInfo {
    uint32_t Index = 0;
    bool Present = false;
    uint32_t Status = 0; // of the query; non-zero: it did not answer
    uint32_t ProductId = 0;
    std::string Name;
    TStreamKind Kind = skNone;
};

const char *KindName(TStreamKind kind) {
    switch (kind) {
    case skDAC:
        return "DAC";
    case skDIO:
        return "DIO";
    case skNone:
        break;
    }
    return "none";
}

std::string ProductText(uint32_t productId) {
    return Format("0x%04X", productId);
}

// One detection pass over all indices, as the selection dialog makes it.
std::array<TDeviceInfo, DeviceSlots> DetectDevices() {
    std::array<TDeviceInfo, DeviceSlots> devices;
    const uint32_t mask = PELDAQ.GetDevices();
    for (uint32_t i = 0; i < DeviceSlots; ++i) {
        TDeviceInfo &d = devices[i];
        d.Index = i;
        d.Present = (mask >> i & 1u) != 0;
        if (!d.Present)
            continue;
        // One spare byte keeps even an unterminated name inside the buffer.
        char buffer[NameCapacity + 1] = {};
        uint32_t nameSize = NameCapacity;
        d.Status = PELDAQ.QueryDeviceInfo(i, &d.ProductId, &nameSize, buffer, nullptr, nullptr);
        if (d.Status != 0)
            continue;
        const size_t length = std::min<size_t>(nameSize, strnlen(buffer, NameCapacity));
        d.Name = DeviceNameText(buffer, length);
        d.Kind = KindOfProduct(d.ProductId);
    }
    return devices;
}

std::string DeviceListText(const std::array<TDeviceInfo, DeviceSlots> &devices) {
    std::string text = "Index  Product  Can be driven  Name\n";
    for (const TDeviceInfo &d : devices) {
        if (!d.Present)
            text += Format("%5u  -        -              <no device at this index>\n", d.Index);
        else if (d.Status != 0)
            text += Format("%5u  -        no             <device did not answer: status %u>\n",
                           d.Index, d.Status);
        else
            text +=
                Format("%5u  %-7s  %-13s  %s\n", d.Index, ProductText(d.ProductId).c_str(),
                       d.Kind == skNone ? "no" : (std::string("yes, ") + KindName(d.Kind)).c_str(),
                       d.Name.c_str());
    }
    return text;
}

// The loader's reason names the library, except before any load was tried.
std::string LibraryMissingText() {
    std::string reason = PELDAQLoadError();
    if (reason.find(PELDAQLibraryName) == std::string::npos)
        reason = std::string("the device library ") + PELDAQLibraryName + " is not loaded (" +
                 reason + ")";
    return "no device can be used: " + reason;
}

// Picks the devices to run on; false (with the message given) when there is none to use.
bool ChooseDevices(const TOptions &o, std::vector<TDeviceInfo> &chosen) {
    const auto devices = DetectDevices();
    if (o.Devices.empty()) {
        // As the window's start-up: the only device present, if it is of a kind we drive.
        uint32_t productId = 0;
        const uint32_t status = QueryDevice(OnlyDevice, productId);
        const uint32_t mask = PELDAQ.GetDevices();
        if (status == 0 && KindOfProduct(productId) != skNone && std::popcount(mask) == 1) {
            TDeviceInfo only = devices[static_cast<size_t>(std::countr_zero(mask))];
            only.ProductId = productId;
            only.Kind = KindOfProduct(productId);
            chosen.push_back(only);
            return true;
        }
        std::string why =
            std::popcount(mask) > 1
                ? "more than one device is present; choose with --device N"
                : (status == 0 ? "the only device present (product " + ProductText(productId) +
                                     ") is not one this program can drive"
                               : "no device is present");
        Out.Message("no usable device: " + why + ".\n" + DeviceListText(devices));
        return false;
    }
    for (uint32_t index : o.Devices) {
        uint32_t productId = 0;
        const uint32_t status = QueryDevice(index, productId);
        std::string why;
        if (!devices[index].Present && status != 0)
            why = "there is no device at this index";
        else if (status != 0)
            why = Format("it did not answer (status %u)", status);
        else if (KindOfProduct(productId) == skNone)
            why = "its product " + ProductText(productId) + " is not one this program can drive";
        if (!why.empty()) {
            Out.Message(Format("--device %u: ", index) + why + ".\n" + DeviceListText(devices));
            return false;
        }
        TDeviceInfo device = devices[index];
        device.ProductId = productId;
        device.Kind = KindOfProduct(productId);
        chosen.push_back(device);
    }
    return true;
}

// ----- runs -----

enum class TEndedBy { Running, Tests, Duration, Interrupted, NotAnswering };

const char *EndedByText(TEndedBy by) {
    switch (by) {
    case TEndedBy::Tests:
        return "test limit";
    case TEndedBy::Duration:
        return "duration";
    case TEndedBy::Interrupted:
        return "interrupted";
    case TEndedBy::NotAnswering:
        return "not answering";
    case TEndedBy::Running:
        break;
    }
    return "running";
}

// Set by a signal (or an error at start): every run stops.
std::atomic<bool> StopRequested{false};

// One device's run and the engine's driver that controls it.
struct TDeviceRun {
    TDeviceInfo Device;
    TSoakRun Run;
    TRunDriver Driver{Run};

    // Published by the driver's thread for the progress display.
    std::atomic<int32_t> Reps{0};
    std::atomic<int> Rate{0};
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Finished{false};

    // Written by the driver's thread before Finished.
    TStopResult Result;
    TEndedBy EndedBy = TEndedBy::Running;
    Clock::time_point StopTime;
    std::string ProvisionalError; // the latest failed write of the provisional log
    uint64_t ProvisionalFailures = 0;

    std::string Label() const { return Format("device %u", Device.Index); }
};

// Filled by the main thread before the runs start; the signal thread reaches it only under
// RunsLock.
std::vector<std::unique_ptr<TDeviceRun>> Runs;
std::mutex RunsLock; // guards the filling of Runs against RequestStop
std::mutex MainLock; // pairs with MainWake: the main thread waits for ends and stop requests
std::condition_variable MainWake;

void RequestStop() {
    StopRequested.store(true);
    {
        std::lock_guard<std::mutex> hold(RunsLock);
        for (auto &run : Runs)
            run->Driver.RequestStop();
    }
    { std::lock_guard<std::mutex> hold(MainLock); }
    MainWake.notify_all();
}

struct TPlan {
    bool AutoReset = true;
    Clock::time_point Deadline = Clock::time_point::max();
};

// Shows a new failure of the provisional log's writer at once.
void WatchProvisional(TDeviceRun &r) {
    TProvisionalLog &log = r.Run.Provisional();
    const uint64_t failures = log.Failures();
    if (failures == r.ProvisionalFailures)
        return;
    r.ProvisionalFailures = failures;
    const std::string error = log.Error();
    if (error.empty() || error == r.ProvisionalError)
        return;
    r.ProvisionalError = error;
    Out.Message(r.Label() + ": the provisional log could not be written: " + error);
}

// Drives one run with the engine's driver: the hooks publish the progress figures and end the
// run's record when the stop is over.
void DriveRun(TDeviceRun &r, const TPlan &plan) {
    TRunDriver::THooks hooks;
    hooks.OnWake = [&r] {
        if (const TStreamThread *worker = r.Run.Worker())
            r.Reps.store(worker->Reps.load(std::memory_order_relaxed));
        r.Rate.store(r.Run.CurrentRate());
        WatchProvisional(r);
    };
    hooks.OnStopping = [&r] { r.Stopping.store(true); };
    hooks.OnFinished = [&r] {
        r.Stopping.store(true);
        r.Result = r.Driver.Result();
        r.StopTime = Clock::now();
        switch (r.Driver.End()) {
        case TRunDriver::TEnd::Requested:
            r.EndedBy = TEndedBy::Interrupted;
            break;
        case TRunDriver::TEnd::Deadline:
            r.EndedBy = TEndedBy::Duration;
            break;
        case TRunDriver::TEnd::ByItself:
        case TRunDriver::TEnd::Running:
            break;
        }
        if (r.Result.End == weNotAnswering)
            r.EndedBy = TEndedBy::NotAnswering;
        else if (r.Result.End == weTestLimit)
            r.EndedBy = TEndedBy::Tests;
        WatchProvisional(r);
        r.Finished.store(true);
        { std::lock_guard<std::mutex> wake(MainLock); }
        MainWake.notify_all();
    };
    r.Driver.Drive(std::move(hooks), plan.AutoReset, plan.Deadline, PublishPeriod);
}

// ----- progress -----

std::string Seconds(Clock::duration d) {
    return Clock3(std::chrono::duration_cast<std::chrono::seconds>(d));
}

double PerMinute(int64_t tests, Clock::duration elapsed) {
    const double minutes = std::chrono::duration<double>(elapsed).count() / 60.0;
    return minutes > 0 ? static_cast<double>(tests) / minutes : 0.0;
}

// What is left of a limit, or empty without one.
std::string LeftText(const TOptions &o, const TPlan &plan, Clock::time_point now) {
    std::string left;
    if (plan.Deadline != Clock::time_point::max())
        left = Seconds(std::max(Clock::duration::zero(), plan.Deadline - now)) + " left";
    if (o.Tests > 0) {
        int64_t fewest = o.Tests;
        for (const auto &run : Runs)
            fewest = std::min(fewest, run->Run.Stats().Tests.load());
        left +=
            (left.empty() ? "" : ", ") + Format("%lld tests left", (long long)(o.Tests - fewest));
    }
    return left;
}

std::string DeviceFigures(const TDeviceRun &r, Clock::duration elapsed, bool terse) {
    const TRunStats &stats = r.Run.Stats();
    const int64_t tests = stats.Tests.load();
    const int64_t charged = stats.ChargedResets.load();
    const int32_t pending = stats.Resets.load();
    std::string text;
    if (r.Finished.load())
        return Format("%lld tests, %lld resets, ended (%s)", (long long)tests, (long long)charged,
                      EndedByText(r.EndedBy));
    text = Format(terse ? "%lld tests %.1f/min %d Hz resets %lld"
                        : "%lld tests (%.1f/min), rate %d Hz, %lld resets charged",
                  (long long)tests, PerMinute(tests, elapsed), r.Rate.load(), (long long)charged);
    if (pending > 0)
        text += Format(" (+%d in this test)", pending);
    text += Format(terse ? " frames %d/%d" : ", frames %d/%d", r.Reps.load(), FramesPerTest);
    const int64_t failed = stats.FailedTests.load();
    if (failed > 0)
        text += Format(terse ? " failed %lld" : ", %lld failed tests", (long long)failed);
    const int64_t late = stats.HostLate.load();
    if (late > 0)
        text += Format(terse ? " host late %lld" : ", host late %lld times", (long long)late);
    if (r.Stopping.load())
        text += terse ? " stopping" : ", stopping";
    return text;
}

void ShowProgress(const TOptions &o, const TPlan &plan, Clock::time_point started) {
    const auto now = Clock::now();
    const auto elapsed = now - started;
    const std::string left = LeftText(o, plan, now);
    if (Out.Terminal()) {
        std::string line = Seconds(elapsed);
        if (Runs.size() == 1) {
            line += "  " + DeviceFigures(*Runs.front(), elapsed, true);
        } else {
            for (const auto &run : Runs)
                line += Format(" | %u: ", run->Device.Index) + DeviceFigures(*run, elapsed, true);
        }
        if (!left.empty())
            line += "  " + left;
        Out.Progress(line);
        return;
    }
    for (const auto &run : Runs)
        Out.Line(Seconds(elapsed) + " " + run->Label() + ": " +
                 DeviceFigures(*run, elapsed, false) + (left.empty() ? "" : ", " + left));
}

// ----- results -----

struct TRateFigure {
    int Hz = 0;
    int32_t Tests = 0;
    int32_t Resets = 0;
    double PerTest() const { return static_cast<double>(Resets) / Tests; }
};

struct TRunFigures {
    int64_t Tests = 0;
    int64_t Resets = 0;
    int RatesTested = 0;
    std::vector<TRateFigure> Worst;       // the rates with the most resets per test, at most 10
    std::optional<TRateFigure> WorstRate; // the highest resets per test of any tested rate
};

// Read from the table after the stop: the figures of the log itself.
TRunFigures FiguresOf(const TRunStats &stats) {
    TRunFigures f;
    std::vector<TRateFigure> withResets;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const TRateStat &s = stats.RateStats[static_cast<size_t>(k)];
        if (s.Tests == 0)
            continue;
        const TRateFigure rate{k * 100, s.Tests, s.Resets};
        f.Tests += s.Tests;
        f.Resets += s.Resets;
        ++f.RatesTested;
        if (!f.WorstRate || rate.PerTest() > f.WorstRate->PerTest())
            f.WorstRate = rate;
        if (s.Resets > 0)
            withResets.push_back(rate);
    }
    std::stable_sort(withResets.begin(), withResets.end(), [](const auto &a, const auto &b) {
        if (a.PerTest() != b.PerTest())
            return a.PerTest() > b.PerTest();
        return a.Tests > b.Tests;
    });
    if (withResets.size() > WorstRatesShown)
        withResets.resize(WorstRatesShown);
    f.Worst = std::move(withResets);
    return f;
}

struct TThreshold {
    TThreshold(const char *name, std::optional<double> limit) : Name(name), Limit(limit) {}
    const char *Name;
    std::optional<double> Limit;
    bool Held = true;
    bool Judged = false; // at least one completed test was seen
    double Worst = 0;    // the highest figure seen
    std::string Where;   // where the worst figure was
};

// The stop stamp is the log name's second stamp, so that the two never disagree.
std::string StopStampOf(const TDeviceRun &r) {
    const std::string &start = r.Run.StartStamp();
    const std::string &name = r.Result.LogName;
    const std::string prefix = start + " to ";
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size() + 15)
        return name.substr(prefix.size(), 15);
    return TimeStamp();
}

TJson RateJson(const TRateFigure &rate) {
    return {{"hz", rate.Hz},
            {"tests", rate.Tests},
            {"resets", rate.Resets},
            {"resets_per_test", rate.PerTest()}};
}

// ----- the program -----

int PlayOnceOn(const std::vector<TDeviceInfo> &devices, const TOptions &o, const TARBWave &wave) {
    int status = exOk;
    for (const TDeviceInfo &d : devices) {
        SetStreamKindOf(d.Index, d.Kind);
        ConfigureDevice(d.Index);
        const TPlayResult played = PlayOnce(d.Index, wave, o.RateHz, o.Factor());
        const std::string label = Format("device %u: ", d.Index);
        if (played.OpenStatus != 0 || (played.FrameStatus != 0 && played.Resets == 0)) {
            Out.Message(label +
                        Format("the device did not play the frame (the library's status "
                               "%u); it has stopped answering",
                               played.OpenStatus != 0 ? played.OpenStatus : played.FrameStatus));
            status = exNotAnswering;
        } else if (played.Resets > 0) {
            Out.Line(label + Format("the frame stalled at %d Hz and was released by %d chip "
                                    "reset%s",
                                    o.RateHz, played.Resets, played.Resets == 1 ? "" : "s"));
        } else {
            Out.Line(label + Format("played the frame once at %d Hz", o.RateHz));
        }
    }
    return status;
}

int Main(int argc, char **argv) {
    // First, before any thread exists: the threads started later inherit the blocked signals.
    TEndSignals endSignals([](int) {
        // The first signal stops every run; more during the stop change nothing.
        if (!StopRequested.exchange(true))
            RequestStop();
    });

    TOptions o;
    if (const auto ended = ParseOptions(argc, argv, o))
        return *ended;
    Out.Setup(o.Json == "-" ? stderr : stdout, o.Quiet);

    if (!LoadPELDAQ()) {
        Out.Message(LibraryMissingText());
        return exNoDevice;
    }
    if (o.List) {
        std::fputs(DeviceListText(DetectDevices()).c_str(), stdout);
        return exOk;
    }
    std::vector<TDeviceInfo> devices;
    if (!ChooseDevices(o, devices))
        return exNoDevice;

    TARBWave wave;
    BuildWave(wave);
    if (o.PlayOnce)
        return PlayOnceOn(devices, o, wave);

    uint32_t seed = 0;
    if (o.Seed) {
        seed = *o.Seed;
    } else {
        Randomize();
        seed = RandomSeed();
    }
    TPlan plan;
    plan.AutoReset = o.AutoReset();
    // 0: no duration.
    const double durationS = o.Duration.empty() ? 0.0 : DurationSeconds(o.Duration).value_or(0.0);

    // Everything that can refuse is checked before any run starts, so a refusal leaves nothing.
    // Absolute, so that messages and the summary name files the same way whatever reads them.
    std::error_code ec;
    const fs::path logDir = o.LogDir.empty() ? fs::path() : fs::absolute(o.LogDir, ec);
    std::string error;
    if (!CheckLogDirectory(logDir, error)) {
        Out.Message("the logs cannot be written: " + error);
        return exLogNotWritten;
    }
    std::FILE *jsonFile = nullptr;
    if (!o.Json.empty() && o.Json != "-") {
        jsonFile = std::fopen(o.Json.c_str(), "w");
        if (jsonFile == nullptr) {
            Out.Message("--json: cannot write \"" + o.Json + "\": " + std::strerror(errno));
            return exLogNotWritten;
        }
    }

    Out.Line(
        Format("tolvane-soak %s: seed %u, start rate %d Hz, timeout %s%s, auto reset %s%s%s",
               Version, seed, o.RateHz, o.Timeout.c_str(), "x", o.AutoReset() ? "on" : "off",
               durationS > 0 ? (", duration " + o.Duration).c_str() : "",
               o.Tests > 0 ? Format(", %lld tests per device", (long long)o.Tests).c_str() : ""));

    for (const TDeviceInfo &d : devices) {
        auto run = std::make_unique<TDeviceRun>();
        run->Device = d;
        std::lock_guard<std::mutex> hold(RunsLock);
        Runs.push_back(std::move(run));
    }
    int status = exOk;
    const auto started = Clock::now();
    bool startFailed = false;
    for (auto &r : Runs) {
        SetStreamKindOf(r->Device.Index, r->Device.Kind);
        ConfigureDevice(r->Device.Index);
        TSoakSettings settings;
        settings.DeviceIndex = r->Device.Index;
        settings.Wave = wave;
        settings.StartHz = o.RateHz;
        settings.Factor = o.Factor();
        settings.Seed = seed;
        settings.MaxTests = o.Tests;
        settings.LogDir = logDir;
        if (Runs.size() > 1)
            settings.LogSuffix = Format(" device %u", r->Device.Index);
        settings.Notify = r->Driver.Notifier();
        if (!r->Run.Start(settings, error)) {
            Out.Message(r->Label() + ": the run cannot start: " + error);
            startFailed = true;
            break;
        }
        Out.Line(r->Label() + " (" + ProductText(r->Device.ProductId) + " " + r->Device.Name +
                 "): running; provisional log " + PathText(r->Run.Provisional().Path()));
    }
    if (startFailed) {
        // The runs already going are stopped with their logs; nothing else starts.
        for (auto &r : Runs)
            if (r->Run.HasWorker())
                r->Run.Stop();
        if (jsonFile != nullptr)
            std::fclose(jsonFile);
        return exLogNotWritten;
    }
    // From the last start, so that every run lasts at least the duration asked for.
    if (durationS > 0)
        plan.Deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(durationS));
    for (auto &r : Runs)
        DriveRun(*r, plan);
    // A signal that came before the drivers were there.
    if (StopRequested.load())
        for (auto &r : Runs)
            r->Driver.RequestStop();

    // Progress until every run has ended.
    const auto period =
        Out.Terminal() ? Clock::duration(RedrawPeriod) : Clock::duration(PlainLinePeriod);
    auto nextShow = Out.Terminal() ? Clock::now() : Clock::now() + period;
    bool told = false;
    for (;;) {
        const bool allDone =
            std::all_of(Runs.begin(), Runs.end(), [](const auto &r) { return r->Finished.load(); });
        if (allDone)
            break;
        if (StopRequested.load() && !told) {
            Out.Line("stopping: every run ends and writes its log (further signals are ignored)");
            told = true;
        }
        if (Clock::now() >= nextShow) {
            if (!Out.Quiet())
                ShowProgress(o, plan, started);
            nextShow += period;
            if (nextShow < Clock::now())
                nextShow = Clock::now() + period;
        }
        std::unique_lock<std::mutex> hold(MainLock);
        MainWake.wait_until(hold, nextShow, [&told] {
            return (StopRequested.load() && !told) ||
                   std::all_of(Runs.begin(), Runs.end(),
                               [](const auto &r) { return r->Finished.load(); });
        });
    }
    for (auto &r : Runs)
        r->Driver.Wait();
    Out.EndProgress();

    // ----- the results -----
    TThreshold runLimit{"max_resets_per_test", o.MaxResetsPerTest};
    TThreshold rateLimit{"max_rate_resets_per_test", o.MaxRateResetsPerTest};
    bool notAnswering = false;
    bool notWritten = false;
    TJson devicesJson = TJson::array();
    std::string firstStart;
    std::string lastStop;
    Clock::time_point lastStopTime = started;
    for (auto &rp : Runs) {
        TDeviceRun &r = *rp;
        const TRunStats &stats = r.Run.Stats();
        const TRunFigures figures = FiguresOf(stats);
        const std::string start = r.Run.StartStamp();
        const std::string stop = StopStampOf(r);
        if (firstStart.empty() || start < firstStart)
            firstStart = start;
        if (stop > lastStop)
            lastStop = stop;
        lastStopTime = std::max(lastStopTime, r.StopTime);

        TJson thresholds = TJson::object();
        if (runLimit.Limit) {
            const bool judged = figures.Tests > 0;
            const double perTest =
                judged ? static_cast<double>(figures.Resets) / static_cast<double>(figures.Tests)
                       : 0.0;
            const bool held = judged && perTest <= *runLimit.Limit;
            thresholds["max_resets_per_test"] = {{"limit", *runLimit.Limit},
                                                 {"value", judged ? TJson(perTest) : nullptr},
                                                 {"held", held}};
            if (!held)
                runLimit.Held = false;
            if (judged && (!runLimit.Judged || perTest > runLimit.Worst)) {
                runLimit.Worst = perTest;
                runLimit.Where = r.Label();
            }
            runLimit.Judged = runLimit.Judged || judged;
        }
        if (rateLimit.Limit) {
            const bool judged = figures.WorstRate.has_value();
            const double perTest = judged ? figures.WorstRate->PerTest() : 0.0;
            const bool held = judged && perTest <= *rateLimit.Limit;
            thresholds["max_rate_resets_per_test"] = {
                {"limit", *rateLimit.Limit},
                {"value", judged ? TJson(perTest) : nullptr},
                {"hz", judged ? TJson(figures.WorstRate->Hz) : nullptr},
                {"held", held}};
            if (!held)
                rateLimit.Held = false;
            if (judged && (!rateLimit.Judged || perTest > rateLimit.Worst)) {
                rateLimit.Worst = perTest;
                rateLimit.Where = r.Label() + Format(" at %d Hz", figures.WorstRate->Hz);
            }
            rateLimit.Judged = rateLimit.Judged || judged;
        }

        TJson worst = TJson::array();
        for (const TRateFigure &rate : figures.Worst)
            worst.push_back(RateJson(rate));
        const int64_t failed = stats.FailedTests.load();
        TJson device = {
            {"index", r.Device.Index},
            {"product_id", ProductText(r.Device.ProductId)},
            {"name", r.Device.Name},
            {"kind", KindName(r.Device.Kind)},
            {"start", start},
            {"stop", stop},
            {"duration_s", std::chrono::duration<double>(r.StopTime - r.Run.StartTime()).count()},
            {"ended_by", EndedByText(r.EndedBy)},
            {"tests", figures.Tests},
            {"resets_charged", figures.Resets},
            {"resets_while_stopping", r.Result.StopResets},
            {"host_late", stats.HostLate.load()},
            {"failed_tests", failed},
            {"resets_of_failed_tests", stats.UnchargedResets.load()},
            {"rates_tested", figures.RatesTested},
            {"worst_rates", worst},
            {"log", PathText(r.Result.LogPath)},
            {"log_written", r.Result.Written},
            {"thresholds", thresholds},
        };
        if (!r.Result.Written) {
            device["log_error"] = r.Result.Error;
            device["provisional_log"] = PathText(r.Run.Provisional().Path());
        }
        if (r.ProvisionalFailures > 0) {
            device["provisional_log_failures"] = r.ProvisionalFailures;
            device["provisional_log_error"] = r.ProvisionalError;
        }
        if (r.EndedBy == TEndedBy::NotAnswering || failed > 0)
            device["last_failure_status"] = stats.LastFailure.load();
        devicesJson.push_back(device);

        // What a person reads at the end; the messages that decide the status go to stderr.
        Out.Line(r.Label() +
                 Format(": %lld tests at %d rates, %lld resets charged", (long long)figures.Tests,
                        figures.RatesTested, (long long)figures.Resets) +
                 (figures.Tests > 0 ? " (" +
                                          Ratio(static_cast<double>(figures.Resets) /
                                                static_cast<double>(figures.Tests)) +
                                          " per test)"
                                    : "") +
                 Format(", %llu reset%s while stopping, %lld failed test%s, host late %lld "
                        "time%s; ended: %s",
                        (unsigned long long)r.Result.StopResets,
                        r.Result.StopResets == 1 ? "" : "s", (long long)failed,
                        failed == 1 ? "" : "s", (long long)stats.HostLate.load(),
                        stats.HostLate.load() == 1 ? "" : "s", EndedByText(r.EndedBy)));
        if (r.Result.Written)
            Out.Line("  log: " + PathText(r.Result.LogPath));
        if (r.ProvisionalFailures > 0)
            Out.Message(r.Label() +
                        Format(": %llu writes of the provisional log failed during "
                               "the run; the latest: ",
                               (unsigned long long)r.ProvisionalFailures) +
                        r.ProvisionalError);
        if (r.EndedBy == TEndedBy::NotAnswering) {
            notAnswering = true;
            Out.Message(r.Label() +
                        Format(" stopped answering: %d tests in a row failed (the library's "
                               "status %u); the run stopped itself",
                               FailedTestsToGiveUp, stats.LastFailure.load()) +
                        (r.Result.Written ? "" : " and its log could not be written"));
        }
        if (!r.Result.Written) {
            notWritten = true;
            const fs::path provisional = r.Run.Provisional().Path();
            Out.Message(r.Label() + ": the log could not be written: " + r.Result.Error +
                        (fs::exists(provisional, ec)
                             ? "; the provisional log stays: " + PathText(provisional)
                             : ""));
        }
    }

    TJson thresholdsJson = TJson::object();
    for (TThreshold *t : {&runLimit, &rateLimit}) {
        if (!t->Limit)
            continue;
        thresholdsJson[t->Name] = {{"limit", *t->Limit},
                                   {"held", t->Held},
                                   {"worst", t->Judged ? TJson(t->Worst) : nullptr},
                                   {"where", t->Judged ? TJson(t->Where) : nullptr}};
        const std::string name = t == &runLimit ? "resets per test" : "resets per test at any rate";
        if (!t->Judged)
            Out.Line(Format("threshold: %s at most %s: not held, no test completed", name.c_str(),
                            Ratio(*t->Limit).c_str()));
        else
            Out.Line(Format("threshold: %s at most %s: %s (%s, %s)", name.c_str(),
                            Ratio(*t->Limit).c_str(), t->Held ? "held" : "exceeded",
                            Ratio(t->Worst).c_str(), t->Where.c_str()));
    }
    if (notAnswering)
        status = exNotAnswering;
    else if (notWritten)
        status = exLogNotWritten;
    else if (!runLimit.Held || !rateLimit.Held)
        status = exThreshold;

    if (!o.Json.empty()) {
        TJson summary = {
            {"program", "tolvane-soak"},
            {"version", Version},
            {"start", firstStart},
            {"stop", lastStop},
            {"duration_s", std::chrono::duration<double>(lastStopTime - started).count()},
            {"seed", seed},
            {"start_rate_hz", o.RateHz},
            {"timeout", o.Timeout == "12.5" ? 12.5 : 1.25},
            {"auto_reset", o.AutoReset()},
            {"limits",
             {{"duration_s", durationS > 0 ? TJson(durationS) : nullptr},
              {"tests", o.Tests > 0 ? TJson(o.Tests) : nullptr}}},
            {"interrupted", StopRequested.load()},
            {"devices", devicesJson},
            {"thresholds", thresholdsJson},
            {"exit_status", status},
        };
        const std::string text = summary.dump(2) + "\n";
        std::FILE *to = jsonFile != nullptr ? jsonFile : stdout;
        const bool wrote =
            std::fwrite(text.data(), 1, text.size(), to) == text.size() && std::fflush(to) == 0;
        const int reason = errno;
        if (jsonFile != nullptr && std::fclose(jsonFile) != 0 && wrote) {
            Out.Message("--json: cannot write \"" + o.Json + "\": " + std::strerror(errno));
            if (status < exNotAnswering)
                status = exLogNotWritten;
        } else if (!wrote) {
            Out.Message("--json: cannot write \"" + o.Json + "\": " + std::strerror(reason));
            if (status < exNotAnswering)
                status = exLogNotWritten;
        }
    }
    Out.Line(Format("exit status %d", status));
    return status;
}

} // namespace

int main(int argc, char **argv) {
    return Main(argc, argv);
}
