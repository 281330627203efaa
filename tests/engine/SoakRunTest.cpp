// The run control of a soak run against the stand-in library, driven the way the window and the
// terminal program drive it: the test thread ticks every Interval() ms and handles the run's
// notices, which only queue a wake-up. Every expectation about tests and resets comes from the
// stand-in's record of calls: the log's table, resets released by a tick and what they are charged
// to, the interval following the rate, the stop releasing a stuck worker, a log directory that
// takes no file or goes away, a device that goes away, two devices at once, and a single playback.
// Free of Qt, so it also runs under the thread sanitizer.
#include "SoakRun.h"

#include "FakeDevice.h"
#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "RunDriver.h"
#include "RunReport.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

void PrintTo(TWorkerEnd end, std::ostream *out) {
    *out << (end == weTestLimit      ? "weTestLimit"
             : end == weNotAnswering ? "weNotAnswering"
                                     : "weNone");
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using TestFiles::Entries;

// Hang guard only: every wait below ends far sooner in a working build.
constexpr auto Guard = 30s;
constexpr uint32_t StatusNoDevice = 55;  // the stand-in's status for a device that has gone
constexpr uint32_t StatusReleased = 995; // ... for a call a chip reset released

bool WaitUntil(const std::function<bool()> &cond) {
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

void PrintTo(const TEntry &entry, std::ostream *out) {
    *out << entry.Tests << " tests, " << entry.Resets << " resets";
}

TEntry Total(const TTable &table) {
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
bool ReadLog(const fs::path &path, TTable &table, std::string &why) {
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

// A chip reset that reaches the device at once but whose call returns only when WhileHeld has: a
// reset under way for as long as a test wants, as a controller held up inside the call, or a
// device slow to answer it, leaves one. Set and called on the test's thread only.
namespace HeldReset {
decltype(&::PELDAQ_ResetChip) Real = nullptr;
std::function<void()> WhileHeld;
uint32_t PELDAQ_CALL Reset(uint32_t index) {
    const uint32_t status = Real(index);
    if (WhileHeld)
        std::exchange(WhileHeld, {})();
    return status;
}
} // namespace HeldReset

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

const std::regex FinalName(R"(\d{8} \d{6} to \d{8} \d{6}( device \d+)?\.log)");

// A run limited to a number of tests, its stalls released by Reset Chip, ends by itself and writes
// a log whose table is the record's; the provisional log goes with it.
TEST_F(SoakRunTest, TestLimitWritesTheRecordsTable) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=50,250"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 4;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    EXPECT_TRUE(run.Running());
    const fs::path provisional = run.Provisional().Path();
    EXPECT_EQ(provisional, fs::absolute(LogDir) / ProvisionalLogName(run.StartStamp()));

    ASSERT_TRUE(Driver.Drive({{&run, false, Operator(run, 0)}}));
    EXPECT_TRUE(run.EndedByItself());
    const TStopResult stop = run.Stop();
    EXPECT_FALSE(run.EndedByItself());
    EXPECT_FALSE(run.HasWorker());
    EXPECT_TRUE(stop.Stopped);
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_EQ(stop.End, weTestLimit);
    EXPECT_EQ(stop.StopResets, 0u);
    EXPECT_TRUE(std::regex_match(stop.LogName, FinalName)) << stop.LogName;
    EXPECT_TRUE(stop.LogName.starts_with(run.StartStamp() + " to ")) << stop.LogName;
    EXPECT_EQ(stop.LogPath, fs::absolute(LogDir / stop.LogName));

    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(Total(log).Tests, 4);
    EXPECT_EQ(record.Stalls(0), 2);
    EXPECT_EQ(record.Resets(0), 2);
    EXPECT_EQ(Total(log).Resets, 2);
    for (int rate : record.StallRates(0))
        EXPECT_GE(log[rate].Resets, 1) << rate << " Hz";
    const TRunStats &stats = run.Stats();
    EXPECT_EQ(stats.Tests.load(), 4);
    EXPECT_EQ(stats.ChargedResets.load(), Total(log).Resets);
    EXPECT_EQ(stats.ChipResets.load(), static_cast<uint64_t>(record.Resets(0)));
    EXPECT_EQ(stats.FailedTests.load(), 0);

    // The provisional log was written without a failure and went once the log was on disk.
    EXPECT_EQ(run.Provisional().Failures(), 0u) << run.Provisional().Error();
    EXPECT_FALSE(fs::exists(provisional));
    // The events file went with the log to its final name.
    EXPECT_EQ(stop.EventsPath, LogDir / EventsNameOf(stop.LogName));
    EXPECT_EQ(Entries(LogDir),
              (std::vector<std::string>{EventsNameOf(stop.LogName), stop.LogName}));
}

// A stalled frame: the first tick has no earlier count to compare with; later ticks without Auto
// Reset report the stall and leave the device alone; one with Auto Reset releases it, and the
// reset is charged to the stalled test's rate.
TEST_F(SoakRunTest, TickReportsAStallAndResetsOnlyWithAutoReset) {
    // Frame 150 is the 50th frame of the second test, at the first drawn rate.
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 3;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitForStalls(1));

    // The controller follows the hop to the second test's rate first, as it would have by now;
    // a tick that is due by then runs within and is the first.
    TTickResult tick;
    const auto rate = static_cast<int>(run.TakeRateNotice());
    ASSERT_EQ(Record().StallRates(0), std::vector<int>{rate});
    run.RateChanged(rate, false, &tick);
    if (!tick.Ran)
        tick = run.Tick(false);
    EXPECT_TRUE(tick.Ran);
    EXPECT_FALSE(tick.Stalled);
    EXPECT_EQ(run.LastReps(), 49);
    for (int i = 0; i < 2; ++i) {
        tick = run.Tick(false);
        EXPECT_TRUE(tick.Ran);
        EXPECT_TRUE(tick.Stalled);
        EXPECT_FALSE(tick.Reset);
        EXPECT_EQ(run.LastReps(), 49);
    }
    EXPECT_EQ(Record().Resets(0), 0);
    EXPECT_EQ(run.Stats().Resets.load(), 0);
    EXPECT_EQ(run.Stats().ChipResets.load(), 0u);
    EXPECT_EQ(run.Worker()->Frames.load(), 149);

    tick = run.Tick(true);
    EXPECT_TRUE(tick.Stalled);
    EXPECT_TRUE(tick.Reset);
    ASSERT_TRUE(Driver.Drive({{&run, false}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;

    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(record.Resets(0), 1);
    ASSERT_EQ(record.StallRates(0).size(), 1u);
    EXPECT_EQ(log[record.StallRates(0)[0]].Resets, 1);
    EXPECT_EQ(Total(log), (TEntry{3, 1}));
    EXPECT_EQ(run.Stats().ChargedResets.load(), 1);
}

// The interval is the new rate's as soon as a run follows it, and the caller is told to restart
// its timer when the interval changed or a tick ran. Exact figures, not the function's own: the
// rate over 45056 x the factor, rounded half to even.
TEST_F(SoakRunTest, IntervalFollowsTheRate) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    struct TCase {
        int Rate;
        int Ms;
    };
    const struct {
        int Factor;
        int StartMs; // at 4 410 000 Hz
        std::vector<TCase> Cases;
    } runs[] = {
        {1250,
         13,
         {{44100, 1277},
          {409600, 138},
          {2048000, 28},
          {4505600, 12},
          {4410000, 13},
          {4410000, 13}}},
        {12500, 128, {{44100, 12771}, {4000000, 141}, {4410000, 128}}},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.Factor);
        TSoakRun &run = NewRun();
        TSoakSettings settings = Settings();
        settings.Factor = r.Factor;
        settings.MaxTests = 1;
        std::string error;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        EXPECT_EQ(run.Interval(), r.StartMs);
        EXPECT_EQ(run.CurrentRate(), 4410000);
        for (const TCase &c : r.Cases) {
            SCOPED_TRACE(c.Rate);
            const int before = run.Interval();
            TTickResult tick;
            const bool restart = run.RateChanged(c.Rate, false, &tick);
            EXPECT_EQ(run.Interval(), c.Ms);
            EXPECT_EQ(run.CurrentRate(), c.Rate);
            EXPECT_EQ(restart, c.Ms != before || tick.Ran);
        }
        EXPECT_TRUE(run.Stop().Written);
    }

    // A run driven through its notices follows each rate its worker announces.
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 20;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, true}}));
    EXPECT_TRUE(run.Stop().Written);
    ASSERT_FALSE(Driver.Followed.empty());
    for (const auto &[rate, ms] : Driver.Followed) {
        EXPECT_GE(rate, MinRateIndex * 100);
        EXPECT_LE(rate, MaxRateIndex * 100);
        EXPECT_EQ(ms, static_cast<int>(std::nearbyint(56320000.0 / rate))) << rate << " Hz";
    }
}

