// The engine's run driver against the stand-in, in-process: from the frame call that stalls to the
// driver's chip reset (Auto Reset on), for a stall that blocks in the call and one that spins in
// it: at 4 MHz alone (each repetition one soak run; its manual time is the latency), and at the
// random rates of a soak (one run of many stalls, each measured in intervals of the rate under
// way). The PELDAQ table is wrapped so that the stalled call's start and the first reset after it
// are timed where they happen.
#include "BenchSupport.h"
#include "PELDAQ.h"
#include "RunDriver.h"
#include "SoakRun.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TPELDAQ Real;
std::atomic<int64_t> FrameCalls{0};
std::atomic<int64_t> StallAt{0};      // frame call that the stand-in stalls, from 1
std::atomic<int64_t> StallStartNs{0}; // when that call began
std::atomic<int64_t> FirstResetNs{0}; // first chip reset after it began

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The soak's stalls: every StallEvery-th frame call stalls (0: off). The worker makes the stream
// calls and the driver the resets; SoakLock guards what they share below.
std::atomic<int64_t> StallEvery{0};
std::mutex SoakLock;
double OpenClock = 0;       // the clock of the stream opened last
double PendingClock = 0;    // the clock of the stalled call not reset yet; 0: none
int64_t PendingStartNs = 0; // when it began
struct TStallToReset {
    double LatencyMs;
    double IntervalMs;
};
std::vector<TStallToReset> SoakStalls;

uint32_t PELDAQ_CALL TimedOpen(uint32_t index, double *clock) {
    {
        std::lock_guard<std::mutex> hold(SoakLock);
        OpenClock = *clock;
    }
    return Real.DACOutputOpen(index, clock);
}

uint32_t PELDAQ_CALL TimedFrame(uint32_t index, uint32_t points, uint16_t *samples) {
    const int64_t call = FrameCalls.fetch_add(1) + 1;
    if (call == StallAt.load())
        StallStartNs.store(Now());
    const int64_t every = StallEvery.load();
    if (every > 0 && call % every == 0) {
        std::lock_guard<std::mutex> hold(SoakLock);
        PendingClock = OpenClock;
        PendingStartNs = Now();
    }
    return Real.DACOutputFrameRaw(index, points, samples);
}

uint32_t PELDAQ_CALL TimedReset(uint32_t index) {
    int64_t none = 0;
    if (StallStartNs.load() != 0)
        FirstResetNs.compare_exchange_strong(none, Now());
    if (StallEvery.load() > 0) {
        std::lock_guard<std::mutex> hold(SoakLock);
        if (PendingClock > 0) {
            SoakStalls.push_back({static_cast<double>(Now() - PendingStartNs) / 1e6,
                                  static_cast<double>(CheckInterval(PendingClock, 1250))});
            PendingClock = 0;
        }
    }
    return Real.PELDAQ_ResetChip(index);
}

