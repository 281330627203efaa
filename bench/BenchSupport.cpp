#include "BenchSupport.h"

#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

TARBWave Wave;

// The run in progress. Set before the worker resumes and read back after it has been joined;
// in between only the worker's notices touch it.
TStreamThread *Worker = nullptr;
TRun *Current = nullptr;
int Wanted = 0;
int RssAt = 0;

void CountTest(uintptr_t wParam, intptr_t) {
    TRun &run = *Current;
    // The notice carries the next test's rate; the completed test ran at the previous one.
    run.Rates.push_back(static_cast<double>(wParam));
    const int done = static_cast<int>(run.Rates.size()) - 1;
    if (done == RssAt)
        run.RssAfterFirstKiB = ResidentKiB();
    if (done >= Wanted) {
        run.RssAfterLastKiB = ResidentKiB();
        Worker->Terminate();
    }
}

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
    TRun run;
    run.Rates.reserve(static_cast<size_t>(tests) + 1);
    run.Rates.push_back(startHz);
    ClearRunStats(startHz);

    TStreamThread worker;
    worker.Wave = Wave;
    worker.DeviceIndex = Device;
    worker.ClockHz = startHz;
    Worker = &worker;
    Current = &run;
    Wanted = tests;
    RssAt = rssAt;
    PostRateChanged.store(&CountTest);

    const Clock::time_point start = Clock::now();
    worker.Resume();
    worker.WaitFor();
    run.WallSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    PostRateChanged.store(nullptr);
    run.Frames = worker.Frames.load();
    run.Rates.pop_back(); // the rate the worker would have gone on with
    Worker = nullptr;
    Current = nullptr;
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
