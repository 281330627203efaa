#include "TimelineChart.h"

#include "LogReader.h"

#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLegendMarker>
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
    // Ticks at whole numbers of the unit from 0, wherever the run ends.
    FTimeAxis->setTickType(QValueAxis::TicksDynamic);
    FTimeAxis->setTickAnchor(0);
    FTimeAxis->setTickInterval(1);
    FTimeAxis->setLabelFormat("%.0f");
    FTimeAxis->setTitleText("Seconds since the start");
    FEventsAxis = new QValueAxis(Chart);
    FEventsAxis->setTitleText("Events");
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

namespace {

// Round bucket lengths in seconds; each at most 2.5 times the one before, so that the first with
// at most MaxBuckets over the run leaves at least 40.
constexpr double BucketLengths[] = {0.1, 0.2, 0.5, 1,    2,    5,    10,    15,    30,    60,   120,
                                    300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
constexpr double MaxBuckets = 100;

// The time axis' unit for a run of span seconds: its length in seconds, and its name.
struct TTimeUnit {
    double Seconds;
    const char *Name;  // in the axis title
    const char *Short; // after a number
};

TTimeUnit UnitFor(double spanS) {
    if (spanS <= 3 * 60)
        return {1, "Seconds", "s"};
    if (spanS <= 3 * 3600)
        return {60, "Minutes", "min"};
    return {3600, "Hours", "h"};
}

// "2 s", "15 min", "1 h".
QString Length(double seconds) {
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 h").arg(seconds / 3600);
}

// A whole step of 1, 2 or 5 x 10^n that cuts length into at most about eight pieces.
double WholeStep(double length) {
    const double rough = length / 8;
    if (!(rough > 1))
        return 1;
    const double scale = std::pow(10.0, std::floor(std::log10(rough)));
    for (double step : {1.0, 2.0, 5.0})
        if (rough <= step * scale)
            return step * scale;
    return 10 * scale;
}

} // namespace

void TTimelineChart::Rebuild(const std::vector<TTimelineRun> &runs, bool addUp,
                             std::vector<TTimelineShown> &shown) {
    Chart->removeAllSeries();
    shown.clear();
    double span = 0;
    for (const TTimelineRun &run : runs)
        if (run.Events)
            span = std::max(span, run.Events->SpanS);
    double bucket = BucketLengths[0];
    for (double length : BucketLengths) {
        bucket = length;
        if (span / length <= MaxBuckets)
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
    Draw(shown, bucket, span);
    if (shown.empty())
        Chart->setTitle(runs.empty() ? QString()
                                     : QStringLiteral("No events file beside the open logs"));
    else
        Chart->setTitle(
            QStringLiteral("Resets (solid) and host lateness (dashed) per %1").arg(Length(bucket)));
}

void TTimelineChart::Draw(const std::vector<TTimelineShown> &shown, double bucket, double span) {
    const TTimeUnit unit = UnitFor(span);
    // The axes are set before any line is attached, each change making their labels anew once.
    int64_t most = 0;
    for (const TTimelineShown &one : shown)
        for (const std::vector<int64_t> *counts : {&one.Timeline.Resets, &one.Timeline.HostLate})
            if (!counts->empty())
                most = std::max(most, *std::max_element(counts->begin(), counts->end()));
    const double length = span > 0 ? span / unit.Seconds : 1;
    const double step = WholeStep(length);
    FTimeAxis->setTitleText(QStringLiteral("%1 since the start").arg(unit.Name));
    // In the order that never has more ticks between than the old axis or the new one.
    if (step < FTimeAxis->tickInterval()) {
        FTimeAxis->setRange(0, length);
        FTimeAxis->setTickInterval(step);
    } else {
        FTimeAxis->setTickInterval(step);
        FTimeAxis->setRange(0, length);
    }
    const TNiceAxis top = WholeAxis(static_cast<double>(most), 3);
    FEventsAxis->setTickCount(top.Ticks);
    FEventsAxis->setRange(0, top.Top);
    for (size_t i = 0; i < shown.size(); ++i) {
        const TTimelineShown &one = shown[i];
        // Steps over each bucket, the last one ending where the run did.
        auto steps = [&](const std::vector<int64_t> &counts) {
            QList<QPointF> points;
            points.reserve(static_cast<qsizetype>(2 * counts.size() + 2));
            points << QPointF(0, 0);
            for (size_t b = 0; b < counts.size(); ++b) {
                const double x0 = static_cast<double>(b) * bucket;
                const double x1 = std::min(static_cast<double>(b + 1) * bucket, span);
                points << QPointF(x0 / unit.Seconds, static_cast<double>(counts[b]))
                       << QPointF(std::max(x0, x1) / unit.Seconds, static_cast<double>(counts[b]));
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
        // One legend entry per run, named by the run; the title says which line is which.
        for (QLegendMarker *marker : Chart->legend()->markers(resets))
            marker->setLabel(one.Name);
        for (QLegendMarker *marker : Chart->legend()->markers(late))
            marker->setVisible(false);
    }
}
