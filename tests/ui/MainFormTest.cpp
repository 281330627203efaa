// The main window: start-up paths and stalled playbacks against the stand-in library; layout,
// rate label and the exact calls of single playback against the recording fake.
#include "DetectUnit.h"
#include "FakePELDAQ.h"
#include "MainUnit.h"
#include "ModalDriver.h"
#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "SoakSupport.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QtTest>
#include <functional>
#include <memory>

namespace {

int Beeps = 0;
// Installed as DefaultBeep in initTestCase, so that a beep becomes a number instead of a sound.
void CountBeep() {
    ++Beeps;
}

// Sets up the stand-in library's devices and faults.
void UseDevices(const char *config) {
    // Assigning the whole table also removes the fake's functions that an earlier test may have
    // left in it. QCOMPARE returns from this helper on failure, not from the test that called it.
    PELDAQ = LoadedTable;
    QCOMPARE(PELDAQSim_Configure(config), 0);
}

// The chosen device goes away between the choice and start-up's second query.
TDialogAction ChooseThenUnplug(int row, const char *remaining) {
    // The row is selected while the device is still there, and the devices change just before Go
    // is clicked, so the dialog accepts a choice that start-up then finds gone. The lambda keeps
    // only the pointer to the configuration text, so that text must outlive it; the callers pass
    // literals.
    return [row, remaining](TDetectForm &form) {
        SelectRow(form, row);
        UseDevices(remaining);
        QTest::mouseClick(form.GoButton, Qt::LeftButton);
    };
}

// One start-up scenario: the devices offered, what the user does in each dialog, and the state
// expected once the window is constructed.
struct TStartupCase {
    const char *Name;
    const char *Config;
    // One action for each dialog expected, in the order the dialogs appear.
    QList<TDialogAction> Actions;
    int Dialogs;
    bool Cancelled;
    TStreamKind Kind;
    // Expected DeviceIndex. A lone supported device is used through OnlyDevice and not through its
    // own number, so a device at 3 still gives OnlyDevice here.
    uint32_t Index;
    int CheckRow; // row of the first dialog to check, -1 for none
    const char *RowText;
};

const QList<TStartupCase> &StartupCases() {
    // Built on the first call and shared by startup_data and startup, which refer to a case by its
    // position. After a choice, DeviceIndex is expected to hold the chosen number even if start-up
    // is then cancelled: the last case ends with 9 although device 9 is gone. Cancelling without a
    // choice leaves OnlyDevice.
    static const QList<TStartupCase> cases = {
        {"single DIO device", "device=3:0x800E:DIO box", {}, 0, false, skDIO, OnlyDevice, -1, ""},
        {"single DAC device", "device=0:0x8068:My DAC", {}, 0, false, skDAC, OnlyDevice, -1, ""},
        {"single DIO device, upper id bits",
         "device=1:0x7700800C:DIO",
         {},
         0,
         false,
         skDIO,
         OnlyDevice,
         -1,
         ""},
        {"single unsupported device",
         "device=2:0x1234:Odd box",
         {Cancel()},
         1,
         true,
         skNone,
         OnlyDevice,
         2,
         "2: Odd box <not for this sample>"},
        {"two devices",
         "device=0:0x8068:DAC A;device=5:0x800E:DIO B",
         {Choose(0)},
         1,
         false,
         skDAC,
         0,
         5,
         "5: DIO B <not for this sample>"},
        {"no device",
         "devices=none",
         {Cancel()},
         1,
         true,
         skNone,
         OnlyDevice,
         31,
         "31: <no device at this index>"},
        {"chosen device gone before the second query",
         "device=4:0x8068:DAC A;device=9:0x8068:B",
         {ChooseThenUnplug(9, "device=4:0x8068:DAC A"), Choose(4)},
         2,
         false,
         skDAC,
         4,
         4,
         "4: DAC A"},
        {"chosen device gone, then cancel",
         "device=4:0x8068:DAC A;device=9:0x8068:B",
         {ChooseThenUnplug(9, "devices=none"), Cancel()},
         2,
         true,
         skNone,
         9,
         9,
         "9: B"},
    };
    return cases;
}

// Finds a control by object name and type at any depth below the parent. A missing one ends the
// whole run through qFatal, so callers can use the result without a null check.
template <typename T> T *Child(QWidget &parent, const char *name) {
    T *child = parent.findChild<T *>(name);
    if (child == nullptr)
        qFatal("no control %s", name);
    return child;
}

// A window started on the fake with one device of the given kind at the only-device index.
std::unique_ptr<TMainForm> FormOnFake(TStreamKind kind) {
    // The order matters: Install wipes the device list, the device must be in place before the
    // window is constructed and looks for it, and ClearCalls then drops the start-up queries so
    // that a test sees only its own calls. The fake's counters are not cleared, so calls made
    // during construction still count towards stall numbers.
    FakePELDAQ::Install();
    FakePELDAQ::SetOnlyDevice(0, kind == skDIO ? 0x800D : 0x8068);
    auto form = std::make_unique<TMainForm>();
    FakePELDAQ::ClearCalls();
    return form;
}

// Works on a copy of the record, so later device calls do not change a list already taken.
QStringList CallLines() {
    QStringList lines;
    for (const std::string &line : FakePELDAQ::Calls())
        lines << QString::fromStdString(line);
    return lines;
}

} // namespace

class MainFormTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The stand-in linked into this test is the library the program loads.
        QString why;
        // Runs once before all tests. UseDevices depends on the table obtained here, so nothing
        // can go on if loading fails.
        QVERIFY2(LoadStandIn(why), qPrintable(why));
        DefaultBeep = CountBeep;
    }

    void init() {
        // QtTest calls init before each data row as well as each plain test, so no row inherits
        // the process-wide state or beep count of the one before.
        ResetProcessState();
        Beeps = 0;
    }

    void cleanupTestCase() { ReleaseStandIn(); }

    void startup_data() {
        QTest::addColumn<int>("c");
        // Rows carry only the position in the case list, which spares TStartupCase a meta-type
        // registration; the case name still labels the row in the output.
        for (int i = 0; i < StartupCases().size(); ++i)
            QTest::newRow(StartupCases()[i].Name) << i;
    }
    void startup() {
        QFETCH(int, c);
        const TStartupCase &tc = StartupCases()[c];
        // The common settings are appended to every case. The temporary byte array lives until the
        // call has returned, so the pointer stays valid for as long as UseDevices runs.
        UseDevices((QByteArray(tc.Config) + ";stall=none;instant=1").constData());
        // Must exist before the window, whose constructor already opens the device dialogs;
        // without a driver they would wait for a user.
        TModalDriver driver(tc.Actions);
        TMainForm form;

        QCOMPARE(driver.Unexpected, 0);
        // Together with the check above, this shows that the expected dialogs came up and nothing
        // else did.
        QCOMPARE(driver.Seen.size(), tc.Dialogs);
        QCOMPARE(form.StartupCancelled(), tc.Cancelled);
        QCOMPARE(DeviceIndex, tc.Index);
        if (tc.CheckRow >= 0) {
            // Every dialog lists all 32 indices, whatever is present.
            QCOMPARE(driver.Seen[0].Rows.size(), 32);
            QCOMPARE(driver.Seen[0].Rows[tc.CheckRow], QString(tc.RowText));
        }
        // Both two-dialog cases unplug device 9 during the first dialog, so its row must have
        // turned empty by the second.
        if (tc.Dialogs == 2) // the second dialog shows the device that went away
            QCOMPARE(driver.Seen[1].Rows[9], QString("9: <no device at this index>"));
        auto *label = Child<QLabel>(form, "SampleRateLabel");
        // A cancelled start leaves the label at its caption without a rate and creates no wave; a
        // completed one shows the slider's starting rate.
        if (tc.Cancelled) {
            QCOMPARE(label->text(), QString("Sample Rate"));
            QVERIFY(!Wave);
            // The application was asked to quit: the message loop ends by itself.
            QCOMPARE(RunUntilQuit(), 0);
        } else {
            QCOMPARE(StreamKind, tc.Kind);
            QVERIFY(Wave);
            QCOMPARE(Wave->size(), size_t(WavePoints));
            QCOMPARE(label->text(), QString("Sample Rate: 4000000 Hz"));
        }
    }

    void controls() {
        auto form = FormOnFake(skDAC);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(form->objectName(), QString("MainForm"));
        QCOMPARE(form->windowTitle(), QString("Tolvane"));
        // The client area of the original window, and the status line below it.
        QCOMPARE(form->size(), QSize(256, 192 + 20));

        struct TPlace {
            const char *Name;
            QRect Rect;
        };
        // Positions are relative to each control's parent, so the buttons at y = 8 sit inside
        // Panel1, which itself starts at 121. The stacked heights 24 + 24 + 32 + 41 + 71 make up
        // the 192 above the status line.
        const TPlace places[] = {
            {"SampleRateLabel", {0, 0, 256, 24}}, {"SampleRateTrack", {0, 24, 256, 24}},
            {"AutoResetCheck", {0, 48, 256, 32}}, {"TimeoutRadios", {0, 80, 256, 41}},
            {"Panel1", {0, 121, 256, 71}},        {"OnceButton", {8, 8, 105, 25}},
            {"StartButton", {144, 8, 49, 25}},    {"StopButton", {200, 8, 49, 25}},
            {"ResetChipButton", {8, 40, 73, 25}}, {"CheckLabel", {144, 40, 105, 57}},
            {"StatusLabel", {4, 192, 248, 20}},
        };
        // Looked up as plain QWidget because the list mixes control types; the name is the failure
        // message, which tells which control is out of place.
        for (const TPlace &p : places)
            QVERIFY2(Child<QWidget>(*form, p.Name)->geometry() == p.Rect, p.Name);

        struct TCaption {
            const char *Name;
            const char *Text;
            bool Enabled;
        };
        // An ampersand marks the letter that works with Alt; playbackCalls relies on the P of
        // "&Play Once". Stop is disabled because nothing is playing yet.
        const TCaption captions[] = {
            {"OnceButton", "&Play Once", true},     {"StartButton", "&Start", true},
            {"StopButton", "S&top", false},         {"ResetChipButton", "Reset Chip", true},
            {"AutoResetCheck", "Auto Reset", true},
        };
        for (const TCaption &c : captions) {
            auto *button = Child<QAbstractButton>(*form, c.Name);
            QCOMPARE(button->text(), QString(c.Text));
            QCOMPARE(button->isEnabled(), c.Enabled);
        }
        QVERIFY(!form->AutoResetCheck->isChecked());
        QCOMPARE(Child<QLabel>(*form, "CheckLabel")->text(), QString());
        auto *label = Child<QLabel>(*form, "SampleRateLabel");
        QCOMPARE(label->alignment(), Qt::AlignHCenter | Qt::AlignBottom);

        auto *group = Child<QGroupBox>(*form, "TimeoutRadios");
        QCOMPARE(group->title(), QString(" Timeout "));
        // findChildren returns the buttons in child order, so item 0 is the 1.25× choice as long
        // as it is added to the group first.
        QList<QRadioButton *> items = group->findChildren<QRadioButton *>();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->text(), QString::fromUtf8("1.25×"));
        QCOMPARE(items[1]->text(), QString::fromUtf8("12.5×"));
        QVERIFY(items[0]->isChecked());
        QCOMPARE(items[0]->y(), items[1]->y()); // two columns
        QVERIFY(items[1]->x() >= items[0]->x() + items[0]->width());

        auto *track = Child<QSlider>(*form, "SampleRateTrack");
        QCOMPARE(track->orientation(), Qt::Horizontal);
        QCOMPARE(track->minimum(), 44100);
        QCOMPARE(track->maximum(), 4410000);
        QCOMPARE(track->value(), 4000000);
        QCOMPARE(track->singleStep(), 100);
        QCOMPARE(track->pageStep(), 10000);
        QCOMPARE(track->tickPosition(), QSlider::TicksBelow);
        // Twice the minimum rate: 2 × 44100.
        QCOMPARE(track->tickInterval(), 88200);

        auto *timer = form->findChild<QTimer *>("CheckTime");
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 2000);
        // The timer must exist but stay idle as long as no run has been started.
        QVERIFY(!timer->isActive());

        QList<QWidget *> chain;
        QWidget *w = form->OnceButton;
        // The focus chain is a ring that also holds widgets Tab skips, such as labels, hence the
        // filter. The limit of 100 steps ends the loop if fewer than eight controls qualify. Only
        // the focus policy is looked at, so the disabled Stop button is part of the list.
        for (int step = 0; step < 100 && chain.size() < 8; ++step, w = w->nextInFocusChain())
            if (w->focusPolicy() & Qt::TabFocus)
                chain << w;
        QCOMPARE(chain, (QList<QWidget *>{form->OnceButton, form->StartButton, form->StopButton,
                                          form->ResetChipButton, track, form->AutoResetCheck,
                                          items[0], items[1]}));

        // Docked controls follow the width; Panel1 keeps its width and takes the height left.
        form->resize(400, 300);
        // Of the 300 pixels of height, 20 go to the status line at 280. Panel1 starts at 121 and
        // so gets 280 - 121 = 159, while the status label keeps 4 pixels free on both sides: 400 -
        // 8 = 392.
        QCOMPARE(label->geometry(), QRect(0, 0, 400, 24));
        QCOMPARE(track->geometry(), QRect(0, 24, 400, 24));
        QCOMPARE(form->AutoResetCheck->geometry(), QRect(0, 48, 400, 32));
        QCOMPARE(group->geometry(), QRect(0, 80, 400, 41));
        QCOMPARE(form->Panel1->geometry(), QRect(0, 121, 256, 159));
        QCOMPARE(form->StatusLabel->geometry(), QRect(4, 280, 392, 20));
        QCOMPARE(form->StopButton->geometry(), QRect(200, 8, 49, 25));
        // Start and Stop keep their distance from the panel's right edge.
        form->Panel1->resize(300, 179);
        // The panel grew from 256 to 300, so both buttons move right by 44: 144 becomes 188 and
        // 200 becomes 244. Play Once is tied to the left edge and stays.
        QCOMPARE(form->StartButton->geometry(), QRect(188, 8, 49, 25));
        QCOMPARE(form->StopButton->geometry(), QRect(244, 8, 49, 25));
        QCOMPARE(form->OnceButton->geometry(), QRect(8, 8, 105, 25));
    }

    void rateLabel() {
        auto form = FormOnFake(skDAC);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto *label = Child<QLabel>(*form, "SampleRateLabel");
        auto *track = Child<QSlider>(*form, "SampleRateTrack");
        QCOMPARE(label->text(), QString("Sample Rate: 4000000 Hz"));
        struct TKey {
            Qt::Key Key;
            const char *Text;
        };
        // The keys build on each other, so their order matters: Home gives 44100, Right adds the
        // single step of 100, Page Up the page step of 10000, End jumps to 4410000 and Left takes
        // 100 off again.
        const TKey keys[] = {
            {Qt::Key_Home, "Sample Rate: 44100 Hz"},   {Qt::Key_Right, "Sample Rate: 44200 Hz"},
            {Qt::Key_PageUp, "Sample Rate: 54200 Hz"}, {Qt::Key_End, "Sample Rate: 4410000 Hz"},
            {Qt::Key_Left, "Sample Rate: 4409900 Hz"},
        };
        for (const TKey &k : keys) {
            QTest::keyClick(track, k.Key);
            QCOMPARE(label->text(), QString(k.Text));
        }
        // Not a multiple of 100 above the minimum, so the label must show the exact value without
        // rounding it to a step.
        track->setValue(123457); // as a mouse drag can leave it
        QCOMPARE(label->text(), QString("Sample Rate: 123457 Hz"));
    }

    void timeoutFactor() {
        auto form = FormOnFake(skDAC);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The factor is in thousandths, so 1250 stands for 1.25× and is the choice at start.
        QCOMPARE(form->TimeoutFactor(), 1250);
        // Click on the round indicator at the item's left.
        const QPoint indicator(6, form->TimeoutItems[1]->height() / 2);
        QTest::mouseClick(form->TimeoutItems[1], Qt::LeftButton, {}, indicator);
        QCOMPARE(form->TimeoutItemIndex(), 1);
        QCOMPARE(form->TimeoutFactor(), 12500);
        // Going back to the first item shows that the factor follows the selection both ways.
        QTest::mouseClick(form->TimeoutItems[0], Qt::LeftButton, {}, indicator);
        QCOMPARE(form->TimeoutFactor(), 1250);
    }

    void checkInterval_data() {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("factor");
        QTest::addColumn<int>("ms");
        // The expected values are 45056 / rate × factor, rounded to the nearest millisecond: at 4
        // MHz, 14.08 gives 14 and 140.8 gives 141; at 4.41 MHz, 12.77 gives 13.
        QTest::newRow("4 MHz, 1.25x") << 4000000.0 << 1250 << 14;
        QTest::newRow("4 MHz, 12.5x") << 4000000.0 << 12500 << 141;
        QTest::newRow("44.1 kHz, 1.25x") << 44100.0 << 1250 << 1277;
        QTest::newRow("44.1 kHz, 12.5x") << 44100.0 << 12500 << 12771;
        QTest::newRow("4.41 MHz, 1.25x") << 4410000.0 << 1250 << 13;
        QTest::newRow("4.41 MHz, 12.5x") << 4410000.0 << 12500 << 128;
        // Here the formula gives about 0.06, which would round to 0, so the lower bound of 1 has
        // to take over.
        QTest::newRow("never below 1 ms") << 1e9 << 1250 << 1;
    }
    void checkInterval() {
        QFETCH(double, rate);
        QFETCH(int, factor);
        QFETCH(int, ms);
        QCOMPARE(CheckInterval(rate, factor), ms);
    }

    // Two playbacks, the first by mouse and the second by its accelerator: the device is
    // configured once, and the stream opens at exactly the slider's position.
    void playbackCalls_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("position");
        QTest::addColumn<QStringList>("configure");
        QTest::addColumn<QStringList>("playback");
        // Lines expected before the first playback only. For DIO they include an open and a close
        // of their own, which is why stalledPlayback has to count one close more for that kind.
        const QStringList dio = {"DIO_StreamOpen 4294967293 0", "DIO_StreamClose 4294967293",
                                 "DIO_Configure 4294967293 0 0x08 0xFFFFFFFF"};
        const QStringList dac = {"DACSetBoardRange 4294967293 0"};
        // 4000050 and 44177 cannot be reached from the minimum in steps of 100, so a rate rounded
        // to a slider step would show up in the recorded clock.
        QTest::newRow("DIO") << int(skDIO) << 4000050 << dio
                             << QStringList{"DIO_StreamOpen 4294967293 0",
                                            "DIO_StreamSetClocks 4294967293 0 4000050",
                                            "DIO_StreamFrame 4294967293 11264",
                                            "DIO_StreamClose 4294967293"};
        QTest::newRow("DAC") << int(skDAC) << 44177 << dac
                             << QStringList{"DACOutputOpen 4294967293 44177",
                                            "DACOutputFrameRaw 4294967293 11264",
                                            "DACOutputClose 4294967293 4294967295"};
        QTest::newRow("DAC, top rate")
            << int(skDAC) << 4410000 << dac
            << QStringList{"DACOutputOpen 4294967293 4410000", "DACOutputFrameRaw 4294967293 11264",
                           "DACOutputClose 4294967293 4294967295"};
    }
    void playbackCalls() {
        QFETCH(int, kind);
        QFETCH(int, position);
        QFETCH(QStringList, configure);
        QFETCH(QStringList, playback);
        auto form = FormOnFake(static_cast<TStreamKind>(kind));
        form->show();
        // Waits for the window to be active, not merely exposed, because the Alt+P shortcut below
        // needs keyboard focus in it.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->SampleRateTrack->setValue(position);

        QTest::mouseClick(form->OnceButton, Qt::LeftButton);
        // Compared straight after the click, which works because the button's handler returns only
        // when the playback is over.
        QCOMPARE(CallLines(), configure + playback);
        QVERIFY(Configured);
        FakePELDAQ::ClearCalls();
        // A mnemonic clicks its button a moment later, as the pressed look shows.
        QTest::keyClick(form.get(), Qt::Key_P, Qt::AltModifier);
        // Retries until the delayed click has played. The list must equal the playback lines
        // alone, so a second configuration pass would fail here.
        QTRY_COMPARE(CallLines(), playback);
        QCOMPARE(SoakRun->Stats().Resets.load(), 0);
    }

    // A playback stuck in the device is released by chip resets, one per stall-check interval,
    // as often as the stall needs; the window then plays normally again.
    void stalledPlayback_data() {
        // stallFrame and stallClose are 1-based numbers within the playback, with 0 for no stall
        // of that sort; resets is how many chip resets the stalled call needs before it returns.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("stallFrame");
        QTest::addColumn<int>("stallClose");
        QTest::addColumn<int>("resets");
        QTest::addColumn<QString>("stalled");
        QTest::newRow("DAC frame") << int(skDAC) << 1 << 0 << 1 << "DACOutputFrameRaw";
        QTest::newRow("DIO frame, two resets") << int(skDIO) << 1 << 0 << 2 << "DIO_StreamFrame";
        QTest::newRow("DAC close") << int(skDAC) << 0 << 1 << 1 << "DACOutputClose";
        QTest::newRow("DIO close, two resets") << int(skDIO) << 0 << 1 << 2 << "DIO_StreamClose";
    }
    void stalledPlayback() {
        QFETCH(int, kind);
        QFETCH(int, stallFrame);
        QFETCH(int, stallClose);
        QFETCH(int, resets);
        QFETCH(QString, stalled);
        // The window comes first because FormOnFake calls Install, which would erase the stall
        // settings. For a DIO close, 1 becomes 2: close 1 belongs to the configuration pass and
        // close 2 to the playback.
        auto form = FormOnFake(static_cast<TStreamKind>(kind));
        // The close of the configuration pass counts for DIO devices; stall the playback's.
        FakePELDAQ::SetStalls(stallFrame, stallClose + (kind == skDIO && stallClose ? 1 : 0),
                              resets);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->SampleRateTrack->setValue(4000000);
        const int interval = 14; // 45056 / 4000000 Hz x 1250, rounded

        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form->OnceButton, Qt::LeftButton);
        const qint64 elapsed = clock.elapsed();
        // Zero means that chip resets ended the stall and not the fake's 20-second limit, which
        // would also have let the playback finish.
        QCOMPARE(FakePELDAQ::StallsTimedOut(), 0);
        // At least, not exactly: one more reset may arrive before the released call has finished.
        QVERIFY(FakePELDAQ::ChipResets() >= resets);
        // One interval passes before each reset, so a stall that needs two resets takes at least
        // 28 ms.
        QVERIFY2(elapsed >= resets * interval, QByteArray::number(elapsed));
        const QStringList first = CallLines();
        QCOMPARE(first.filter("stall ").size(), 1);
        QVERIFY(first.contains("stall " + stalled + " 4294967293"));
        QVERIFY(first.contains("PELDAQ_ResetChip 4294967293"));
        QCOMPARE(SoakRun->Stats().Resets.load(), 0); // playback resets are not run statistics

        // The window still works: the slider moves and the next playback goes through.
        QTest::keyClick(form->SampleRateTrack, Qt::Key_Home);
        QCOMPARE(form->SampleRateLabel->text(), QString("Sample Rate: 44100 Hz"));
        FakePELDAQ::ClearCalls();
        QTest::mouseClick(form->OnceButton, Qt::LeftButton);
        QStringList second = CallLines();
        // Resets are left out of the count, so one that falls into this playback does no harm.
        // What remains is open, clocks, frame and close for DIO, or open, frame and close for DAC,
        // with no configuration lines.
        second.removeAll("PELDAQ_ResetChip 4294967293");
        QCOMPARE(second.size(), kind == skDIO ? 4 : 3);
        QVERIFY(second.filter("stall ").isEmpty());
        QVERIFY(second.last().startsWith(kind == skDIO ? "DIO_StreamClose" : "DACOutputClose"));
    }

    // The same release against the stand-in, whose stalled calls wait for real chip resets.
    void stalledPlaybackOnStandIn_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("stalled");
        QTest::addColumn<int>("resets");
        QTest::newRow("DAC frame, two resets")
            << "device=0:0x8068:DAC;stall.frames=1;resets=2;instant=1"
            << "DACOutputFrameRaw" << 2;
        QTest::newRow("DIO close") << "device=3:0x800F:DIO;close.every=2;instant=1"
                                   << "DIO_StreamClose" << 1;
        QTest::newRow("DAC, every paced frame stalls") << "device=0:0x8068:DAC;stall.every=1"
                                                       << "DACOutputFrameRaw" << 1;
    }
    void stalledPlaybackOnStandIn() {
        QFETCH(QString, config);
        QFETCH(QString, stalled);
        QFETCH(int, resets);
        // Locals are destroyed in reverse order: the window goes first, then the driver, then the
        // guard that closes the record, and the directory last. Moving a declaration changes that
        // order.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The stand-in keeps its record open; it lets go before the directory is removed, which
        // Windows does not do with a file open in it.
        const auto closeRecord = qScopeGuard([] { PELDAQSim_Configure("devices=none"); });
        const QString record = dir.filePath("calls.rec");
        UseDevices((config + ";stall=none;record=" + record).toUtf8().constData());
        // An empty action list, as the single supported device must start without a dialog; the
        // check on Seen confirms it.
        TModalDriver driver({});
        TMainForm form;
        QCOMPARE(driver.Seen.size(), 0);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The lower bound of 14 ms used further down holds for this rate, so the starting position
        // is checked first.
        QCOMPARE(form.SampleRateTrack->value(), 4000000);

        // Reads the whole file afresh on each call and gives an empty list if it cannot be opened,
        // which the stall check then reports as a failure.
        auto linesOf = [&record] {
            QFile file(record);
            if (!file.open(QIODevice::ReadOnly))
                return QStringList();
            return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        };
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form.OnceButton, Qt::LeftButton);
        const qint64 elapsed = clock.elapsed();
        const QStringList first = linesOf();
        // The surrounding text and spaces tie the match to the function, the word "stall" and the
        // device index, so an ordinary call line does not count. On failure the complete record is
        // printed.
        QVERIFY2(!first.filter(" stall " + stalled + " 4294967293").isEmpty(),
                 qPrintable(first.join('\n')));
        QVERIFY(first.filter(" PELDAQ_ResetChip 4294967293 ").size() >= resets);
        QVERIFY(elapsed >= resets * 14); // one stall-check interval before each reset
        QCOMPARE(SoakRun->Stats().Resets.load(), 0);

        QTest::mouseClick(form.OnceButton, Qt::LeftButton);
        // The record only grows, so skipping the lines already read leaves those of the second
        // playback.
        const QStringList second = linesOf().mid(first.size());
        const QString close = stalled.startsWith("DIO") ? " DIO_StreamClose 4294967293 "
                                                        : " DACOutputClose 4294967293 ";
        // Exactly one close, and in the last line, shows that the second playback ran to its end.
        // Stalls are not ruled out here, because the row with stall.every=1 may stall again.
        QCOMPARE(second.filter(close).size(), 1);
        QVERIFY(second.last().contains(close));
    }
};

// Supplies main with a QApplication, which the widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
