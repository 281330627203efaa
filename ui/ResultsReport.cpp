/*
 * Gathers what the results view holds into one TReportInput, has ReportHtml() make the page from
 * it, and writes that with WriteBytes(). Figures and verdicts come from the form's series and
 * comparison in memory, while facts about the runs are read from their files at the time of the
 * export. The plots are the window's own charts, which InlineSvg() enlarges, draws and puts back
 * one after another, so this must run on the window's thread although the form is passed as const.
 */
#include "ResultsReport.h"

#include "HtmlReport.h"
#include "RateStatistics.h"
#include "ResultsExport.h"
#include "ResultsUnit.h"
#include "RunFiles.h"

#include <QAbstractAxis>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QLegend>
#include <QPainter>
#include <QSvgGenerator>
#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

// The bands listed as the worst, across every series.
constexpr size_t WorstBandsShown = 15;

// Goes through UTF-16, so names outside ASCII do not depend on the narrow encoding of the
// platform.
std::filesystem::path PathOf(const QString &path) {
    return std::filesystem::path(path.toStdU16String());
}

// The chart's texts grow by this much in the report, whose page shows the chart wider than a
// window does, so that they read at the page's own size.
constexpr double ReportFontScale = 1.4;
constexpr double TimelineFontScale = 1.3;
// The charts' sizes on the page, about its width.
constexpr QSize PlotSize(1040, 500);
constexpr QSize TimelineSize(1040, 320);

// Scales every text of a chart while it lives, and puts the fonts back after.
class TScaledFonts {
public:
    // Every font is saved before the first one is changed, so the destructor can restore the exact
    // originals instead of dividing by the scale. At 1.4 a 10 point font becomes 14 points. Fonts
    // must be sized in points, since pointSizeF() is -1 for one sized in pixels. The setters hold
    // plain pointers, so the chart, its legend and its axes must outlive this object.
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
    // A copy would put the fonts back at its own end, while the first object still needs them
    // scaled.
    TScaledFonts(const TScaledFonts &) = delete;
    TScaledFonts &operator=(const TScaledFonts &) = delete;

private:
    // Lays the chart out now instead of at a later event, because the caller draws it before
    // control returns to the event loop.
    void Relayout() {
        if (QGraphicsLayout *layout = FChart->layout()) {
            layout->invalidate();
            layout->activate();
        }
    }

    QChart *FChart;
    std::vector<std::pair<QFont, std::function<void(const QFont &)>>> FSetters;
};

// The chart drawn at the report's size, whatever room the window gives it, as an inline <svg>
// element (the generator's XML prolog and doctype dropped); its size and fonts are put back after.
std::string InlineSvg(QChartView *view, const QString &title, QSize size, double scale) {
    QChart *chart = view->chart();
    const QSizeF shown = chart->size();
    // Declared outside the block, so the bytes outlive the buffer, while the block's end restores
    // the fonts before the chart gets its old size back.
    QByteArray svg;
    {
        const TScaledFonts fonts(chart, scale);
        // The chart is resized within its scene, not the view, so the window keeps its layout; the
        // layout is activated at once so that the drawing below sees the new geometry.
        chart->resize(size);
        if (QGraphicsLayout *layout = chart->layout())
            layout->activate();
        QBuffer buffer(&svg);
        buffer.open(QIODevice::WriteOnly);
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        generator.setSize(size);
        generator.setViewBox(QRect(QPoint(0, 0), size));
        generator.setTitle(title);
        QPainter painter;
        if (painter.begin(&generator)) {
            // The source starts at the chart's position in the scene and the target at zero, both
            // of the same size, so nothing is scaled or shifted out of the view box.
            view->scene()->render(&painter, QRectF(QPointF(0, 0), size),
                                  QRectF(chart->pos(), QSizeF(size)));
            painter.end();
        }
    }
    // The view would otherwise go on showing the chart at the report's size.
    chart->resize(shown);
    if (QGraphicsLayout *layout = chart->layout())
        layout->activate();
    // When the painter did not start there is no svg tag to find, and the result is an empty
    // string instead of an error.
    const qsizetype at = svg.indexOf("<svg");
    return at < 0 ? std::string() : svg.mid(at).toStdString();
}

// Works out a new interval at the given level. The parameters are resets then tests, but
// TReportRate takes tests first; both are integers, so a swap would compile unnoticed.
TReportRate RateOf(int64_t resets, int64_t tests, double level) {
    const TRateEstimate e = EstimateRate(resets, tests, level);
    return {tests, resets, e.Rate, e.Interval.Lower, e.Interval.Upper};
}

// Takes over an estimate already made, so the comparison's rows show the same figures its verdicts
// came with.
TReportRate RateOf(const TRateEstimate &e) {
    return {e.Tests, e.Resets, e.Rate, e.Interval.Lower, e.Interval.Upper};
}

