// How a soak run driven through the window ends and what it leaves: stop releasing a blocked
// worker, closing the window, the reset that releases a test's last frame, the log and its Save As,
// the status line and the results view. Against the stand-in library, whose call record gives every
// expectation, or the recording fake where an exact interleaving with the worker is needed. Each
// test runs in a fresh working directory.
#include "FakePELDAQ.h"
#include "MainUnit.h"
#include "PELDAQ.h"
#include "ResultsUnit.h"
#include "SoakRunFixture.h"
#include "SoakSupport.h"
#include "TestPlatform.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

using namespace soak_run_test;

class SoakRunEndTest : public QObject {
    Q_OBJECT

    TSoakFixture FFixture;

private slots:
    void initTestCase() {
        QString why;
        QVERIFY2(FFixture.Open(why), qPrintable(why));
    }
    void init() { QVERIFY(FFixture.Enter()); }
    void cleanup() { FFixture.Leave(); }
    void cleanupTestCase() { FFixture.Close(); }

    // The status line through a run's life: the device and the interval a start would use before
    // it (also the " Timeout " group's tool tip), elapsed time, tests and resets during it, a stall
    // that lasts with what releases it, where the log went after the stop, and what Play Once did.
    void statusLine() {
        QVERIFY(UseStandIn("device=0:0x8068:Bench DAC;instant=1;stall=none;stall.frames=250"));
        auto form = NewForm();
        SetUp(*form, 4410000, 1, false); // 128 ms
        const QString idle = form->StatusLabel->toolTip();
        QVERIFY2(idle.startsWith("Only device, \"Bench DAC\", DAC"), qPrintable(idle));
        QVERIFY2(idle.contains("stall check every 128 ms"), qPrintable(idle));
        QVERIFY2(form->TimeoutRadios->toolTip().contains("128 ms"),
                 qPrintable(form->TimeoutRadios->toolTip()));
        ChooseTimeout(*form, 0);
        QVERIFY2(form->StatusLabel->toolTip().contains("every 13 ms"),
                 qPrintable(form->StatusLabel->toolTip()));
        ChooseTimeout(*form, 1);

        TRecord record;
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 1, 10000);
        // Two tests went out before the stall; after a second without progress it says so.
        QTRY_VERIFY2_WITH_TIMEOUT(
            form->StatusLabel->toolTip().contains(QRegularExpression(
                R"(^Running 0:00:\d\d · 2 tests · 0 resets · stalled for [1-9]\d* s \(Reset Chip or Auto Reset releases it\) · 1 stall, [1-9]\d* s in all$)")),
            qPrintable(form->StatusLabel->toolTip()), 20000);
        QTest::mouseClick(form->ResetChipButton, Qt::LeftButton);
        // Released, the stall is counted with its time.
        QTRY_VERIFY2_WITH_TIMEOUT(!form->StatusLabel->toolTip().contains("stalled") &&
                                      form->StatusLabel->toolTip().contains(
                                          QRegularExpression(R"( · 1 stall, [1-9]\d* s in all$)")),
                                  qPrintable(form->StatusLabel->toolTip()), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 400, 10000);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        const QStringList logs = Logs();
        QCOMPARE(logs.size(), 1);
        TTable table;
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        int tests = 0;
        int resets = 0;
        for (const auto &[rate, e] : table) {
            tests += e.Tests;
            resets += e.Resets;
        }
        QCOMPARE(resets, 1);
        // The line shows the log's whole name, and the figures when they fit; the tool tip has
        // the directory too, and a wider window shows the name with the figures.
        const QString after = form->StatusLabel->toolTip();
        const QString name = QFileInfo(logs[0]).fileName();
        const QString counts = QString(" (%1 tests, 1 reset)").arg(tests);
        QCOMPARE(after, "Log written: " +
                            QDir::toNativeSeparators(QDir::current().absoluteFilePath(logs[0])) +
                            counts);
        const QFontMetrics metrics = form->StatusLabel->fontMetrics();
        const QString shown = form->StatusLabel->text();
        QVERIFY2(shown.contains(name), qPrintable(shown));
        QVERIFY(metrics.horizontalAdvance(shown) <= form->StatusLabel->width());
        const QString whole = "Log written: " + name + counts;
        form->resize(metrics.horizontalAdvance(whole) + 40, form->height());
        QCOMPARE(form->StatusLabel->text(), whole);
        form->resize(256, form->height());

