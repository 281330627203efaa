// Soak runs that end hard, go on for long or lose their device, on the window against the stand-in
// library: stop and window close at random moments, start/stop churn, a long run on a device that
// takes no time, and a device that goes away. The stand-in's call record, or the calls tapped on
// their way to it, give the expectations. Each test runs in a fresh working directory.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "SoakStressFixture.h"
#include "SoakSupport.h"
#include "StreamThreads.h"
#include "TestPlatform.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <random>
#include <thread>

using namespace soak_stress_test;

namespace {

// Seconds of the long run on a device that takes no time: TOLVANE_SOAK_SECONDS, default 20.
int SoakSeconds() {
    const int seconds = qEnvironmentVariableIntValue("TOLVANE_SOAK_SECONDS");
    return seconds > 0 ? seconds : 20;
}

// The process's figures, from the platform (TestPlatform.h).
int Threads() {
    return ProcessThreads();
}
int OpenFiles() {
    return ProcessOpenFiles();
}
qint64 ResidentKiB() {
    return ProcessResidentKiB();
}

// Counts the rate-changed notices delivered to the window.
class TNoticeCounter : public QObject {
public:
    int Count = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == RateChangedEventType)
            ++Count;
        return false;
    }
};

// What the window did while a run went on by itself for a while.
struct TWatch {
    int MostQueued = 0;                // notices waiting at once at a look
    int Looks = 0;                     // looks at the queue
    int ProbesPosted = 0;              // single-shot calls posted to the window's thread
    int ProbesDelivered = 0;           // ... and delivered
    qint64 SlowestProbeMs = 0;         // from posting to delivery
    QList<qint64> ResidentKiB;         // sampled at even times
    std::array<int, 4> LabelChanges{}; // new texts of CheckLabel, per quarter of the time
};

// Runs the window's message loop for ms. Every few milliseconds the UI thread is busy elsewhere
// for a moment, as with a repaint, and then delivers the rate-changed notices queued for the
// window by themselves: one such call delivers exactly the events queued when it began, so the
// count is the queue's length. Twice a second a single-shot call is posted, which must be
// delivered; four times a second resident memory is sampled.
TWatch WatchRun(TMainForm &form, int ms) {
    TWatch watch;
    TNoticeCounter counter;
    form.installEventFilter(&counter);
    QObject probes; // pending probes die with it
    QElapsedTimer clock;
    clock.start();
    qint64 nextProbe = 0;
    qint64 nextSample = 0;
    QString label = form.CheckLabel->text();
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        std::this_thread::sleep_for(2ms);
        counter.Count = 0;
        QCoreApplication::sendPostedEvents(&form, RateChangedEventType);
        watch.MostQueued = std::max(watch.MostQueued, counter.Count);
        ++watch.Looks;

        const qint64 now = clock.elapsed();
        if (form.CheckLabel->text() != label) {
            label = form.CheckLabel->text();
            ++watch.LabelChanges[static_cast<size_t>(std::min<qint64>(3, now * 4 / ms))];
        }
        if (now >= nextSample) {
            watch.ResidentKiB << ResidentKiB();
            nextSample += 250;
        }
        if (now >= nextProbe) {
            ++watch.ProbesPosted;
            QTimer::singleShot(0, &probes, [&watch, &clock, now] {
                ++watch.ProbesDelivered;
                watch.SlowestProbeMs = std::max(watch.SlowestProbeMs, clock.elapsed() - now);
            });
            nextProbe += 500;
        }
        if (now >= ms)
            loop.quit();
    });
    look.start(5);
    loop.exec();
    look.stop();
    WaitUntil([&] { return watch.ProbesDelivered == watch.ProbesPosted; }, 10000);
    form.removeEventFilter(&counter);
    return watch;
}

} // namespace

class SoakEnduranceTest : public QObject {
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

