// The device selection dialog against the recording fake: rows, status texts, Go and Redetect,
// the beep, and names a library could hand back in any state.
#include "DetectUnit.h"
#include "FakePELDAQ.h"
#include "PELDAQ.h"

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <initializer_list>

using FakePELDAQ::TDevice;

namespace {

// Drives TDetectForm with simulated clicks and keys and checks its rows, status text, result and
// beeps. A test describes up to 32 devices to the fake, then builds the form, whose constructor
// already runs a detection, so the devices must be set first. Later changes to the fake show only
// after a click on Redetect. Beeps, the beep hook and the configuration error entry are globals
// that init resets before each test, while Compatible is a global the detection itself fills in.
// Tests with a _data partner run once for each row of its table.
int Beeps = 0;
void CountBeep() {
    ++Beeps;
}

// Tests compare these texts exactly. They stand alone after a plain detection and follow a first
// line when a refusal or a repeated look adds one.
const QString SelectText = "Select the device you want to work with and click Go.";
const QString NoneText = "No compatible devices found; your device may not be installed, or may "
                         "not be installed properly. Click Redetect to check again.";

// Fields not set here keep TDevice's defaults; a test that needs a failing query or an odd
// reported size changes them afterwards.
TDevice Dev(uint32_t productId, const std::string &name) {
    TDevice d;
    d.Present = true;
    d.ProductId = productId;
    d.Name = name;
    return d;
}

QStringList Rows(const TDetectForm &form) {
    QStringList rows;
    for (int i = 0; i < form.DeviceList->count(); ++i)
        rows << form.DeviceList->item(i)->text();
    return rows;
}

// The list has a row for each of the 32 indexes, present or not, so a row number is also a device
// index. Tests start from this list and replace the rows they expect to differ.
QStringList EmptyRows() {
    QStringList rows;
    for (int i = 0; i < 32; ++i)
        rows << QString("%1: <no device at this index>").arg(i);
    return rows;
}

void Click(QPushButton *button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

void SelectRow(TDetectForm &form, int row) {
    QListWidget *list = form.DeviceList;
    // Items are painted in the list's viewport and visualItemRect is in its coordinates, so the
    // click has to go there and not to the list widget itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

// The optional entry of a library that refused its configuration for ConfigErrorReason, in the
// library's calling convention as the program calls it.
QByteArray ConfigErrorReason;
uint32_t PELDAQ_CALL FakeConfigError(char *buffer, uint32_t capacity) {
    // One byte is kept for the null, so capacity must be at least 1. The return value is the full
    // length even when the copy is cut: a 10-byte reason with a capacity of 8 copies 7 bytes and
    // returns 10.
    const auto n =
        std::min<uint32_t>(static_cast<uint32_t>(ConfigErrorReason.size()), capacity - 1);
    std::memcpy(buffer, ConfigErrorReason.constData(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(ConfigErrorReason.size());
}

} // namespace

class DetectFormTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row, so beep counts
    // start at zero and an error entry installed by configErrorIsShown does not reach the next
    // test.
    void init() {
        FakePELDAQ::Install();
        PELDAQConfigErrorEntry = nullptr;
        Beeps = 0;
        DefaultBeep = CountBeep;
    }

    void controls() {
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QString("USB Device Selection"));
        QCOMPARE(form.size(), QSize(385, 169));
        auto *panel = form.findChild<QWidget *>("Panel1");
        auto *go = form.findChild<QPushButton *>("GoButton");
        auto *detect = form.findChild<QPushButton *>("DetectButton");
        auto *list = form.findChild<QListWidget *>("DeviceList");
        auto *memo = form.findChild<QPlainTextEdit *>("StatusMemo");
        // QVERIFY returns from the test on failure, so the null pointers of missing controls are
        // not used below.
        QVERIFY(panel && go && detect && list && memo);
        // The memo spans the bottom, the panel is docked right above it, the list takes the rest.
        QCOMPARE(memo->geometry(), QRect(0, 112, 385, 57));
        // The numbers tile the 385 by 169 window: list and panel widths 296 + 89 make 385, and the
        // upper height 112 plus the memo's 57 makes 169.
        QCOMPARE(panel->geometry(), QRect(296, 0, 89, 112));
        QCOMPARE(list->geometry(), QRect(0, 0, 296, 112));
        QCOMPARE(go->geometry(), QRect(8, 8, 73, 25));
        QCOMPARE(detect->geometry(), QRect(8, 40, 73, 25));
        QCOMPARE(go->text(), QString("Go"));
        QCOMPARE(detect->text(), QString("Redetect"));
        QCOMPARE(list->visualItemRect(list->item(1)).height(), 13);
        QVERIFY(!memo->isReadOnly());
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

        QList<QWidget *> chain;
        QWidget *w = go;
        // The focus chain is a ring that also holds widgets Tab does not stop at, which the policy
        // test skips. The limit of 100 steps ends the walk if fewer than four tab stops exist.
        for (int step = 0; step < 100 && chain.size() < 4; ++step, w = w->nextInFocusChain())
            if (w->focusPolicy() & Qt::TabFocus)
                chain << w;
        QCOMPARE(chain, (QList<QWidget *>{go, detect, list, memo}));

        form.resize(500, 300);
        // Only the list grows in both directions. The panel keeps its width of 89 and moves to 500
        // - 89 = 411; the memo keeps its height of 57 and moves to 300 - 57 = 243.
        QCOMPARE(panel->geometry(), QRect(411, 0, 89, 243));
        QCOMPARE(memo->geometry(), QRect(0, 243, 500, 57));
    }

    // No default button: Enter does not confirm, and neither does double-clicking a row.
    void onlyGoConfirms() {
        std::array<TDevice, 32> devices{};
        devices[0] = Dev(0x8068, "My DAC");
        FakePELDAQ::SetDevices(devices);
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The current row holds a device that Go would accept, so if Enter or a double click did
        // confirm, the dialog would close and the checks below would fail.
        QCOMPARE(form.DeviceList->currentRow(), 0);
        QTest::keyClick(form.DeviceList, Qt::Key_Return);
        QListWidget *list = form.DeviceList;
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                           list->visualItemRect(list->item(0)).center());
        QVERIFY(form.isVisible());
        // A result of 0 is both the initial value and QDialog::Rejected, so it proves nothing
        // without the visibility check beside it.
        QCOMPARE(form.result(), 0);
        Click(form.GoButton);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(form.SelectedIndex, 0);
        QVERIFY(!form.isVisible());
    }

    void rowsAndStatus_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<uint32_t>("productId");
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("compatible");
        QTest::newRow("DAC") << 4 << 0x8068u << "4: My DAC" << true;
        QTest::newRow("DIO") << 0 << 0x800Eu << "0: My DAC <not for this sample>" << false;
        QTest::newRow("other") << 31 << 0x1234u << "31: My DAC <not for this sample>" << false;
        // The lower 16 bits equal the supported id 0x8068, so this row fails if only those bits
        // are compared.
        QTest::newRow("DAC id, upper bits set")
            << 7 << 0x10008068u << "7: My DAC <not for this sample>" << false;
    }
    void rowsAndStatus() {
        QFETCH(int, index);
        QFETCH(uint32_t, productId);
        QFETCH(QString, row);
        QFETCH(bool, compatible);
        std::array<TDevice, 32> devices{};
        devices[static_cast<size_t>(index)] = Dev(productId, "My DAC");
        FakePELDAQ::SetDevices(devices);
        // Starting from all true shows that the detection clears the entries of absent and
        // unsupported devices and does not only set the good one.
        Compatible.fill(true);

        TDetectForm form;
        QStringList expected = EmptyRows();
        expected[index] = row;
        // The form is never shown here: the rows, the status text and Compatible must be right as
        // soon as the constructor returns.
        QCOMPARE(Rows(form), expected);
        QCOMPARE(form.StatusMemo->toPlainText(), compatible ? SelectText : NoneText);
        for (int i = 0; i < 32; ++i)
            QCOMPARE(Compatible[static_cast<size_t>(i)], compatible && i == index);
        // Dialog creation selects row 0 whatever it holds.
        QCOMPARE(form.DeviceList->selectedItems().size(), 1);
        QCOMPARE(form.DeviceList->row(form.DeviceList->selectedItems().first()), 0);
    }

