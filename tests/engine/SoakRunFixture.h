// What the run control tests share: the stand-in's record read back into the table the worker
// must have kept, the run log read into its table, a driver that stands in for the window's timer
// and event queue, and the fixture that loads the stand-in and starts each test on a fresh log
// directory. Free of Qt, like the tests.
#pragma once

#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "RunReport.h"
#include "SoakRun.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

inline void PrintTo(TWorkerEnd end, std::ostream *out) {
    *out << (end == weTestLimit      ? "weTestLimit"
             : end == weNotAnswering ? "weNotAnswering"
                                     : "weNone");
}

namespace soak_run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using TestFiles::Entries;

// Hang guard only: every wait below ends far sooner in a working build.
inline constexpr auto Guard = 30s;
inline constexpr uint32_t StatusNoDevice = 55;  // the stand-in's status for a device that has gone
inline constexpr uint32_t StatusReleased = 995; // ... for a call a chip reset released

inline bool WaitUntil(const std::function<bool()> &cond) {
    const auto deadline = Clock::now() + Guard;
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct TEntry {
    int Tests = 0;
    int Resets = 0;
    bool operator==(const TEntry &) const = default;
};
using TTable = std::map<int, TEntry>; // by rate in Hz

inline void PrintTo(const TEntry &entry, std::ostream *out) {
    *out << entry.Tests << " tests, " << entry.Resets << " resets";
}

inline TEntry Total(const TTable &table) {
    TEntry total;
    for (const auto &[rate, entry] : table) {
        total.Tests += entry.Tests;
        total.Resets += entry.Resets;
    }
    return total;
}

// The stand-in's record, read back: "<seq> <function> <index> ... = <status>" per call and
// "<seq> stall <function> <index>" when a call starts blocking.
class TRecord {
public:
    explicit TRecord(const fs::path &path) {
        std::istringstream text(TestFiles::ReadAll(path));
        for (std::string line; std::getline(text, line);) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;)
                fields.push_back(word);
            if (fields.size() > 1)
                FLines.emplace_back(fields.begin() + 1, fields.end()); // without the sequence
        }
    }

    size_t Size() const { return FLines.size(); }

    int Stalls(uint32_t index) const {
        return static_cast<int>(std::count_if(FLines.begin(), FLines.end(), [&](const auto &f) {
            return f.size() == 3 && f[0] == "stall" && f[2] == std::to_string(index);
        }));
    }

    int Resets(uint32_t index) const { return Count("PELDAQ_ResetChip", index, 0); }

    // Calls of function on index that returned status.
    int Count(const std::string &function, uint32_t index, uint32_t status) const {
        return static_cast<int>(std::count_if(FLines.begin(), FLines.end(), [&](const auto &f) {
            return Call(f, index) && f[0] == function && Status(f) == status;
        }));
    }

    // The rate of the stream each stall on index happened in.
    std::vector<int> StallRates(uint32_t index) const {
        std::vector<int> rates;
        int rate = 0;
        for (const auto &f : FLines) {
            if (Call(f, index) && f[0] == "DACOutputOpen")
                rate = RateOf(f[2]);
            else if (f.size() == 3 && f[0] == "stall" && f[2] == std::to_string(index))
                rates.push_back(rate);
        }
        return rates;
    }

    // The table the worker must have kept for index. A test is complete when its stream opened
    // and 100 frames went out (a frame a reset released counts), and it closed. The resets
    // recorded since the previous test's close up to its own close are charged to it; those of a
    // failed or cut-short test to none.
    TTable Table(uint32_t index) const {
        TTable table;
        std::optional<int> rate;
        int frames = 0;
        int pending = 0;
        for (const auto &f : FLines) {
            if (!Call(f, index))
                continue;
            const uint32_t status = Status(f);
            if (f[0] == "DACOutputOpen") {
                rate = status == 0 ? std::optional<int>(RateOf(f[2])) : std::nullopt;
                frames = 0;
            } else if (f[0] == "DACOutputFrameRaw") {
                if (status == 0 || status == StatusReleased)
                    ++frames;
                else
                    rate.reset();
            } else if (f[0] == "DACOutputClose") {
                if (rate && frames == FramesPerTest) {
                    table[*rate].Tests += 1;
                    table[*rate].Resets += pending;
                }
                pending = 0;
                rate.reset();
            } else if (f[0] == "PELDAQ_ResetChip" && status == 0) {
                ++pending;
            }
        }
        return table;
    }

