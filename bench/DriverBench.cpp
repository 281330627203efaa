// The engine's run driver against the stand-in, in-process: from the frame call that stalls to the
// driver's chip reset (Auto Reset on), for a stall that blocks in the call and one that spins in
// it. The PELDAQ table is wrapped so that the stalled call's start and the first reset after it
// are timed where they happen. Each repetition is one soak run; its manual time is the latency.
#include "BenchSupport.h"
#include "PELDAQ.h"
#include "RunDriver.h"
#include "SoakRun.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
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

uint32_t PELDAQ_CALL TimedFrame(uint32_t index, uint32_t points, uint16_t *samples) {
    if (FrameCalls.fetch_add(1) + 1 == StallAt.load())
        StallStartNs.store(Now());
    return Real.DACOutputFrameRaw(index, points, samples);
}

uint32_t PELDAQ_CALL TimedReset(uint32_t index) {
    int64_t none = 0;
    if (StallStartNs.load() != 0)
        FirstResetNs.compare_exchange_strong(none, Now());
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

} // namespace

int main(int argc, char **argv) {
    if (!bench::LoadStandIn())
        return 1;
    Real = PELDAQ;
    PELDAQ.DACOutputFrameRaw = TimedFrame;
    PELDAQ.PELDAQ_ResetChip = TimedReset;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
