// The results view on the offscreen platform, over time: the live refresh, the timeline from
// the events files beside the logs, its axes for runs of any length, and what is refused as no
// events file or no regular file.
#include "RateStatistics.h"
#include "ResultsTestSupport.h"
#include "ResultsUnit.h"
#include "RunReport.h"
#include "TestPlatform.h"

#include <QBarSet>
#include <QChart>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolTip>
#include <QValueAxis>
#include <QtTest>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

using namespace results_test;

class ResultsTimelineTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> Dir;
    std::unique_ptr<TRateStats> A = PatternTable(1);
    std::unique_ptr<TRateStats> B = PatternTable(4);

private slots:
    void init() {
        Dir = std::make_unique<QTemporaryDir>();
        QVERIFY(Dir->isValid());
    }

    // A live table shows as its own series next to the logs; refreshing it changes only its
    // figures, and another name adds another series.
    void liveRefresh() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *A)}));
        auto live = MakeTable({{441, 0, 1}});
        form.ShowLive(*live, "Current run");
        QCOMPARE(form.Series().size(), size_t(2));
        const TResultsForm::TSeries &current = *form.Series()[1];
        QVERIFY(current.Live);
        QCOMPARE(current.Name, QString("Current run"));
        QCOMPARE(current.Bands[0].Tests, int64_t(1));
        QVERIFY2(form.SummaryLabel->text().contains("Current run (live): 1 test, 0 resets"),
                 qPrintable(form.SummaryLabel->text()));

        (*live)[441] = TRateStat{5, 2};
        (*live)[44100] = TRateStat{40, 4};
        form.ShowLive(*live, "Current run");
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[1].get(), &current);
        QVERIFY(BandsAre(current, ExpectedBands({live.get()}, 43660)));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 43660)));
        QVERIFY2(form.SummaryLabel->text().contains("Current run (live): 6 tests, 45 resets"),
                 qPrintable(form.SummaryLabel->text()));
        // Worst first, in the table too: 40 resets in 4 tests at the top rate.
        const QList<QStringList> rows = ShownRows(form);
        QCOMPARE(rows.front(),
                 (QStringList{"Current run", "4366.5 – 4410.0 kHz", "4", "40", "10",
                              QString::number(current.Estimates[99].Interval.Lower, 'g', 4),
                              QString::number(current.Estimates[99].Interval.Upper, 'g', 4)}));
        QVERIFY(current.Estimates[99].Interval.Lower > 7 &&
                current.Estimates[99].Interval.Lower < 7.3);
        // Its bars changed height.
        QCOMPARE(current.ResetsSet->at(0), 2.5);
        QCOMPARE(current.ResetsSet->at(99), 10.0);
        QCOMPARE(current.TestsLine->at(1 + 2 * 99).y(), 4.0);
        QCOMPARE(current.TestsLine->at(1 + 2 * 50).y(), 0.0);

        form.ShowLive(*MakeTable({}), "Other run");
        QCOMPARE(form.Series().size(), size_t(3));
        // Comparing keeps the live series after the logs.
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QCOMPARE(form.Series().size(), size_t(3));
        QCOMPARE(form.Series()[1]->Name, QString("Current run"));
        QVERIFY(BandsAre(*form.Series()[1], ExpectedBands({live.get()}, 43660)));

        // Clear takes everything away; the next refresh brings the live series back.
        form.ClearButton->click();
        QVERIFY(form.Series().empty());
        form.ShowLive(*live, "Current run");
        QCOMPARE(form.Series().size(), size_t(1));
    }

    // The logs of a batch with their events files: compared, each is a series named by its
    // device, and the timeline has one pair of lines per log counting its resets and host
    // lateness per bucket; added up, one sum. An events file opened itself brings its log.
    void timelineFromEventsFiles() {
        const QString stem = "20261215 133759 to 20261215 183000 device ";
        const QString a = WriteLog(*Dir, stem + "0.log", *A, '.');
        const QString b = WriteLog(*Dir, stem + "1.log", *B, '.');
        // Device 0: two resets in the first minute, one after four hours; device 1: a host
        // lateness in the second minute, an unknown event, and a last line cut short.
        QVERIFY(!WriteBytes(*Dir, stem + "0.events.jsonl",
                            "{\"event\":\"start\",\"utc\":\"2026-12-15T13:37:59.000Z\",\"t\":0}\n"
                            "{\"event\":\"reset\",\"t\":5.5,\"by\":\"watchdog\"}\n"
                            "{\"event\":\"reset\",\"t\":50}\n"
                            "{\"event\":\"reset\",\"t\":14460}\n"
                            "{\"event\":\"stop\",\"t\":18000}\n")
                     .isEmpty());
        QVERIFY(!WriteBytes(*Dir, stem + "1.events.jsonl",
                            "{\"event\":\"start\",\"t\":0}\n"
                            "{\"event\":\"host_late\",\"t\":61,\"waited_s\":0.2}\n"
                            "{\"event\":\"sunspot\",\"t\":62}\n"
                            "{\"event\":\"reset\",\"t\":7")
                     .isEmpty());
        TResultsForm form;
        form.show();
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QVERIFY(form.OpenLogs({a, b}));
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[0]->Name, QString("device 0"));
        QCOMPARE(form.Series()[1]->Name, QString("device 1"));
        QCOMPARE(form.Timelines().size(), size_t(2));
        const TTimeline &first = form.Timelines()[0].Timeline;
        const TTimeline &second = form.Timelines()[1].Timeline;
        QCOMPARE(form.Timelines()[0].Name, QString("device 0"));
        // Five hours in buckets of five minutes.
        QCOMPARE(first.BucketS, 300.0);
        QCOMPARE(first.Resets.size(), size_t(61));
        QCOMPARE(first.Resets[0], int64_t(2));
        QCOMPARE(first.Resets[48], int64_t(1));
        QCOMPARE(std::accumulate(first.Resets.begin(), first.Resets.end(), int64_t(0)), 3);
        QCOMPARE(std::accumulate(second.Resets.begin(), second.Resets.end(), int64_t(0)), 0);
        QCOMPARE(second.HostLate.at(0), int64_t(1));
        QCOMPARE(form.TimelineChart->series().size(), 4);
        QCOMPARE(form.TimelineChart->series()[0]->name(), QString("device 0: resets"));

        form.ModeCombo->setCurrentIndex(TResultsForm::omAddUp);
        QCOMPARE(form.Timelines().size(), size_t(1));
        QCOMPARE(form.Timelines()[0].Name, QString("Sum of 2 runs"));
        QCOMPARE(form.Timelines()[0].Timeline.HostLate.at(0), int64_t(1));
        QCOMPARE(form.Timelines()[0].Timeline.Resets.at(0), int64_t(2));

        // The runs' labels, from their start events, follow their names in the series and the
        // band's tool tip.
        QVERIFY(
            !WriteBytes(*Dir, "labelled.events.jsonl",
                        "{\"event\":\"start\",\"t\":0,\"labels\":{\"firmware\":\"2.3.1-rc2\"}}\n")
                 .isEmpty());
        TResultsForm labelled;
        labelled.show();
        QVERIFY(labelled.OpenLogs({WriteLog(*Dir, "labelled.log", *A, '.')}));
        QCOMPARE(labelled.Series()[0]->Name, QString("labelled.log [firmware=2.3.1-rc2]"));
        QVERIFY(labelled.BandToolTip(0).contains("labelled.log [firmware=2.3.1-rc2]: "));

        TResultsForm alone;
        alone.show();
        QVERIFY(alone.OpenLogs({Dir->filePath(stem + "0.events.jsonl")}));
        QCOMPARE(alone.Series().size(), size_t(1));
        QVERIFY(BandsAre(*alone.Series()[0], ExpectedBands({A.get()}, 43660)));
        QCOMPARE(alone.Timelines().size(), size_t(1));
    }

    // Events files opened themselves that are none (a program, a log's text, an empty file) are
    // refused, each with its line and reason, and add nothing; beside a log, one with lines that
    // are no events says how many it skipped, one that is no events file is said, and both logs
    // open.
    void refusesWhatIsNotAnEventsFile() {
        const QString program = WriteBytes(*Dir, "ls.events.jsonl",
                                           QByteArray("\x7f"
                                                      "ELF\x02\x01\x01\0\0\0\n{}\n",
                                                      14));
        const QString text = WriteBytes(*Dir, "notes.events.jsonl", "Hz\tTests\r\n44100\t1\r\n");
        const QString empty = WriteBytes(*Dir, "empty.events.jsonl", "");
        TResultsForm form;
        form.show();
        QVERIFY(!form.OpenLogs({program, text, empty}));
        QVERIFY(form.Series().empty());
        QMessageBox *box = ReadErrorBox(form);
        QVERIFY(box);
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        QCOMPARE(box->text(), "3 of 3 logs were not opened:\n\n" + native(program) +
                                  ": line 1: not JSON, so not an events file\n" + native(text) +
                                  ": line 1: not JSON, so not an events file\n" + native(empty) +
                                  ": it is empty, not an events file");
        box->accept();

        const QString a = WriteLog(*Dir, "night a.log", *A, '.');
        const QString b = WriteLog(*Dir, "night b.log", *B, '.');
        const QString skipping = WriteBytes(*Dir, "night a.events.jsonl",
                                            "{\"event\":\"start\",\"t\":0}\n"
                                            "{\"event\":\"reset\",\"t\":1}\n"
                                            "garbage\n"
                                            "{\"event\":\"reset\"}\n"
                                            "{\"event\":\"reset\",\"t\":2}\n");
        const QString none = WriteBytes(*Dir, "night b.events.jsonl", "no events here\n");
        TResultsForm beside;
        beside.show();
        QVERIFY(beside.OpenLogs({a, b}));
        QCOMPARE(beside.Series().size(), size_t(1));
        QCOMPARE(beside.Timelines().size(), size_t(1));
        const std::vector<int64_t> &besideResets = beside.Timelines()[0].Timeline.Resets;
        QCOMPARE(std::accumulate(besideResets.begin(), besideResets.end(), int64_t(0)), 2);
        box = ReadErrorBox(beside);
        QVERIFY(box);
        QCOMPARE(box->text(),
                 "Opened, but not all of it was read:\n\n" + native(skipping) +
                     ": 2 lines that are not events were skipped (the first: line 3, not JSON)\n" +
                     native(none) +
                     ": not shown in the timeline: line 1: not JSON, so not an events file");
    }

    // The events files are read while the logs are: what is said of them still follows the
    // order of the files given, whether an events file came with its log or by itself, and a log
    // that is refused takes its events file's reading with it, unsaid.
    void notesFollowTheOrderOfTheFiles() {
        const QByteArray skipping = "{\"event\":\"start\",\"t\":0}\n"
                                    "garbage\n"
                                    "{\"event\":\"reset\",\"t\":1}\n";
        const QString firstLog = WriteLog(*Dir, "n1.log", *A, '.');
        const QString first = WriteBytes(*Dir, "n1.events.jsonl", skipping);
        const QString second = WriteBytes(*Dir, "n2.events.jsonl", skipping);
        const QString refusedLog = WriteBytes(*Dir, "n3.log", "not a log\n");
        WriteBytes(*Dir, "n3.events.jsonl", skipping);
        const QString fourthLog = WriteLog(*Dir, "n4.log", *B, '.');
        const QString fourth = WriteBytes(*Dir, "n4.events.jsonl", "no events here\n");
        TResultsForm form;
        form.show();
        QVERIFY(!form.OpenLogs({firstLog, second, refusedLog, fourthLog}));
        QCOMPARE(form.LogPaths(), QStringList({firstLog, second, fourthLog}));
        QCOMPARE(form.Timelines().size(), size_t(1));
        const std::vector<int64_t> &resets = form.Timelines()[0].Timeline.Resets;
        QCOMPARE(std::accumulate(resets.begin(), resets.end(), int64_t(0)), 2);
        QMessageBox *box = ReadErrorBox(form);
        QVERIFY(box);
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        const QString skipped = ": 1 line that is not an event was skipped (the first: line 2, "
                                "not JSON)";
        QVERIFY2(box->text().startsWith("1 of 4 logs were not opened:\n\n" + native(refusedLog)),
                 qPrintable(box->text()));
        QVERIFY2(box->text().endsWith(
                     "\n\nOpened, but not all of it was read:\n\n" + native(first) + skipped +
                     "\n" + native(second) + skipped + "\n" + native(fourth) +
                     ": not shown in the timeline: line 1: not JSON, so not an events file"),
                 qPrintable(box->text()));
    }

    // The timeline's time axis in the unit that suits the run's length, from 0 to the run's
    // end with ticks at whole numbers of it, at least 30 buckets across the run, and counts on
    // whole-number ticks; the plot's tests axis too, also with nothing open.
    void timelineAxesFitTheRun() {
        const struct {
            double StopS;
            QString Title;
            double End; // in the unit
        } cases[] = {
            {90.05, "Seconds since the start", 90.05},
            {12.0, "Seconds since the start", 12.0},
            {3600.0, "Minutes since the start", 60.0},
            {8 * 3600.0 + 30, "Hours since the start", 8 + 30 / 3600.0},
            {3 * 86400.0, "Hours since the start", 72.0},
        };
        auto valueAxis = [](QChart *chart, Qt::Orientation orientation) {
            const QList<QAbstractAxis *> axes = chart->axes(orientation);
            return axes.isEmpty() ? nullptr : qobject_cast<QValueAxis *>(axes.first());
        };
        auto wholeTicks = [](QValueAxis *axis) {
            const double step = (axis->max() - axis->min()) / (axis->tickCount() - 1);
            return axis->min() == 0 && step >= 1 && step == std::round(step);
        };
        {
            TResultsForm empty;
            empty.show();
            for (QAbstractAxis *axis : empty.Chart->axes(Qt::Vertical))
                if (auto *tests = qobject_cast<QValueAxis *>(axis);
                    tests && tests->titleText().startsWith("Tests"))
                    QVERIFY2(wholeTicks(tests), qPrintable(QString::number(tests->tickCount())));
            QVERIFY(wholeTicks(valueAxis(empty.TimelineChart, Qt::Vertical)));
        }
        int n = 0;
        for (const auto &c : cases) {
            const QString stem = QStringLiteral("run %1").arg(++n);
            const QString log = WriteLog(*Dir, stem + ".log", *A, '.');
            QByteArray events = "{\"event\":\"start\",\"t\":0}\n";
            for (int i = 0; i < 7; ++i)
                events += QStringLiteral("{\"event\":\"reset\",\"t\":%1}\n")
                              .arg(c.StopS * i / 7)
                              .toUtf8();
            events += QStringLiteral("{\"event\":\"stop\",\"t\":%1}\n").arg(c.StopS).toUtf8();
            QVERIFY(!WriteBytes(*Dir, stem + ".events.jsonl", events).isEmpty());
            TResultsForm form;
            form.show();
            QVERIFY(form.OpenLogs({log}));
            QCOMPARE(form.Timelines().size(), size_t(1));
            const TTimeline &timeline = form.Timelines()[0].Timeline;
            QVERIFY2(c.StopS / timeline.BucketS >= 30, qPrintable(stem));
            QValueAxis *time = valueAxis(form.TimelineChart, Qt::Horizontal);
            QVERIFY(time);
            QCOMPARE(time->titleText(), c.Title);
            QCOMPARE(time->min(), 0.0);
            QVERIFY2(std::abs(time->max() - c.End) < 1e-9 * c.End, qPrintable(stem));
            QCOMPARE(time->tickType(), QValueAxis::TicksDynamic);
            QCOMPARE(time->tickAnchor(), 0.0);
            QVERIFY(time->tickInterval() >= 1 &&
                    time->tickInterval() == std::round(time->tickInterval()));
            QVERIFY(time->max() / time->tickInterval() <= 10);
            QValueAxis *counts = valueAxis(form.TimelineChart, Qt::Vertical);
            QVERIFY(wholeTicks(counts));
            QVERIFY(counts->max() >= 1);
        }
    }

    // A FIFO with no writer, opened as a log or as an events file, is refused at once with a
    // message; the window would otherwise wait for a writer that never comes. A directory too
    // (the only one of them on Windows, which has no FIFOs).
    void refusesWhatIsNotARegularFile() {
        const QString fifo = Dir->filePath("pipe.log");
        const QString events = Dir->filePath("other.events.jsonl");
        const bool fifos = MakeFifo(fifo.toStdString());
        QVERIFY(!fifos || MakeFifo(events.toStdString()));
        TResultsForm form;
        form.show();
        QVERIFY(!form.OpenLogs(fifos ? QStringList{fifo, events, Dir->path()}
                                     : QStringList{Dir->path()}));
        QVERIFY(form.Series().empty());
        QMessageBox *box = ReadErrorBox(form);
        QVERIFY(box);
        if (fifos) {
            QVERIFY2(box->text().contains("pipe.log: it is a FIFO, not a run log"),
                     qPrintable(box->text()));
            QVERIFY2(box->text().contains("other.events.jsonl: it is a FIFO, not an events file"),
                     qPrintable(box->text()));
        }
        QVERIFY2(box->text().contains("it is a directory, not a run log"), qPrintable(box->text()));
    }
};

QTEST_MAIN(ResultsTimelineTest)
#include "ResultsTimelineTest.moc"