private:
    // A call line on index: "<function> <index> ... = <status>".
    static bool Call(const std::vector<std::string> &f, uint32_t index) {
        return f.size() >= 4 && f[0] != "stall" && f[1] == std::to_string(index) &&
               f[f.size() - 2] == "=";
    }
    static uint32_t Status(const std::vector<std::string> &f) {
        return static_cast<uint32_t>(std::stoul(f.back()));
    }
    static int RateOf(const std::string &clock) {
        return static_cast<int>(std::lround(std::stod(clock) / 100.0)) * 100;
    }

    std::vector<std::vector<std::string>> FLines;
};

// Reads a run log into table: the header, CR LF line ends, gap lines, and each quotient a whole
// number of resets over the line's tests. False with the reason otherwise.
inline bool ReadLog(const fs::path &path, TTable &table, std::string &why) {
    const std::string bytes = TestFiles::ReadAll(path);
    const std::string header = "Hz\tTests\tResets/100\r\n";
    if (!bytes.starts_with(header)) {
        why = "no header in " + path.string();
        return false;
    }
    const char point = SystemDecimalPoint();
    for (size_t at = header.size(); at < bytes.size();) {
        const size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            why = "an unfinished last line";
            return false;
        }
        std::string line = bytes.substr(at, end - at);
        at = end + 2;
        if (line == "\x85")
            continue;
        std::replace(line.begin(), line.end(), point, '.');
        int rate = 0;
        int tests = 0;
        double quotient = -1;
        const char *p = line.data();
        const char *last = p + line.size();
        auto r = std::from_chars(p, last, rate);
        if (r.ec == std::errc() && r.ptr != last && *r.ptr == '\t')
            r = std::from_chars(r.ptr + 1, last, tests);
        if (r.ec == std::errc() && r.ptr != last && *r.ptr == '\t')
            r = std::from_chars(r.ptr + 1, last, quotient);
        if (r.ec != std::errc() || r.ptr != last || tests <= 0 || quotient < 0 ||
            table.count(rate) != 0) {
            why = "a broken line: " + line;
            return false;
        }
        const int resets = static_cast<int>(std::lround(quotient * tests));
        if (std::abs(quotient - static_cast<double>(resets) / tests) >
            1e-12 * std::max(1.0, quotient)) {
            why = "not a whole number of resets over the tests: " + line;
            return false;
        }
        table[rate] = TEntry{tests, resets};
    }
    return true;
}

// Stands in for the window's timer and event queue (or a controlling thread of the terminal
// program) for one or more runs: a run's Notify only queues a wake-up; the test thread ticks each
// run Interval() ms after its previous tick and handles its notices as those do.
class TDriver {
public:
    explicit TDriver(size_t runs) : FNotified(runs, 0) {}

    std::function<void()> Notifier(size_t slot) {
        return [this, slot] {
            {
                std::lock_guard<std::mutex> hold(FLock);
                FNotified[slot] = 1;
            }
            FWake.notify_one();
        };
    }

    struct TControl {
        TSoakRun *Run;
        bool AutoReset;
        // Called after every wake-up while the run goes on, as an operator looking at the
        // window would act.
        std::function<void()> Operator = {};
    };

    // Drives the runs until done() holds (asked after every wake-up) or, without done, until each
    // has ended by itself, which is seen only on a wake-up its Notify asked for. False when the
    // guard passed first.
    bool Drive(const std::vector<TControl> &runs, const std::function<bool()> &done = {}) {
        const auto deadline = Clock::now() + Guard;
        std::vector<bool> ended(runs.size(), false);
        std::unique_lock<std::mutex> hold(FLock);
        for (;;) {
            const auto now = Clock::now();
            auto wakeAt = deadline;
            for (size_t i = 0; i < runs.size(); ++i)
                if (!ended[i])
                    wakeAt = std::min(wakeAt, now + milliseconds(runs[i].Run->Interval()) -
                                                  runs[i].Run->SinceTick());
            FWake.wait_until(hold, wakeAt, [&] {
                return std::any_of(FNotified.begin(), FNotified.begin() + runs.size(),
                                   [](char notified) { return notified != 0; });
            });
            std::vector<bool> notified(runs.size());
            for (size_t i = 0; i < runs.size(); ++i)
                notified[i] = std::exchange(FNotified[i], 0) != 0;
            hold.unlock();

            for (size_t i = 0; i < runs.size(); ++i) {
                TSoakRun &run = *runs[i].Run;
                if (ended[i])
                    continue;
                if (notified[i]) {
                    if (const uintptr_t rate = run.TakeRateNotice()) {
                        TTickResult tick;
                        run.RateChanged(static_cast<int>(rate), runs[i].AutoReset, &tick);
                        Followed.emplace_back(static_cast<int>(rate), run.Interval());
                    }
                    if (run.EndedByItself()) {
                        ended[i] = true;
                        continue;
                    }
                }
                if (run.SinceTick() >= milliseconds(run.Interval()))
                    run.Tick(runs[i].AutoReset);
                if (runs[i].Operator)
                    runs[i].Operator();
            }
            if (done ? done() : std::all_of(ended.begin(), ended.end(), [](bool e) { return e; }))
                return true;
            if (Clock::now() >= deadline)
                return false;
            hold.lock();
        }
    }

