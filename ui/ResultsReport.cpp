#include "ResultsReport.h"

#include "HtmlReport.h"
#include "LogReader.h"
#include "RateStatistics.h"
#include "ResultsExport.h"
#include "ResultsUnit.h"
#include "RunFiles.h"

#include <QAbstractAxis>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QLegend>
#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

// The bands listed as the worst, across every series.
constexpr size_t WorstBandsShown = 15;

std::filesystem::path PathOf(const QString &path) {
    return std::filesystem::path(path.toStdU16String());
}

// The chart's texts grow by this much in the report, whose page shows the chart wider than a
// window does, so that they read at the page's own size.
constexpr double ReportFontScale = 1.4;
constexpr double TimelineFontScale = 1.15;

// Scales every text of a chart while it lives, and puts the fonts back after.
class TScaledFonts {
public:
    TScaledFonts(QChart *chart, double scale) : FChart(chart) {
        FSetters.push_back(
            {chart->titleFont(), [chart](const QFont &f) { chart->setTitleFont(f); }});
        QLegend *legend = chart->legend();
        FSetters.push_back({legend->font(), [legend](const QFont &f) { legend->setFont(f); }});
        for (QAbstractAxis *axis : chart->axes()) {
            FSetters.push_back(
                {axis->labelsFont(), [axis](const QFont &f) { axis->setLabelsFont(f); }});
            FSetters.push_back(
                {axis->titleFont(), [axis](const QFont &f) { axis->setTitleFont(f); }});
        }
        for (const auto &[font, set] : FSetters) {
            QFont scaled = font;
            scaled.setPointSizeF(font.pointSizeF() * scale);
            set(scaled);
        }
        Relayout();
    }
    ~TScaledFonts() {
        for (const auto &[font, set] : FSetters)
            set(font);
        Relayout();
    }
    TScaledFonts(const TScaledFonts &) = delete;
    TScaledFonts &operator=(const TScaledFonts &) = delete;

private:
    void Relayout() {
        if (QGraphicsLayout *layout = FChart->layout()) {
            layout->invalidate();
            layout->activate();
        }
    }

    QChart *FChart;
    std::vector<std::pair<QFont, std::function<void(const QFont &)>>> FSetters;
};

// The chart's scene as an inline <svg> element: the generator's XML prolog and doctype dropped.
std::string InlineSvg(QChartView *view, const QString &title, double scale) {
    const TScaledFonts fonts(view->chart(), scale);
    const QByteArray svg = ChartSvg(view, title, QString());
    const qsizetype at = svg.indexOf("<svg");
    return at < 0 ? std::string() : svg.mid(at).toStdString();
}

TReportRate RateOf(int64_t resets, int64_t tests, double level) {
    const TRateEstimate e = EstimateRate(resets, tests, level);
    return {tests, resets, e.Rate, e.Interval.Lower, e.Interval.Upper};
}

TReportRate RateOf(const TRateEstimate &e) {
    return {e.Tests, e.Resets, e.Rate, e.Interval.Lower, e.Interval.Upper};
}

