// tolvane-soak: the window's soak run from a terminal, a script or a service. The entry only
// wires the parts in app/soak/: options (SoakOptions), device choice (SoakDevices, on the shared
// scan), the runs' controlling threads (SoakDrive), progress (SoakProgress), the results with
// their thresholds and verdicts (SoakSummary, SequentialTest) and the files other programs read
// (SoakJson, SoakJUnit, SoakReportFile). Free of Qt; what differs by platform is behind Console.h.
#include "Console.h"
#include "OutputFile.h"
#include "PELDAQ.h"
#include "RunReport.h"
#include "SoakCompare.h"
#include "SoakDevices.h"
#include "SoakDrive.h"
#include "SoakExit.h"
#include "SoakJUnit.h"
#include "SoakJson.h"
#include "SoakMetricsFile.h"
#include "SoakOptions.h"
#include "SoakOutput.h"
#include "SoakProgress.h"
#include "SoakReportFile.h"
#include "SoakSummary.h"
#include "SoakText.h"
#include "TestWave.h"
#include "TolvaneVersion.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Progress: redrawn this often on a terminal; a plain line this often otherwise.
constexpr milliseconds RedrawPeriod(250);
constexpr std::chrono::seconds PlainLinePeriod(10);

// Plays the frame once on each device. The playback runs on a thread of its own so that a signal
// is obeyed while a stalled frame waits for its releasing resets: the program then ends at once
// (the process's end closes the device), non-zero because the frame did not play.
int PlayOnceOn(const std::vector<TChosenDevice> &devices, const TOptions &o, const TARBWave &wave) {
    int status = exOk;
    for (const TChosenDevice &d : devices) {
        SetStreamKindOf(d.Index, d.Kind);
        ConfigureDevice(d.Index);
        TPlayResult played;
        bool done = false;
        std::thread player([&] {
            const TPlayResult result = PlayOnce(d.Index, wave, o.RateHz, o.Factor());
            {
                std::lock_guard<std::mutex> hold(MainLock);
                played = result;
                done = true;
            }
            MainWake.notify_all();
        });
        {
            std::unique_lock<std::mutex> hold(MainLock);
            MainWake.wait(hold, [&] { return done || StopRequested.load(); });
            if (!done) {
                hold.unlock();
                Out.Message(Format("device %u: interrupted by a signal: the frame did not play "
                                   "(it was still waiting for chip resets at %d Hz)",
                                   d.Index, o.RateHz));
                std::fflush(nullptr);
                // The player is blocked inside the library; nothing else is left to write.
                std::_Exit(exInterrupted);
            }
        }
        player.join();
        const std::string label = Format("device %u: ", d.Index);
        if (played.OpenStatus != 0 || (played.FrameStatus != 0 && played.Resets == 0)) {
            Out.Message(label +
                        Format("the device did not play the frame (the library's status "
                               "%u); it has stopped answering",
                               played.OpenStatus != 0 ? played.OpenStatus : played.FrameStatus));
            status = exNotAnswering;
        } else if (played.Resets > 0) {
            Out.Line(label + Format("the frame stalled at %d Hz and was released by %d chip "
                                    "reset%s",
                                    o.RateHz, played.Resets, played.Resets == 1 ? "" : "s"));
        } else {
            Out.Line(label + Format("played the frame once at %d Hz", o.RateHz));
        }
    }
    return status;
}

// The log directory, created (parents included) when missing, with the directories made in made
// (the deepest first); false with the message given.
bool PrepareLogDirectory(const fs::path &logDir, std::vector<fs::path> &made) {
    std::error_code ec;
    if (!logDir.empty() && !fs::exists(logDir, ec)) {
        for (fs::path up = logDir; !up.empty() && !fs::exists(up, ec); up = up.parent_path()) {
            made.push_back(up);
            if (up == up.parent_path())
                break;
        }
        if (!fs::create_directories(logDir, ec) && ec) {
            Out.Message("the logs cannot be written: cannot create the directory \"" +
                        PathText(logDir) + "\": " + ValidUtf8(ec.message()));
            return false;
        }
    }
    std::string error;
    if (!CheckLogDirectory(logDir, error)) {
        // A directory that is there but answers "no such file" to a new file in it (/proc) is a
        // file system that takes no files, not a missing directory.
        const std::string missing = std::generic_category().message(ENOENT);
        if (fs::is_directory(logDir.empty() ? fs::path(".") : logDir, ec) &&
            error.size() >= missing.size() &&
            error.compare(error.size() - missing.size(), missing.size(), missing) == 0)
            error += " (the directory is there, but its file system makes no files in it)";
        Out.Message("the logs cannot be written: " + error);
        return false;
    }
    return true;
}