// One entry for each path, in the given order. A run whose events cannot be read stays in the list
// without facts, and the reason is dropped, so it does not stop the report.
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
    // Ranked by the interval's lower bound, not the rate: 1 reset in 2 tests has a much wider
    // interval than 500 in 1000 and so ranks below it at the same rate. Equal bounds keep the
    // order of series and band. The list is cut only after sorting, so the worst of all series
    // compete for the places.
    std::stable_sort(bands.begin(), bands.end(), [](const TReportBand &a, const TReportBand &b) {
        return a.Figures.Lower > b.Figures.Lower;
    });
    if (bands.size() > WorstBandsShown)
        bands.resize(WorstBandsShown);
    return bands;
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
    // Either Verdict or Why is set here: a change found in either direction fills the first, any
    // other outcome gives its reason in the second.
    if (band.Verdict == TBandVerdict::bvWorse)
        row.Verdict = "worse";
    else if (band.Verdict == TBandVerdict::bvBetter)
        row.Verdict = "better";
    else
        row.Why = BandVerdictName(band.Verdict);
    return row;
}

// The view's own comparison of its two sides, as the report's rows: the bands it judged, a
// note of those it could not, and the overall line.
void Comparison(const TRunComparison &result, TReportInput &in) {
    in.FalseDiscoveryRate = result.Settings.Fdr;
    int notJudged = 0;
    for (const TBandComparison &band : result.Bands) {
        if (band.Verdict == TBandVerdict::bvNotJudged) {
            // The condition adds 1 or 0: bands without tests on both sides are left out of the
            // note, as there was nothing to judge.
            notJudged += band.Baseline.Tests > 0 || band.Candidate.Tests > 0;
            continue;
        }
        in.Comparison.push_back(
            RowOf(band, BandRange({band.FirstHz, band.LastHz, 0, 0}).toStdString()));
    }
    // Two such bands and a minimum of 20 read "2 bands with tests not judged: fewer than 20 tests
    // on a side."
    if (notJudged > 0)
        in.ComparisonNote = std::to_string(notJudged) + (notJudged == 1 ? " band" : " bands") +
                            " with tests not judged: fewer than " +
                            std::to_string(result.Settings.MinTests) + " tests on a side.";
    TReportComparisonRow overall = RowOf(result.Overall, "overall");
    // The overall line is found worse or better by its own interval, not among the bands.
    overall.Judged = overall.Baseline.Tests > 0 && overall.Candidate.Tests > 0;
    // Half of the allowed error goes to each direction: at a level of 0.95 the limit is 0.025, so
    // a PWorse of 0.01 is worse and one of 0.03 is not. A NaN fails both tests and ends as "no
    // change shown".
    const bool worse = result.Overall.Ratio.PWorse <= (1 - result.Settings.Level) / 2;
    const bool better = result.Overall.Ratio.PBetter <= (1 - result.Settings.Level) / 2;
    overall.Verdict = worse ? "worse" : better ? "better" : "";
    // Replaces the reason RowOf() took from the band verdict, so it cannot contradict the verdict
    // set above.
    overall.Why = overall.Verdict.empty() ? "no change shown" : "";
    // Added last and without a condition, so the table ends with the overall line even when no
    // band was judged.
    in.Comparison.push_back(overall);
}

} // namespace

QByteArray ResultsReportHtml(const TResultsForm &form) {
    // The view's level is used for the summary and the worst bands alike, so their intervals can
    // be compared with each other.
    const double level = form.Level();
    TReportInput in;
    in.Title = "Tolvane soak report";
    in.Generated =
        (QStringLiteral("Written by %1 %2 at %3")
             .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                  QDateTime::currentDateTimeUtc().toString(Qt::ISODate)))
            .toStdString();
    in.Level = level;
    in.Runs = RunsOf(form.LogPaths());
    // Each series is summed up by its total resets and tests, not by an average of its bands'
    // rates.
    for (const auto &series : form.Series())
        in.Summary.push_back(
            {series->Name.toStdString(), RateOf(series->Resets, series->Tests, level)});
    in.BandPlotSvg =
        InlineSvg(form.ChartView, "Resets per test by band", PlotSize, ReportFontScale);
    // The timeline is lower than the plot: its texts grow less, so that its ticks keep room.
    if (!form.Timelines().empty())
        in.TimelineSvg = InlineSvg(form.TimelineView, "Timeline", TimelineSize, TimelineFontScale);
    in.WorstBands = WorstBands(form, level);
    // Without a comparison in the view, its rows, note and plot are left unset in the input.
    if (const TRunComparison *comparison = form.Comparison()) {
        Comparison(*comparison, in);
        in.RatioPlotSvg =
            InlineSvg(form.RatioView, "Candidate / baseline by band", PlotSize, ReportFontScale);
    }
    return QByteArray::fromStdString(ReportHtml(in));
}

bool WriteResultsReport(const TResultsForm &form, const QString &path, QString *error) {
    return WriteBytes(ResultsReportHtml(form), path, error);
}
