// The results view on the offscreen platform, in-process: the UI thread's time for one live
// refresh (the call and the painting it causes), opening a log of all 43660 rates until the plot
// has been painted, and the report of a night's log with its events file against opening the same
// log in the view. Each repetition's manual time is the figure measured; counters split it.
#include "LogReader.h"
#include "NightLog.h"
#include "ResultsReport.h"
#include "ResultsUnit.h"
#include "RunReport.h"

#include <QApplication>
#include <QFile>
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
        ok = ok && WriteResultsReport(form, TReportSides{}, page, &error);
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