// Removes the directories a refused start made, the deepest first; only empty ones go.
void RemoveMade(const std::vector<fs::path> &made) {
    std::error_code ec;
    for (const fs::path &dir : made)
        fs::remove(dir, ec);
}

// What one batch's parts share, from the start check to the reports.
struct TBatch {
    TBatch(const TOptions &o, const std::vector<TChosenDevice> &devices, const TARBWave &wave)
        : O(o), Devices(devices), Wave(wave) {}

    const TOptions &O;
    const std::vector<TChosenDevice> &Devices;
    const TARBWave &Wave;
    uint32_t Seed = 0;
    TPlan Plan;
    fs::path LogDir; // absolute; empty: the working directory
    std::optional<TSequentialTest> Sequential;
    // What each device's sequential test found during its run; written by its controlling
    // thread only, read after the join.
    std::vector<std::optional<TSequentialResult>> Verdicts;
    Clock::time_point Started;
};

// Everything that can refuse is checked before any run starts, so a refusal leaves nothing: what
// is at the outputs' names first, then the log directory (which may make the directory an output
// goes in), then the outputs themselves.
bool CheckBeforeStart(TBatch &b) {
    const TOptions &o = b.O;
    // Absolute, so that messages and the summary name files the same way whatever reads them.
    std::error_code ec;
    b.LogDir = o.LogDir.empty() ? fs::path() : fs::absolute(o.LogDir, ec);
    const std::pair<const char *, std::string> outputs[] = {
        {"--json", o.Json}, {"--junit", o.JUnit}, {"--metrics-file", o.MetricsFile}};
    const auto refuse = [](const char *option, const std::string &path, const std::string &why) {
        Out.Message(std::string(option) + ": cannot write \"" + ValidUtf8(path) + "\": " + why);
        return false;
    };
    for (const auto &[option, path] : outputs)
        if (!path.empty() && path != "-")
            if (const std::string what = NotReplaceable(path); !what.empty())
                return refuse(option, path, "it is " + what);
    std::vector<fs::path> made;
    if (!PrepareLogDirectory(b.LogDir, made)) {
        RemoveMade(made);
        return false;
    }
    std::string error;
    for (const auto &[option, path] : {outputs[0], outputs[1]}) {
        if (!path.empty() && path != "-" && !CheckReportTarget(path, error)) {
            RemoveMade(made);
            return refuse(option, path, error);
        }
    }
    if (!o.MetricsFile.empty() &&
        !StartMetrics(fs::absolute(o.MetricsFile, ec), b.Devices, o.Labels)) {
        RemoveMade(made);
        return false;
    }
    if (!made.empty())
        Out.Line("created the log directory " + PathText(b.LogDir));
    if (!o.MetricsFile.empty() && fs::path(o.MetricsFile).extension() != ".prom")
        Out.Message("--metrics-file: \"" + ValidUtf8(o.MetricsFile) +
                    "\" is not named *.prom: node_exporter's textfile collector reads only those");
    return true;
}

// Which library drives the devices, so that a run on the stand-in never passes for one on devices.
std::string LibraryLine() {
    return "device library: " + PathText(PELDAQPath()) +
           (PELDAQIsStandIn() ? " (the stand-in, which simulates devices)" : "");
}

// The start line, and the sequential test's plan when there is one.
void AnnounceBatch(const TBatch &b) {
    const TOptions &o = b.O;
    Out.Line(
        Format("tolvane-soak %s: seed %u, start rate %d Hz, timeout %sx, auto reset %s%s%s",
               TOLVANE_VERSION, b.Seed, o.RateHz, o.Timeout.c_str(), o.AutoReset() ? "on" : "off",
               o.DurationS > 0 ? (", duration " + o.Duration).c_str() : "",
               o.Tests > 0 ? Format(", %lld tests per device", (long long)o.Tests).c_str() : "") +
        (o.RatesLowHz != MinRateIndex * 100 || o.RatesHighHz != MaxRateIndex * 100
             ? Format(", random rates %d to %d Hz", o.RatesLowHz, o.RatesHighHz)
             : ""));
    if (!o.Labels.empty()) {
        std::string labels;
        for (const auto &[key, value] : o.Labels)
            labels += (labels.empty() ? "" : ", ") + key + "=" + value;
        Out.Line("labels: " + labels);
    }
    Out.Line(LibraryLine());
    if (!b.Sequential)
        return;
    const TSequentialTest &test = *b.Sequential;
    const TSequentialPlan &p = test.Plan();
    Out.Line(Format("sequential test per device: accept at %s resets per test, reject at %s "
                    "(risks %s and %s); reject when resets >= %s + %s x tests, accept when "
                    "resets <= -%s + %s x tests",
                    Ratio(p.Lambda0).c_str(), Ratio(p.Lambda1).c_str(), Ratio(p.Alpha).c_str(),
                    Ratio(p.Beta).c_str(), Ratio(test.RejectIntercept()).c_str(),
                    Ratio(test.Slope()).c_str(), Ratio(test.AcceptIntercept()).c_str(),
                    Ratio(test.Slope()).c_str()));
}