// A rate notice whose interval is already over runs the due tick itself: on a stalled worker with
// Auto Reset it resets, charged to the stalled test. One not yet due runs none.
TEST_F(SoakRunTest, DueTickRunsInsideRateChanged) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=1"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.StartHz = 44100.0; // 1277 ms
    settings.MaxTests = 1;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitForStalls(1));
    EXPECT_FALSE(run.Tick(true).Stalled); // the first tick has nothing to compare with

    TTickResult early;
    const bool restart = run.RateChanged(44100, true, &early);
    if (run.SinceTick() < 1277ms) {
        EXPECT_FALSE(early.Ran);
        EXPECT_FALSE(restart);
    }
    // 13 ms at 4 410 000 Hz.
    while (run.SinceTick() < 13ms)
        std::this_thread::sleep_for(1ms);
    TTickResult due;
    EXPECT_TRUE(run.RateChanged(4410000, true, &due));
    EXPECT_TRUE(due.Ran);
    EXPECT_TRUE(due.Stalled);
    ASSERT_TRUE(due.Reset); // else nothing releases the stall
    EXPECT_EQ(run.Interval(), 13);

    ASSERT_TRUE(Driver.Drive({{&run, false}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    EXPECT_EQ(log, Record().Table(0));
    EXPECT_EQ(log, (TTable{{44100, {1, 1}}}));
}

// A worker stuck in a frame that needs three resets: the stop releases it with one reset per
// interval, counts none of them in Resets nor charges them, and reports them. A tick queued
// before the stop then does nothing.
TEST_F(SoakRunTest, StopReleasesAStuckWorker) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150;resets=3"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.Factor = 12500; // 128 ms between the stop's resets
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitForStalls(1));

    int waits = 0;
    const TStopResult stop = run.Stop([&] { ++waits; });
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(stop.Stopped);
    EXPECT_EQ(stop.End, weNone);
    EXPECT_GE(stop.StopResets, 3u);
    const TRecord record = Record();
    EXPECT_EQ(static_cast<uint64_t>(record.Resets(0)), stop.StopResets);
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusReleased), 1);
    // The stop's resets went to the test it cut short, which the log leaves out.
    EXPECT_EQ(stop.CutTestResets, static_cast<int64_t>(stop.StopResets));
    EXPECT_EQ(run.Stats().CutTestResets.load(), stop.CutTestResets);
    EXPECT_EQ(run.Stats().ChargedResets.load(), 0);
    EXPECT_EQ(run.Stats().ChipResets.load(), stop.StopResets);

    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));

    EXPECT_FALSE(run.Tick(true).Ran);
    EXPECT_EQ(Record().Resets(0), record.Resets(0));
}

// A log directory that takes no file: the start fails naming it and the system's reason, and
// nothing starts.
TEST_F(SoakRunTest, StartRefusesALogDirectoryThatTakesNoFile) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    ASSERT_TRUE(TestFiles::WriteNew(Dir.Path() / "file", "x"));
    const struct {
        const char *What;
        fs::path Path;
        int Error;
    } cases[] = {
        {"missing", Dir.Path() / "missing", ENOENT},
        {"a regular file", Dir.Path() / "file", ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        const std::vector<std::string> before = Entries(Dir.Path());
        const size_t calls = Record().Size();
        TSoakRun &run = NewRun();
        TSoakSettings settings = Settings();
        settings.LogDir = c.Path;
        std::string error;
        EXPECT_FALSE(run.Start(settings, error));
        EXPECT_EQ(error, "Cannot write \"" + c.Path.string() +
                             "\": " + std::generic_category().message(c.Error));
        EXPECT_FALSE(run.Running());
        EXPECT_FALSE(run.HasWorker());
        EXPECT_TRUE(run.Provisional().Path().empty());
        EXPECT_FALSE(run.Tick(true).Ran);
        EXPECT_FALSE(run.Stop().Stopped);
        EXPECT_EQ(Record().Size(), calls); // the device was not touched
        EXPECT_EQ(Entries(Dir.Path()), before);
    }
}

