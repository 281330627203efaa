// Soak runs under stress, on the window against the stand-in library: stalls by the thousand with
// the watchdog driven flat out, and a healthy device across the rate range. The stand-in's call
// record gives the expectations. Each test runs in a fresh working directory.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "SoakStressFixture.h"
#include "SoakSupport.h"
#include "StreamThreads.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>

using namespace soak_stress_test;

namespace {

// Tests each row of the stalls by the thousand runs: TOLVANE_STRESS_TESTS, default 1000. Fewer
// under wine (tests/ui/CMakeLists.txt), where a stall and its reset take milliseconds.
int StressTests() {
    const int tests = qEnvironmentVariableIntValue("TOLVANE_STRESS_TESTS");
    return tests > 0 ? tests : 1000;
}

} // namespace

class SoakStressTest : public QObject {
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

    // Stalls by the thousand, Auto Reset on, for at least 1000 tests (see StressTests): the run
    // never hangs, every test the stand-in saw complete is in the log, and every reset the watchdog
    // issued is in the log's figures. The watchdog's own tick is called flat out, in a loop that
    // only handles the pending events and yields in between, as if its timer ran every few
    // microseconds: a stall at every frame takes two ticks, and even a 10 us sleep costs some 60 us
    // here, which would make 100000 stalls take half a minute. Ticks that come before the worker
    // has reached its next stall find no progress too, and their resets find nothing blocked; the
    // accounting must hold for those as well.
    void stallsByTheThousand_data() {
        QTest::addColumn<int>("stallEvery");
        QTest::addColumn<int>("closeEvery");
        QTest::addColumn<int>("resetsPerStall");
        QTest::newRow("every frame") << 1 << 0 << 1;
        QTest::newRow("every 7th frame") << 7 << 0 << 1;
        QTest::newRow("every 1000th frame") << 1000 << 0 << 1;
        QTest::newRow("every close") << 0 << 1 << 1;
        QTest::newRow("every 7th frame, two resets") << 7 << 0 << 2;
        QTest::newRow("every 2nd close, two resets") << 0 << 2 << 2;
    }
    void stallsByTheThousand() {
        QFETCH(int, stallEvery);
        QFETCH(int, closeEvery);
        QFETCH(int, resetsPerStall);
        const int Tests = StressTests();
        QString config = QString("instant=1;stall=none;seed=5;resets=%1").arg(resetsPerStall);
        if (stallEvery != 0)
            config += QString(";stall.every=%1").arg(stallEvery);
        if (closeEvery != 0)
            config += QString(";close.every=%1").arg(closeEvery);
        QVERIFY(UseStandIn(config));
        auto form = NewForm();
        SetUp(*form, 4410000, 0, true);
        TRecordTally record;
        QTest::mouseClick(form->StartButton, Qt::LeftButton);

        QElapsedTimer clock;
        clock.start();
        QElapsedTimer sinceRead;
        sinceRead.start();
        // A hang is no test completing for the guard's time: a busy machine makes the run slower
        // (each stall needs the worker and the ticks to be given a processor in turn), not stuck.
        QElapsedTimer sinceTest;
        sinceTest.start();
        int completed = 0;
        while (record.Completed < Tests) {
            QVERIFY2(!sinceTest.hasExpired(HangGuardMs),
                     qPrintable(QString("no test completed for %1 ms; %2 tests after %3 ms")
                                    .arg(sinceTest.elapsed())
                                    .arg(record.Completed)
                                    .arg(clock.elapsed())));
            Tick(*form);
            QCoreApplication::processEvents();
            std::this_thread::yield();
            if (sinceRead.hasExpired(50)) {
                record.Read();
                sinceRead.restart();
                if (record.Completed > completed) {
                    completed = record.Completed;
                    sinceTest.restart();
                }
            }
        }
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        record.Read();
        TTable table;
        CheckLog({}, record, table);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(record.Completed >= Tests);
        // The stalls were there, and each took its resets.
        const int stallsWanted =
            stallEvery != 0 ? Tests * FramesPerTest / stallEvery : Tests / closeEvery;
        QVERIFY2(record.Stalls >= stallsWanted, qPrintable(QString::number(record.Stalls)));
        const int received = record.ResetsBeforeMark + record.ResetsAfterMark;
        const auto stopResets = static_cast<int>(SoakDriver->Result().StopResets);
        QVERIFY(received - stopResets >= resetsPerStall * (record.Stalls - 1));
        // Every reset the stand-in received is charged to the test it reached: a completed one
        // (the log), a failed one (charged to none) or the one the stop cut short (the stop's
        // own resets among them, unless they released a close whose test then completed).
        QCOMPARE(ResetsOf(table) + SoakRun->Stats().UnchargedResets.load() +
                     SoakDriver->Result().CutTestResets,
                 static_cast<int64_t>(received));
        qInfo("%d tests, %d stalls, %d resets before the stop, %d at the stop, %lld ms",
              record.Completed, record.Stalls, received - stopResets, stopResets,
              static_cast<long long>(clock.elapsed()));
    }