// range(0): rate in Hz; range(1): 0 a blocking stall, 1 a spinning one. The stall falls on a
// random frame between 30 and 90 ms into the run, so it lands anywhere between two ticks; each
// kind draws the same sequence of frames.
void BM_StallToReset(benchmark::State &state) {
    const double rate = static_cast<double>(state.range(0));
    const bool spin = state.range(1) != 0;
    const int interval = CheckInterval(rate, 1250);
    const double frameMs = 11264.0 / rate * 1e3;
    // The same 40 stall positions for both kinds, so that their figures compare.
    static std::mt19937 picks[2] = {std::mt19937(7), std::mt19937(7)};
    std::mt19937 &pick = picks[spin ? 1 : 0];
    const int64_t first = std::max<int64_t>(2, static_cast<int64_t>(30.0 / frameMs));
    const int64_t last = std::max<int64_t>(first, static_cast<int64_t>(90.0 / frameMs));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "tolvane-bench-driver";
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        const int64_t at = std::uniform_int_distribution<int64_t>(first, last)(pick);
        bench::ConfigureStandIn(
            (std::string("stall.frames=") + std::to_string(at) + (spin ? ";stall.kind=spin" : ""))
                .c_str());
        ConfigureDevice(bench::Device);
        FrameCalls.store(0);
        StallAt.store(at);
        StallStartNs.store(0);
        FirstResetNs.store(0);
        TSoakRun run;
        TRunDriver driver(run);
        TSoakSettings settings;
        settings.DeviceIndex = bench::Device;
        settings.Wave = bench::Frame();
        settings.StartHz = rate;
        settings.Factor = 1250;
        settings.Seed = 1;
        settings.LogDir = dir;
        settings.Notify = driver.Notifier();
        std::string error;
        if (!run.Start(settings, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        driver.Drive({}, true);
        const auto guard = Clock::now() + 10s;
        while (FirstResetNs.load() == 0 && Clock::now() < guard)
            std::this_thread::sleep_for(100us);
        driver.Stop();
        if (FirstResetNs.load() == 0) {
            state.SkipWithError("no chip reset came after the stall");
            break;
        }
        const double latency = static_cast<double>(FirstResetNs - StallStartNs) / 1e9;
        state.SetIterationTime(latency);
        state.counters["interval_ms"] = interval;
        state.counters["latency_ms"] = latency * 1e3;
        state.counters["intervals"] = latency * 1e3 / interval;
        state.counters["host_late"] = static_cast<double>(run.Stats().HostLate.load());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_StallToReset)
    ->ArgsProduct({{4000000}, {0, 1}})
    ->ArgNames({"rate", "spin"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->ComputeStatistics("max",
                        [](const std::vector<double> &v) {
                            return *std::max_element(v.begin(), v.end());
                        })
    ->Unit(benchmark::kMillisecond);

// range(0): 0 a blocking stall, 1 a spinning one. One soak run driven as tolvane-soak drives it
// (Auto Reset on, progress wake-ups every 200 ms): real pacing from 4 000 000 Hz at "1.25×",
// seed 3, every 150th frame stalling, for TOLVANE_BENCH_SOAK_SECONDS (default 25). Each stall's
// time to its reset is taken in intervals of the rate under way; the counters give the median,
// the 90th percentile and the share within two intervals + 15 ms.
void BM_SoakStallToReset(benchmark::State &state) {
    const bool spin = state.range(0) != 0;
    const char *env = std::getenv("TOLVANE_BENCH_SOAK_SECONDS");
    const double seconds = env != nullptr && std::atof(env) > 0 ? std::atof(env) : 25.0;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "tolvane-bench-soak-stalls";
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        bench::ConfigureStandIn(spin ? "stall.every=150;stall.kind=spin" : "stall.every=150");
        ConfigureDevice(bench::Device);
        FrameCalls.store(0);
        StallAt.store(0);
        StallStartNs.store(0);
        {
            std::lock_guard<std::mutex> hold(SoakLock);
            PendingClock = 0;
            SoakStalls.clear();
        }
        StallEvery.store(150);
        TSoakRun run;
        TRunDriver driver(run);
        TSoakSettings settings;
        settings.DeviceIndex = bench::Device;
        settings.Wave = bench::Frame();
        settings.StartHz = 4000000.0;
        settings.Factor = 1250;
        settings.Seed = 3;
        settings.LogDir = dir;
        settings.Notify = driver.Notifier();
        std::string error;
        if (!run.Start(settings, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        driver.Drive({}, true,
                     Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds)),
                     200ms);
        driver.Wait();
        driver.Join();
        StallEvery.store(0);
        std::vector<TStallToReset> stalls;
        {
            std::lock_guard<std::mutex> hold(SoakLock);
            stalls = SoakStalls;
        }
        if (stalls.empty()) {
            state.SkipWithError("no stall was reset");
            break;
        }
        std::vector<double> intervals;
        int within = 0;
        for (const TStallToReset &s : stalls) {
            intervals.push_back(s.LatencyMs / s.IntervalMs);
            within += s.LatencyMs <= 2 * s.IntervalMs + 15.0 ? 1 : 0;
        }
        std::sort(intervals.begin(), intervals.end());
        const auto at = [&intervals](double q) {
            return intervals[std::min(
                intervals.size() - 1,
                static_cast<size_t>(q * static_cast<double>(intervals.size())))];
        };
        const size_t n = intervals.size();
        const double median =
            n % 2 ? intervals[n / 2] : (intervals[n / 2 - 1] + intervals[n / 2]) / 2;
        state.SetIterationTime(seconds);
        state.counters["stalls"] = static_cast<double>(n);
        state.counters["median_intervals"] = median;
        state.counters["p90_intervals"] = at(0.9);
        state.counters["max_intervals"] = intervals.back();
        state.counters["share_within_goal"] = static_cast<double>(within) / static_cast<double>(n);
        state.counters["tests"] = static_cast<double>(run.Stats().Tests.load());
        state.counters["host_late"] = static_cast<double>(run.Stats().HostLate.load());
        state.counters["stop_resets"] = static_cast<double>(driver.Result().StopResets);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_SoakStallToReset)
    ->ArgsProduct({{0, 1}})
    ->ArgNames({"spin"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench::LoadStandIn())
        return 1;
    Real = PELDAQ;
    PELDAQ.DACOutputOpen = TimedOpen;
    PELDAQ.DACOutputFrameRaw = TimedFrame;
    PELDAQ.PELDAQ_ResetChip = TimedReset;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
