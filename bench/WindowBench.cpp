// Watchdog and stop latencies of the main window, and how soon it answers during a soak on a
// device that takes no time, in-process on the offscreen platform, against the stand-in library.
// The PELDAQ table is wrapped so that each figure is timed where it happens: when the stalled frame
// call began, when the chip reset came, when the worker's last stream close returned. Each
// repetition is one soak run; its manual time is the latency measured.
#include "BenchSupport.h"
#include "MainUnit.h"
#include "PELDAQ.h"
#include "StreamThreads.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TPELDAQ Real;

// Written by the wrappers on the worker or the UI thread, read on the UI thread.
std::atomic<int64_t> FrameCalls{0};
std::atomic<int64_t> StallAt{0};        // frame call that the stand-in stalls, from 1
std::atomic<int64_t> StallStartNs{0};   // when that call began
std::atomic<int64_t> FirstResetNs{0};   // first chip reset after it began
std::atomic<int64_t> LastCloseEndNs{0}; // when the latest stream close returned
std::atomic<int32_t> ResetsSeen{0};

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
    const int64_t now = Now();
    int64_t none = 0;
    if (StallStartNs.load() != 0)
        FirstResetNs.compare_exchange_strong(none, now);
    ResetsSeen.fetch_add(1);
    return Real.PELDAQ_ResetChip(index);
}

uint32_t PELDAQ_CALL TimedClose(uint32_t index, uint32_t wait) {
    const uint32_t status = Real.DACOutputClose(index, wait);
    LastCloseEndNs.store(Now());
    return status;
}

// A fresh stand-in for one run: its frame count starts again, so StallAt names its stalled call.
void NewRun(int64_t stallAt) {
    std::string extra;
    if (stallAt > 0)
        extra = "stall.frames=" + std::to_string(stallAt);
    bench::ConfigureStandIn(extra.c_str());
    FrameCalls.store(0);
    StallAt.store(stallAt);
    StallStartNs.store(0);
    FirstResetNs.store(0);
    LastCloseEndNs.store(0);
    ResetsSeen.store(0);
}

// Runs the event loop until done() holds or the guard time has passed; false on the guard.
template <typename F> bool RunUntil(F done, std::chrono::milliseconds guard) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(guard, &loop, &QEventLoop::quit);
    poll.start();
    if (!done())
        loop.exec();
    return done();
}

std::unique_ptr<TMainForm> Form;

// The window the figures drive, created on first use, shown and painted before its first run as
// it is before an operator can press Start.
TMainForm &MainForm() {
    if (!Form) {
        Form = std::make_unique<TMainForm>();
        Form->show();
        RunUntil([] { return false; }, 300ms);
    }
    return *Form;
}

// Starts a soak run from the window at rateHz with the given timeout item and Auto Reset; false
// when the window started no worker.
bool StartRun(double rateHz, int timeoutItem) {
    TMainForm &form = MainForm();
    form.SampleRateTrack->setValue(static_cast<int>(rateHz));
    form.TimeoutItems[static_cast<size_t>(timeoutItem)]->setChecked(true);
    form.AutoResetCheck->setChecked(true);
    form.StartButtonClick();
    return RunActive();
}

// Stops the run if one is active.
void EndRun() {
    if (Form && RunActive())
        Form->StopButtonClick();
}

int FactorOf(int timeoutItem) {
    return timeoutItem == 0 ? 1250 : 12500;
}

// 4. From the frame call that stalls to the watchdog's chip reset, Auto Reset ticked. The stall
// falls on a random frame of the first test, so it lands anywhere between two ticks.
void BM_StallToReset(benchmark::State &state) {
    const double rate = static_cast<double>(state.range(0));
    const int item = static_cast<int>(state.range(1));
    const int interval = CheckInterval(rate, FactorOf(item));
    const double frameMs = 11264.0 / rate * 1e3;
    // Stall after 30 to 90 ms of playing, within the first test.
    static std::mt19937 pick(7);
    const int64_t first = std::max<int64_t>(2, static_cast<int64_t>(30.0 / frameMs));
    const int64_t last = std::max<int64_t>(first, static_cast<int64_t>(90.0 / frameMs));
    for (auto _ : state) {
        NewRun(std::uniform_int_distribution<int64_t>(first, last)(pick));
        if (!StartRun(rate, item)) {
            state.SkipWithError("Start did not start a soak run");
            break;
        }
        const auto guard = std::chrono::milliseconds(5000 + 10 * interval);
        if (!RunUntil([] { return FirstResetNs.load() != 0; }, guard)) {
            EndRun();
            state.SkipWithError("no chip reset came after the stall");
            break;
        }
        const double latency = static_cast<double>(FirstResetNs - StallStartNs) / 1e9;
        EndRun();
        state.SetIterationTime(latency);
        state.counters["interval_ms"] = interval;
        state.counters["frame_ms"] = frameMs;
        state.counters["latency_ms"] = latency * 1e3;
        state.counters["intervals"] = latency * 1e3 / interval;
        state.counters["over_interval_ms"] = latency * 1e3 - interval;
    }
}