    // Go confirms only a row whose device is the supported DAC; anything else beeps and stays.
    void go_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("DAC row") << 2 << true;
        QTest::newRow("second DAC row") << 9 << true;
        QTest::newRow("DIO row") << 3 << false;
        QTest::newRow("empty row") << 0 << false;
        // A row of -1 tells the test to clear the selection instead of clicking a row.
        QTest::newRow("no selection") << -1 << false;
    }
    void go() {
        QFETCH(int, row);
        QFETCH(bool, accepted);
        std::array<TDevice, 32> devices{};
        // Two supported devices with another kind between them show that Go takes the row chosen
        // and not simply the first match.
        devices[2] = Dev(0x8068, "DAC A");
        devices[3] = Dev(0x800E, "DIO box");
        devices[9] = Dev(0x8068, "DAC B");
        FakePELDAQ::SetDevices(devices);
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        if (row >= 0)
            SelectRow(form, row);
        else
            form.DeviceList->clearSelection();
        Click(form.GoButton);
        QCOMPARE(Beeps, accepted ? 0 : 1);
        QCOMPARE(form.isVisible(), !accepted);
        QCOMPARE(form.result(), accepted ? int(QDialog::Accepted) : 0);
        // SelectedIndex is checked only after an accepted Go; for a refused one the test makes no
        // demand on it.
        if (accepted)
            QCOMPARE(form.SelectedIndex, row);
    }

    // A device plugged in after the dialog opened shows up on Redetect, which leaves no row
    // selected: Go beeps until one is chosen.
    void redetect() {
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(Rows(form), EmptyRows());
        QCOMPARE(form.StatusMemo->toPlainText(), NoneText);
        Click(form.GoButton);
        QCOMPARE(Beeps, 1);

        // The form is already open with an empty list, so only the click on Redetect can bring
        // this device into the rows.
        std::array<TDevice, 32> devices{};
        devices[5] = Dev(0x8068, "Late DAC");
        FakePELDAQ::SetDevices(devices);
        Click(form.DetectButton);
        QStringList expected = EmptyRows();
        expected[5] = "5: Late DAC";
        QCOMPARE(Rows(form), expected);
        QCOMPARE(form.StatusMemo->toPlainText(), SelectText);
        QVERIFY(form.DeviceList->selectedItems().isEmpty());
        Click(form.GoButton);
        // The count runs on through the test: the second refusal makes it 2, and the accepted Go
        // further down must leave it there.
        QCOMPARE(Beeps, 2);
        QVERIFY(form.isVisible());

        SelectRow(form, 5);
        Click(form.GoButton);
        QCOMPARE(Beeps, 2);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(form.SelectedIndex, 5);
    }

    // Go that refuses a row beeps and says why in one sentence above what the detection found;
    // a later refusal replaces the earlier reason.
    void refusalSaysWhy_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no selection")
            << -1 << "No row is selected: select the device you want to work with, then click Go.";
        QTest::newRow("no device")
            << 0 << "There is no device at index 0: choose a row that lists a device.";
        QTest::newRow("no answer") << 5
                                   << "The device at index 5 did not answer when asked what it "
                                      "is, so it cannot be chosen: click Redetect to ask again.";
        QTest::newRow("digital I/O")
            << 3
            << "The device at index 3 (product id 0x800E) is a digital-I/O device, which is used "
               "only when it is the only device present; this dialog takes DAC devices (product "
               "id 0x8068).";
        QTest::newRow("other product")
            << 4
            << "The device at index 4 (product id 0x1234) cannot be chosen here: this dialog "
               "takes DAC devices (product id 0x8068).";
        // The id is expected with all its digits, since cutting it to 0x8068 would make the
        // sentence contradict itself.
        QTest::newRow("DAC id, upper bits set")
            << 7
            << "The device at index 7 (product id 0x10008068) cannot be chosen here: this dialog "
               "takes DAC devices (product id 0x8068).";
    }
    void refusalSaysWhy() {
        QFETCH(int, row);
        QFETCH(QString, reason);
        std::array<TDevice, 32> devices{};
        devices[2] = Dev(0x8068, "DAC A");
        devices[3] = Dev(0x800E, "DIO box");
        devices[4] = Dev(0x1234, "Scope");
        devices[5] = Dev(0x8068, "Gone");
        // The product id is a supported one, so the refusal expected for this row has to come from
        // the failed query and not from the id.
        devices[5].Status = 31;
        devices[7] = Dev(0x10008068, "Odd DAC");
        FakePELDAQ::SetDevices(devices);
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.StatusMemo->toPlainText(), SelectText);

        // An earlier refusal's reason is replaced, not piled up.
        SelectRow(form, row == 0 ? 1 : 0);
        Click(form.GoButton);
        // Clearing the selection does not change Qt's current row, which is still 0 after the
        // click above. The text expected for -1 therefore requires Go to look at the selection and
        // not at the current row.
        if (row >= 0)
            SelectRow(form, row);
        else
            form.DeviceList->clearSelection();
        Click(form.GoButton);
        QCOMPARE(Beeps, 2);
        QVERIFY(form.isVisible());
        // Comparing the whole text proves that the first reason is gone; SelectText follows
        // because the DAC at index 2 keeps the detection's own finding positive.
        QCOMPARE(form.StatusMemo->toPlainText(), reason + "\n" + SelectText);

        // A row that can be chosen still can.
        SelectRow(form, 2);
        Click(form.GoButton);
        QCOMPARE(form.result(), int(QDialog::Accepted));
    }

    // Redetect that finds what the list already shows says that it looked, and when; one that
    // finds something else shows the detection's own text only.
    void redetectSaysItLookedAgain() {
        std::array<TDevice, 32> devices{};
        // This device is present but not one the dialog takes, so the status stays NoneText
        // although the list is not empty.
        devices[1] = Dev(0x800C, "DIO box");
        FakePELDAQ::SetDevices(devices);
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.StatusMemo->toPlainText(), NoneText);
        Click(form.GoButton); // a refusal's reason goes with the next pass
        QVERIFY(form.StatusMemo->toPlainText().startsWith("There is no device at index 0"));

        // The first group is the time and the second is everything after the first line, even
        // across line breaks. A refusal's reason left in the memo would end up in the second group
        // and fail the comparison with NoneText.
        static const QRegularExpression looked(
            "^Looked again at (\\d\\d:\\d\\d:\\d\\d) and found the same devices\\.\\n(.*)$",
            QRegularExpression::DotMatchesEverythingOption);
        const QTime before = QTime::currentTime();
        Click(form.DetectButton);
        const QTime after = QTime::currentTime();
        QRegularExpressionMatch match = looked.match(form.StatusMemo->toPlainText());
        QVERIFY2(match.hasMatch(), qPrintable(form.StatusMemo->toPlainText()));
        QCOMPARE(match.captured(2), NoneText);
        // The pattern accepts any digits, so a time such as 99:99:99 is only caught by this
        // conversion.
        const QTime at = QTime::fromString(match.captured(1), "HH:mm:ss");
        QVERIFY(at.isValid());
        // The time shown has whole seconds, and secsTo ignores milliseconds on both sides. A click
        // at 12:00:05.700 shown as 12:00:05 therefore gives 0 against before and does not count as
        // earlier.
        QVERIFY2(at.secsTo(before) <= 0 && before.secsTo(after) < 60 && at.secsTo(after) >= 0,
                 qPrintable(match.captured(1)));

        // The added device makes the next pass differ, so its text stands alone. The pass after
        // that finds the same devices again, which shows that the comparison is with the latest
        // list and not with the first.
        devices[6] = Dev(0x8068, "New DAC");
        FakePELDAQ::SetDevices(devices);
        Click(form.DetectButton);
        QCOMPARE(form.StatusMemo->toPlainText(), SelectText);
        Click(form.DetectButton);
        match = looked.match(form.StatusMemo->toPlainText());
        QVERIFY2(match.hasMatch(), qPrintable(form.StatusMemo->toPlainText()));
        QCOMPARE(match.captured(2), SelectText);
    }

    // A library that says why its set-up was refused has the reason shown, as one clean line.
    void configErrorIsShown_data() {
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QString>("status");
        QTest::newRow("stand-in's line")
            << QByteArray("PELDAQ_SIM: bad item 'devic=1:2:x': unknown key 'devic'")
            << "No device can be found: the device library could not read its configuration "
               "(PELDAQ_SIM: bad item 'devic=1:2:x': unknown key 'devic').";
        // The tab and the line break each become a space, which keeps the reason on one line,
        // while the bytes 01 and FF each become a replacement character.
        QTest::newRow("controls and bad UTF-8")
            << QByteArray("bad\titem\n'\x01\xFF'")
            << QString::fromUtf8("No device can be found: the device library could not read its "
                                 "configuration (bad item '\uFFFD\uFFFD').");
        // The entry is installed but reports a length of 0, which must read as no error and leave
        // the usual text.
        QTest::newRow("none") << QByteArray() << NoneText;
    }
    void configErrorIsShown() {
        QFETCH(QByteArray, error);
        QFETCH(QString, status);
        // Both globals must be set before the form is built, because the detection that asks for
        // the reason runs in its constructor.
        ConfigErrorReason = error;
        PELDAQConfigErrorEntry = FakeConfigError;
        TDetectForm form;
        QCOMPARE(Rows(form), EmptyRows());
        QCOMPARE(form.StatusMemo->toPlainText(), status);
    }

    // Esc does not close the dialog, wherever the focus is; the title bar's close button cancels.
    void escapeKeepsTheDialogOpen() {
        std::array<TDevice, 32> devices{};
        devices[0] = Dev(0x8068, "My DAC");
        FakePELDAQ::SetDevices(devices);
        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // QDialog rejects on Escape by default, and a key press a child ignores goes on to its
        // parent, so the form and each focusable control are tried in turn. The object name in the
        // message tells which one let the key through.
        for (QWidget *target : std::initializer_list<QWidget *>{
                 &form, form.DeviceList, form.StatusMemo, form.GoButton, form.DetectButton}) {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Escape);
            QVERIFY2(form.isVisible(), qPrintable(target->objectName()));
            QCOMPARE(form.result(), 0);
        }
        // The memo can be edited, so this also checks that the key presses did not change its
        // text.
        QCOMPARE(form.StatusMemo->toPlainText(), SelectText);
        QVERIFY(form.close());
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QCOMPARE(Beeps, 0);
    }

    // Whatever the library puts in the name buffer or reports as its size, the row stays inside
    // the 256-character buffer and is readable text.
    void hostileNames_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("terminate");
        // The signed 64-bit type keeps the marker -1 apart from a reported size of 0xFFFFFFFF; in
        // 32 bits the two would be the same value.
        QTest::addColumn<qint64>("reported"); // -1: the name's own length
        QTest::addColumn<uint32_t>("status");
        QTest::addColumn<QString>("row");
        const QByteArray a256(256, 'a');
        QTest::newRow("empty") << QByteArray() << true << qint64(-1) << 0u << "6: ";
        QTest::newRow("exactly 256")
            << a256 << true << qint64(-1) << 0u << "6: " + QString(256, 'a');
        QTest::newRow("longer, unterminated")
            << QByteArray(300, 'b') << false << qint64(300) << 0u << "6: " + QString(256, 'b');
        // The reported size limits the name even when the buffer holds more: 0 hides "Hidden"
        // completely, and the 3 further down cuts "Device" to "Dev".
        QTest::newRow("size 0") << QByteArray("Hidden") << true << qint64(0) << 0u << "6: ";
        QTest::newRow("size 256, short name")
            << QByteArray("Short") << true << qint64(256) << 0u << "6: Short";
        QTest::newRow("size 257, unterminated")
            << QByteArray(256, 'c') << false << qint64(257) << 0u << "6: " + QString(256, 'c');
        // A size beyond the buffer counts as 256 at most, and a null inside that range still ends
        // the name, so the row shows the five letters of "Short".
        QTest::newRow("size 0xFFFFFFFF")
            << QByteArray("Short") << true << qint64(0xFFFFFFFF) << 0u << "6: Short";
        QTest::newRow("size below length")
            << QByteArray("Device") << true << qint64(3) << 0u << "6: Dev";
        // The literal is split because D is a hex digit and would otherwise be read as part of the
        // escape before it. Unlike in the configuration error, the tab and the line break become
        // replacement characters here, not spaces.
        QTest::newRow("control bytes")
            << QByteArray("A\tB\nC\x01\x7F"
                          "D",
                          8)
            << true << qint64(-1) << 0u << QString::fromUtf8("6: A\uFFFDB\uFFFDC\uFFFD\uFFFDD");
        // C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so the name is not UTF-8 and
        // the row expects one Windows-1252 character for each of its five bytes.
        QTest::newRow("invalid UTF-8") << QByteArray("\xC3\x28\xFF\xE9\xA0") << true << qint64(-1)
                                       << 0u << QString::fromUtf8("6: \u00C3(\u00FF\u00E9\u00A0");
        // Byte 80 becomes the euro sign and 9F a Y with diaeresis. Windows-1252 assigns no
        // character to 81, so that one becomes a replacement character.
        QTest::newRow("Windows-1252 upper half")
            << QByteArray("\x80\x85\x99\x81\x9F") << true << qint64(-1) << 0u
            << QString::fromUtf8("6: \u20AC\u2026\u2122\uFFFD\u0178");
        QTest::newRow("failing query")
            << QByteArray("Gone") << true << qint64(-1) << 31u << "6: <device did not answer>";
    }
    void hostileNames() {
        QFETCH(QByteArray, name);
        QFETCH(bool, terminate);
        QFETCH(qint64, reported);
        QFETCH(uint32_t, status);
        QFETCH(QString, row);
        std::array<TDevice, 32> devices{};
        TDevice &d = devices[6];
        d = Dev(0x8068, name.toStdString());
        d.Terminate = terminate;
        // For -1 the flag asks for the name's own length; for any other value the flag is false
        // and the size set on the next line is the one meant.
        d.ReportLength = reported < 0;
        d.ReportedSize = static_cast<uint32_t>(reported);
        d.Status = status;
        FakePELDAQ::SetDevices(devices);

        TDetectForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.DeviceList->item(6)->text(), row);
        // A device that did not answer cannot be chosen, whatever its query left behind.
        QCOMPARE(Compatible[6], status == 0);
        QCOMPARE(form.StatusMemo->toPlainText(), status == 0 ? SelectText : NoneText);
        SelectRow(form, 6);
        Click(form.GoButton);
        // Only the query's status decides whether the device can be chosen: an empty, cut or
        // unreadable name does not stop Go from accepting it.
        QCOMPARE(form.result() == QDialog::Accepted, status == 0);
        QCOMPARE(Beeps, status == 0 ? 0 : 1);
    }
};

// The macro supplies main with a QApplication and runs the private slots. The class is declared in
// a .cpp file, so the moc output its Q_OBJECT needs is included after it.
QTEST_MAIN(DetectFormTest)
#include "DetectFormTest.moc"