// The log directory goes away under a running run. Its name is a link: while it leads nowhere,
// the provisional log's writes fail and are counted. Then it leads back to the directory that
// held the provisional log, but the run names it relative to the working directory, which has
// moved on to one without it: the stop cannot write the log, and the provisional log, reachable
// again, is kept and takes the run's final table.
TEST_F(SoakRunTest, LogDirectoryGoneKeepsTheProvisionalLog) {
    // No record: a run on a device that takes no time for a few seconds.
    ASSERT_TRUE(UseStandIn("instant=1;stall=none", {0}, false));
    const fs::path real = Dir.Path() / "real";
    const fs::path link = Dir.Path() / "link";
    const fs::path elsewhere = Dir.Path() / "elsewhere";
    ASSERT_TRUE(fs::create_directory(real));
    ASSERT_TRUE(fs::create_directory(elsewhere));
    fs::create_directory_symlink(real, link);
    TestFiles::TWorkingDirectory here(Dir.Path());
    ASSERT_TRUE(here.Changed());
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.LogDir = "link";
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    const fs::path provisional = run.Provisional().Path();
    EXPECT_EQ(provisional, link / ProvisionalLogName(run.StartStamp()));
    const fs::path kept = real / provisional.filename();
    const std::string events = EventsNameOf(kept.filename().string());
    // Taken at the start, the log first holds no tests; wait for a snapshot with some.
    ASSERT_TRUE(Driver.Drive({{&run, true}}, [&] {
        TTable table;
        std::string why;
        return ReadLog(kept, table, why) && Total(table).Tests >= 1;
    }));
    EXPECT_EQ(run.Provisional().Failures(), 0u);

    fs::remove(link);
    fs::create_directory_symlink(Dir.Path() / "gone", link);
    // The next snapshot comes within SnapshotPeriod.
    ASSERT_TRUE(Driver.Drive({{&run, true}}, [&] { return run.Provisional().Failures() > 0; }));
    const std::string reason = std::generic_category().message(ENOENT);
    EXPECT_EQ(run.Provisional().Error(),
              "Cannot write \"" + provisional.string() + "\": " + reason);
    EXPECT_EQ(Entries(real), (std::vector<std::string>{events, kept.filename().string()}));

    // The directory is still gone at the stop: the final log cannot be written either, and the
    // provisional log stays as the run's record, whole, with the tests up to the directory's
    // going. The run's directory was resolved at the start, so a working directory changed
    // meanwhile changes nothing.
    TestFiles::TWorkingDirectory moved(elsewhere);
    ASSERT_TRUE(moved.Changed());
    const TStopResult stop = run.Stop();
    EXPECT_TRUE(stop.Stopped);
    EXPECT_FALSE(stop.Written);
    const std::string meant = (link / (run.StartStamp() + " to ")).string();
    EXPECT_TRUE(stop.Error.starts_with("Cannot write \"" + meant)) << stop.Error;
    EXPECT_TRUE(stop.Error.ends_with(".log\": " + reason)) << stop.Error;
    EXPECT_TRUE(stop.LogName.starts_with(run.StartStamp() + " to ")) << stop.LogName;
    EXPECT_EQ(stop.LogPath, link / stop.LogName);
    // The name given is the one the message names, not a stop time read again.
    EXPECT_EQ(stop.Error, "Cannot write \"" + stop.LogPath.string() + "\": " + reason);
    EXPECT_TRUE(Entries(elsewhere).empty());

    // Kept whole, no temporary file and no final log beside it.
    EXPECT_EQ(Entries(real), (std::vector<std::string>{events, kept.filename().string()}));
    TTable table;
    std::string why;
    ASSERT_TRUE(ReadLog(kept, table, why)) << why;
    EXPECT_GE(Total(table).Tests, 1);
    EXPECT_LE(Total(table).Tests, run.Stats().Tests.load());
}

// A device that goes away mid-run (gone from frame 251 on, the 51st of the third test): the worker
// gives up after three failed tests and says so through Notify; the log holds the two tests
// completed before and no failed one.
TEST_F(SoakRunTest, DeviceGoneEndsTheRunWithTheTestsBefore) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;gone.at=251"));
    TSoakRun &run = NewRun();
    std::string error;
    ASSERT_TRUE(run.Start(Settings(), error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, false}}));
    EXPECT_TRUE(run.EndedByItself());

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.End, weNotAnswering);
    EXPECT_EQ(stop.StopResets, 0u);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(Total(log), (TEntry{2, 0}));
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusNoDevice), 1);
    EXPECT_EQ(record.Count("DACOutputOpen", 0, StatusNoDevice), 2);
    const TRunStats &stats = run.Stats();
    EXPECT_EQ(stats.Tests.load(), 2);
    EXPECT_EQ(stats.FailedTests.load(), 3);
    EXPECT_EQ(stats.LastFailure.load(), StatusNoDevice);
}

// The device goes away while a chip reset is under way (it has reached the device, its call has
// not returned). The reset excuses the frame it released, not the frames the gone device refuses
// meanwhile: the test under way fails, and the log holds only the test before it.
TEST_F(SoakRunTest, DeviceGoneDuringAResetFailsTheTestUnderWay) {
    // Frame 140, the 40th of the second test, stalls; from frame 151 on the device is gone.
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=140;gone.at=151"));
    TSoakRun &run = NewRun();
    std::string error;
    ASSERT_TRUE(run.Start(Settings(), error)) << error;
    ASSERT_TRUE(WaitForStalls(1));

    // Held until the worker has given up on the device, which it does either way.
    HeldReset::Real = LoadedTable.PELDAQ_ResetChip;
    PELDAQ.PELDAQ_ResetChip = &HeldReset::Reset;
    bool ended = false;
    HeldReset::WhileHeld = [&] { ended = WaitUntil([&] { return run.Worker()->Done.load(); }); };
    run.ManualReset();
    PELDAQ = LoadedTable;
    ASSERT_TRUE(ended);

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.End, weNotAnswering);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusReleased), 1);
    EXPECT_EQ(record.Count("DACOutputFrameRaw", 0, StatusNoDevice), 1);
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));
    const TRunStats &stats = run.Stats();
    EXPECT_EQ(stats.Tests.load(), 1);
    EXPECT_EQ(stats.FailedTests.load(), 3);
    EXPECT_EQ(stats.UnchargedResets.load(), 1);
    EXPECT_EQ(stats.LastFailure.load(), StatusNoDevice);
}

// A stop right after the worker ended by itself finds it past its last device call, though not
// yet done: it waits and resets nothing. The notice of the end queues the wake-up and then holds
// the worker for many intervals, as a busy machine may.
TEST_F(SoakRunTest, StopAfterTheWorkerEndedIssuesNoReset) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings(); // 13 ms between the stop's resets
    settings.MaxTests = 1;
    settings.Notify = [&run, notify = Driver.Notifier(0)] {
        notify();
        if (run.EndedByItself())
            std::this_thread::sleep_for(200ms);
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, false}}));

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.End, weTestLimit);
    EXPECT_EQ(stop.StopResets, 0u);
    EXPECT_EQ(run.Stats().ChipResets.load(), 0u);
    EXPECT_EQ(Record().Resets(0), 0);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));
}