    // Each rate a run followed and its interval right after.
    std::vector<std::pair<int, int>> Followed;

private:
    std::mutex FLock; // guards FNotified
    std::condition_variable FWake;
    std::vector<char> FNotified; // one flag per run
};

class SoakRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Loaded = LoadPELDAQ();
        LoadedTable = PELDAQ;
    }

    void SetUp() override {
        ASSERT_TRUE(Loaded) << PELDAQLoadError();
        ASSERT_TRUE(Dir.Valid());
        LogDir = Dir.Path() / "logs";
        ASSERT_TRUE(fs::create_directory(LogDir));
        RecordPath = Dir.Path() / "calls.rec";
        PELDAQ = LoadedTable;
        StreamKind = skDAC;
        BuildWave(Wave);
    }

    void TearDown() override {
        // Releases whatever a failing test left blocked in the device, so its runs stop at once.
        PELDAQ = LoadedTable;
        PELDAQSim_Configure("devices=none");
        Runs.clear();
        StreamKind = skNone;
    }

    // Configures the stand-in, with its calls recorded at RecordPath unless record is false, and
    // configures devices as a start needs.
    bool UseStandIn(const std::string &config, std::vector<uint32_t> devices = {0},
                    bool record = true) {
        const std::string full = record ? config + ";record=" + RecordPath.string() : config;
        if (PELDAQSim_Configure(full.c_str()) != 0)
            return false;
        for (uint32_t index : devices)
            if (ConfigureDevice(index) != 0)
                return false;
        return true;
    }

    // What a start takes from the window's controls; slot is the run's place in the driver.
    TSoakSettings Settings(uint32_t device = 0, size_t slot = 0) {
        TSoakSettings settings;
        settings.DeviceIndex = device;
        settings.Wave = Wave;
        settings.StartHz = 4410000.0;
        settings.Factor = 1250;
        settings.Seed = 1;
        settings.LogDir = LogDir;
        settings.Notify = Driver.Notifier(slot);
        return settings;
    }

    TSoakRun &NewRun() {
        Runs.push_back(std::make_unique<TSoakRun>());
        return *Runs.back();
    }

    TRecord Record() const { return TRecord(RecordPath); }

    // An operator who presses Reset Chip when the record shows a stall on index that no reset has
    // released (each takes one): the reset is issued while the worker waits in the stalled frame,
    // so what it is charged to is certain, unlike a tick's reset of a worker only held up by a
    // busy machine, which may be counted in one test and reach the device in the next.
    std::function<void()> Operator(TSoakRun &run, uint32_t index) const {
        return [this, &run, index] {
            const TRecord record = Record();
            if (record.Stalls(index) > record.Resets(index))
                run.ManualReset();
        };
    }

    // Waits until the stand-in has recorded stalls stalls on index.
    bool WaitForStalls(int stalls, uint32_t index = 0) const {
        return WaitUntil([&] { return Record().Stalls(index) >= stalls; });
    }

    static inline bool Loaded = false;
    static inline TPELDAQ LoadedTable;
    TestFiles::TTempDir Dir;
    fs::path LogDir;
    fs::path RecordPath;
    TARBWave Wave;
    TDriver Driver{2};
    std::vector<std::unique_ptr<TSoakRun>> Runs; // after Driver: their workers call its notifiers
};

} // namespace soak_run_test
