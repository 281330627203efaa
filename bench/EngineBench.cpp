// In-process figures of the soak engine against the stand-in library: how close the worker keeps
// the stream to back-to-back at real pacing, what the worker costs per frame next to a bare loop,
// whether memory grows over many tests, and what writing a full run log costs next to one plain
// write of the same bytes. Every figure is a ratio measured within the same run.
#include "BenchSupport.h"
#include "PELDAQ.h"
#include "RunReport.h"
#include "StreamThreads.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Fixed so that every run of the benchmark plays the same random rates.
constexpr uint32_t RandomRateSeed = 20240611;
constexpr double TopRate = 4410000.0;
constexpr int DutyTests = 10;      // about 2.6 s at the top rate
constexpr int RandomDutyTests = 4; // rates drawn from RandomRateSeed, about 12 s
constexpr int OverheadFrames = 1000000;
constexpr int MemoryBaseTests = 100;
constexpr int MemoryTests = 10000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void ReportDuty(benchmark::State &state, const bench::TRun &run) {
    const double ideal = bench::IdealSeconds(run);
    state.SetIterationTime(run.WallSeconds);
    state.counters["duty"] = ideal / run.WallSeconds;
    state.counters["ideal_s"] = ideal;
    state.counters["wall_s"] = run.WallSeconds;
    state.counters["tests"] = static_cast<double>(run.Rates.size());
    state.counters["frames"] = static_cast<double>(run.Frames);
    // Time lost per frame, all losses (reopens included) spread over the frames.
    state.counters["lost_us_per_frame"] =
        (run.WallSeconds - ideal) / static_cast<double>(run.Frames) * 1e6;
    double slowest = run.Rates.front();
    for (double rate : run.Rates)
        slowest = std::min(slowest, rate);
    state.counters["slowest_hz"] = slowest;
}

// 1. Stream duty at the top rate: the shortest frames, so every loss weighs most. The worker
// moves to a random rate after each test, so each test at the top rate is a run of its own: the
// open, the 100 frames and the close all count, and the thread's start and end on top.
void BM_StreamDutyTopRate(benchmark::State &state) {
    bench::ConfigureStandIn("");
    for (auto _ : state) {
        bench::TRun all;
        for (int i = 0; i < DutyTests; ++i) {
            const bench::TRun run = bench::RunWorker(TopRate, 1);
            all.WallSeconds += run.WallSeconds;
            all.Frames += run.Frames;
            all.Rates.insert(all.Rates.end(), run.Rates.begin(), run.Rates.end());
        }
        ReportDuty(state, all);
    }
}

// 1. The peer at the top rate: a bare loop that opens, plays 100 frames and closes, with no
// worker around it; what the stand-in's pacing allows on this machine.
void BM_StreamDutyBareLoop(benchmark::State &state) {
    bench::ConfigureStandIn("");
    const TARBWave &frame = bench::Frame();
    const auto points = static_cast<uint32_t>(frame->size());
    for (auto _ : state) {
        bench::TRun all;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < DutyTests; ++i) {
            double clock = TopRate;
            PELDAQ.DACOutputOpen(bench::Device, &clock);
            for (int f = 0; f < FramesPerTest; ++f)
                PELDAQ.DACOutputFrameRaw(bench::Device, points, frame->data());
            PELDAQ.DACOutputClose(bench::Device, 0xFFFFFFFF);
            all.Frames += FramesPerTest;
            all.Rates.push_back(TopRate);
        }
        all.WallSeconds = Seconds(Clock::now() - start);
        ReportDuty(state, all);
    }
}

// 1. Stream duty over random rates, starting from a random rate, as a soak run plays them.
void BM_StreamDutyRandomRates(benchmark::State &state) {
    bench::ConfigureStandIn("");
    for (auto _ : state) {
        RandSeed(RandomRateSeed);
        ReportDuty(state, bench::RunWorker(bench::RandomStart, RandomDutyTests));
    }
}