// Two runs at once on two devices, stalls on device 1 only, released by Reset Chip on its run:
// each run's counts and log follow its own device's record, and the logs carry the devices'
// suffixes.
TEST_F(SoakRunTest, TwoDevicesAtOnce) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=50,150;faults.device=1;"
                           "device=0:0x8068:A;device=1:0x8068:B",
                           {0, 1}));
    TSoakRun *runs[2];
    for (uint32_t d = 0; d < 2; ++d) {
        runs[d] = &NewRun();
        TSoakSettings settings = Settings(d, d);
        settings.Seed = 11 + d;
        settings.MaxTests = 3;
        settings.LogSuffix = " device " + std::to_string(d);
        std::string error;
        ASSERT_TRUE(runs[d]->Start(settings, error)) << error;
        EXPECT_EQ(runs[d]->Provisional().Path().filename(),
                  ProvisionalLogName(runs[d]->StartStamp(), settings.LogSuffix));
    }
    ASSERT_TRUE(Driver.Drive(
        {{runs[0], false, Operator(*runs[0], 0)}, {runs[1], false, Operator(*runs[1], 1)}}));

    const TRecord record = Record();
    EXPECT_EQ(record.Stalls(0), 0);
    EXPECT_EQ(record.Resets(0), 0);
    EXPECT_EQ(record.Stalls(1), 2);
    EXPECT_EQ(record.Resets(1), 2);
    std::vector<std::string> names;
    for (uint32_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const TStopResult stop = runs[d]->Stop();
        ASSERT_TRUE(stop.Written) << stop.Error;
        EXPECT_EQ(stop.End, weTestLimit);
        EXPECT_TRUE(std::regex_match(stop.LogName, FinalName)) << stop.LogName;
        EXPECT_TRUE(stop.LogName.starts_with(runs[d]->StartStamp() + " to ")) << stop.LogName;
        EXPECT_TRUE(stop.LogName.ends_with(" device " + std::to_string(d) + ".log"))
            << stop.LogName;
        names.push_back(stop.LogName);
        TTable log;
        std::string why;
        ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
        EXPECT_EQ(log, record.Table(d));
        EXPECT_EQ(Total(log).Tests, 3);
        EXPECT_EQ(Total(log).Resets, record.Resets(d));
        EXPECT_EQ(runs[d]->Stats().ChargedResets.load(), record.Resets(d));
        EXPECT_EQ(runs[d]->Stats().ChipResets.load(), static_cast<uint64_t>(record.Resets(d)));
        for (int rate : record.StallRates(d))
            EXPECT_GE(log[rate].Resets, 1) << rate << " Hz";
    }
    for (size_t d = 0, n = names.size(); d < n; ++d)
        names.push_back(EventsNameOf(names[d]));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Entries(LogDir), names);
}

// A single playback of a frame that stalls until two resets: the helper resets once per interval
// until the frame is released, and the result counts its resets.
TEST_F(SoakRunTest, PlayOnceReleasesAStalledFrame) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=1;resets=2"));
    const TPlayResult result = PlayOnce(0, Wave, 4410000.0, 1250);
    EXPECT_EQ(result.OpenStatus, 0u);
    EXPECT_EQ(result.FrameStatus, StatusReleased);
    EXPECT_GE(result.Resets, 2);
    const TRecord record = Record();
    EXPECT_EQ(record.Resets(0), result.Resets);
    EXPECT_EQ(record.Count("DACOutputClose", 0, 0), 1);
}

// ----- the events file -----

std::vector<TReadEvent> EventsOf(const fs::path &path) {
    TEventsRead read;
    std::string error;
    EXPECT_TRUE(ReadEvents(path, read, error)) << error;
    EXPECT_EQ(read.BadLines, 0);
    return read.Events;
}

std::vector<TReadEvent> Named(const std::vector<TReadEvent> &events, const std::string &name) {
    std::vector<TReadEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const TReadEvent &e) { return e.Event == name; });
    return out;
}

// A run limited to three tests whose second test's 50th frame stalls until the watchdog resets
// it: the events file, renamed with the log, tells the start (with the run's labels and the range
// of its random rates, which its later tests keep to), the reset with where and why, its release,
// and the stop, each line stamped.
TEST_F(SoakRunTest, EventsFileTellsTheStartAWatchdogResetItsReleaseAndTheStop) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150"));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.MaxTests = 3;
    settings.About = {"tolvane-soak 9.9.9",
                      "0x1234",
                      "Bench unit",
                      "DAC",
                      true,
                      {{"firmware", "2.3.1-rc2"}, {"serial", "PEL0042"}}};
    settings.LowestHz = 441000;
    settings.HighestHz = 442000;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    EXPECT_EQ(run.Events().Path(), LogDir / (run.StartStamp() + " (running).events.jsonl"));
    ASSERT_TRUE(Driver.Drive({{&run, true}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    ASSERT_EQ(stop.EventsPath, LogDir / EventsNameOf(stop.LogName));
    EXPECT_TRUE(stop.EventsError.empty()) << stop.EventsError;

    const std::string bytes = TestFiles::ReadAll(stop.EventsPath);
    const std::regex line(
        R"(\{"event":"[a-z_]+","utc":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","t":\d+\.\d{3}(,.*)?\})");
    std::istringstream lines(bytes);
    for (std::string text; std::getline(lines, text);)
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_TRUE(bytes.ends_with("}\n"));

    const std::vector<TReadEvent> events = EventsOf(stop.EventsPath);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().Event, "start");
    EXPECT_EQ(events.back().Event, "stop");
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i].T, events[i - 1].T) << events[i].Object.dump();

    const nlohmann::json &start = events.front().Object;
    EXPECT_EQ(start["program"], "tolvane-soak 9.9.9");
    EXPECT_EQ(start["device"], 0);
    EXPECT_EQ(start["product_id"], "0x1234");
    EXPECT_EQ(start["name"], "Bench unit");
    EXPECT_EQ(start["kind"], "DAC");
    EXPECT_EQ(start["start_hz"], 4410000.0);
    EXPECT_EQ(start["timeout_factor"], 1.25);
    EXPECT_EQ(start["auto_reset"], true);
    EXPECT_EQ(start["seed"], 1);
    EXPECT_EQ(start["labels"], nlohmann::json({{"firmware", "2.3.1-rc2"}, {"serial", "PEL0042"}}));
    EXPECT_EQ(start["rates_hz"], nlohmann::json({441000, 442000}));
    EXPECT_EQ(start["log_dir"], LogDir.string());
    // The first test at the start rate, the others at random rates within the range.
    int64_t inRange = 0;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const TRateStat &entry = run.Stats().RateStats[static_cast<size_t>(k)];
        if (k >= 4410 && k <= 4420) {
            inRange += entry.Tests;
        } else if (k != 44100) {
            EXPECT_EQ(entry.Tests, 0) << k * 100 << " Hz";
        }
    }
    EXPECT_EQ(inRange + run.Stats().RateStats[44100].Tests, 3);
    EXPECT_GE(inRange, 2);
    EXPECT_TRUE(start["host"].is_string());

    const auto resets = Named(events, "reset");
    ASSERT_EQ(resets.size(), 1u);
    const nlohmann::json &reset = resets[0].Object;
    EXPECT_EQ(reset["by"], "watchdog");
    EXPECT_EQ(reset["test"], 2);
    EXPECT_EQ(reset["frame"], 50);
    EXPECT_EQ(reset["rate_hz"], static_cast<double>(Record().StallRates(0).at(0)));
    // Blocked in the stand-in's frame call for at least the tick before.
    EXPECT_EQ(reset["worker"], "blocked");
    EXPECT_GT(reset["still_s"].get<double>(), 0.0);
    const auto releases = Named(events, "release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].Object["reset"], reset["reset"]);
    EXPECT_EQ(releases[0].Object["released"], true);
    EXPECT_GE(releases[0].Object["after_s"].get<double>(), 0.0);

    const nlohmann::json &end = events.back().Object;
    EXPECT_EQ(end["why"], "tests");
    EXPECT_EQ(end["tests"], 3);
    EXPECT_EQ(end["resets"], 1);
    EXPECT_EQ(end["log"], stop.LogName);
    EXPECT_EQ(end["log_written"], true);
}

