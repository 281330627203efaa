#include "TimelineChart.h"

#include "LogReader.h"

#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <string>

TTimelineChart::TTimelineChart(QWidget *parent) {
    Chart = new QChart;
    Chart->setObjectName("TimelineChart");
    Chart->setAnimationOptions(QChart::NoAnimation);
    Chart->legend()->setAlignment(Qt::AlignBottom);
    Chart->setMargins(QMargins(4, 4, 4, 4));
    Chart->setBackgroundRoundness(0);
    FTimeAxis = new QValueAxis(Chart);
    FTimeAxis->setTitleText("Hours since the start");
    FTimeAxis->setLabelFormat("%g");
    FEventsAxis = new QValueAxis(Chart);
    FEventsAxis->setLabelFormat("%.0f");
    Chart->addAxis(FTimeAxis, Qt::AlignBottom);
    Chart->addAxis(FEventsAxis, Qt::AlignLeft);
    for (QValueAxis *axis : {FTimeAxis, FEventsAxis}) {
        axis->setGridLinePen(QPen(QColor(222, 222, 222), 0));
        axis->setLinePen(QPen(QColor(150, 150, 150), 0));
    }
    View = new QChartView(Chart, parent);
    View->setObjectName("TimelineView");
    View->setRenderHint(QPainter::Antialiasing, false);
    View->setMinimumHeight(160);
}

void TTimelineChart::Rebuild(const std::vector<TTimelineRun> &runs, bool addUp,
                             std::vector<TTimelineShown> &shown) {
    Chart->removeAllSeries();
    shown.clear();
    double span = 0;
    for (const TTimelineRun &run : runs)
        if (run.Events)
            span = std::max(span, run.Events->SpanS);
    // Buckets of a round length, at most about a hundred over the longest run.
    double bucket = 60;
    for (double length : {60.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 21600.0, 86400.0}) {
        bucket = length;
        if (span / length <= 100)
            break;
    }
    std::vector<std::string> names;
    for (const TTimelineRun &run : runs)
        names.push_back(run.Name.toStdString());
    const std::vector<std::string> shortNames = ShortLogNames(names);
    for (size_t i = 0; i < runs.size(); ++i) {
        const TTimelineRun &run = runs[i];
        if (!run.Events)
            continue;
        TTimeline timeline = BucketEvents(*run.Events, bucket);
        if (addUp && !shown.empty()) {
            TTimeline &sum = shown.front().Timeline;
            const size_t n = std::max(sum.Resets.size(), timeline.Resets.size());
            sum.Resets.resize(n, 0);
            sum.HostLate.resize(n, 0);
            for (size_t b = 0; b < timeline.Resets.size(); ++b) {
                sum.Resets[b] += timeline.Resets[b];
                sum.HostLate[b] += timeline.HostLate[b];
            }
            continue;
        }
        shown.push_back(
            {addUp ? run.Name : QString::fromStdString(shortNames[i]), std::move(timeline)});
    }
    if (addUp && !shown.empty()) {
        const auto withEvents =
            std::count_if(runs.begin(), runs.end(),
                          [](const TTimelineRun &run) { return run.Events != nullptr; });
        if (withEvents > 1)
            shown.front().Name = QStringLiteral("Sum of %1 runs").arg(withEvents);
    }

    const double minutes = bucket / 60;
    FEventsAxis->setTitleText(minutes < 60 ? QStringLiteral("Events per %1 min").arg(minutes)
                                           : QStringLiteral("Events per %1 h").arg(minutes / 60));
    int64_t most = 1;
    size_t buckets = 1;
    for (size_t i = 0; i < shown.size(); ++i) {
        const TTimelineShown &one = shown[i];
        buckets = std::max(buckets, one.Timeline.Resets.size());
        auto steps = [&](const std::vector<int64_t> &counts) {
            QList<QPointF> points;
            points << QPointF(0, 0);
            for (size_t b = 0; b < counts.size(); ++b) {
                const double x0 = static_cast<double>(b) * bucket / 3600;
                const double x1 = static_cast<double>(b + 1) * bucket / 3600;
                points << QPointF(x0, static_cast<double>(counts[b]))
                       << QPointF(x1, static_cast<double>(counts[b]));
                most = std::max(most, counts[b]);
            }
            points << QPointF(points.back().x(), 0);
            return points;
        };
        auto *resets = new QLineSeries;
        resets->setName(one.Name + ": resets");
        resets->setPen(QPen(SeriesColor(i), 0));
        resets->replace(steps(one.Timeline.Resets));
        auto *late = new QLineSeries;
        late->setName(one.Name + ": host late");
        late->setPen(QPen(Washed(i, 45), 0, Qt::DashLine));
        late->replace(steps(one.Timeline.HostLate));
        for (QLineSeries *line : {resets, late}) {
            Chart->addSeries(line);
            line->attachAxis(FTimeAxis);
            line->attachAxis(FEventsAxis);
        }
    }
    FTimeAxis->setRange(0, std::max(1.0, static_cast<double>(buckets)) * bucket / 3600);
    FEventsAxis->setRange(0, static_cast<double>(most) * 1.1);
    Chart->setTitle(shown.empty() && !runs.empty()
                        ? QStringLiteral("No events file beside the open logs")
                        : QString());
}