// Judges a run's sequential test after each of its completed tests, on its worker, so that the
// run ends with the test at which a line is crossed; the verdict goes to found (read after the
// run's driver has been joined).
std::function<bool(int64_t, int64_t)> EndOnVerdict(std::optional<TSequentialResult> *found,
                                                   const TSequentialTest *test) {
    return [found, test](int64_t tests, int64_t resets) {
        const TVerdict verdict = test->Judge(tests, resets);
        if (verdict == TVerdict::Undecided)
            return false;
        TSequentialResult result;
        result.Verdict = verdict;
        result.DuringRun = true;
        result.Tests = tests;
        result.Resets = resets;
        *found = result;
        return true;
    };
}

// The seed of a device's run: its own in a batch of several (unless --same-rates).
uint32_t SeedOf(const TBatch &b, const TChosenDevice &d) {
    return b.Devices.size() > 1 && !b.O.SameRates ? DeviceSeed(b.Seed, d.Index) : b.Seed;
}

TSoakSettings SettingsOf(const TBatch &b, TDeviceRun &r) {
    TSoakSettings settings;
    settings.DeviceIndex = r.Device.Index;
    settings.Wave = b.Wave;
    settings.StartHz = b.O.RateHz;
    settings.Factor = b.O.Factor();
    settings.Seed = SeedOf(b, r.Device);
    settings.LowestHz = b.O.RatesLowHz;
    settings.HighestHz = b.O.RatesHighHz;
    settings.MaxTests = b.O.Tests;
    settings.LogDir = b.LogDir;
    if (b.Devices.size() > 1)
        settings.LogSuffix = Format(" device %u", r.Device.Index);
    settings.About = {std::string("tolvane-soak ") + TOLVANE_VERSION,
                      ProductText(r.Device.ProductId),
                      r.Device.Name,
                      KindName(r.Device.Kind),
                      b.O.AutoReset(),
                      b.O.Labels};
    settings.Notify = r.Driver.Notifier();
    // For tests of what a kill during the stop leaves: the process ends at once at the named step
    // of the stop's files (TStopResult lists them), as a SIGKILL would end it there.
    if (const char *step = std::getenv("TOLVANE_TEST_KILL_AT"))
        settings.OnStopStep = [at = std::string(step)](const char *name) {
            if (at == name)
                std::_Exit(137);
        };
    return settings;
}

// Starts a run on every device; false when one cannot start, after the runs already going are
// stopped with their logs and nothing else has started.
bool StartRuns(TBatch &b) {
    for (const TChosenDevice &d : b.Devices) {
        auto run = std::make_unique<TDeviceRun>();
        run->Device = d;
        std::lock_guard<std::mutex> hold(RunsLock);
        Runs.push_back(std::move(run));
    }
    b.Verdicts.assign(Runs.size(), std::nullopt);
    b.Started = Clock::now();
    for (size_t i = 0; i < Runs.size(); ++i) {
        TDeviceRun &r = *Runs[i];
        SetStreamKindOf(r.Device.Index, r.Device.Kind);
        ConfigureDevice(r.Device.Index);
        TSoakSettings settings = SettingsOf(b, r);
        if (b.Sequential)
            settings.AfterTest = EndOnVerdict(&b.Verdicts[i], &*b.Sequential);
        std::string error;
        if (!r.Run.Start(settings, error)) {
            Out.Message(r.Label() + ": the run cannot start: " + error);
            for (auto &going : Runs)
                if (going->Run.HasWorker())
                    going->Run.Stop();
            return false;
        }
        Out.Line(r.Label() + " (" + ProductText(r.Device.ProductId) + " " + r.Device.Name +
                 "): running" +
                 (settings.Seed != b.Seed ? Format(" with seed %u", settings.Seed) : "") +
                 "; provisional log " + PathText(r.Run.Provisional().Path()));
    }
    return true;
}