    // Stop, or closing the window, while the worker is blocked in a frame, blocked in a close, or
    // in the middle of a test, at random moments, many times over: the worker always ends, the log
    // is written and agrees with the stand-in's record, and no thread outlives the window.
    void stopWhileBlocked_data() {
        QTest::addColumn<int>("where");   // 0: in a frame, 1: in a close, 2: mid-test
        QTest::addColumn<int>("byClose"); // 0: "S&top", 1: the window is closed
        QTest::addColumn<int>("rounds");
        QTest::newRow("blocked in a frame, Stop") << 0 << 0 << 25;
        QTest::newRow("blocked in a frame, close") << 0 << 1 << 25;
        QTest::newRow("blocked in a close, Stop") << 1 << 0 << 25;
        QTest::newRow("blocked in a close, close") << 1 << 1 << 25;
        QTest::newRow("mid-test, Stop") << 2 << 0 << 25;
        QTest::newRow("mid-test, close") << 2 << 1 << 25;
    }
    void stopWhileBlocked() {
        QFETCH(int, where);
        QFETCH(int, byClose);
        QFETCH(int, rounds);
        std::mt19937 random(static_cast<uint32_t>(1 + where * 2 + byClose));
        auto uniform = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        const int threads = Threads();
        if (threads < 0)
            qInfo("threads are not counted here (the system's thread pool comes and goes)");
        for (int round = 0; round < rounds; ++round) {
            const int frame = uniform(1, 250);
            const int everyClose = uniform(1, 3);
            const QString config = where == 0   ? QString(";stall.frames=%1").arg(frame)
                                   : where == 1 ? QString(";close.every=%1").arg(everyClose)
                                                : QString();
            const QString what = QString("round %1:%2").arg(round).arg(config);
            QVERIFY(UseStandIn("instant=1;stall=none" + config));
            const QStringList before = Logs();
            {
                auto form = NewForm(static_cast<uint32_t>(round + 1));
                SetUp(*form, 4410000, 0, false); // 13 ms between the stop's resets
                TRecordTally record;
                QTest::mouseClick(form->StartButton, Qt::LeftButton);
                if (where < 2) {
                    QVERIFY2(WaitUntil([&] {
                                 record.Read();
                                 return record.Stalls > 0;
                             }),
                             qPrintable(what));
                    std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 3000)));
                } else {
                    const auto until = std::chrono::steady_clock::now() +
                                       std::chrono::microseconds(uniform(0, 20000));
                    WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
                }
                record.SetMark(); // Auto Reset is off: no reset before
                if (byClose) {
                    QVERIFY2(form->close(), qPrintable(what));
                    QVERIFY(!form->isVisible());
                } else {
                    QTest::mouseClick(form->StopButton, Qt::LeftButton);
                }
                QVERIFY2(Idle(*form), qPrintable(what));
                record.Read();
                TTable table;
                CheckLog(before, record, table);
                if (QTest::currentTestFailed())
                    QFAIL(qPrintable(what));
                // The stop's resets go to the test they reached: one whose close they released
                // (then in the log), or the one the stop cut short (in no log entry).
                QCOMPARE(record.ResetsBeforeMark, 0);
                QCOMPARE(ResetsOf(table) + SoakDriver->Result().CutTestResets +
                             SoakRun->Stats().UnchargedResets.load(),
                         static_cast<int64_t>(record.ResetsAfterMark));
                // Released by the stop's resets: the frame counts as sent, a close ends a test
                // that was already complete.
                if (where == 0)
                    QVERIFY2(record.Completed == frame / FramesPerTest, qPrintable(what));
                if (where == 1)
                    QVERIFY2(record.Completed == everyClose, qPrintable(what));
                if (where < 2)
                    QVERIFY2(record.ResetsAfterMark >= 1, qPrintable(what));
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (threads >= 0)
                QCOMPARE(Threads(), threads);
        }
    }

    // Hundreds of start/stop cycles on a device that takes no time: threads, open files and
    // resident memory come back to where they were.
    void startStopChurn() {
        QVERIFY(UseStandIn("instant=1;stall=none", false));
        auto form = NewForm();
        SetUp(*form, 4410000, 0, false);
        std::mt19937 random(11);
        auto cycle = [&] {
            QTest::mouseClick(form->StartButton, Qt::LeftButton);
            const auto until =
                std::chrono::steady_clock::now() +
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random));
            WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
            QTest::mouseClick(form->StopButton, Qt::LeftButton);
        };
        cycle(); // whatever a first run sets up once
        const int threads = Threads();
        const int files = OpenFiles();
        if (threads < 0)
            qInfo("threads are not counted here (the system's thread pool comes and goes)");
        if (files < 0)
            qInfo("open files are not counted here (wine keeps no count of a process's handles)");
        qint64 resident = 0;
        constexpr int Cycles = 300;
        for (int i = 1; i <= Cycles; ++i) {
            cycle();
            QVERIFY(Idle(*form));
            if (i == Cycles / 3)
                resident = ResidentKiB();
        }
        QVERIFY(resident > 0); // read on this platform
        QCOMPARE(Logs().size(), Cycles + 1);
        if (threads >= 0)
            QCOMPARE(Threads(), threads);
        if (files >= 0)
            QCOMPARE(OpenFiles(), files);
        const qint64 grown = ResidentKiB() - resident;
        qInfo("resident memory grew by %lld KiB over the last %d cycles",
              static_cast<long long>(grown), Cycles - Cycles / 3);
