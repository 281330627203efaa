// The results view's comparison plot: for a baseline and a candidate, the candidate's resets per
// test over the baseline's in each band, on a logarithmic axis with its exact interval as an
// error bar, marked by what the comparison found (worse, better, no change, too few resets to
// tell); bands not judged are left out and counted in the title with the overall ratio.
#pragma once

#include "RateStatistics.h"

#include <QString>

class QChart;
class QChartView;
class QLogValueAxis;
class QScatterSeries;
class QValueAxis;
class QWidget;
class TRatioBars;

class TRatioChart {
public:
    // The chart and its view, a child of parent.
    explicit TRatioChart(QWidget *parent);

    QChart *Chart;
    QChartView *View;

    // Points and error bars for the comparison; null clears the plot.
    void Show(const TRunComparison *comparison);

private:
    QValueAxis *FRateAxis;
    QLogValueAxis *FRatioAxis;
    TRatioBars *FBars;
};

// "1.52 (1.31 – 1.77)"; "∞" for an unbounded upper end, "–" for no ratio.
QString RatioWithInterval(const TRatioEstimate &ratio);
// What a band's comparison found, as the view says it: "worse", "too few resets to tell", ...
QString VerdictText(TBandVerdict verdict);
