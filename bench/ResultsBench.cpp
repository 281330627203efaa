// The results view on the offscreen platform, in-process: the UI thread's time for one live
// refresh (the call and the painting it causes), opening a log of all 43660 rates until the plot
// has been painted, the report of a night's log with its events file against opening the same
// log in the view, a night's log with and without its events file, and the peak memory that an
// events file of 256 MiB adds. Each repetition's manual time is the figure measured; counters
// split it.
#include "LogReader.h"
#include "NightLog.h"
#include "ResultsReport.h"
#include "ResultsUnit.h"
#include "RunEvents.h"
#include "RunReport.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of the calling thread, in ms: what the UI thread itself spent, whatever else the
// machine was doing meanwhile.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Counts the paint events a widget has been sent.
class TPaintCounter : public QObject {
public:
    int Paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

// Handles what is pending, the paint that a change schedules included (the chart's scene reports
// its change through a queued call first, the view's paint follows).
void Settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

QTemporaryDir *Scratch = nullptr;

QString WriteLog(const QString &name, const TRateStats &table) {
    const QString path = Scratch->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::fromStdString(ReportBytes(table, '.'))) < 0)
        return QString();
    return path;
}

// One live refresh as the main window would make it during a night's run: a snapshot that has a
// few more tests than the last one, shown in a window that is on screen. Argument: 0 the live
// series alone, 1 next to a night's log.
void BM_ResultsLiveRefresh(benchmark::State &state) {
    TResultsForm form;
    form.resize(960, 720);
    form.show();
    if (state.range(0) == 1) {
        const QString log = WriteLog("night.log", *bench::NightTable(20261214));
        if (log.isEmpty() || !form.OpenLogs({log})) {
            state.SkipWithError("the night's log could not be written or read");
            return;
        }
    }
    auto table = bench::NightTable(20261215, 6.0);
    form.ShowLive(*table, "Current run");
    Settle();
    TPaintCounter painted;
    form.ChartView->viewport()->installEventFilter(&painted);

    std::mt19937 random(3);
    std::uniform_int_distribution<int32_t> index(MinRateIndex, MaxRateIndex);
    double callMs = 0;
    double paintMs = 0;
    double cpuMs = 0;
    int paints = 0;
    for (auto _ : state) {
        // A snapshot comes every 2 s: about two tests more at random rates, one reset.
        for (int i = 0; i < 2; ++i)
            ++(*table)[static_cast<size_t>(index(random))].Tests;
        TRateStat &hit = (*table)[static_cast<size_t>(index(random))];
        if (hit.Tests > 0)
            ++hit.Resets;
        const int before = painted.Paints;
        const double cpu0 = ThreadCpuMs();
        const auto t0 = Clock::now();
        form.ShowLive(*table, "Current run");
        const auto t1 = Clock::now();
        Settle();
        const auto t2 = Clock::now();
        cpuMs += ThreadCpuMs() - cpu0;
        paints += painted.Paints - before;
        callMs += Ms(t1 - t0);
        paintMs += Ms(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["call_ms"] = callMs / n;
    state.counters["paint_ms"] = paintMs / n;
    state.counters["total_ms"] = (callMs + paintMs) / n;
    state.counters["ui_cpu_ms"] = cpuMs / n;
    state.counters["paints"] = paints / n;
    state.counters["series"] = static_cast<double>(form.Series().size());
}

// From asking the view to open a log of every rate until its plot has been painted, in a results
// window already on screen. Reading and parsing alone is measured beside it.
void BM_ResultsOpenFullLog(benchmark::State &state) {
    const QString log = WriteLog("full.log", *bench::FullTable());
    if (log.isEmpty()) {
        state.SkipWithError("the full log could not be written");
        return;
    }
    double readMs = 0;
    double openMs = 0;
    double paintMs = 0;
    for (auto _ : state) {
        // Reading alone, the peer.
        auto table = std::make_unique<TRateStats>();
        TLogError error;
        const auto r0 = Clock::now();
        const bool read = ReadRunLog(QFile::encodeName(log).toStdString(), *table, error);
        readMs += Ms(Clock::now() - r0);
        if (!read) {
            state.SkipWithError(error.Reason.c_str());
            break;
        }

        TResultsForm form;
        form.resize(960, 720);
        form.show();
        Settle();
        TPaintCounter painted;
        form.ChartView->viewport()->installEventFilter(&painted);
        const auto t0 = Clock::now();
        if (!form.OpenLogs({log})) {
            state.SkipWithError("the view did not open the log");
            break;
        }
        const auto t1 = Clock::now();
        const auto guard = t1 + std::chrono::seconds(5);
        while (painted.Paints == 0 && Clock::now() < guard)
            QCoreApplication::processEvents();
        // The paint is handled within the last processEvents: the time is taken after it.
        const auto t2 = Clock::now();
        if (painted.Paints == 0) {
            state.SkipWithError("the plot was not painted");
            break;
        }
        openMs += Ms(t1 - t0);
        paintMs += Ms(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        state.counters["bands"] = static_cast<double>(form.Series().front()->Bands.size());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = readMs / n;
    state.counters["open_ms"] = openMs / n;
    state.counters["paint_ms"] = paintMs / n;
    state.counters["total_ms"] = (openMs + paintMs) / n;
}

// An events file of a night's size (about 3.4 MiB, as a 14-hour run of the default stand-in
// writes): its start, resets with their releases, the host's lateness now and then, its stop.
QString WriteNightEvents(const QString &name) {
    const QString path = Scratch->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    QByteArray text = R"({"event":"start","utc":"2026-12-14T22:00:00.000Z","t":0.000,)"
                      R"("auto_reset":true,"device":0,"host":"lab-3","kind":"DAC",)"
                      R"("name":"Simulated DAC","product_id":"0x8068","program":"tolvane 1.1.0",)"
                      R"("seed":1,"start_hz":4000000.0,"timeout_factor":1.25})"
                      "\n";
    std::mt19937 random(5);
    std::uniform_real_distribution<double> gap(0.0, 2.4);
    double t = 0;
    for (int reset = 1; text.size() < 3400 * 1024; ++reset) {
        t += gap(random);
        const QByteArray at = QByteArray::number(t, 'f', 3);
        text += R"({"event":"reset","utc":"2026-12-14T23:00:00.000Z","t":)" + at +
                R"(,"by":"watchdog","frame":37,"rate_hz":4203900.0,"reset":)" +
                QByteArray::number(reset) +
                R"(,"still_s":0.028,"test":9120,"worker":"blocked"})"
                "\n";
        text += R"({"event":"release","utc":"2026-12-14T23:00:00.001Z","t":)" + at +
                R"(,"after_s":0.001,"released":true,"reset":)" + QByteArray::number(reset) + "}\n";
        if (reset % 50 == 0)
            text += R"({"event":"host_late","utc":"2026-12-14T23:00:00.002Z","t":)" + at +
                    R"(,"waited_s":0.021,"test":9120,"rate_hz":4203900.0})"
                    "\n";
    }
    text += R"({"event":"stop","utc":"2026-12-15T12:00:00.000Z","t":)" +
            QByteArray::number(t + 1, 'f', 3) +
            R"(,"why":"duration","tests":25000,"resets":20000,"failed_tests":0})"
            "\n";
    if (file.write(text) != text.size())
        return QString();
    return path;
}

// Opens the logs in a new view on screen and waits for the plot's first paint; the time taken.
Clock::duration OpenAndPaint(TResultsForm &form, const QString &log, bool &ok) {
    form.resize(960, 720);
    form.show();
    Settle();
    TPaintCounter painted;
    form.ChartView->viewport()->installEventFilter(&painted);
    const auto t0 = Clock::now();
    ok = form.OpenLogs({log});
    const auto guard = Clock::now() + std::chrono::seconds(30);
    while (ok && painted.Paints == 0 && Clock::now() < guard)
        QCoreApplication::processEvents();
    ok = ok && painted.Paints > 0;
    return Clock::now() - t0;
}

// The report of a night's log with its events file beside it: the view opened on it, then the
// page written, against opening the same log in the view alone.
void BM_ReportOfANight(benchmark::State &state) {
    const QString log = WriteLog("night.log", *bench::NightTable(20261214, 14.0));
    if (log.isEmpty() || WriteNightEvents("night.events.jsonl").isEmpty()) {
        state.SkipWithError("the night's log or events file could not be written");
        return;
    }
    const QString page = Scratch->filePath("night.html");
    double openMs = 0;
    double reportMs = 0;
    double pageBytes = 0;
    for (auto _ : state) {
        bool ok = false;
        {
            TResultsForm alone;
            openMs += Ms(OpenAndPaint(alone, log, ok));
        }
        TResultsForm form;
        const auto opened = OpenAndPaint(form, log, ok);
        const auto t0 = Clock::now();
        QString error;
        ok = ok && WriteResultsReport(form, page, &error);
        const auto written = Clock::now() - t0;
        if (!ok) {
            state.SkipWithError(("the report was not written: " + error).toStdString().c_str());
            break;
        }
        reportMs += Ms(opened + written);
        pageBytes = static_cast<double>(QFile(page).size());
        state.SetIterationTime(std::chrono::duration<double>(opened + written).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["open_ms"] = openMs / n;
    state.counters["report_ms"] = reportMs / n;
    state.counters["report_over_open"] = reportMs / std::max(openMs, 1e-9);
    state.counters["page_kib"] = pageBytes / 1024;
    state.counters["events_kib"] =
        static_cast<double>(QFile(Scratch->filePath("night.events.jsonl")).size()) / 1024;
}

// An events file of about bytes beside a night's log: a start, then resets with their releases
// and some host lateness spread over hours, as the program writes them.
bool WriteEvents(const QString &path, size_t bytes, double hours) {
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file)
        return false;
    std::fprintf(file, "{\"event\":\"start\",\"utc\":\"2026-12-15T20:00:00.000Z\",\"t\":0.000,"
                       "\"auto_reset\":true,\"device\":0,\"host\":\"lab-3\",\"kind\":\"DAC\","
                       "\"log\":\"20261215 200000 (running).log\",\"log_dir\":\"/var/lib/x\","
                       "\"name\":\"PEL DAQ 1\",\"product_id\":\"0x8068\","
                       "\"program\":\"tolvane-soak 1.1.0\",\"seed\":2718,"
                       "\"start_hz\":4000000.0,\"timeout_factor\":1.25}\n");
    // Each reset with its release, and every tenth with a host lateness, takes about 300 bytes:
    // the resets are spread over the hours, and the writing stops at the size.
    const size_t resets = std::max<size_t>(1, bytes / 300);
    const double step = hours * 3600 / static_cast<double>(resets);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> rate(441, 44100);
    for (size_t i = 1; std::ftell(file) < static_cast<long>(bytes); ++i) {
        const double t = static_cast<double>(i) * step;
        const int hz = rate(random) * 100;
        std::fprintf(file,
                     "{\"event\":\"reset\",\"utc\":\"2026-12-15T21:02:13.517Z\",\"t\":%.3f,"
                     "\"by\":\"watchdog\",\"frame\":37,\"rate_hz\":%d.0,\"reset\":%zu,"
                     "\"still_s\":0.028,\"test\":%zu,\"worker\":\"blocked\"}\n"
                     "{\"event\":\"release\",\"utc\":\"2026-12-15T21:02:13.518Z\",\"t\":%.3f,"
                     "\"after_s\":0.001,\"released\":true,\"reset\":%zu}\n",
                     t, hz, i, i * 3, t + 0.001, i);
        if (i % 10 == 0)
            std::fprintf(file,
                         "{\"event\":\"host_late\",\"utc\":\"2026-12-15T21:02:14.000Z\","
                         "\"t\":%.3f,\"waited_s\":0.004,\"test\":%zu,\"rate_hz\":%d.0}\n",
                         t + 0.5, i * 3, hz);
    }
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}

// The process's peak resident memory in bytes since the last ResetPeak (VmHWM).
double PeakBytes() {
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib * 1024;
}

// Lets the peak start again from what is resident now (Linux: "5" to clear_refs).
bool ResetPeak() {
    std::FILE *refs = std::fopen("/proc/self/clear_refs", "w");
    if (!refs)
        return false;
    const bool done = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && done;
}

// Opens paths in a results window already on screen and waits until both the plot and the
// timeline have been painted; the time from the call on, in ms, or a negative number on failure
// (or when the timeline shows no events file though one was wanted).
double OpenAndPaint(const QStringList &paths, bool withEvents) {
    TResultsForm form;
    form.resize(960, 720);
    form.show();
    Settle();
    TPaintCounter plot;
    TPaintCounter timeline;
    form.ChartView->viewport()->installEventFilter(&plot);
    form.TimelineView->viewport()->installEventFilter(&timeline);
    const auto t0 = Clock::now();
    if (!form.OpenLogs(paths) || form.Timelines().empty() == withEvents)
        return -1;
    const auto guard = Clock::now() + std::chrono::seconds(30);
    while ((plot.Paints == 0 || timeline.Paints == 0) && Clock::now() < guard)
        QCoreApplication::processEvents();
    const auto t1 = Clock::now();
    return plot.Paints > 0 && timeline.Paints > 0 ? Ms(t1 - t0) : -1;
}

// A night's log (14 hours) opened alone (0), and with its events file of a night's size (1, the
// size the events file's figure extrapolates: 3.4 MiB), until the plot and the timeline are
// painted.
void BM_ResultsOpenWithEvents(benchmark::State &state) {
    const bool withEvents = state.range(0) == 1;
    const QString log = WriteLog("night of 14 h.log", *bench::NightTable(11, 14.0));
    const QString events = Scratch->filePath("night of 14 h.events.jsonl");
    QFile::remove(events);
    if (log.isEmpty() || (withEvents && !WriteEvents(events, 3565158, 14.0))) {
        state.SkipWithError("the log or its events file could not be written");
        return;
    }
    double totalMs = 0;
    double readMs = 0;
    for (auto _ : state) {
        if (withEvents) {
            // Reading the events file alone, for where the time goes.
            TEventCounts counts;
            std::string error;
            const auto r0 = Clock::now();
            if (!ReadEventCounts(std::filesystem::path(events.toStdString()), counts, error)) {
                state.SkipWithError(error.c_str());
                break;
            }
            readMs += Ms(Clock::now() - r0);
        }
        const double ms = OpenAndPaint({log}, withEvents);
        if (ms < 0) {
            state.SkipWithError("the view did not open and paint the log");
            break;
        }
        totalMs += ms;
        state.SetIterationTime(ms / 1000);
    }
    state.counters["total_ms"] = totalMs / static_cast<double>(state.iterations());
    state.counters["read_events_ms"] = readMs / static_cast<double>(state.iterations());
    state.counters["events_bytes"] = withEvents ? static_cast<double>(QFileInfo(events).size()) : 0;
    QFile::remove(events);
}

// Peak resident memory while a night's log is opened with an events file of 256 MiB, against
// the same log opened alone: what reading the events file adds to the view's own.
void BM_ResultsEventsFileMemory(benchmark::State &state) {
    const QString log = WriteLog("month.log", *bench::NightTable(12, 14.0));
    const QString events = Scratch->filePath("month.events.jsonl");
    // The largest events file read: 256 MiB.
    if (log.isEmpty() || !WriteEvents(events, MaxEventsBytes - 4096, 30 * 24.0)) {
        state.SkipWithError("the log or its events file could not be written");
        return;
    }
    const QString alone = Scratch->filePath("alone.log");
    QFile::remove(alone);
    QFile::copy(log, alone);
    double aloneBytes = 0;
    double withBytes = 0;
    double openMs = 0;
    for (auto _ : state) {
        if (!ResetPeak()) {
            state.SkipWithError("the peak memory cannot be reset here (/proc/self/clear_refs)");
            break;
        }
        if (OpenAndPaint({alone}, false) < 0) {
            state.SkipWithError("the view did not open the log alone");
            break;
        }
        aloneBytes = std::max(aloneBytes, PeakBytes());
        ResetPeak();
        const double ms = OpenAndPaint({log}, true);
        if (ms < 0) {
            state.SkipWithError("the view did not open the log with its events file");
            break;
        }
        withBytes = std::max(withBytes, PeakBytes());
        openMs += ms;
        state.SetIterationTime(ms / 1000);
    }
    state.counters["alone_mib"] = aloneBytes / 1048576;
    state.counters["with_events_mib"] = withBytes / 1048576;
    state.counters["above_mib"] = (withBytes - aloneBytes) / 1048576;
    state.counters["events_mib"] = static_cast<double>(QFileInfo(events).size()) / 1048576;
    state.counters["open_ms"] = openMs / static_cast<double>(state.iterations());
    QFile::remove(events);
}

BENCHMARK(BM_ResultsLiveRefresh)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportOfANight)
    ->Iterations(3)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultsOpenFullLog)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultsOpenWithEvents)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultsEventsFileMemory)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "bench: no temporary directory for the logs\n");
        return 1;
    }
    Scratch = &scratch;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