        // Play Once on a frame that stalls: the playback's own resets release it.
        QVERIFY(UseStandIn("device=0:0x8068:Bench DAC;instant=1;stall=none;stall.every=1"));
        QTest::mouseClick(form->OnceButton, Qt::LeftButton);
        QCOMPARE(form->StatusLabel->toolTip(),
                 QString("Play Once at %1 Hz: the frame stalled and was released by 1 chip reset")
                     .arg(form->SampleRateTrack->value()));
        QVERIFY(UseStandIn("device=0:0x8068:Bench DAC;instant=1;stall=none"));
        QTest::mouseClick(form->OnceButton, Qt::LeftButton);
        QCOMPARE(
            form->StatusLabel->toolTip(),
            QString("Play Once at %1 Hz: the frame played").arg(form->SampleRateTrack->value()));
    }

    // "Results…" opens the results view, which follows the run's snapshots: during the run it
    // shows the tests done so far, and after the stop the log itself with its events.
    void resultsFollowTheRun() {
        QVERIFY(UseStandIn("instant=1;stall=none"));
        auto form = NewForm();
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTest::mouseClick(form->ResultsButton, Qt::LeftButton);
        TResultsForm *results = form->Results();
        QVERIFY(results != nullptr);
        QVERIFY(results->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(results->Series().size() == 1 && results->Series()[0]->Tests > 0,
                                 10000);
        QVERIFY(results->Series()[0]->Live);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        TTable table;
        QString why;
        QCOMPARE(Logs().size(), 1);
        QVERIFY2(ReadLog(Logs()[0], table, why), qPrintable(why));
        int tests = 0;
        for (const auto &[rate, e] : table)
            tests += e.Tests;
        // The live series became the run's log, with its events file in the timeline.
        QCOMPARE(results->Series().size(), size_t{1});
        QVERIFY(!results->Series()[0]->Live);
        QCOMPARE(results->Series()[0]->Name, QFileInfo(Logs()[0]).fileName());
        QCOMPARE(results->Series()[0]->Tests, int64_t{tests});
        QCOMPARE(results->Timelines().size(), size_t{1});
        form->close();
        QVERIFY(!results->isVisible());
    }

    // Stop releases a worker blocked in a frame or in a close with resets, one per interval. They
    // belong to the test the device received them in: one the stop cuts short (a frame), whose
    // resets the log leaves out, or one that completes once its close is released.
    void stopReleasesBlockedWorker_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("stalled");
        QTest::addColumn<int>("tests");
        QTest::newRow("frame") << "stall.frames=1;resets=2"
                               << "DACOutputFrameRaw" << 0;
        QTest::newRow("close") << "close.every=1;resets=2"
                               << "DACOutputClose" << 1;
    }
    void stopReleasesBlockedWorker() {
        QFETCH(QString, fault);
        QFETCH(QString, stalled);
        QFETCH(int, tests);
        QVERIFY(UseStandIn("instant=1;stall=none;" + fault));
        auto form = NewForm();
        TRecord record;
        SetUp(*form, 112600, 0, false); // 500 ms
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 1, 10000);
        QVERIFY(record.Lines().last().endsWith(" stall " + stalled + " 4294967293"));
        const int before = record.Lines().size();

        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));
        QCOMPARE(SoakRun->Stats().CutTestResets.load(), tests ? 0 : 2);
        // Two resets, then the stalled call returns and the worker closes its stream.
        QStringList after;
        for (const QString &line : record.Lines().mid(before))
            after << line.section(' ', 1, 1);
        QStringList want = {"PELDAQ_ResetChip", "PELDAQ_ResetChip", stalled};
        if (stalled != "DACOutputClose")
            want << "DACOutputClose";
        QCOMPARE(after, want);

        TTable table;
        QString why;
        QVERIFY2(ReadLog(Logs().value(0), table, why), qPrintable(why));
        QCOMPARE(Show(table), tests ? QString("112600:2/1") : QString());
    }

    // Stop is back once the worker has ended, not after a whole interval (12.8 s here): a watcher
    // raises a flag if, half an interval after the worker's last call, the stop has not returned.
    void stopReturnsWhenWorkerEnds() {
        QVERIFY(UseStandIn("stall=none"));
        auto form = NewForm();
        TRecord record;
        SetUp(*form, 44100, 1, false);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 1, 10000); // now in a 255 ms frame

        std::mutex lock;
        std::condition_variable changed;
        bool stopped = false;
        std::atomic<bool> late{false};
        std::atomic<bool> sawEnd{false};
        std::thread watcher([&] {
            TRecord seen;
            for (int i = 0; i < 2000 && seen.Count("DACOutputClose") == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sawEnd = seen.Count("DACOutputClose") == 1;
            std::unique_lock<std::mutex> hold(lock);
            if (!changed.wait_for(hold, std::chrono::milliseconds(IntervalMs(44100, 12500) / 2),
                                  [&] { return stopped; }))
                late = true;
        });
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        {
            std::lock_guard<std::mutex> hold(lock);
            stopped = true;
        }
        changed.notify_all();
        watcher.join();
        QVERIFY(sawEnd);
        QVERIFY2(!late, "the stop returned half an interval or more after the worker ended");
        QVERIFY(Idle(*form));
        QCOMPARE(record.Resets(), 0);
    }

    // Closing the window during a run stops it: the worker ends, the log is written.
    void closeDuringRun() {
        QVERIFY(UseStandIn("instant=1;stall=none"));
        auto form = NewForm();
        TRecord record;
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 300, 10000);
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        QVERIFY(!RunActive());
        QVERIFY(record.Lines().last().contains(" DACOutputClose "));
        const QStringList logs = Logs();
        QCOMPARE(logs.size(), 1);
        TTable table;
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        QVERIFY(!table.empty());
        QCOMPARE(Show(table), Show(TableFromRecord(record.Lines())));
        QVERIFY(QDir().entryList({"*running*"}).isEmpty());
    }

    // A reset that releases the last frame of a test belongs to that test. The fake holds the
    // reset call until the worker has closed the test, so a count taken after the reset call
    // would reach the worker too late, and be charged to the next test. The stop's reset that
    // releases the second test's close belongs to that test.
    void resetReleasingLastFrame() {
        FakePELDAQ::Install();
        FakePELDAQ::SetOnlyDevice(0, 0x8068);
        FakePELDAQ::SetStalls(100, 2, 1); // the first test's last frame, the second test's close
        auto form = NewForm(SeedSlowFirstHop);
        SetUp(*form, 4000000, 0, false);
        auto calls = [] {
            QStringList lines;
            for (const std::string &line : FakePELDAQ::Calls())
                lines << QString::fromStdString(line);
            return lines;
        };
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(calls().contains("stall DACOutputFrameRaw 4294967293"), 10000);
        FakePELDAQ::HoldNextResetUntilClose();
        QTest::mouseClick(form->ResetChipButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(calls().contains("stall DACOutputClose 4294967293"), 10000);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));
        QCOMPARE(FakePELDAQ::StallsTimedOut(), 0);

        TTable table;
        QString why;
        QVERIFY2(ReadLog(Logs().value(0), table, why), qPrintable(why));
        QCOMPARE(Show(table), Show(TTable{{4000000, {1, 1}}, {44200, {1, 1}}}));
    }

    // "Reset Chip" while idle resets the device and counts; the next start clears the count, and
    // each start clears the previous run's table.
    void startClearsStatistics() {
        QVERIFY(UseStandIn("instant=1;stall=none;stall.frames=50"));
        auto form = NewForm();
        TRecord record;
        SetUp(*form, 4410000, 1, true);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 300, 20000);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QCOMPARE(record.Resets(), 1);

        QTest::mouseClick(form->ResetChipButton, Qt::LeftButton);
        QCOMPARE(SoakRun->Stats().Resets.load(), 1);
        QCOMPARE(record.Resets(), 2);
        const int secondRun = record.Lines().size();
        const QStringList first = Logs();
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QCOMPARE(SoakRun->Stats().Resets.load(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            record.Lines().mid(secondRun).filter(" DACOutputOpen ").size() >= 4, 20000);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);

        QStringList logs = Logs();
        for (const QString &log : first)
            logs.removeAll(log);
        QCOMPARE(logs.size(), 1);
        TTable table;
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        const TTable second = TableFromRecord(record.Lines(), secondRun);
        QCOMPARE(Show(table), Show(second));
        for (const auto &[rate, e] : table)
            QCOMPARE(e.Resets, 0);
    }

    // A log that cannot be written is reported with its name and the system's reason, and the
    // table can be saved elsewhere: from the box, or later with Ctrl+S, also after a failed try.
    void logNotWritten_data() {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<int>("script");
        QTest::newRow("read-only directory, Save As") << true << 0;
        QTest::newRow("directory moved away, Save As") << false << 0;
        QTest::newRow("directory moved away, Close, then Ctrl+S") << false << 1;
        QTest::newRow("directory moved away, Save As fails, then succeeds") << false << 2;
    }
    void logNotWritten() {
        QFETCH(bool, readOnly);
        QFETCH(int, script);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString target = elsewhere.filePath("saved.log");
        const QString nowhere = elsewhere.filePath("missing/saved.log");
        if (readOnly && !ReadOnlyDirectoryStopsWrites())
            QSKIP("a read-only directory does not stop writes here (root, or Windows); the "
                  "moved directory does");
        if (!readOnly) {
            QVERIFY(QDir().mkdir("gone"));
            QVERIFY(QDir::setCurrent("gone"));
        }

        QVERIFY(UseStandIn("instant=1;stall=none"));
        auto form = NewForm();
        TRecord record;
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 300, 10000);
        // The directory stops taking files during the run (a start refuses one that takes none).
        QString reason;
        if (readOnly) {
            QVERIFY(QFile::setPermissions(FFixture.Path(), QFile::ReadOwner | QFile::ExeOwner));
            reason = QString::fromLocal8Bit(std::strerror(EACCES));
        } else {
            // The run keeps the directory it started in. Left first, as Windows removes no
            // process's working directory; moved rather than removed, as it removes no directory
            // with a file open in it (the run's events file).
            QVERIFY(QDir::setCurrent(FFixture.Path()));
            QVERIFY(QDir().rename("gone", "moved"));
            reason = QString::fromStdString(MissingDirectoryReason());
        }

        QList<TDialogScript::TAction> actions;
        if (script == 0)
            actions = {ClickBoxButton("SaveAsButton"), SaveTo(target)};
        else if (script == 1)
            actions = {ClickBoxButton("CloseButton")};
        else
            actions = {ClickBoxButton("SaveAsButton"), SaveTo(nowhere),
                       ClickBoxButton("SaveAsButton"), SaveTo(target)};
        QStringList seen;
        {
            TDialogScript driver(actions);
            QTest::mouseClick(form->StopButton, Qt::LeftButton);
            QVERIFY(driver.Done());
            QCOMPARE(driver.Unexpected, 0);
            seen = driver.Seen;
        }
        QVERIFY(Idle(*form));
        QVERIFY(Logs().isEmpty());
        QVERIFY(readOnly || QDir("moved").entryList({"* to *.log"}, QDir::Files).isEmpty());
        QVERIFY(!seen.isEmpty());
        const QString box = seen[0];
        QVERIFY2(box.contains(QRegularExpression(R"(\d{8} \d{6} to \d{8} \d{6}\.log)")),
                 qPrintable(box));
        QVERIFY2(box.contains(reason), qPrintable(box));
        if (script == 2) {
            QCOMPARE(seen.size(), 4);
            QVERIFY2(seen[2].contains(QDir::toNativeSeparators(nowhere)), qPrintable(seen[2]));
        }

        if (script == 1) {
            QVERIFY(!QFile::exists(target));
            form->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(form.get()));
            TDialogScript later({SaveTo(target)});
            QTest::keyClick(form.get(), Qt::Key_S, Qt::ControlModifier);
            QTRY_VERIFY2_WITH_TIMEOUT(later.Done() && QApplication::activeModalWidget() == nullptr,
                                      qPrintable(later.Seen.join('|')), 10000);
            QCOMPARE(later.Unexpected, 0);
        }
        TTable table;
        QString why;
        QVERIFY2(ReadLog(target, table, why), qPrintable(why));
        QVERIFY(!table.empty());
        QCOMPARE(Show(table), Show(TableFromRecord(record.Lines())));
    }
};

QTEST_MAIN(SoakRunEndTest)
#include "SoakRunEndTest.moc"
