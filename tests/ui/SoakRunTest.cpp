// Soak run control, driven through the window's controls: start and stop, the stall-check
// interval and how it follows the rate, the watchdog's ticks, chip resets and what they are charged
// to. Against the stand-in library, whose call record gives every expectation. Each test runs in a
// fresh working directory.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "SoakRunFixture.h"
#include "SoakSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <thread>

using namespace soak_run_test;

class SoakRunTest : public QObject {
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

    // Idle and Running as the buttons, the timer and Save Log As show them; the label stays empty
    // until the first tick, then keeps its text over a stop; a tick after the stop does nothing.
    void states() {
        // Paced: a rate change restarts the timer, and instant tests would keep it from ticking.
        QVERIFY(UseStandIn("stall=none"));
        auto form = NewForm();
        TRecord record;
        QVERIFY(Idle(*form));
        QVERIFY(!form->SaveLogAsAction->isEnabled()); // nothing to save yet
        QCOMPARE(form->CheckLabel->text(), QString());
        SetUp(*form, 4410000, 1, true);

        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QVERIFY(Running(*form));
        QCOMPARE(form->CheckLabel->text(), QString()); // no tick yet
        for (QWidget *w : {static_cast<QWidget *>(form->ResetChipButton),
                           static_cast<QWidget *>(form->SampleRateTrack),
                           static_cast<QWidget *>(form->AutoResetCheck),
                           static_cast<QWidget *>(form->TimeoutItems[0]),
                           static_cast<QWidget *>(form->TimeoutItems[1])})
            QVERIFY(w->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(form->CheckLabel->text().startsWith("Reps: "), 20000);
        // The run's provisional log is kept from the first completed test on.
        QTRY_COMPARE_WITH_TIMEOUT(QDir().entryList({"* (running).log"}).size(), 1, 20000);

        // The accelerator clicks the button a moment later.
        QTest::keyClick(form.get(), Qt::Key_T, Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*form), 10000);
        QVERIFY(form->SaveLogAsAction->isEnabled());
        QCOMPARE(Logs().size(), 1);
        QVERIFY(QDir().entryList({"*running*"}).isEmpty()); // the provisional log is removed
        const QString kept = form->CheckLabel->text();
        QVERIFY(kept.startsWith("Reps: "));
        // A tick queued before the stop finds the frame count unchanged, Auto Reset on: no reset.
        const int resets = record.Resets();
        Tick(*form);
        Tick(*form);
        QCOMPARE(form->CheckLabel->text(), kept);
        QCOMPARE(record.Resets(), resets);

        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QVERIFY(Running(*form));
        QCOMPARE(form->CheckLabel->text(), kept); // until the first tick of this run
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));
        QCOMPARE(Logs().size(), 2);
    }

    // The interval at start comes from the slider's rate and the timeout choice read then.
    void intervalAtStart_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("item");
        QTest::addColumn<int>("ms");
        QTest::newRow("4 000 000 Hz, 1.25x") << 4000000 << 0 << 14;
        QTest::newRow("4 000 000 Hz, 12.5x") << 4000000 << 1 << 141;
        QTest::newRow("44 100 Hz, 1.25x") << 44100 << 0 << 1277;
        QTest::newRow("44 100 Hz, 12.5x") << 44100 << 1 << 12771;
        QTest::newRow("4 410 000 Hz, 1.25x") << 4410000 << 0 << 13;
        QTest::newRow("4 410 000 Hz, 12.5x") << 4410000 << 1 << 128;
    }
    void intervalAtStart() {
        QFETCH(int, rate);
        QFETCH(int, item);
        QFETCH(int, ms);
        // Paced, so that no test ends and no rate change arrives before the look.
        QVERIFY(UseStandIn("stall=none"));
        auto form = NewForm();
        SetUp(*form, rate, item, false);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QCOMPARE(form->CheckTime->interval(), ms);
        ChooseTimeout(*form, 1 - item); // read only at start
        QCOMPARE(form->CheckTime->interval(), ms);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));
    }

    // The first tick of every run sees progress, even when the worker is stuck at the frame count
    // the previous run's last tick saw (0: frame 1 stalls in both runs). The tick after it resets
    // the chip. Frame 2 stalls too, so that no test ends and no rate change restarts the timer.
    void firstTickOfEachRun() {
        for (int run = 1; run <= 2; ++run) {
            QVERIFY(UseStandIn("instant=1;stall=none;stall.frames=1,2"));
            auto form = NewForm();
            TRecord record;
            SetUp(*form, 44100, 1, true); // 12.8 s: no tick of its own during the test
            QTest::mouseClick(form->StartButton, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 1, 10000);

            Tick(*form);
            QCOMPARE(record.Resets(), 0);
            QCOMPARE(form->CheckLabel->text(), Label(0, 0));
            Tick(*form);
            QCOMPARE(record.Resets(), 1);
            QCOMPARE(form->CheckLabel->text(), Label(0, 1));
            QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 2, 10000); // frame 1 released
            // Released by hand, so that the stop need not wait out a 12.8 s interval.
            QTest::mouseClick(form->ResetChipButton, Qt::LeftButton);
            QTest::mouseClick(form->StopButton, Qt::LeftButton);
            QVERIFY(Idle(*form));
        }
    }

    // With Auto Reset a stalled frame is reset and the reset is charged to that test's rate;
    // without it nothing but the frozen Reps figure changes, and no reset reaches the device
    // until the stop.
    // The watchdog is the run driver's, not the window's: while the window's thread is held
    // (a modal wait, a file that does not open) and handles no event at all, a stalled frame is
    // still reset, and the run moves on. The label catches up once the window runs again.
    void watchdogDoesNotWaitForTheWindow() {
        QVERIFY(UseStandIn("instant=1;stall=none;stall.frames=50"));
        auto form = NewForm();
        TRecord record;
        SetUp(*form, 4410000, 0, true); // 13 ms
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QElapsedTimer guard;
        guard.start();
        // No event is processed in this loop.
        while (record.Frames() < 200 && !guard.hasExpired(60000))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QVERIFY2(record.Frames() >= 200, qPrintable(QString::number(record.Frames())));
        QCOMPARE(record.Stalls(), 1);
        QCOMPARE(record.Resets(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(form->CheckLabel->text().startsWith("Reps: "), 10000);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));
    }

    void stalledFrame_data() {
        QTest::addColumn<bool>("autoReset");
        QTest::newRow("Auto Reset") << true;
        QTest::newRow("no Auto Reset") << false;
    }
    void stalledFrame() {
        QFETCH(bool, autoReset);
        QVERIFY(UseStandIn("instant=1;stall=none;stall.frames=50"));
        auto form = NewForm();
        TRecord record;
        SetUp(*form, 4410000, 1, autoReset); // 128 ms
        int ticks = 0;
        connect(form->CheckTime, &QTimer::timeout, form.get(), [&ticks] { ++ticks; });
        QTest::mouseClick(form->StartButton, Qt::LeftButton);

        if (autoReset) {
            QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 300, 20000);
            QCOMPARE(record.Resets(), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 1, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(ticks >= 6, 20000);
            QCOMPARE(form->CheckLabel->text(), Label(49, 0));
            QCOMPARE(record.Resets(), 0);
            QCOMPARE(record.Frames(), 49);
            QCOMPARE(SoakRun->Stats().Resets.load(), 0);
        }
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        const QStringList logs = Logs();
        QCOMPARE(logs.size(), 1);
        TTable table;
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        QCOMPARE(Show(table), Show(TableFromRecord(record.Lines())));
        if (autoReset) {
            QCOMPARE(table[4410000].Resets, 1);
            int total = 0;
            for (const auto &[rate, e] : table)
                total += e.Resets;
            QCOMPARE(total, 1);
        } else {
            QVERIFY(table.empty()); // the stop's resets count nowhere
        }
    }

    // Reps comes back to the same figure after 100 frames of progress (here 9, blocked at frame
    // 10 and again at frame 110). That tick sees progress; the next one sees the stall. The second
    // test runs at 44 200 Hz, so its 12.7 s interval brings no tick of its own in between, and it
    // stalls once more at frame 150 so that the label's Resets is not taken by the test's end.
    void repeatedRepsIsNoStall() {
        QVERIFY(UseStandIn("instant=1;stall=none;stall.frames=10,110,150"));
        auto form = NewForm(SeedSlowFirstHop);
        TRecord record;
        SetUp(*form, 44100, 1, true);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 1, 10000);
        Tick(*form);
        QCOMPARE(form->CheckLabel->text(), Label(9, 0));

        QTest::mouseClick(form->ResetChipButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 2, 10000);
        QCOMPARE(record.Frames(), 109);
        Tick(*form);
        QCOMPARE(record.Resets(), 1); // only the hand reset
        QCOMPARE(form->CheckLabel->text(), Label(9, 0));
        Tick(*form);
        QCOMPARE(record.Resets(), 2);
        QCOMPARE(form->CheckLabel->text(), Label(9, 1));
        QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 3, 10000);
        QTest::mouseClick(form->ResetChipButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 200, 10000); // the second test is complete
        QTest::mouseClick(form->StopButton, Qt::LeftButton);

        const QStringList logs = Logs();
        QCOMPARE(logs.size(), 1);
        TTable table;
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        QCOMPARE(Show(table), Show(TableFromRecord(record.Lines())));
        // The first hand reset in the first test; the watchdog's and the second hand reset in the
        // second. The seed draws neither rate again for thousands of tests.
        QCOMPARE(table[44100], (TEntry{1, 1}));
        QCOMPARE(table[44200], (TEntry{1, 2}));
    }

    // A healthy device in real pacing, Auto Reset on: the first test at 4 410 000 Hz (12.5x,
    // 128 ms), then a hop to 44 200 Hz, whose frames take 255 ms. The interval follows the rate,
    // so no tick takes a slow frame for a stall.
    void hopToSlowRate() {
        QVERIFY(UseStandIn("stall=none"));
        auto form = NewForm(SeedSlowFirstHop);
        TRecord record;
        SetUp(*form, 4410000, 1, true);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QCOMPARE(form->CheckTime->interval(), IntervalMs(4410000, 12500));
        QTRY_COMPARE_WITH_TIMEOUT(form->SampleRateTrack->value(), 44200, 20000);
        QCOMPARE(form->SampleRateLabel->text(), QString("Sample Rate: 44200 Hz"));
        QCOMPARE(form->CheckTime->interval(), IntervalMs(44200, 12500));
        QVERIFY(form->CheckTime->isActive());

        // Three slow frames: several of the old 128 ms intervals each.
        QTRY_VERIFY_WITH_TIMEOUT(record.Frames() >= 103, 20000);
        QCOMPARE(record.Resets(), 0);
        QCOMPARE(SoakRun->Stats().Resets.load(), 0);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QCOMPARE(record.Resets(), 0);

        TTable table;
        QString why;
        QVERIFY2(ReadLog(Logs().value(0), table, why), qPrintable(why));
        QCOMPARE(Show(table), Show(TTable{{4410000, {1, 0}}}));
    }

    // Many hops in both directions, each notice setting the interval for the new rate from the
    // factor chosen at start (the radio is changed during the run and must not count).
    void intervalFollowsEveryHop() {
        QVERIFY(UseStandIn("instant=1;stall=none"));
        auto form = NewForm();
        TRecord record;
        SetUp(*form, 4000000, 0, true);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        ChooseTimeout(*form, 1);
        QSet<int> shown;
        int down = 0;
        int up = 0;
        int last = 4000000;
        // Each check runs between two notices, with the slider showing the latest rate.
        for (int i = 0; i < 2000 && (down < 5 || up < 5); ++i) {
            QTest::qWait(1);
            const int rate = form->SampleRateTrack->value();
            QCOMPARE(form->CheckTime->interval(), IntervalMs(rate, 1250));
            if (rate < last)
                ++down;
            else if (rate > last)
                ++up;
            last = rate;
        }
        QVERIFY(down >= 5 && up >= 5);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QCOMPARE(record.Resets(), 0);
    }
};

QTEST_MAIN(SoakRunTest)
#include "SoakRunTest.moc"
