// Soak run control, driven through the window's controls: start and stop, the watchdog, chip
// resets and what they are charged to, the rate display, the log and its Save As. Against the
// stand-in library, whose call record gives every expectation, or the recording fake where an
// exact interleaving with the worker is needed. Each test runs in a fresh working directory.
#include "FakePELDAQ.h"
#include "MainUnit.h"
#include "PELDAQ.h"
#include "ResultsUnit.h"
#include "SoakSupport.h"
#include "StreamThreads.h"
#include "TestPlatform.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// A seed whose first drawn rate is 44 200 Hz: the first hop goes from a fast rate to nearly the
// slowest one.
constexpr uint32_t SeedSlowFirstHop = 22021;

// The stall-check interval worked out here from its definition: 45056 / rate x factor ms, rounded
// half to even, at least 1.
int IntervalMs(double rate, int factor) {
    return std::max(1, static_cast<int>(std::lrint(45056.0 / rate * factor)));
}

// The stand-in's call record ("<seq> <function> <arguments> = <status>"), read as it grows.
class TRecord {
public:
    const QStringList &Lines() {
        QFile file(RecordPath);
        if (file.open(QIODevice::ReadOnly) && file.seek(FRead)) {
            const QByteArray more = file.readAll();
            const qsizetype end = more.lastIndexOf('\n') + 1; // whole lines only
            FRead += end;
            for (const QByteArray &line : more.left(end).split('\n'))
                if (!line.isEmpty())
                    FLines << QString::fromLatin1(line);
        }
        return FLines;
    }
    // Lines of one kind: a function's name, or "stall".
    int Count(const QString &what) {
        int n = 0;
        for (const QString &line : Lines())
            if (line.section(' ', 1, 1) == what)
                ++n;
        return n;
    }
    int Frames() { return Count("DACOutputFrameRaw"); }
    int Stalls() { return Count("stall"); }
    int Resets() { return Count("PELDAQ_ResetChip"); }

private:
    QStringList FLines;
    qint64 FRead = 0;
};

// What the log must hold, from the device calls alone: a test is complete when the 100th frame
// after a stream open returns; the chip resets recorded since the previous completion (or the
// first open from `from` on) are charged to it, at the rate of its open rounded to 100 Hz.
TTable TableFromRecord(const QStringList &lines, int from = 0) {
    TTable table;
    int rate = 0;
    int frames = 0;
    int pending = 0;
    for (int i = from; i < lines.size(); ++i) {
        const QStringList f = lines[i].split(' ');
        if (f.size() < 2)
            continue;
        if (f[1] == "DACOutputOpen" && f.size() > 3) {
            rate = static_cast<int>(std::lrint(f[3].toDouble() / 100)) * 100;
            frames = 0;
        } else if (rate != 0 && f[1] == "DACOutputFrameRaw") {
            if (++frames == 100) {
                table[rate].Tests += 1;
                table[rate].Resets += pending;
                pending = 0;
            }
        } else if (rate != 0 && f[1] == "PELDAQ_ResetChip") {
            ++pending;
        }
    }
    return table;
}

QString Show(const TTable &table) {
    QStringList parts;
    for (const auto &[rate, e] : table)
        parts << QString("%1:%2/%3").arg(rate).arg(e.Resets).arg(e.Tests);
    return parts.join(' ');
}

// Plays the operator for modal boxes and file dialogs: each newly shown modal widget gets the next
// scripted action. One beyond the script, or still open seconds after its action, is counted and
// closed, so no test can wait on a dialog for ever.
class TDialogScript : public QObject {
public:
    using TAction = std::function<void(QWidget &)>;
    explicit TDialogScript(QList<TAction> actions) : FActions(std::move(actions)) {
        connect(&FPoll, &QTimer::timeout, this, &TDialogScript::Poll);
        FPoll.start(5);
    }
    QStringList Seen; // the box texts, or "file dialog"
    int Unexpected = 0;
    bool Done() const { return FActions.isEmpty(); }

private:
    void Poll() {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        if (modal == FCurrent) {
            if (FShown.hasExpired(5000)) {
                ++Unexpected;
                modal->close();
            }
            return;
        }
        FCurrent = modal;
        FShown.start();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            Seen << box->text() + "\n" + box->informativeText();
        else
            Seen << (qobject_cast<QFileDialog *>(modal) ? "file dialog" : "other");
        if (FActions.isEmpty()) {
            ++Unexpected;
            modal->close();
            return;
        }
        FActions.takeFirst()(*modal);
    }

    QList<TAction> FActions;
    QTimer FPoll;
    QPointer<QWidget> FCurrent;
    QElapsedTimer FShown;
};

TDialogScript::TAction ClickBoxButton(const char *name) {
    return [name](QWidget &w) {
        auto *button = w.findChild<QPushButton *>(name);
        if (button != nullptr)
            QTest::mouseClick(button, Qt::LeftButton);
    };
}

TDialogScript::TAction SaveTo(const QString &path) {
    return [path](QWidget &w) {
        if (auto *dialog = qobject_cast<QFileDialog *>(&w)) {
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept(); // public there, virtual
        }
    };
}

} // namespace

class SoakRunTest : public QObject {
    Q_OBJECT

    TSoakFixture FFixture;

    static void ChooseTimeout(TMainForm &form, int item) {
        const QPoint indicator(6, form.TimeoutItems[static_cast<size_t>(item)]->height() / 2);
        QTest::mouseClick(form.TimeoutItems[static_cast<size_t>(item)], Qt::LeftButton, {},
                          indicator);
    }

    static void SetUp(TMainForm &form, int rate, int timeoutItem, bool autoReset) {
        form.SampleRateTrack->setValue(rate);
        ChooseTimeout(form, timeoutItem);
        // On the box or its caption: the docked check box is wider than what it reacts to.
        if (form.AutoResetCheck->isChecked() != autoReset)
            QTest::mouseClick(form.AutoResetCheck, Qt::LeftButton, {},
                              QPoint(8, form.AutoResetCheck->height() / 2));
        if (form.AutoResetCheck->isChecked() != autoReset)
            qWarning("Auto Reset did not follow the click");
    }

    static bool Running(TMainForm &form) {
        return RunActive() && form.StopButton->isEnabled() && !form.StartButton->isEnabled() &&
               !form.OnceButton->isEnabled() && form.CheckTime->isActive() &&
               !form.SaveLogAsAction->isEnabled();
    }
    static bool Idle(TMainForm &form) {
        return !RunActive() && !form.StopButton->isEnabled() && form.StartButton->isEnabled() &&
               form.OnceButton->isEnabled() && !form.CheckTime->isActive();
    }

    static QString Label(int reps, int resets) {
        return QString("Reps: %1\r\nResets: %2").arg(reps).arg(resets);
    }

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

QTEST_MAIN(SoakRunTest)
#include "SoakRunTest.moc"
