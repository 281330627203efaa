// The events file's cost to the run: what posting one event costs the thread that posts it (the
// worker, for a failed test or the host's lateness), the slowest post seen while the writer is
// busy appending and syncing, next to appending and syncing each event in the posting thread; and
// the events file of the default stand-in (random stalls, real pacing) after a run of a few
// minutes, driven as the programs drive a run, from which a night's size is extrapolated.
#include "BenchSupport.h"
#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "RunEvents.h"
#include "SoakRun.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int Posts = 100000;
// Long enough for several of the default stand-in's random stalls at the rates drawn.
constexpr auto NightSampleRun = std::chrono::minutes(3);
constexpr double NightHours = 14.0; // 18:00 to 08:00

fs::path Scratch(const char *name) {
    const fs::path dir = fs::temp_directory_path() / "tolvane-bench-events";
    fs::create_directories(dir);
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::trunc).flush();
    return path;
}

double Nanoseconds(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

// Posts events one after another, as fast as a thread can, while the writer appends and syncs
// them: the mean cost per post, and the slowest single post.
void BM_PostEvent(benchmark::State &state) {
    const fs::path path = Scratch("post.events.jsonl");
    for (auto _ : state) {
        TRunEvents events;
        std::string error;
        if (!events.Open(path, Clock::now(), error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<double> each;
        each.reserve(Posts);
        const auto start = Clock::now();
        for (int i = 0; i < Posts; ++i) {
            const auto before = Clock::now();
            events.HostLate(0.012, i, 4203900.0);
            each.push_back(Nanoseconds(Clock::now() - before));
        }
        const auto posted = Clock::now();
        events.Close();
        state.SetIterationTime(std::chrono::duration<double>(posted - start).count());
        std::sort(each.begin(), each.end());
        state.counters["ns_per_event"] = Nanoseconds(posted - start) / Posts;
        state.counters["p50_ns"] = each[each.size() / 2];
        state.counters["p99_ns"] = each[each.size() * 99 / 100];
        state.counters["max_ns"] = each.back();
        state.counters["bytes_per_event"] =
            static_cast<double>(fs::file_size(path)) / static_cast<double>(Posts);
        state.counters["dropped"] = static_cast<double>(events.Dropped());
    }
}

// The same events, each appended and synced by the posting thread itself: what a worker would
// wait for without the writer thread.
void BM_AppendAndSyncEach(benchmark::State &state) {
    const fs::path path = Scratch("direct.events.jsonl");
    constexpr int Direct = 200; // each waits for the disk
    const std::string line = "{\"event\":\"host_late\",\"utc\":\"2026-12-15T10:15:00.123Z\","
                             "\"t\":12.345,\"rate_hz\":4203900.0,\"test\":7,\"waited_s\":0.012}\n";
    for (auto _ : state) {
        FileOps::TAppendFile file;
        std::string reason;
        if (!file.Open(path, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        double slowest = 0;
        const auto start = Clock::now();
        for (int i = 0; i < Direct; ++i) {
            const auto before = Clock::now();
            file.Append(line, reason);
            file.Sync(reason);
            slowest = std::max(slowest, Nanoseconds(Clock::now() - before));
        }
        const auto done = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(done - start).count());
        state.counters["ns_per_event"] = Nanoseconds(done - start) / Direct;
        state.counters["max_ns"] = slowest;
    }
}

// A run on the default stand-in for NightSampleRun, ticked and following rate notices as the
// programs do, with Auto Reset; its events file's size, and that size over a night.
void BM_EventsFileOfANight(benchmark::State &state) {
    // The default stand-in: one DAC, random stalls, real pacing.
    if (PELDAQSim_Configure("") != 0 || ConfigureDevice(bench::Device) != 0) {
        state.SkipWithError("the stand-in refused its default configuration");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / "tolvane-bench-events" / "night";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (auto _ : state) {
        TSoakRun run;
        TSoakSettings settings;
        settings.DeviceIndex = bench::Device;
        settings.Wave = bench::Frame();
        settings.StartHz = 4000000.0;
        settings.Factor = 1250;
        settings.Seed = 20240611;
        settings.LogDir = dir;
        settings.About = {"bench_events", "0x8068", "stand-in", "DAC", true, {}};
        std::string error;
        if (!run.Start(settings, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto end = Clock::now() + NightSampleRun;
        while (Clock::now() < end && !run.EndedByItself()) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(run.Interval()) -
                std::min<Clock::duration>(run.SinceTick(),
                                          std::chrono::milliseconds(run.Interval())));
            if (const uintptr_t rate = run.TakeRateNotice())
                run.RateChanged(static_cast<int>(rate), true);
            if (run.SinceTick() >= std::chrono::milliseconds(run.Interval()))
                run.Tick(true);
        }
        const double seconds =
            std::chrono::duration<double>(Clock::now() - run.StartTime()).count();
        const TStopResult stop = run.Stop();
        const double bytes = static_cast<double>(fs::file_size(stop.EventsPath));
        state.SetIterationTime(seconds);
        state.counters["run_s"] = seconds;
        state.counters["tests"] = static_cast<double>(run.Stats().Tests.load());
        state.counters["resets"] = static_cast<double>(run.Events().Resets());
        state.counters["events_bytes"] = bytes;
        state.counters["night_bytes"] = bytes / seconds * NightHours * 3600;
    }
}

} // namespace

BENCHMARK(BM_PostEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendAndSyncEach)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsFileOfANight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    if (!bench::LoadStandIn())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