    // A healthy device, Auto Reset on, the watchdog on its own timer, for many hops across the
    // whole rate range: no reset reaches the device, the log's resets are all 0, and the watchdog
    // keeps ticking (its label shows new figures) although notices never stop coming.
    void healthyDevice_data() {
        QTest::addColumn<int>("instant");
        QTest::addColumn<int>("timeoutItem");
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("minTests");
        // A worker that never blocks, or one kept from a processor for a whole interval, is told
        // from a stalled one by its thread's state, where the system gives one.
        QTest::newRow("no time, 1.25x") << 1 << 0 << 3000 << 1000;
        QTest::newRow("no time, 12.5x") << 1 << 1 << 3000 << 1000;
        QTest::newRow("paced, 1.25x") << 0 << 0 << 5000 << 1;
        QTest::newRow("paced, 12.5x") << 0 << 1 << 5000 << 1;
    }
    void healthyDevice() {
        QFETCH(int, instant);
        QFETCH(int, timeoutItem);
        QFETCH(int, ms);
        QFETCH(int, minTests);
        // On a busy machine any row may keep a healthy worker from a processor for an interval;
        // only its thread's state tells that from a stall (wine gives every thread state 0).
        if (ThreadRunState(CurrentThreadId()) == trsUnknown)
            QSKIP("the system tells no thread state: a worker waiting for a processor for an "
                  "interval cannot be told from a stalled one");
        QVERIFY(UseStandIn(QString("instant=%1;stall=none").arg(instant), false));
        TTally calls;
        Tap::Install(calls);
        auto form = NewForm(3);
        SetUp(*form, 4410000, timeoutItem, true);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QSet<QString> labels;
        QSet<int> rates;
        QElapsedTimer clock;
        clock.start();
        // The run lasts ms at least, and on a loaded machine until the watchdog has shown three
        // figures (and the slider ten rates), within the hang guard.
        const auto seenEnough = [&] {
            return labels.size() - (labels.contains(QString()) ? 1 : 0) >= 3 &&
                   (!instant || rates.size() >= 10);
        };
        while (!clock.hasExpired(ms) || (!seenEnough() && !clock.hasExpired(HangGuardMs))) {
            QTest::qWait(20);
            labels << form->CheckLabel->text();
            rates << form->SampleRateTrack->value();
        }
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        TTable table;
        CheckLog({}, calls, table);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(calls.ResetsBeforeMark + calls.ResetsAfterMark, 0);
        QCOMPARE(ResetsOf(table), 0);
        QVERIFY2(calls.Completed >= minTests, qPrintable(QString::number(calls.Completed)));
        labels.remove(QString());
        QVERIFY2(labels.size() >= 3, qPrintable(QStringList(labels.values()).join('|')));
        if (instant)
            QVERIFY(rates.size() >= 10);
        qInfo("%d tests, %d rates shown, %d label texts", calls.Completed,
              static_cast<int>(rates.size()), static_cast<int>(labels.size()));
    }
};

QTEST_MAIN(SoakStressTest)
#include "SoakStressTest.moc"
