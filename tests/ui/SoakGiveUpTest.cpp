// Stop on a device that never lets go, driven through the window's controls found by their object
// names: against the stand-in in instant mode, whose stalled frame no chip reset releases, the
// stop's resets reach the give-up, Stop returns, the window is ready for another run and its
// status line says the device was not answering; the log is written.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "SoakRunFixture.h"
#include "SoakSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

using namespace soak_run_test;

class SoakGiveUpTest : public QObject {
    Q_OBJECT

    TSoakFixture FFixture;

    template <typename T> static T *Control(TMainForm &form, const char *name) {
        T *control = form.findChild<T *>(name);
        if (control == nullptr)
            qWarning("no control named %s", name);
        return control;
    }

private slots:
    void initTestCase() {
        QString why;
        QVERIFY2(FFixture.Open(why), qPrintable(why));
    }
    void init() { QVERIFY(FFixture.Enter()); }
    void cleanup() { FFixture.Leave(); }
    void cleanupTestCase() { FFixture.Close(); }

    void stopOnADeviceThatNeverLetsGo() {
        // The first test's 20th frame stalls for good, at the fastest rate, whose stall-check
        // interval (13 ms at 1.25x) brings the stop's resets soon.
        QVERIFY(UseStandIn("instant=1;stall=none;stall.frames=20;resets=1000000"));
        auto form = NewForm();
        auto *rate = Control<QSlider>(*form, "SampleRateTrack");
        auto *autoReset = Control<QCheckBox>(*form, "AutoResetCheck");
        auto *start = Control<QPushButton>(*form, "StartButton");
        auto *stop = Control<QPushButton>(*form, "StopButton");
        auto *status = Control<QLabel>(*form, "StatusLabel");
        QVERIFY(rate && autoReset && start && stop && status);
        rate->setValue(rate->maximum());
        QCOMPARE(rate->value(), 4410000);
        ChooseTimeout(*form, 0);
        // Without Auto Reset only the stop resets, so the run is still going when Stop is pressed.
        if (autoReset->isChecked())
            QTest::mouseClick(autoReset, Qt::LeftButton, {}, QPoint(8, autoReset->height() / 2));
        QVERIFY(!autoReset->isChecked());

        TRecord record;
        QTest::mouseClick(start, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(record.Stalls(), 1, 60000);
        QVERIFY(stop->isEnabled());
        // Returns once the stop has given the device up (the test's time limit guards a hang).
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*form), 60000);
        QCOMPARE(record.Resets(), ResetsToGiveUp);
        // The whole status (the label shows as much of it as fits, the tool tip all of it).
        const QString said = status->toolTip();
        QVERIFY2(said.contains("device not answering after 1000 resets"), qPrintable(said));
        QVERIFY2(said.startsWith("Log written: "), qPrintable(said));
        // However narrow the window, the line itself still says so.
        QVERIFY2(status->text().contains("not answering", Qt::CaseInsensitive),
                 qPrintable(status->text()));
        const QStringList logs = Logs();
        QCOMPARE(logs.size(), 1);
        TTable table;
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        QVERIFY2(table.empty(), qPrintable(Show(table))); // no test completed
        // The window takes another run.
        QVERIFY(start->isEnabled());
    }
};

QTEST_MAIN(SoakGiveUpTest)
#include "SoakGiveUpTest.moc"
