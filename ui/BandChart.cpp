#include "BandChart.h"

#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QGraphicsItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Share of a band's width its bars take, together when series are compared.
constexpr double BarWidth = 0.84;
// The plot always shows the whole range of rates, whatever the band width.
constexpr double PlotLeftHz = 0;
constexpr double PlotRightHz = 4.5e6;

// The plot's resets axis reaches this far beyond the highest bar for the error bars above it;
// longer ones run to the top.
constexpr double UpperRoom = 1.5;

} // namespace

// Error bars for every bar: one line from the lower to the upper bound with short caps, in the
// series' colour made darker, over the bars; one item, so a refresh costs one repaint.
class TErrorBars : public QGraphicsItem {
public:
    TErrorBars(QChart *chart, QValueAxis *bandAxis, QValueAxis *resetsAxis)
        : QGraphicsItem(chart), FChart(chart), FBandAxis(bandAxis), FResetsAxis(resetsAxis) {
        setZValue(10);
    }
    const TResultsSeriesList *Series = nullptr;

    QRectF boundingRect() const override { return FChart->plotArea(); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override {
        if (!Series || Series->empty())
            return;
        const QRectF plot = FChart->plotArea();
        const double xSpan = FBandAxis->max() - FBandAxis->min();
        const double ySpan = FResetsAxis->max() - FResetsAxis->min();
        if (!(xSpan > 0) || !(ySpan > 0))
            return;
        auto x = [&](double v) {
            return plot.left() + (v - FBandAxis->min()) / xSpan * plot.width();
        };
        auto y = [&](double v) {
            return std::clamp(plot.bottom() - (v - FResetsAxis->min()) / ySpan * plot.height(),
                              plot.top(), plot.bottom());
        };
        const double n = static_cast<double>(Series->size());
        const double cap = std::clamp(plot.width() / xSpan * BarWidth / n * 0.25, 0.0, 4.0);
        painter->setClipRect(plot);
        for (size_t i = 0; i < Series->size(); ++i) {
            const TResultsSeries &s = *(*Series)[i];
            painter->setPen(QPen(SeriesColor(i).darker(220), 0));
            // Bar i of n stands at its share of the band's width, left to right.
            const double offset = (static_cast<double>(i) - (n - 1) / 2) * BarWidth / n;
            for (size_t b = 0; b < s.Estimates.size(); ++b) {
                const TRateEstimate &e = s.Estimates[b];
                if (!e.Known() || !std::isfinite(e.Interval.Lower))
                    continue;
                const double cx = x(static_cast<double>(b) + offset);
                const double top = y(e.Interval.Upper);
                const double bottom = y(e.Interval.Lower);
                painter->drawLine(QPointF(cx, top), QPointF(cx, bottom));
                if (cap >= 1) {
                    painter->drawLine(QPointF(cx - cap, top), QPointF(cx + cap, top));
                    painter->drawLine(QPointF(cx - cap, bottom), QPointF(cx + cap, bottom));
                }
            }
        }
    }
    void Changed() {
        prepareGeometryChange();
        update();
    }

private:
    QChart *FChart;
    QValueAxis *FBandAxis;
    QValueAxis *FResetsAxis;
};

TResultsChartView::TResultsChartView(QChart *chart, QWidget *parent) : QChartView(chart, parent) {
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
}

double TResultsChartView::RateAt(QPointF viewPoint) const {
    const QPointF point = chart()->mapFromScene(mapToScene(viewPoint.toPoint()));
    const QRectF plot = chart()->plotArea();
    if (!plot.contains(point) || RateAxis == nullptr || plot.width() <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const double mhz = RateAxis->min() + (point.x() - plot.left()) / plot.width() *
                                             (RateAxis->max() - RateAxis->min());
    return mhz * HzPerMHz;
}

void TResultsChartView::mouseMoveEvent(QMouseEvent *event) {
    QChartView::mouseMoveEvent(event);
    const double rate = RateAt(event->position());
    const QString text = ToolTipAt && !std::isnan(rate) ? ToolTipAt(rate) : QString();
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPosition().toPoint(), text, this);
}

void TResultsChartView::leaveEvent(QEvent *event) {
    QToolTip::hideText();
    QChartView::leaveEvent(event);
}

TBandChart::TBandChart(QWidget *parent) {
    Chart = new QChart;
    Chart->setObjectName("Chart");
    Chart->setAnimationOptions(QChart::NoAnimation);
    Chart->legend()->setAlignment(Qt::AlignBottom);
    Chart->setMargins(QMargins(4, 4, 4, 4));
    Chart->setBackgroundRoundness(0);
    FRateAxis = new QValueAxis(Chart);
    FRateAxis->setTitleText("Clock rate (MHz)");
    FRateAxis->setRange(PlotLeftHz / HzPerMHz, PlotRightHz / HzPerMHz);
    FRateAxis->setTickCount(10);
    FRateAxis->setLabelFormat("%.1f");
    FResetsAxis = new QValueAxis(Chart);
    FResetsAxis->setTitleText("Resets per test");
    FResetsAxis->setRange(0.0, 1.0);
    FResetsAxis->setLabelFormat("%g");
    FTestsAxis = new QValueAxis(Chart);
    FTestsAxis->setTitleText("Tests per band");
    FTestsAxis->setRange(0.0, 1.0);
    FTestsAxis->setTickCount(2);
    FTestsAxis->setLabelFormat("%.0f");
    FTestsAxis->setGridLineVisible(false);
    FTestsAxis->setLabelsColor(QColor(110, 110, 110));
    FTestsAxis->setTitleBrush(QColor(110, 110, 110));
    FBandAxis = new QValueAxis(Chart);
    FBandAxis->setVisible(false);
    Chart->addAxis(FRateAxis, Qt::AlignBottom);
    Chart->addAxis(FBandAxis, Qt::AlignBottom);
    Chart->addAxis(FResetsAxis, Qt::AlignLeft);
    Chart->addAxis(FTestsAxis, Qt::AlignRight);
    // Cosmetic pens (width 0) for every axis line, tick and grid line: with a wider pen the scene
    // strokes each line's outline whenever it repaints the plot. Set after the chart's theme.
    for (QValueAxis *axis : {FRateAxis, FResetsAxis, FTestsAxis}) {
        axis->setGridLinePen(QPen(QColor(222, 222, 222), 0));
        axis->setLinePen(QPen(QColor(150, 150, 150), 0));
    }
    View = new TResultsChartView(Chart, parent);
    View->setObjectName("ChartView");
    // Bars and steps are upright rectangles: without antialiasing they look the same and paint
    // several times faster, which a live refresh needs. Text keeps its own antialiasing.
    View->setRenderHint(QPainter::Antialiasing, false);
    View->setMinimumHeight(240);
    View->RateAxis = FRateAxis;
    FErrorBars = new TErrorBars(Chart, FBandAxis, FResetsAxis);
    QObject::connect(Chart, &QChart::plotAreaChanged, Chart, [this] { FErrorBars->Changed(); });
}

void TBandChart::Rebuild(TResultsSeriesList &series, int32_t widthHz) {
    Chart->removeAllSeries();
    // Band b's bars stand at b on the hidden axis, whose ends put that over the band's rates.
    const double width = widthHz;
    FBandAxis->setRange((PlotLeftHz - MinRateHz) / width - 0.5,
                        (PlotRightHz - MinRateHz) / width - 0.5);
    for (auto &s : series)
        UpdateSeries(*s, widthHz);
    FErrorBars->Series = &series;
    FErrorBars->Changed();
    if (series.empty())
        return;

    auto *resets = new QBarSeries;
    resets->setBarWidth(BarWidth);
    for (size_t i = 0; i < series.size(); ++i) {
        TResultsSeries &s = *series[i];
        // Tests first, so that they lie behind the bars. Cosmetic pens (width 0) are drawn by the
        // fast line code.
        s.TestsLine = new QLineSeries;
        s.TestsLine->setName(s.Name + ": tests per band");
        s.TestsLine->setPen(QPen(Washed(i, 35), 0));
        s.TestsLine->replace(TestsSteps(s, widthHz));
        Chart->addSeries(s.TestsLine);
        s.TestsLine->attachAxis(FRateAxis);
        s.TestsLine->attachAxis(FTestsAxis);
        // The light colour and the right-hand axis say what it is; the legend names series.
        for (QLegendMarker *marker : Chart->legend()->markers(s.TestsLine))
            marker->setVisible(false);

        QList<qreal> values;
        values.reserve(static_cast<qsizetype>(s.Bands.size()));
        for (const TBand &band : s.Bands)
            values << band.ResetsPerTest();
        s.ResetsSet = new QBarSet(s.Name);
        s.ResetsSet->setBrush(SeriesColor(i));
        s.ResetsSet->setPen(QPen(SeriesColor(i).darker(140), 0));
        s.ResetsSet->append(values);
        resets->append(s.ResetsSet);
    }
    Chart->addSeries(resets);
    resets->attachAxis(FBandAxis);
    resets->attachAxis(FResetsAxis);
}

QList<QPointF> TBandChart::TestsSteps(const TResultsSeries &series, int32_t widthHz) {
    QList<QPointF> steps;
    steps.reserve(static_cast<qsizetype>(series.Bands.size()) * 2 + 2);
    const double width = widthHz;
    for (size_t b = 0; b < series.Bands.size(); ++b) {
        // The band's own stretch of rates, as its bars stand: MinRateHz + b x width on.
        const double x0 = (MinRateHz + static_cast<double>(b) * width) / HzPerMHz;
        const double x1 = x0 + width / HzPerMHz;
        const auto tests = static_cast<double>(series.Bands[b].Tests);
        if (steps.isEmpty())
            steps << QPointF(x0, 0.0);
        steps << QPointF(x0, tests) << QPointF(x1, tests);
    }
    if (!steps.isEmpty())
        steps << QPointF(steps.back().x(), 0.0);
    return steps;
}

void TBandChart::UpdateSeries(TResultsSeries &series, int32_t widthHz,
                              std::vector<int32_t> *changed) {
    const std::vector<TBand> before = changed ? series.Bands : std::vector<TBand>();
    if (series.Table)
        MakeBands(*series.Table, widthHz, series.Bands);
    else
        MakeBands(*series.Totals, widthHz, series.Bands);
    series.Tests = 0;
    series.Resets = 0;
    for (const TBand &band : series.Bands) {
        series.Tests += band.Tests;
        series.Resets += band.Resets;
    }
    // Intervals anew for every band, or on a refresh only for those whose figures changed.
    const bool allEstimates = !changed || series.Estimates.size() != series.Bands.size();
    series.Estimates.resize(series.Bands.size());
    auto estimate = [&](size_t b) {
        series.Estimates[b] = EstimateRate(series.Bands[b].Resets, series.Bands[b].Tests, Level);
    };
    if (allEstimates)
        for (size_t b = 0; b < series.Bands.size(); ++b)
            estimate(b);
    if (!changed)
        return;
    // Only the bars that changed are given their new height.
    const bool same = before.size() == series.Bands.size();
    bool testsChanged = !same;
    for (size_t b = 0; b < series.Bands.size(); ++b) {
        const TBand &band = series.Bands[b];
        if (same && band.Tests == before[b].Tests && band.Resets == before[b].Resets)
            continue;
        changed->push_back(static_cast<int32_t>(b));
        if (!allEstimates)
            estimate(b);
        testsChanged = testsChanged || band.Tests != before[b].Tests;
        if (series.ResetsSet && static_cast<size_t>(series.ResetsSet->count()) > b &&
            (!same || band.ResetsPerTest() != before[b].ResetsPerTest()))
            series.ResetsSet->replace(static_cast<qsizetype>(b), band.ResetsPerTest());
    }
    if (series.TestsLine && testsChanged)
        series.TestsLine->replace(TestsSteps(series, widthHz));
    if (!changed->empty())
        FErrorBars->update();
}

void TBandChart::UpdateAxes(const TResultsSeriesList &series, int32_t widthHz) {
    double perTest = 0;
    double upper = 0;
    int64_t tests = 0;
    for (const auto &s : series) {
        for (const TBand &band : s->Bands) {
            perTest = std::max(perTest, band.ResetsPerTest());
            tests = std::max(tests, band.Tests);
        }
        for (const TRateEstimate &e : s->Estimates)
            if (e.Known() && std::isfinite(e.Interval.Upper))
                upper = std::max(upper, e.Interval.Upper);
    }
    // Room for the error bars, but not so much that one band of few tests flattens the rest.
    perTest = std::max(perTest, std::min(upper, perTest * UpperRoom));
    // Moving an axis lays the chart out again; leave them be while the ends stay the same.
    for (auto [axis, top] : {std::pair{FResetsAxis, NiceAxis(perTest)},
                             std::pair{FTestsAxis, WholeAxis(static_cast<double>(tests), 5)}}) {
        if (axis->max() != top.Top)
            axis->setRange(0.0, top.Top);
        if (axis->tickCount() != top.Ticks)
            axis->setTickCount(top.Ticks);
    }
    const QString title =
        QStringLiteral("Resets per test in bands of %1 kHz").arg(widthHz / 1000.0, 0, 'g', 7);
    if (Chart->title() != title)
        Chart->setTitle(title);
}
