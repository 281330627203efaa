// The results view's band plot: each series is a bar set of resets per test, one bar per band on
// the left-hand axis, with the tests of each band as a light step line on the right-hand axis;
// compared series stand side by side within each band. A live refresh gives new heights only to
// the bars whose figures changed; axes move only when their rounded maximum does, so the chart is
// not laid out again. (Tests are a line, not bars: Qt Charts sets separate bar series side by
// side, and a filled area the size of the plot costs more to paint than everything else.) Each
// bar carries its band's exact interval as an error bar, painted by one item over the plot.
#pragma once

#include "ResultsSeries.h"

#include <QChartView>
#include <QList>
#include <QPointF>
#include <functional>
#include <vector>

class QChart;
class QValueAxis;
class TErrorBars;

// The plot: a chart view that shows the band under the mouse in a tool tip.
class TResultsChartView : public QChartView {
public:
    explicit TResultsChartView(QChart *chart, QWidget *parent = nullptr);
    // The tool tip text for a rate in Hz; empty hides the tool tip.
    std::function<QString(double rateHz)> ToolTipAt;
    // The horizontal axis in MHz that rates are read from.
    QValueAxis *RateAxis = nullptr;
    // The rate in Hz under a point of the view, or NaN outside the plot area.
    double RateAt(QPointF viewPoint) const;

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
};

class TBandChart {
public:
    // The chart and its view, a child of parent.
    explicit TBandChart(QWidget *parent);

    QChart *Chart;
    TResultsChartView *View;
    // The level of each band's interval, drawn as an error bar on its bar.
    double Level = DefaultConfidenceLevel;

    // Bands, bars and steps anew for every series at the band width.
    void Rebuild(TResultsSeriesList &series, int32_t widthHz);
    // Bands of one series anew; the indices of bands whose figures changed go to changed, and
    // only their bars get new heights.
    void UpdateSeries(TResultsSeries &series, int32_t widthHz,
                      std::vector<int32_t> *changed = nullptr);
    // Axis ends and the title for the series' figures.
    void UpdateAxes(const TResultsSeriesList &series, int32_t widthHz);

private:
    // The tests line's points: a step over each band's stretch of rates.
    static QList<QPointF> TestsSteps(const TResultsSeries &series, int32_t widthHz);

    QValueAxis *FRateAxis;
    QValueAxis *FBandAxis; // hidden: band b's bars stand at b, lined up with FRateAxis
    QValueAxis *FResetsAxis;
    QValueAxis *FTestsAxis;
    TErrorBars *FErrorBars;
};