// Reset Chip and the stop's resets are told apart, and a stop reset the stream did not move
// after is recorded as no release; a device that stops answering leaves its failed tests with
// the library's status.
TEST_F(SoakRunTest, EventsFileTellsWhoResetAndWhyTheDeviceWasGivenUp) {
    {
        ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150;resets=3"));
        TSoakRun &run = NewRun();
        TSoakSettings settings = Settings();
        settings.Factor = 12500;
        std::string error;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        ASSERT_TRUE(WaitForStalls(1));
        run.ManualReset();
        run.SetStopReason("operator");
        const TStopResult stop = run.Stop();
        ASSERT_TRUE(stop.Written) << stop.Error;
        const auto events = EventsOf(stop.EventsPath);
        const auto resets = Named(events, "reset");
        ASSERT_EQ(resets.size(), 1 + stop.StopResets);
        EXPECT_EQ(resets[0].Object["by"], "reset_chip");
        for (size_t i = 1; i < resets.size(); ++i)
            EXPECT_EQ(resets[i].Object["by"], "stop");
        // Three resets release the frame: the first two did not, the last did.
        const auto releases = Named(events, "release");
        ASSERT_EQ(releases.size(), resets.size());
        for (size_t i = 0; i + 1 < releases.size(); ++i)
            EXPECT_EQ(releases[i].Object["released"], false) << releases[i].Object.dump();
        EXPECT_EQ(releases.back().Object["released"], true);
        EXPECT_EQ(events.back().Object["why"], "operator");
        EXPECT_EQ(events.back().Object["resets_while_stopping"], stop.StopResets);
    }
    {
        ASSERT_TRUE(UseStandIn("instant=1;stall=none;gone.at=251"));
        TSoakRun &run = NewRun();
        std::string error;
        ASSERT_TRUE(run.Start(Settings(), error)) << error;
        ASSERT_TRUE(Driver.Drive({{&run, false}}));
        const TStopResult stop = run.Stop();
        ASSERT_TRUE(stop.Written) << stop.Error;
        const auto events = EventsOf(stop.EventsPath);
        const auto failed = Named(events, "test_failed");
        ASSERT_EQ(failed.size(), 3u);
        EXPECT_EQ(failed[0].Object["test"], 3);
        EXPECT_EQ(failed[0].Object["frames"], 50);
        for (const auto &f : failed)
            EXPECT_EQ(f.Object["status"], StatusNoDevice);
        const auto gone = Named(events, "not_answering");
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].Object["status"], StatusNoDevice);
        EXPECT_EQ(events.back().Object["why"], "not_answering");
    }
}

// Two runs started in the same second in one directory each take their own provisional log and
// events file at the start; the first to stop leaves the other's files alone.
TEST_F(SoakRunTest, RunsStartedInOneSecondNeverShareAFile) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;device=0:0x8068:A;device=1:0x8068:B", {0, 1}));
    TSoakRun *first = nullptr;
    TSoakRun *second = nullptr;
    // Started again until both fall in one second, which the first try nearly always does.
    for (int attempt = 0; attempt < 20; ++attempt) {
        first = &NewRun();
        second = &NewRun();
        std::string error;
        ASSERT_TRUE(first->Start(Settings(0, 0), error)) << error;
        ASSERT_TRUE(second->Start(Settings(1, 1), error)) << error;
        if (first->StartStamp() == second->StartStamp())
            break;
        first->Stop();
        second->Stop();
    }
    ASSERT_EQ(first->StartStamp(), second->StartStamp());
    const std::string running = first->StartStamp() + " (running)";
    EXPECT_EQ(first->Provisional().Path(), LogDir / (running + ".log"));
    EXPECT_EQ(first->Events().Path(), LogDir / (running + ".events.jsonl"));
    EXPECT_EQ(second->Provisional().Path(), LogDir / (running + " (2).log"));
    EXPECT_EQ(second->Events().Path(), LogDir / (running + " (2).events.jsonl"));

    const TStopResult stop = first->Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_TRUE(fs::exists(second->Provisional().Path()));
    EXPECT_TRUE(fs::exists(second->Events().Path()));
    const TStopResult other = second->Stop();
    ASSERT_TRUE(other.Written) << other.Error;
    EXPECT_NE(stop.LogName, other.LogName);
    EXPECT_NE(stop.EventsPath, other.EventsPath);
    EXPECT_EQ(EventsOf(other.EventsPath).front().Object["device"], 1);
}

// The window's run on the only device present, which the library addresses without an index,
// names none in its start event, rather than the stand-in for "the only one" as a number.
TEST_F(SoakRunTest, EventsFileOfTheOnlyDeviceNamesNoIndex) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none", {OnlyDevice}));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings(OnlyDevice);
    settings.MaxTests = 1;
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(Driver.Drive({{&run, true}}));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    const nlohmann::json start = EventsOf(stop.EventsPath).front().Object;
    ASSERT_TRUE(start.contains("device")) << start.dump();
    EXPECT_TRUE(start["device"].is_null()) << start.dump();
}

