// The results view's timeline: resets and host lateness over the runs' time, bucket by bucket,
// from the events files of the open logs, added up or one line pair per run.
#pragma once

#include "ResultsSeries.h"

#include <QString>
#include <vector>

class QChart;
class QChartView;
class QValueAxis;
class QWidget;

// One open log as the timeline sees it.
struct TTimelineRun {
    QString Name;                         // the log's file name
    const TEventCounts *Events = nullptr; // from the events file beside it; null without one
};

class TTimelineChart {
public:
    // The chart and its view, a child of parent.
    explicit TTimelineChart(QWidget *parent);

    QChart *Chart;
    QChartView *View;

    // The lines anew for the runs, as one sum or one pair per run; what is drawn goes to shown.
    void Rebuild(const std::vector<TTimelineRun> &runs, bool addUp,
                 std::vector<TTimelineShown> &shown);

private:
    // The lines of what is shown, in buckets of bucket seconds over a run of span seconds.
    void Draw(const std::vector<TTimelineShown> &shown, double bucket, double span);

    QValueAxis *FTimeAxis;
    QValueAxis *FEventsAxis;
};
