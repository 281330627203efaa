#include "BenchSupport.h"

#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

TARBWave Wave;

} // namespace

bool LoadStandIn() {
    if (!LoadPELDAQ()) {
        std::fprintf(stderr, "bench: %s\n", PELDAQLoadError().c_str());
        return false;
    }
    ConfigureStandIn("");
    StreamKind = skDAC;
    BuildWave(Wave);
    return true;
}

void ConfigureStandIn(const char *extra) {
    std::string config = "device=0:0x8068:Bench DAC;stall=none";
    if (extra != nullptr && *extra != '\0')
        config += std::string(";") + extra;
    if (PELDAQSim_Configure(config.c_str()) != 0) {
        std::fprintf(stderr, "bench: the stand-in refused '%s'\n", config.c_str());
        std::exit(2);
    }
}

const TARBWave &Frame() {
    return Wave;
}

TRun RunWorker(double startHz, int tests, int rssAt) {
    // On the heap: the table is large. Declared before the worker, which counts into it.
    auto stats = std::make_unique<TRunStats>();
    stats->Clear(startHz, RandomSeed());
    if (startHz == RandomStart) {
        stats->RateIndex = stats->RandomRateIndex();
        startHz = stats->RateIndex * 100.0;
    }
    TRun run;
    run.Rates.reserve(static_cast<size_t>(tests) + 1);
    run.Rates.push_back(startHz);

    TStreamThread worker(*stats);
    worker.Wave = Wave;
    worker.DeviceIndex = Device;
    worker.ClockHz = startHz;
    // Runs on the worker; run is read back only after the worker has been joined.
    stats->PostRateChanged = [&run, &worker, tests, rssAt](uintptr_t wParam, intptr_t) {
        // The notice carries the next test's rate; the completed test ran at the previous one.
        run.Rates.push_back(static_cast<double>(wParam));
        const int done = static_cast<int>(run.Rates.size()) - 1;
        if (done == rssAt)
            run.RssAfterFirstKiB = ResidentKiB();
        if (done >= tests) {
            run.RssAfterLastKiB = ResidentKiB();
            worker.Terminate();
        }
    };

    const Clock::time_point start = Clock::now();
    worker.Resume();
    worker.WaitFor();
    run.WallSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    run.Frames = worker.Frames.load();
    run.Rates.pop_back(); // the rate the worker would have gone on with
    return run;
}

double IdealSeconds(const TRun &run) {
    double seconds = 0;
    for (double rate : run.Rates)
        seconds += FramesPerTest * static_cast<double>(WavePoints) / rate;
    return seconds;
}

long ResidentKiB() {
    long pages = 0;
    long resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace bench