// 4. From "Stop" to the worker's end (its last stream close returned), with a healthy worker in
// the first test of a run, stopped after a random time so Stop lands anywhere in a frame.
void BM_StopLatency(benchmark::State &state) {
    const double rate = static_cast<double>(state.range(0));
    const int item = static_cast<int>(state.range(1));
    const int interval = CheckInterval(rate, FactorOf(item));
    const double frameMs = 11264.0 / rate * 1e3;
    static std::mt19937 pick(11);
    for (auto _ : state) {
        NewRun(0);
        if (!StartRun(rate, item)) {
            state.SkipWithError("Start did not start a soak run");
            break;
        }
        const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(
            40, std::max(41, static_cast<int>(frameMs * 60)))(pick));
        RunUntil([] { return false; }, wait);
        const int64_t stop = Now();
        MainForm().StopButtonClick();
        const int64_t back = Now();
        const int64_t end = LastCloseEndNs.load();
        if (RunActive() || end < stop) {
            state.SkipWithError("Stop did not end the worker");
            break;
        }
        const double latency = static_cast<double>(end - stop) / 1e9;
        state.SetIterationTime(latency);
        state.counters["interval_ms"] = interval;
        state.counters["frame_ms"] = frameMs;
        state.counters["latency_ms"] = latency * 1e3;
        state.counters["over_frame_ms"] = latency * 1e3 - frameMs;
        state.counters["ui_back_ms"] = static_cast<double>(back - stop) / 1e6;
        state.counters["stop_resets"] = ResetsSeen.load();
    }
}

// How soon the window answers while a device that takes no time streams at the top rate, its
// worker announcing a new rate after every 100 frames: a single-shot call is posted to the UI
// thread every 100 ms for 10 s, and the time from posting to its delivery is the figure (the
// slowest and the median of a run).
void BM_AnswerDuringInstantSoak(benchmark::State &state) {
    for (auto _ : state) {
        bench::ConfigureStandIn("instant=1");
        if (!StartRun(4410000.0, 1)) {
            state.SkipWithError("Start did not start a soak run");
            break;
        }
        std::vector<double> delays;
        const int64_t end = Now() + 10'000'000'000LL;
        int posted = 0;
        QObject probes;
        while (Now() < end) {
            const int64_t at = Now();
            ++posted;
            QTimer::singleShot(0, &probes, [&delays, at] {
                delays.push_back(static_cast<double>(Now() - at) / 1e6);
            });
            RunUntil([] { return false; }, 100ms);
        }
        const bool all = RunUntil([&] { return static_cast<int>(delays.size()) == posted; }, 60s);
        EndRun();
        if (!all) {
            state.SkipWithError("a posted call was never delivered");
            break;
        }
        std::sort(delays.begin(), delays.end());
        state.SetIterationTime(delays.back() / 1e3);
        state.counters["slowest_ms"] = delays.back();
        state.counters["median_ms"] = delays[delays.size() / 2];
        state.counters["probes"] = static_cast<double>(delays.size());
    }
}

BENCHMARK(BM_StallToReset)
    ->Args({4000000, 0})
    ->Args({4000000, 1})
    ->Args({441000, 0})
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency)
    ->Args({4000000, 0})
    ->Args({4000000, 1})
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerDuringInstantSoak)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!bench::LoadStandIn())
        return 1;

    // Run logs written by Stop go to a directory that is removed at the end.
    QTemporaryDir logs;
    if (!logs.isValid() || !QDir::setCurrent(logs.path())) {
        std::fprintf(stderr, "bench: no temporary directory for the run logs\n");
        return 1;
    }

    Real = PELDAQ;
    PELDAQ.DACOutputFrameRaw = TimedFrame;
    PELDAQ.PELDAQ_ResetChip = TimedReset;
    PELDAQ.DACOutputClose = TimedClose;

    benchmark::RunSpecifiedBenchmarks();
    EndRun();
    Form.reset();
    benchmark::Shutdown();
    return 0;
}
