/*
 * Draws a run comparison as scatter points for the bands whose ratio is finite and above zero,
 * with error bars painted by a graphics item inside the same chart. Show() rebuilds the series,
 * the title and the ratio axis, while TRatioBars keeps a pointer to the comparison and reads it
 * again at each repaint. The comparison must therefore stay alive and in place until Show() is
 * given another one or null. A band's point and bar line up because both take their position from
 * BandMiddleMHz() and the same two axes.
 */
#include "RatioChart.h"

#include "ResultsSeries.h"

#include <QChart>
#include <QChartView>
#include <QGraphicsItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPainter>
#include <QScatterSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

namespace {

// The plot shows the whole range of rates, as the band plot does.
constexpr double PlotRightMHz = 4.5;

const QColor WorseColor(213, 94, 0);
const QColor BetterColor(0, 158, 115);
const QColor NoChangeColor(90, 90, 90);
const QColor TooFewColor(175, 175, 175);

// Points and error bars both take their colour from here, so a band's two marks match. A verdict
// without a case of its own gets the grey of too few resets.
QColor VerdictColor(TBandVerdict verdict) {
    switch (verdict) {
    case TBandVerdict::bvWorse:
        return WorseColor;
    case TBandVerdict::bvBetter:
        return BetterColor;
    case TBandVerdict::bvNoChange:
        return NoChangeColor;
    default:
        return TooFewColor;
    }
}

// Three significant digits: 1.5238 becomes "1.52" and 0.04567 becomes "0.0457".
QString Number(double value) {
    if (std::isinf(value))
        return QStringLiteral("∞");
    return QString::number(value, 'g', 3);
}

// A band from 1000000 to 1099900 Hz gives (2099900 + 100) / 2 = 1050000 Hz, so its mark stands at
// 1.05 MHz, midway between 1.0 and 1.1.
double BandMiddleMHz(const TBandComparison &band) {
    return (band.FirstHz + band.LastHz + 100) / 2.0 / HzPerMHz;
}

} // namespace

// A NaN ratio hides the interval too; an infinite ratio or bound still goes through Number().
QString RatioWithInterval(const TRatioEstimate &ratio) {
    if (std::isnan(ratio.Ratio))
        return QStringLiteral("–");
    return QStringLiteral("%1 (%2 – %3)")
        .arg(Number(ratio.Ratio), Number(ratio.Interval.Lower), Number(ratio.Interval.Upper));
}

QString VerdictText(TBandVerdict verdict) {
    switch (verdict) {
    case TBandVerdict::bvTooFewResets:
        return QStringLiteral("too few resets to tell");
    default:
        return QString::fromUtf8(BandVerdictName(verdict));
    }
}

// The ratios' intervals as error bars in their verdicts' colours, over the plot; the ends past
// the axis run to its edge.
class TRatioBars : public QGraphicsItem {
public:
    TRatioBars(QChart *chart, QValueAxis *rateAxis, QLogValueAxis *ratioAxis)
        : QGraphicsItem(chart), FChart(chart), FRateAxis(rateAxis), FRatioAxis(ratioAxis) {
        setZValue(10);
    }
    const TRunComparison *Comparison = nullptr;

