// The batch's metrics file, kept from the main thread.
#include "SoakMetricsFile.h"

#include "SoakExit.h"
#include "SoakMetrics.h"
#include "SoakOutput.h"
#include "SoakText.h"
#include "TolvaneVersion.h"

#include <optional>
#include <string>

namespace {

// How often the file is looked at (it is written when a test has completed since) and the
// longest it goes unwritten.
constexpr std::chrono::milliseconds CheckPeriod(1000);
constexpr std::chrono::seconds WritePeriod(5);

struct TMetricsFile {
    std::filesystem::path Path; // empty: no metrics file
    TProgressWatch Watch;
    // The sum of completed tests over the devices at the last write attempt. KeepMetrics compares
    // a fresh sum with it; -1 matches no sum of counts.
    int64_t TestsWritten = -1;
    Clock::time_point Due;
    std::string Error; // the latest failure, told once
};

TMetricsFile Metrics;
TRunLabels MetricsLabels; // the run's labels, for the build info

const char *VerdictOf(int status) {
    switch (status) {
    case exOk:
        return "pass";
    case exThreshold:
        return "threshold_exceeded";
    case exNotAnswering:
        return "not_answering";
    case exLogNotWritten:
        return "log_not_written";
    case exInterrupted:
        return "interrupted";
    default:
        return "error";
    }
}

// A snapshot of every run (a device whose run has not been created yet shows as not running).
TRunMetrics MetricsOfRuns(const std::vector<TChosenDevice> &devices,
                          std::optional<std::string> verdict) {
    TRunMetrics m;
    m.Version = TOLVANE_VERSION;
    m.Verdict = std::move(verdict);
    m.Updated = TWallClock::now();
    // The wall clock and Clock are read side by side because a run's start is known only on Clock.
    // Its age on that clock, taken from Updated, gives Start as a wall-clock time.
    const auto now = Clock::now();
    for (size_t i = 0; i < devices.size(); ++i) {
        TDeviceMetrics d;
        d.Index = devices[i].Index;
        d.ProductId = devices[i].ProductId;
        d.Name = devices[i].Name;
        d.Start = m.Updated;
        int64_t progress = 0;
        // While runs are still being created, Runs is shorter than devices. A device beyond its
        // end keeps zero counts, progress 0 and a Start equal to Updated.
        if (i < Runs.size()) {
            const TDeviceRun &r = *Runs[i];
            const TRunStats &stats = r.Run.Stats();
            // Read once, so that Running and the two counts taken from Result agree within a
            // snapshot; Result is looked at only after the flag was seen set.
            const bool finished = r.Finished.load();
            d.Tests = stats.Tests.load();
            d.ChargedResets = stats.ChargedResets.load();
            d.FailedTests = stats.FailedTests.load();
            d.HostLateEvents = stats.HostLate.load();
            d.Stalls = r.Run.Stalls();
            d.StallTotalSeconds = std::chrono::duration<double>(r.Run.StallTime()).count();
            d.StopResets = finished ? r.Result.StopResets : 0;
            d.CutTestResets = finished ? r.Result.CutTestResets : 0;
            d.RateHz = r.Rate.load();
            d.Running = !finished;
            d.Start = m.Updated -
                      std::chrono::duration_cast<TWallClock::duration>(now - r.Run.StartTime());
            progress = d.Tests * FramesPerTest + r.Reps.load();
        }
        // Needs d.Tests and progress filled in, and comes before the move because it completes d
        // itself.
        Metrics.Watch.Observe(d, progress, m.Updated);
        m.Devices.push_back(std::move(d));
    }
    return m;
}

bool WriteMetrics(const std::vector<TChosenDevice> &devices,
                  std::optional<std::string> verdict = std::nullopt) {
    if (Metrics.Path.empty())
        return true;
    TRunMetrics m = MetricsOfRuns(devices, std::move(verdict));
    m.Labels = MetricsLabels;
    // Summed from the snapshot, not from the runs again: a test that completes during the write
    // then still differs from this sum and brings on the next write.
    Metrics.TestsWritten = 0;
    for (const TDeviceMetrics &d : m.Devices)
        Metrics.TestsWritten += d.Tests;
    // Moved on before the outcome is known, so a failed write is tried again after WritePeriod or
    // at the next completed test, not at every check.
    Metrics.Due = Clock::now() + WritePeriod;
    std::string error;
    if (WriteMetricsFile(Metrics.Path, RenderMetrics(m), error)) {
        Metrics.Error.clear();
        return true;
    }
    // A lasting failure is told once, a different reason is told anew, and a success in between
    // clears the memory so that the same reason is told again.
    if (error != Metrics.Error)
        Out.Message("--metrics-file: cannot write \"" + PathText(Metrics.Path) + "\": " + error);
    Metrics.Error = error;
    return false;
}

} // namespace

bool StartMetrics(const std::filesystem::path &file, const std::vector<TChosenDevice> &devices,
                  const TRunLabels &labels) {
    Metrics.Path = file;
    MetricsLabels = labels;
    return WriteMetrics(devices);
}

void KeepMetrics(const std::vector<TChosenDevice> &devices) {
    if (Metrics.Path.empty())
        return;
    int64_t tests = 0;
    for (const auto &r : Runs)
        tests += r->Run.Stats().Tests.load();
    if (tests != Metrics.TestsWritten || Clock::now() >= Metrics.Due)
        WriteMetrics(devices);
}

Clock::duration MetricsWait() {
    return Metrics.Path.empty() ? Clock::duration::max() : Clock::duration(CheckPeriod);
}

// Writes whether or not the file is due, and returns true when there is no file.
bool FinishMetrics(const std::vector<TChosenDevice> &devices, int exitStatus) {
    return WriteMetrics(devices, VerdictOf(exitStatus));
}
