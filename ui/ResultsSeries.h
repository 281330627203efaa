// What the parts of the results view share: one series of the band plot and the table (a sum of
// logs, one log, or a live table), one line pair of the timeline, the series' colours, and the
// small texts and axis ends that the plot, the table and the exports all use.
#pragma once

#include "RateBands.h"
#include "RateStatistics.h"
#include "RunEvents.h"
#include "StreamThreads.h"

#include <QColor>
#include <QString>
#include <Qt>
#include <cstdint>
#include <memory>
#include <vector>

class QBarSet;
class QLineSeries;

constexpr double HzPerMHz = 1e6;
// The table sorts by the numbers behind its texts, given in this role.
constexpr int SortRole = Qt::UserRole;

struct TResultsSeries {
    QString Name;
    bool Live = false;
    std::unique_ptr<TRateTotals> Totals;  // per rate, of logs
    std::unique_ptr<TRateStats> Table;    // per rate, of a live series
    std::vector<TBand> Bands;             // at the current band width
    std::vector<TRateEstimate> Estimates; // of each band, at the view's confidence level
    int64_t Tests = 0;
    int64_t Resets = 0;
    QBarSet *ResetsSet = nullptr;     // resets per test of each band, left axis
    QLineSeries *TestsLine = nullptr; // tests of each band as steps, right axis
};
using TResultsSeriesList = std::vector<std::unique_ptr<TResultsSeries>>;

// Resets and host lateness per bucket since the start, of one run or a sum of runs.
struct TTimelineShown {
    QString Name;
    TTimeline Timeline;
};

// The colour of the series at position i.
QColor SeriesColor(size_t i);
// The series' colour washed towards white by percent, for its tests: there, but behind the bars.
QColor Washed(size_t i, int percent);

// An axis from 0 to the next of 1, 2, 2.5, 5 x 10^n at or above value, with ticks at round
// steps: ends and labels that read well.
struct TNiceAxis {
    double Top;
    int Ticks;
};
TNiceAxis NiceAxis(double value);
// An axis for counts from 0 to value or a little above, in at most maxSteps steps of 1, 2 or
// 5 x 10^n: ticks only at whole numbers.
TNiceAxis WholeAxis(double value, int maxSteps);

// "44.1 – 87.7 kHz"
QString BandRange(const TBand &band);
// "0.302 (0.27 – 0.34)": a rate with its interval, or "–" without tests.
QString RateWithInterval(const TRateEstimate &estimate);
// "95 %"
QString LevelText(double level);
// "1 test", "2 tests".
QString Count(int64_t n, const char *one, const char *many);
// The path with the platform's separators, for messages.
QString Native(const QString &path);