std::vector<TReportRun> RunsOf(const QStringList &paths) {
    std::vector<TReportRun> runs;
    for (const QString &given : paths) {
        const TRunFiles files = PairRunFiles(PathOf(given));
        TReportRun run;
        run.Name = (files.Log.empty() ? QFileInfo(given).fileName()
                                      : QString::fromStdU16String(files.Log.filename().u16string()))
                       .toStdString();
        if (files.ReadEvents) {
            std::string why;
            run.HasFacts = ReadRunFacts(files.Events, run.Facts, why);
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

std::vector<TReportBand> WorstBands(const TResultsForm &form, double level) {
    std::vector<TReportBand> bands;
    for (const auto &series : form.Series())
        for (const TBand &band : series->Bands)
            if (band.Tests > 0)
                bands.push_back({series->Name.toStdString(), band.FirstHz, band.LastHz,
                                 RateOf(band.Resets, band.Tests, level)});
    std::stable_sort(bands.begin(), bands.end(), [](const TReportBand &a, const TReportBand &b) {
        return a.Figures.Lower > b.Figures.Lower;
    });
    if (bands.size() > WorstBandsShown)
        bands.resize(WorstBandsShown);
    return bands;
}

bool SideTotals(const QStringList &logs, TRateTotals &sum, QString *error) {
    for (const QString &path : logs) {
        const TRunFiles files = PairRunFiles(PathOf(path));
        const QString log =
            files.Log.empty() ? path : QString::fromStdU16String(files.Log.u16string());
        auto table = std::make_unique<TRateStats>();
        TLogError why;
        if (!ReadRunLog(QFile::encodeName(log).toStdString(), *table, why)) {
            if (error)
                *error = QString::fromStdString(LogErrorText(Native(log).toStdString(), why));
            return false;
        }
        AddTable(sum, *table);
    }
    return true;
}

TReportComparisonRow RowOf(const TBandComparison &band, std::string what) {
    TReportComparisonRow row;
    row.What = std::move(what);
    row.Baseline = RateOf(band.Baseline);
    row.Candidate = RateOf(band.Candidate);
    row.Judged = band.Verdict != TBandVerdict::bvNotJudged;
    row.Ratio = band.Ratio.Ratio;
    row.Lower = band.Ratio.Interval.Lower;
    row.Upper = band.Ratio.Interval.Upper;
    row.PWorse = band.Ratio.PWorse;
    if (band.Verdict == TBandVerdict::bvWorse)
        row.Verdict = "worse";
    else if (band.Verdict == TBandVerdict::bvBetter)
        row.Verdict = "better";
    else
        row.Why = BandVerdictName(band.Verdict);
    return row;
}

bool Comparison(const TReportSides &sides, double level, TReportInput &in, QString *error) {
    auto baseline = std::make_unique<TRateTotals>();
    auto candidate = std::make_unique<TRateTotals>();
    baseline->fill(TRateTotal{});
    candidate->fill(TRateTotal{});
    if (!SideTotals(sides.Baseline, *baseline, error) ||
        !SideTotals(sides.Candidate, *candidate, error))
        return false;
    TCompareSettings settings;
    settings.Level = level;
    TRunComparison result;
    CompareTables(*baseline, *candidate, settings, result);
    in.FalseDiscoveryRate = settings.Fdr;
    int notJudged = 0;
    for (const TBandComparison &band : result.Bands) {
        if (band.Verdict == TBandVerdict::bvNotJudged) {
            notJudged += band.Baseline.Tests > 0 || band.Candidate.Tests > 0;
            continue;
        }
        in.Comparison.push_back(
            RowOf(band, BandRange({band.FirstHz, band.LastHz, 0, 0}).toStdString()));
    }
    if (notJudged > 0)
        in.ComparisonNote = std::to_string(notJudged) + (notJudged == 1 ? " band" : " bands") +
                            " with tests not judged: fewer than " +
                            std::to_string(settings.MinTests) + " tests on a side.";
    TReportComparisonRow overall = RowOf(result.Overall, "overall");
    // The overall line is found worse or better by its own interval, not among the bands.
    if (result.Overall.Verdict == TBandVerdict::bvNotJudged && overall.Baseline.Tests > 0 &&
        overall.Candidate.Tests > 0)
        overall.Judged = true;
    in.Comparison.push_back(overall);
    return true;
}

} // namespace

QByteArray ResultsReportHtml(const TResultsForm &form, const TReportSides &sides, QString *error) {
    const double level = DefaultConfidenceLevel;
    TReportInput in;
    in.Title = "Tolvane soak report";
    in.Generated =
        (QStringLiteral("Written by %1 %2 at %3")
             .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                  QDateTime::currentDateTimeUtc().toString(Qt::ISODate)))
            .toStdString();
    in.Level = level;
    in.Runs = RunsOf(form.LogPaths());
    for (const auto &series : form.Series())
        in.Summary.push_back(
            {series->Name.toStdString(), RateOf(series->Resets, series->Tests, level)});
    in.BandPlotSvg = InlineSvg(form.ChartView, "Resets per test by band", ReportFontScale);
    // The timeline is lower than the plot: its texts grow less, so that its ticks keep room.
    if (!form.Timelines().empty())
        in.TimelineSvg = InlineSvg(form.TimelineView, "Timeline", TimelineFontScale);
    in.WorstBands = WorstBands(form, level);
    if (sides.Given() && !Comparison(sides, level, in, error))
        return {};
    return QByteArray::fromStdString(ReportHtml(in));
}

bool WriteResultsReport(const TResultsForm &form, const TReportSides &sides, const QString &path,
                        QString *error) {
    const QByteArray page = ResultsReportHtml(form, sides, error);
    if (page.isEmpty())
        return false;
    return WriteBytes(page, path, error);
}