// A provisional log that cannot be removed after a good final log is reported in the result and
// the events file: here a directory has taken its name.
TEST_F(SoakRunTest, AProvisionalLogThatStaysAfterTheLogIsReported) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    TSoakRun &run = NewRun();
    std::string error;
    ASSERT_TRUE(run.Start(Settings(), error)) << error;
    const fs::path provisional = run.Provisional().Path();
    ASSERT_TRUE(fs::remove(provisional));
    ASSERT_TRUE(fs::create_directories(provisional / "inside"));
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_TRUE(
        stop.ProvisionalError.starts_with("Cannot remove \"" + provisional.string() + "\": "))
        << stop.ProvisionalError;
    bool told = false;
    for (const auto &e : Named(EventsOf(stop.EventsPath), "log_write_failed"))
        told = told || (e.Object.value("log", "") == "provisional" &&
                        e.Object.value("action", "") == "remove" &&
                        e.Object.value("error", "") == stop.ProvisionalError);
    EXPECT_TRUE(told);
}

// The start refuses a directory whose path leaves no room for the run's longest file name, though
// a short name still fits, as every write of that run would fail.
TEST_F(SoakRunTest, StartProbesTheDirectoryWithTheLongestName) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    const size_t longest = LongestLogFileName(" device 1");
    // The final events file is the longest name: "<start> to <stop> device 1 (9999).events.jsonl".
    EXPECT_EQ(
        longest,
        std::string("20261215 101500 to 20261215 183000 device 1 (9999).events.jsonl").size());
    // A directory path that leaves room for a name of 30 characters within the system's limit on
    // a path, but not for the longest.
    fs::path deep = Dir.Path();
    const size_t limit = 4095; // PATH_MAX less its terminator
    while (deep.string().size() + 1 + longest <= limit) {
        const size_t room = limit - deep.string().size() - 1 - 30;
        deep /= std::string(std::min<size_t>(200, std::max<size_t>(room, 1)), 'd');
    }
    ASSERT_LE(deep.string().size() + 1 + 30, limit);
    std::error_code ec;
    fs::create_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.LogDir = deep;
    settings.LogSuffix = " device 1";
    std::string error;
    EXPECT_FALSE(run.Start(settings, error));
    EXPECT_TRUE(error.find(std::generic_category().message(ENAMETOOLONG)) != std::string::npos)
        << error;
    EXPECT_FALSE(run.HasWorker());
}

// The log directory is resolved at the start: the working directory changed mid-run changes
// nothing, and the final log and events file go where the provisional log went.
TEST_F(SoakRunTest, TheWorkingDirectoryIsTakenAtTheStart) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none"));
    const fs::path elsewhere = Dir.Path() / "elsewhere";
    ASSERT_TRUE(fs::create_directory(elsewhere));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    settings.LogDir.clear();
    std::string error;
    {
        TestFiles::TWorkingDirectory here(LogDir);
        ASSERT_TRUE(here.Changed());
        ASSERT_TRUE(run.Start(settings, error)) << error;
    }
    TestFiles::TWorkingDirectory moved(elsewhere);
    ASSERT_TRUE(moved.Changed());
    const TStopResult stop = run.Stop();
    ASSERT_TRUE(stop.Written) << stop.Error;
    EXPECT_EQ(stop.LogPath, LogDir / stop.LogName);
    EXPECT_EQ(Entries(LogDir),
              (std::vector<std::string>{EventsNameOf(stop.LogName), stop.LogName}));
    EXPECT_TRUE(Entries(elsewhere).empty());
}

// Play Once counts a reset as releasing a stall only when the call it landed in then failed: here
// the frame has gone out but its call returns only once a reset has arrived (a helper's reset
// that lands as the frame finishes), and succeeds. Reported as a released stall before.
TEST_F(SoakRunTest, PlayOnceReportsNoStallForAFrameThatWentOut) {
    FakeDevice::Install();
    FakeDevice::OnFrame([](int64_t) { WaitUntil([] { return FakeDevice::ChipResets() >= 1; }); });
    const TPlayResult result = PlayOnce(0, Wave, 4410000.0, 1250);
    const int resets = FakeDevice::ChipResets();
    FakeDevice::Uninstall();
    EXPECT_EQ(result.OpenStatus, 0u);
    EXPECT_EQ(result.FrameStatus, 0u);
    EXPECT_EQ(result.CloseStatus, 0u);
    EXPECT_GE(result.Issued, 1);
    EXPECT_EQ(result.Issued, resets);
    EXPECT_EQ(result.Resets, 0);
}

// Ticks a run once per interval, as a driver does, until tick says stop; false when the guard
// passed first.
bool TickUntil(TSoakRun &run, bool autoReset,
               const std::function<bool(const TTickResult &)> &stop) {
    const auto deadline = Clock::now() + Guard;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(run.Interval()));
        if (stop(run.Tick(autoReset)))
            return true;
    }
    return false;
}

// The judgment tells what the worker does in a stall: blocked in the call, or spinning in it
// (stall.kind=spin). Either is reset at the first tick that finds no progress and the worker
// running or blocked; only a worker waiting for a processor (which this busy machine may make a
// spinning one do for a while) holds the tick back. Where the platform tells no thread state, a
// blocked worker is judged by the timed look alone.
TEST_F(SoakRunTest, AStallIsJudgedByWhatTheWorkerDoesInIt) {
    struct TCase {
        const char *Kind;
        TWorkerState Worker;
    } cases[] = {{"block", TWorkerState::Blocked}, {"spin", TWorkerState::Running}};
    const bool statesKnown = ThreadRunState(CurrentThreadId()) != trsUnknown;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Kind);
        fs::remove(RecordPath); // each case's own record
        ASSERT_TRUE(
            UseStandIn(std::string("instant=1;stall=none;stall.frames=50;stall.kind=") + c.Kind));
        TSoakRun &run = NewRun();
        std::string error;
        ASSERT_TRUE(run.Start(Settings(), error)) << error;
        ASSERT_TRUE(WaitForStalls(1));
        EXPECT_FALSE(run.Tick(true).Stalled); // the first tick has no count to compare with
        TTickResult tick;
        int held = 0;
        ASSERT_TRUE(TickUntil(run, true, [&tick, &held](const TTickResult &t) {
            tick = t;
            held += t.HeldBack;
            return !t.HeldBack;
        }));
        EXPECT_TRUE(tick.Stalled);
        EXPECT_TRUE(tick.Reset);
        const TStillView seen = run.LastJudgment();
        if (statesKnown || c.Worker == TWorkerState::Running)
            EXPECT_STREQ(WorkerStateName(seen.Worker), WorkerStateName(c.Worker));
        else
            EXPECT_EQ(seen.Worker, TWorkerState::Unknown);
        EXPECT_GE(seen.Still, milliseconds(run.Interval()));
        // A wait for a processor that held ticks back is counted once it is over.
        EXPECT_EQ(run.Stats().HostLate.load(), held > 0 ? 1 : 0);

        const TStopResult stop = run.Stop();
        EXPECT_EQ(stop.StopResets, 0u);
        EXPECT_EQ(Record().Resets(0), 1);
        EXPECT_EQ(Record().Count("DACOutputFrameRaw", 0, StatusReleased), 1);
        Runs.clear();
    }
}