// The bare loop of the engine-overhead figure: frames straight through the table, with the
// stream opened once (reopenEvery = 0) or reopened every reopenEvery frames as the worker does.
double BareLoopSeconds(int frames, int reopenEvery) {
    const TARBWave &frame = bench::Frame();
    const auto points = static_cast<uint32_t>(frame->size());
    double clock = TopRate;
    const Clock::time_point start = Clock::now();
    PELDAQ.DACOutputOpen(bench::Device, &clock);
    for (int i = 1; i <= frames; ++i) {
        PELDAQ.DACOutputFrameRaw(bench::Device, points, frame->data());
        if (reopenEvery != 0 && i % reopenEvery == 0) {
            PELDAQ.DACOutputClose(bench::Device, 0xFFFFFFFF);
            PELDAQ.DACOutputOpen(bench::Device, &clock);
        }
    }
    PELDAQ.DACOutputClose(bench::Device, 0xFFFFFFFF);
    return Seconds(Clock::now() - start);
}

// 2. Worker against a bare loop over the same frame function, frames taking no time. Each
// iteration measures both, back to back, so the ratio holds on a busy machine. The second peer
// reopens the stream after every 100 frames like the worker, which separates the cost of the
// reopen from the worker's own.
void BM_EngineOverhead(benchmark::State &state) {
    bench::ConfigureStandIn("instant=1");
    for (auto _ : state) {
        const double bare = BareLoopSeconds(OverheadFrames, 0);
        const bench::TRun run = bench::RunWorker(TopRate, OverheadFrames / FramesPerTest);
        const double reopening = BareLoopSeconds(OverheadFrames, FramesPerTest);
        const double bareFps = OverheadFrames / bare;
        const double workerFps = static_cast<double>(run.Frames) / run.WallSeconds;
        const double reopeningFps = OverheadFrames / reopening;
        state.SetIterationTime(run.WallSeconds);
        state.counters["bare_fps"] = bareFps;
        state.counters["worker_fps"] = workerFps;
        state.counters["ratio"] = workerFps / bareFps;
        state.counters["reopening_fps"] = reopeningFps;
        state.counters["ratio_to_reopening"] = workerFps / reopeningFps;
    }
}

// 5. Resident memory after many instant tests against after a few, in one worker run.
void BM_WorkerMemory(benchmark::State &state) {
    bench::ConfigureStandIn("instant=1");
    for (auto _ : state) {
        const bench::TRun run = bench::RunWorker(TopRate, MemoryTests, MemoryBaseTests);
        state.SetIterationTime(run.WallSeconds);
        state.counters["rss_after_100_kib"] = static_cast<double>(run.RssAfterFirstKiB);
        state.counters["rss_after_10000_kib"] = static_cast<double>(run.RssAfterLastKiB);
        state.counters["growth_kib"] =
            static_cast<double>(run.RssAfterLastKiB - run.RssAfterFirstKiB);
        state.counters["tests"] = static_cast<double>(run.Rates.size());
    }
}

// A full table: every rate has tests, with quotients of all lengths.
const TRateStats &FullTable() {
    static const TRateStats table = [] {
        TRateStats t{};
        for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k)
            t[static_cast<size_t>(k)] = TRateStat{k % 13, 1 + k % 7};
        return t;
    }();
    return table;
}

// 7. Formatting the log alone.
void BM_ReportBytes(benchmark::State &state) {
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = ReportBytes(FullTable());
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// 7. The program's log writing for a full table, into the working directory.
void BM_WriteRunReport(benchmark::State &state) {
    for (auto _ : state) {
        std::string name = TimeStamp();
        std::string error;
        if (!WriteRunReport(name, FullTable(), &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove(name, ec);
        state.ResumeTiming();
    }
}

// 7. The peers: the same bytes with one plain write, without and with a sync to disk.
void PlainWrite(benchmark::State &state, bool sync) {
    const std::string bytes = ReportBytes(FullTable());
    const std::string path = (std::filesystem::current_path() / "plain-write.log").string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            state.SkipWithError("plain write failed");
            if (fd >= 0)
                ::close(fd);
            break;
        }
        if (sync)
            ::fsync(fd);
        ::close(fd);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
}

void BM_PlainWrite(benchmark::State &state) {
    PlainWrite(state, false);
}

void BM_PlainWriteSync(benchmark::State &state) {
    PlainWrite(state, true);
}

BENCHMARK(BM_StreamDutyTopRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDutyBareLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDutyRandomRates)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineOverhead)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportBytes)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRunReport)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteSync)->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!bench::LoadStandIn())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