// Drives every run to its end, showing progress and keeping the metrics file meanwhile.
void WaitForRuns(TBatch &b) {
    // From the last start, so that every run lasts at least the duration asked for.
    if (b.O.DurationS > 0)
        b.Plan.Deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(b.O.DurationS));
    for (auto &r : Runs)
        DriveRun(*r, b.Plan);
    // A signal that came before the drivers were there.
    if (StopRequested.load())
        for (auto &r : Runs)
            r->Driver.RequestStop();

    const auto period =
        Out.Terminal() ? Clock::duration(RedrawPeriod) : Clock::duration(PlainLinePeriod);
    auto nextShow = Out.Terminal() ? Clock::now() : Clock::now() + period;
    bool told = false;
    const auto allDone = [] {
        return std::all_of(Runs.begin(), Runs.end(),
                           [](const auto &r) { return r->Finished.load(); });
    };
    while (!allDone()) {
        if (StopRequested.load() && !told) {
            Out.Line("stopping: every run ends and writes its log (further signals are ignored)");
            told = true;
        }
        if (Clock::now() >= nextShow) {
            if (!Out.Quiet())
                ShowProgress(b.O, b.Plan, b.Started, b.Sequential);
            nextShow += period;
            if (nextShow < Clock::now())
                nextShow = Clock::now() + period;
        }
        KeepMetrics(b.Devices);
        const auto wakeAt =
            MetricsWait() < nextShow - Clock::now() ? Clock::now() + MetricsWait() : nextShow;
        std::unique_lock<std::mutex> hold(MainLock);
        MainWake.wait_until(hold, wakeAt,
                            [&] { return (StopRequested.load() && !told) || allDone(); });
    }
    for (auto &r : Runs)
        r->Driver.Wait();
    Out.EndProgress();
}

// The batch's results, from the ended runs.
TSummary SummaryOf(const TBatch &b) {
    const TOptions &o = b.O;
    TSummary summary;
    summary.Version = TOLVANE_VERSION;
    summary.Library = PathText(PELDAQPath());
    summary.StandIn = PELDAQIsStandIn();
    summary.Seed = b.Seed;
    summary.SameRates = o.SameRates || b.Devices.size() == 1;
    summary.RatesLowHz = o.RatesLowHz;
    summary.RatesHighHz = o.RatesHighHz;
    summary.Labels = o.Labels;
    summary.StartRateHz = o.RateHz;
    summary.Timeout = o.Timeout == "12.5" ? 12.5 : 1.25;
    summary.AutoReset = o.AutoReset();
    if (o.DurationS > 0)
        summary.LimitDurationS = o.DurationS;
    if (o.Tests > 0)
        summary.LimitTests = o.Tests;
    if (b.Sequential) {
        summary.SequentialPlan = b.Sequential->Plan();
        summary.Discrimination = o.Discrimination;
    }
    summary.Interrupted = StopRequested.load();
    Clock::time_point lastStopTime = b.Started;
    for (size_t i = 0; i < Runs.size(); ++i) {
        TDeviceRun &r = *Runs[i];
        summary.Devices.push_back(SummarizeDevice(r, o, b.Verdicts[i]));
        summary.Devices.back().Seed = SeedOf(b, r.Device);
        lastStopTime = std::max(lastStopTime, r.StopTime);
    }
    summary.Start = summary.Devices.front().Start;
    summary.Stop = summary.Devices.front().Stop;
    for (const TDeviceSummary &d : summary.Devices) {
        summary.Start = std::min(summary.Start, d.Start);
        summary.Stop = std::max(summary.Stop, d.Stop);
    }
    summary.DurationS = std::chrono::duration<double>(lastStopTime - b.Started).count();
    SummarizeBatch(summary, o);
    return summary;
}