class TStarvation {
public:
    // The worker and a spinner of the highest real-time priority share one processor; the
    // calling thread (the ticks) moves to the others. The spinner runs 40 ms of every 200 until
    // End: the worker gets no processor at all for those 40 ms, whatever else the machine runs.
    explicit TStarvation(int64_t worker) {
        if (::sched_getaffinity(0, sizeof FOwn, &FOwn) != 0 || CPU_COUNT(&FOwn) < 2)
            return;
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &FOwn))
            ++cpu;
        CPU_ZERO(&FOne);
        CPU_SET(cpu, &FOne);
        cpu_set_t others = FOwn;
        CPU_CLR(cpu, &others);
        FHog = std::thread([this] {
            struct sched_param param = {};
            param.sched_priority = ::sched_get_priority_max(SCHED_FIFO);
            const bool ready = ::sched_setaffinity(0, sizeof FOne, &FOne) == 0 &&
                               ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
            FHogState.store(ready ? 1 : -1);
            while (ready && !FOver.load()) {
                const auto until = Clock::now() + milliseconds(40);
                while (Clock::now() < until && !FOver.load(std::memory_order_relaxed)) {
                }
                for (int i = 0; i < 16 && !FOver.load(); ++i)
                    std::this_thread::sleep_for(milliseconds(10));
            }
        });
        while (FHogState.load() == 0)
            std::this_thread::yield();
        FMoved = ::sched_setaffinity(0, sizeof others, &others) == 0;
        FReady = FHogState.load() == 1 && FMoved &&
                 ::sched_setaffinity(static_cast<pid_t>(worker), sizeof FOne, &FOne) == 0;
    }
    ~TStarvation() { End(); }
    // False where the processors or the rights for it are missing.
    bool Ready() const { return FReady; }
    void End() {
        FOver.store(true);
        if (FHog.joinable())
            FHog.join();
        if (FMoved)
            ::sched_setaffinity(0, sizeof FOwn, &FOwn);
        FMoved = false;
    }

private:
    cpu_set_t FOwn;
    cpu_set_t FOne;
    std::atomic<bool> FOver{false};
    std::atomic<int> FHogState{0}; // 1: spinning at its priority, -1: not allowed
    bool FMoved = false;
    bool FReady = false;
    std::thread FHog;
};

// A healthy worker pinned to a processor on which a real-time task spins 40 ms of every 200
// waits for that processor for three intervals at a time: the ticks that find no progress then
// are held back, none resets, and each wait is counted as the host's lateness once the worker
// moves again.
TEST_F(SoakRunTest, AWorkerOnlyWaitingForAProcessorIsNeverResetAndItsWaitIsCounted) {
    // Healthy, real pacing; no record, whose file writes could block a worker that gets next to
    // no processor time.
    ASSERT_TRUE(UseStandIn("stall=none", {0}, false));
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    std::vector<std::pair<milliseconds, int>> lateness; // waited, rate
    settings.OnHostLate = [&lateness](Clock::duration waited, int64_t test, int rateHz) {
        EXPECT_GE(test, 1);
        lateness.emplace_back(std::chrono::duration_cast<milliseconds>(waited), rateHz);
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitUntil([&run] { return run.Worker()->ThreadId.load() != 0; }));
    TStarvation starve(run.Worker()->ThreadId.load());
    if (!starve.Ready()) {
        run.Stop();
        GTEST_SKIP() << "needs two processors and the right to a real-time priority";
    }

    int held = 0;
    bool stalled = false;
    ASSERT_TRUE(TickUntil(run, true, [&](const TTickResult &tick) {
        held += tick.HeldBack;
        if (tick.Stalled)
            ADD_FAILURE() << "reset a worker judged " << WorkerStateName(run.LastJudgment().Worker)
                          << " after "
                          << std::chrono::duration_cast<std::chrono::microseconds>(
                                 run.LastJudgment().Still)
                                 .count()
                          << " us, frames " << run.Worker()->Frames.load();
        stalled = stalled || tick.Stalled;
        return held >= 3;
    }));
    EXPECT_FALSE(stalled);
    starve.End();
    // The next tick that sees the worker move on ends the wait.
    ASSERT_TRUE(TickUntil(run, true, [&](const TTickResult &tick) {
        stalled = stalled || tick.Stalled;
        return !tick.HeldBack && !tick.Stalled;
    }));
    EXPECT_FALSE(stalled);
    EXPECT_GE(run.Stats().HostLate.load(), 1);
    ASSERT_EQ(static_cast<int64_t>(lateness.size()), run.Stats().HostLate.load());
    for (const auto &[waited, rate] : lateness) {
        EXPECT_GE(waited, milliseconds(CheckInterval(4410000.0, 1250)));
        EXPECT_EQ(rate, 4410000);
    }

    const TStopResult stop = run.Stop();
    EXPECT_EQ(stop.StopResets, 0u);
    EXPECT_EQ(run.Stats().ChipResets.load(), 0u);
}