    // The item is the chart's child, so plotArea(), which is in the chart's coordinates, serves
    // here and in paint() without mapping.
    QRectF boundingRect() const override { return FChart->plotArea(); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override {
        if (!Comparison)
            return;
        const QRectF plot = FChart->plotArea();
        const double lo = std::log(FRatioAxis->min());
        const double hi = std::log(FRatioAxis->max());
        auto x = [&](double mhz) {
            return plot.left() +
                   (mhz - FRateAxis->min()) / (FRateAxis->max() - FRateAxis->min()) * plot.width();
        };
        // Linear in the logarithm: on an axis from 1/4 to 4, a ratio of 2 lies at three quarters
        // of the height. Zero and NaN are sent to the bottom edge before a logarithm is taken, and
        // an infinite upper bound is clamped to the top.
        auto y = [&](double ratio) {
            if (!(ratio > 0))
                return plot.bottom();
            return std::clamp(plot.bottom() - (std::log(ratio) - lo) / (hi - lo) * plot.height(),
                              plot.top(), plot.bottom());
        };
        painter->setClipRect(plot);
        for (const TBandComparison &band : Comparison->Bands) {
            // A band whose ratio is zero or infinite gets no point in Show(), but its bar is still
            // drawn here if it has an interval.
            if (band.Verdict == TBandVerdict::bvNotJudged || std::isnan(band.Ratio.Interval.Lower))
                continue;
            painter->setPen(QPen(VerdictColor(band.Verdict), 0));
            const double cx = x(BandMiddleMHz(band));
            const double top = y(band.Ratio.Interval.Upper);
            const double bottom = y(band.Ratio.Interval.Lower);
            painter->drawLine(QPointF(cx, top), QPointF(cx, bottom));
            painter->drawLine(QPointF(cx - 2, top), QPointF(cx + 2, top));
            painter->drawLine(QPointF(cx - 2, bottom), QPointF(cx + 2, bottom));
        }
    }
    // The bounds come from the plot area, so the scene has to be told that they changed as well as
    // asked to repaint.
    void Changed() {
        prepareGeometryChange();
        update();
    }

private:
    QChart *FChart;
    QValueAxis *FRateAxis;
    QLogValueAxis *FRatioAxis;
};

TRatioChart::TRatioChart(QWidget *parent) {
    Chart = new QChart;
    Chart->setObjectName("RatioChart");
    Chart->setAnimationOptions(QChart::NoAnimation);
    Chart->legend()->setAlignment(Qt::AlignBottom);
    Chart->setMargins(QMargins(4, 4, 4, 4));
    Chart->setBackgroundRoundness(0);
    FRateAxis = new QValueAxis(Chart);
    FRateAxis->setTitleText("Clock rate (MHz)");
    FRateAxis->setRange(0, PlotRightMHz);
    // Ten ticks make nine steps of 0.5 MHz over 0 to 4.5, which the one-decimal labels show
    // exactly.
    FRateAxis->setTickCount(10);
    FRateAxis->setLabelFormat("%.1f");
    FRatioAxis = new QLogValueAxis(Chart);
    FRatioAxis->setTitleText("Ratio");
    FRatioAxis->setBase(2);
    FRatioAxis->setLabelFormat("%g");
    FRatioAxis->setRange(0.125, 8);
    Chart->addAxis(FRateAxis, Qt::AlignBottom);
    Chart->addAxis(FRatioAxis, Qt::AlignLeft);
    for (QAbstractAxis *axis :
         {static_cast<QAbstractAxis *>(FRateAxis), static_cast<QAbstractAxis *>(FRatioAxis)}) {
        axis->setGridLinePen(QPen(QColor(222, 222, 222), 0));
        axis->setLinePen(QPen(QColor(150, 150, 150), 0));
    }
    // The view takes ownership of the chart, and the chart owns its axes and the bars, so this
    // class deletes none of them.
    View = new QChartView(Chart, parent);
    View->setObjectName("RatioView");
    View->setMinimumHeight(160);
    FBars = new TRatioBars(Chart, FRateAxis, FRatioAxis);
    // The connection ends with Chart, but the lambda uses this object: it must not be destroyed
    // while the plot area can still change.
    QObject::connect(Chart, &QChart::plotAreaChanged, Chart, [this] { FBars->Changed(); });
}

void TRatioChart::Show(const TRunComparison *comparison) {
    // This deletes the old series as well, so each call makes new ones; the axes stay and are
    // reused.
    Chart->removeAllSeries();
    FBars->Comparison = comparison;
    FBars->Changed();
    if (!comparison) {
        Chart->setTitle(QString());
        return;
    }
    auto *same = new QLineSeries;
    same->setPen(QPen(QColor(120, 120, 120), 0, Qt::DashLine));
    same->append(0, 1);
    same->append(PlotRightMHz, 1);
    const struct {
        TBandVerdict Verdict;
        const char *Name;
    } kinds[] = {{TBandVerdict::bvWorse, "worse"},
                 {TBandVerdict::bvBetter, "better"},
                 {TBandVerdict::bvNoChange, "no change"},
                 {TBandVerdict::bvTooFewResets, "too few resets to tell"}};
    QList<QAbstractSeries *> lines{same};
    // Starting both at 1 keeps the reference line in range and leaves valid limits when no band
    // yields a point.
    double lowest = 1;
    double highest = 1;
    for (const auto &kind : kinds) {
        auto *points = new QScatterSeries;
        points->setName(QString::fromUtf8(kind.Name));
        points->setMarkerSize(7);
        points->setColor(VerdictColor(kind.Verdict));
        points->setBorderColor(VerdictColor(kind.Verdict).darker(130));
        for (const TBandComparison &band : comparison->Bands) {
            // The negated test also drops NaN; zero and infinity have no place on a logarithmic
            // axis.
            if (band.Verdict != kind.Verdict || !(band.Ratio.Ratio > 0) ||
                !std::isfinite(band.Ratio.Ratio))
                continue;
            points->append(BandMiddleMHz(band), band.Ratio.Ratio);
            lowest = std::min(lowest, band.Ratio.Ratio);
            highest = std::max(highest, band.Ratio.Ratio);
        }
        lines << points;
    }
    for (QAbstractSeries *series : lines) {
        // A series must belong to the chart before an axis can be attached to it, and its legend
        // marker exists only from then on.
        Chart->addSeries(series);
        series->attachAxis(FRateAxis);
        series->attachAxis(FRatioAxis);
    }
    Chart->legend()->markers(same).first()->setVisible(false);
    // Whole powers of two around every ratio shown, at least 1/4 to 4, at most 1/64 to 64.
    const double reach = std::clamp(std::ceil(std::log2(std::max(highest, 1 / lowest))), 2.0, 6.0);
    // With ratios from 0.1 to 3, 1 / 0.1 = 10 is the larger reach, its log2 is 3.32, and the axis
    // runs from 1/16 to 16, with 1 in the middle. Interval ends do not widen it.
    FRatioAxis->setRange(std::exp2(-reach), std::exp2(reach));
    const TBandComparison &all = comparison->Overall;
    Chart->setTitle(QStringLiteral("Candidate / baseline resets per test: overall %1, %2")
                        .arg(RatioWithInterval(all.Ratio), VerdictText(all.Verdict)));
}