// The summary's text, and on standard error (quiet or not) the messages that decide the status.
void TellOutcome(const TSummary &summary) {
    for (const std::string &line : SummaryText(summary))
        Out.Line(line);
    for (const TDeviceSummary &d : summary.Devices) {
        if (d.ProvisionalFailures > 0)
            Out.Message(d.Label +
                        Format(": %llu writes of the provisional log failed during the run; the "
                               "latest: ",
                               (unsigned long long)d.ProvisionalFailures) +
                        d.ProvisionalError);
        if (!d.ProvisionalNotRemoved.empty())
            Out.Message(d.Label + ": the log is written, but the provisional log stays: " +
                        d.ProvisionalNotRemoved);
        if (d.EventsFailures > 0)
            Out.Message(d.Label +
                        Format(": %llu writes of the events file failed; %llu events are not in "
                               "it; the latest: ",
                               (unsigned long long)d.EventsFailures,
                               (unsigned long long)d.EventsUnwritten) +
                        d.EventsError);
        if (d.EndedBy == TEndedBy::NotAnswering)
            Out.Message(d.Label + NotAnsweringText(d) + "; the run stopped itself" +
                        (d.LogWritten ? "" : " and its log could not be written"));
        if (!d.LogWritten)
            Out.Message(
                d.Label + ": the log could not be written: " + d.LogError +
                (d.ProvisionalKept ? "; the provisional log stays: " + d.ProvisionalLog : ""));
    }
    if (summary.ExitStatus == exThreshold || summary.ExitStatus == exInterrupted)
        Out.Message(summary.Reason);
}

// The metrics file's last write, the JUnit report and the JSON summary; a failure to write one
// makes the status 5 (unless a device stopped answering) and the summary says so.
void WriteReports(TSummary &summary, const TBatch &b) {
    const auto reportFailed = [&summary] {
        if (summary.ExitStatus != exNotAnswering) {
            summary.ExitStatus = exLogNotWritten;
            summary.Reason = "a report could not be written";
        }
    };
    if (!FinishMetrics(b.Devices, summary.ExitStatus))
        reportFailed();
    if (!b.O.JUnit.empty() && !WriteReport("--junit", b.O.JUnit, SummaryJUnit(summary, HostName())))
        reportFailed();
    summary.OutputError = Out.WriteError();
    if (!b.O.Json.empty() && !WriteReport("--json", b.O.Json, SummaryJson(summary)))
        reportFailed();
}

// The soak batch on the devices chosen: start, wait, summary and reports.
int RunBatch(const TOptions &o, const std::vector<TChosenDevice> &devices, const TARBWave &wave) {
    TBatch batch(o, devices, wave);
    if (o.Seed) {
        batch.Seed = *o.Seed;
    } else {
        Randomize();
        batch.Seed = RandomSeed();
    }
    batch.Plan.AutoReset = o.AutoReset();
    if (o.MaxStallSeconds)
        batch.Plan.MaxStall = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*o.MaxStallSeconds));
    if (!CheckBeforeStart(batch))
        return exLogNotWritten;
    if (o.Sequential)
        batch.Sequential.emplace(SequentialPlanOf(o));
    AnnounceBatch(batch);
    if (!StartRuns(batch)) {
        FinishMetrics(devices, exLogNotWritten);
        return exLogNotWritten;
    }
    WaitForRuns(batch);
    TSummary summary = SummaryOf(batch);
    TellOutcome(summary);
    WriteReports(summary, batch);
    Out.Line(Format("exit status %d", summary.ExitStatus));
    return summary.ExitStatus;
}

int Main(int argc, char **argv) {
    // Comparing logs runs no device and needs none of the run's signals.
    if (argc > 1 && std::string_view(argv[1]) == "compare") {
        IgnoreBrokenPipe();
        return CompareMain(argc - 1, argv + 1);
    }
    // First, before any thread exists: the threads started later inherit the blocked signals.
    TEndSignals endSignals([](int) {
        // The first signal stops every run; more during the stop change nothing.
        if (!StopRequested.exchange(true))
            RequestStop();
    });
    IgnoreBrokenPipe();

    TOptions o;
    if (const auto ended = ParseOptions(argc, argv, o))
        return *ended;
    Out.Setup(o.Json == "-" ? stderr : stdout, o.Quiet);

    if (!LoadPELDAQ()) {
        Out.Message(LibraryMissingText());
        return exNoDevice;
    }
    if (o.RequireDeviceLibrary && PELDAQIsStandIn()) {
        Out.Message("--require-device-library: the library loaded is the stand-in, which "
                    "simulates devices: " +
                    PathText(PELDAQPath()));
        return exNoDevice;
    }
    if (o.List) {
        std::fputs(DeviceListText(ScanDevices(), o.ListAll).c_str(), stdout);
        return exOk;
    }
    std::vector<TChosenDevice> devices;
    if (!ChooseDevices(o, devices))
        return exNoDevice;
    TARBWave wave;
    BuildWave(wave);
    if (o.PlayOnce) {
        Out.Line(LibraryLine());
        return PlayOnceOn(devices, o, wave);
    }
    return RunBatch(o, devices, wave);
}

} // namespace

int main(int argc, char **argv) {
    return Main(argc, argv);
}