#ifndef __SANITIZE_ADDRESS__
        // What a leak of ten kilobytes a cycle would add. The sanitizer build's allocator keeps
        // freed memory back for a while, hundreds of megabytes; its leak checker sees leaks of
        // any size instead.
        QVERIFY2(grown < 2048, qPrintable(QString("%1 KiB").arg(grown)));
#endif
    }

    // A device that takes no time, left running for a while (TOLVANE_SOAK_SECONDS): at most one
    // rate-changed notice waits at any look, the window answers every call posted to it (how
    // soon is a figure of the window benchmark, not a limit here), the watchdog keeps ticking
    // (CheckLabel changes in every quarter of the time), and resident memory stays flat.
    void instantSoak() {
        QVERIFY(UseStandIn("instant=1;stall=none", false));
        auto form = NewForm();
        SetUp(*form, 4410000, 0, false);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        const int ms = SoakSeconds() * 1000;
        const TWatch watch = WatchRun(*form, ms);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        QVERIFY(watch.Looks > 0);
        QCOMPARE(watch.MostQueued, 1); // the worker never stops announcing rates
        QCOMPARE(watch.ProbesDelivered, watch.ProbesPosted);
        for (int changes : watch.LabelChanges)
            QVERIFY2(changes > 0, "the watchdog stopped ticking for a quarter of the run");

        const qsizetype half = watch.ResidentKiB.size() / 2;
        QVERIFY(half >= 2);
        QVERIFY(*std::min_element(watch.ResidentKiB.begin(), watch.ResidentKiB.end()) > 0);
        const qint64 first =
            *std::max_element(watch.ResidentKiB.begin(), watch.ResidentKiB.begin() + half);
        const qint64 second =
            *std::max_element(watch.ResidentKiB.begin() + half, watch.ResidentKiB.end());
        qInfo("%d s: resident %lld KiB most in the first half, %lld KiB in the second; "
              "slowest probe %lld ms; label changes %d %d %d %d",
              SoakSeconds(), static_cast<long long>(first), static_cast<long long>(second),
              static_cast<long long>(watch.SlowestProbeMs), watch.LabelChanges[0],
              watch.LabelChanges[1], watch.LabelChanges[2], watch.LabelChanges[3]);
        QVERIFY2(second <= first + std::max<qint64>(16384, first / 4),
                 qPrintable(QString("%1 KiB, then %2 KiB").arg(first).arg(second)));

        TTable table;
        QString why;
        QCOMPARE(Logs().size(), 1);
        QVERIFY2(ReadLog(Logs()[0], table, why), qPrintable(why));
        int tests = 0;
        for (const auto &[rate, e] : table)
            tests += e.Tests;
        QVERIFY(tests >= 1000);
    }

    // The device goes away at frame 250 of a run on a device that takes no time: every call then
    // fails at once. The two tests that played are in the log, the failed ones nowhere: after
    // three in a row the run stops by itself, with its log, and the window says why, naming the
    // library's status. No flood of notices reaches the window meanwhile.
    void deviceGoesAway() {
        QVERIFY(UseStandIn("instant=1;stall=none;gone.at=250", false));
        TTally calls;
        Tap::Install(calls);
        auto form = NewForm();
        SetUp(*form, 4410000, 0, true);
        TNoticeCounter counter;
        form->installEventFilter(&counter);

        // The message comes from inside the stop; it is read and closed from a timer.
        QString text;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr || !text.isEmpty())
                return;
            text = box->objectName() + "\n" + box->text() + "\n" + box->informativeText();
            box->close();
        });
        poll.start(10);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty() && Idle(*form), 30000);
        poll.stop();
        form->removeEventFilter(&counter);

        QVERIFY2(text.startsWith("DeviceNotAnsweringBox\n"), qPrintable(text));
        QVERIFY2(text.contains("status was 55"), qPrintable(text));
        QVERIFY2(text.contains("3 failed tests"), qPrintable(text));
        QVERIFY2(form->CheckLabel->text().contains("not answering"),
                 qPrintable(form->CheckLabel->text()));
        // A handful of rate notices: one per test that ended, and none piled up.
        QVERIFY2(counter.Count <= 8, qPrintable(QString::number(counter.Count)));

        TTable table;
        CheckLog({}, calls, table);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(calls.Frames - calls.FailedFrames, 249);
        int tests = 0;
        for (const auto &[rate, e] : table)
            tests += e.Tests;
        QCOMPARE(tests, 2); // the two that played, and no failed one
        QCOMPARE(SoakRun->Stats().FailedTests.load(), int64_t{3});
    }
};

QTEST_MAIN(SoakEnduranceTest)
#include "SoakEnduranceTest.moc"