// A worker that finished its last frame before a tick and got to its next call only after it
// (here held between two tests, in its rate notice, as a busy machine would keep it from a
// processor) is not judged by that call at the next tick: the call has not had an interval to go
// out. That tick holds back and the wait counts as the host's lateness; a later tick resets
// the call, which really is stuck. Before, the first tick reset the worker it found blocked.
TEST_F(SoakRunTest, ACallBegunSinceThePreviousTickIsJudgedAtTheNextOne) {
    FakeDevice::Install();
    FakeDevice::HoldFrame(FramesPerTest + 1); // the second test's first frame
    TSoakRun &run = NewRun();
    TSoakSettings settings = Settings();
    // 1: the worker is in its first notice; 2: it may go on. Shared with the worker, which
    // outlives this body when an assertion ends it early.
    auto stage = std::make_shared<std::atomic<int>>(0);
    settings.Notify = [stage] {
        int idle = 0;
        if (stage->compare_exchange_strong(idle, 1))
            WaitUntil([&stage] { return stage->load() == 2; });
    };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    ASSERT_TRUE(WaitUntil([&stage] { return stage->load() == 1; }));
    // The controller follows the hop, so that the ticks below go by the rate the worker is at.
    TTickResult tick;
    run.RateChanged(static_cast<int>(run.TakeRateNotice()), true, &tick);
    tick = run.Tick(true);
    EXPECT_FALSE(tick.Stalled); // the first test's frames
    stage->store(2);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    EXPECT_EQ(run.Worker()->Frames.load(), FramesPerTest);
    tick = run.Tick(true);
    EXPECT_TRUE(tick.HeldBack);
    EXPECT_FALSE(tick.Stalled);
    EXPECT_EQ(FakeDevice::ChipResets(), 0);
    // The next tick that finds the worker asleep in the held call resets it (one that comes while
    // the worker is still on its way into the wait finds it runnable, and holds back too).
    ASSERT_TRUE(TickUntil(run, true, [&tick](const TTickResult &t) {
        tick = t;
        return !t.HeldBack;
    }));
    EXPECT_TRUE(tick.Stalled);
    EXPECT_TRUE(tick.Reset);
    EXPECT_EQ(run.Stats().HostLate.load(), 1);
    run.Stop();
    EXPECT_EQ(FakeDevice::ChipResets(), 1);
    FakeDevice::Uninstall();
}

// The engine's run driver ticks, follows the rate notices and stops the run on its own thread:
// the controlling thread here does nothing but wait (as a window blocked in a dialog would), and
// the stall is still reset, the rates followed, the test limit's end noticed and the log written.
TEST_F(SoakRunTest, TheRunDriverWorksWhileTheControllerIsBlocked) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150"));
    TSoakRun &run = NewRun();
    TRunDriver driver(run);
    TSoakSettings settings = Settings();
    settings.MaxTests = 3;
    settings.Notify = driver.Notifier();
    std::atomic<int> rates{0};
    std::atomic<int> finished{0};
    TRunDriver::THooks hooks;
    hooks.OnRate = [&rates](int) { rates.fetch_add(1); };
    hooks.OnFinished = [&finished] { finished.fetch_add(1); };
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    driver.Drive(hooks, true);
    ASSERT_TRUE(WaitUntil([&driver] { return driver.Finished(); }));
    driver.Wait();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(driver.End(), TRunDriver::TEnd::ByItself);
    EXPECT_GE(rates.load(), 1);
    EXPECT_GE(driver.Ticks(), 2u);
    const TStopResult &stop = driver.Result();
    EXPECT_EQ(stop.End, weTestLimit);
    ASSERT_TRUE(stop.Written) << stop.Error;
    TTable log;
    std::string why;
    ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
    const TRecord record = Record();
    EXPECT_EQ(log, record.Table(0));
    EXPECT_EQ(record.Resets(0), 1);
    EXPECT_EQ(Total(log), (TEntry{3, 1}));
}

// A stop asked from another thread (a signal's) while the worker spins in a stalled frame, Auto
// Reset off: the driver's stop releases it and writes the log.
TEST_F(SoakRunTest, TheRunDriverStopsOnRequestAndReleasesASpinningWorker) {
    ASSERT_TRUE(UseStandIn("instant=1;stall=none;stall.frames=150;stall.kind=spin"));
    TSoakRun &run = NewRun();
    TRunDriver driver(run);
    TSoakSettings settings = Settings();
    settings.Notify = driver.Notifier();
    std::string error;
    ASSERT_TRUE(run.Start(settings, error)) << error;
    driver.Drive({}, false);
    ASSERT_TRUE(WaitForStalls(1));
    std::thread([&driver] { driver.RequestStop(); }).join();
    driver.Wait();
    ASSERT_TRUE(driver.Finished());
    EXPECT_EQ(driver.End(), TRunDriver::TEnd::Requested);
    const TStopResult &stop = driver.Result();
    EXPECT_GE(stop.StopResets, 1u);
    EXPECT_EQ(static_cast<uint64_t>(Record().Resets(0)), stop.StopResets);
    EXPECT_EQ(stop.CutTestResets, static_cast<int64_t>(stop.StopResets));
    EXPECT_TRUE(stop.Written) << stop.Error;
}

// A device whose stalled frame no reset releases: after GiveUpAfter resets in a row without the
// worker moving on, the run ends as not answering, whether the stop or the running watchdog
// issued them. The log holds the completed test, and the worker is left in the library.
TEST_F(SoakRunTest, ADeviceThatNeverLetsGoEndsItsRun) {
    struct TCase {
        const char *Name;
        bool AutoReset;  // the watchdog resets while running; else only the stop does
        uint32_t Device; // each its own: the first case's worker stays in its device's frame
    };
    ASSERT_TRUE(UseStandIn("device=0:0x8068:A;device=1:0x8068:B;instant=1;stall=none;"
                           "stall.frames=120;resets=1000000",
                           {0, 1}));
    for (const TCase c : {TCase{"stop", false, 0}, TCase{"watchdog", true, 1}}) {
        SCOPED_TRACE(c.Name);
        TSoakRun &run = NewRun();
        TRunDriver driver(run);
        TSoakSettings settings = Settings(c.Device);
        settings.Notify = driver.Notifier();
        settings.GiveUpAfter = 5;
        std::string error;
        ASSERT_TRUE(run.Start(settings, error)) << error;
        driver.Drive({}, c.AutoReset);
        ASSERT_TRUE(WaitForStalls(1, c.Device));
        if (!c.AutoReset)
            driver.RequestStop("operator");
        driver.Wait();
        ASSERT_TRUE(driver.Finished());
        EXPECT_EQ(driver.End(),
                  c.AutoReset ? TRunDriver::TEnd::ByItself : TRunDriver::TEnd::Requested);
        const TStopResult &stop = driver.Result();
        EXPECT_TRUE(stop.GaveUp);
        EXPECT_TRUE(stop.WorkerLeft);
        EXPECT_EQ(stop.End, weNotAnswering);
        EXPECT_EQ(Record().Resets(c.Device), 5);
        ASSERT_TRUE(stop.Written) << stop.Error;
        TTable log;
        std::string why;
        ASSERT_TRUE(ReadLog(stop.LogPath, log, why)) << why;
        EXPECT_EQ(log, (TTable{{4410000, {1, 0}}}));
        EXPECT_EQ(stop.CutTestResets, 5);
    }
}

} // namespace
