/*
 * Fills the device dialog from a scan and decides which row Go accepts. The constructor builds the
 * widgets and ends with the first detection pass, so the list is filled before the dialog is
 * shown. A pass rewrites Compatible, FRows and the status text together; Go tests Compatible, and
 * RefusalText explains a refusal from FRows. A list row's number is used directly as the device
 * index, so the rows must stay unsorted and complete.
 */
#include "DetectUnit.h"

#include "AbstractStreams.h"
#include "DeviceScan.h"
#include "PELDAQ.h"

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTime>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

// There is one table for the process, not one per dialog, so a pass in another dialog overwrites
// it.
std::array<bool, DeviceSlots> Compatible{};

namespace {

void ApplicationBeep() {
    QApplication::beep();
}

// Rows are one line of small text whatever the style would make of them.
class TRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Only the height is replaced; the width still follows the text.
        size.setHeight(13);
        return size;
    }
};

// Fills a second table with the unloaded entries and compares one of them, so the answer follows
// the present state of PELDAQ and not a separate flag.
bool LibraryLoaded() {
    TPELDAQ unloaded;
    UnloadedPELDAQ(unloaded);
    return PELDAQ.GetDevices != unloaded.GetDevices;
}

// The library's own reason, made one line of readable text whatever bytes it holds.
QString ConfigErrorText() {
    // simplified() runs first and turns line breaks and tabs into single spaces; otherwise the
    // loop below would show them as replacement characters.
    QString reason = QString::fromUtf8(PELDAQConfigError()).simplified();
    for (QChar &c : reason)
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    // An empty result tells the detection pass to fall back on its general text.
    if (reason.isEmpty())
        return {};
    return "No device can be found: the device library could not read its configuration (" +
           reason + ").";
}

// The prefix is added after toUpper, so its x stays small: 31 gives 0x1F.
QString Hex(uint32_t id) {
    return "0x" + QString::number(id, 16).toUpper();
}

// The loader's reason already names the library, except before any load was tried.
QString LibraryMissingText() {
    QString reason = QString::fromStdString(PELDAQLoadError());
    if (!reason.contains(PELDAQLibraryName))
        reason = QString("the device library %1 is not loaded (%2)").arg(PELDAQLibraryName, reason);
    return "No device can be found: " + reason + ".";
}

} // namespace

TBeepProc DefaultBeep = ApplicationBeep;

QString DeviceNameText(const char *name, uint32_t length) {
    return QString::fromStdString(DeviceNameUtf8(name, length));
}

TDetectForm::TDetectForm(QWidget *owner) : QDialog(owner) {
    setObjectName("DetectForm");
    setWindowTitle("USB Device Selection");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setFont(QFont("MS Sans Serif", 8));

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedWidth(89);
    GoButton = new QPushButton("Go", Panel1);
    GoButton->setObjectName("GoButton");
    GoButton->setGeometry(8, 8, 73, 25);
    DetectButton = new QPushButton("Redetect", Panel1);
    DetectButton->setObjectName("DetectButton");
    DetectButton->setGeometry(8, 40, 73, 25);
    // A dialog's push buttons would otherwise answer Enter; this one has no default button.
    for (QPushButton *button : {GoButton, DetectButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    DeviceList = new QListWidget(this);
    DeviceList->setObjectName("DeviceList");
    DeviceList->setSelectionMode(QAbstractItemView::SingleSelection);
    DeviceList->setUniformItemSizes(true);
    // The view does not take ownership of its delegate; the list is passed as its parent so that
    // it is freed with the list.
    DeviceList->setItemDelegate(new TRowDelegate(DeviceList));

    StatusMemo = new QPlainTextEdit(this);
    StatusMemo->setObjectName("StatusMemo");
    StatusMemo->setFixedHeight(57);
    StatusMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    // The memo spans the bottom; the button panel sits right of the list above it.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    top->addWidget(DeviceList);
    top->addWidget(Panel1);
    auto *all = new QVBoxLayout(this);
    all->setContentsMargins(0, 0, 0, 0);
    all->setSpacing(0);
    all->addLayout(top);
    all->addWidget(StatusMemo);

    setTabOrder(GoButton, DetectButton);
    setTabOrder(DetectButton, DeviceList);
    setTabOrder(DeviceList, StatusMemo);

    connect(GoButton, &QPushButton::clicked, this, &TDetectForm::GoButtonClick);
    connect(DetectButton, &QPushButton::clicked, this, &TDetectForm::DetectButtonClick);

    // Client area of a 393 x 196 window with an ordinary frame, centred on the screen.
    resize(385, 169);
    // On a 1920 x 1080 area the centre is (959, 539) and the dialog's own is (192, 84), so it
    // moves to (767, 455). Without a screen the position is left to the platform.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // Must come last, because the pass writes to the list and the memo.
    FormCreate();
}

// Row 0 is selected only after this first pass. A later one clears the list and the selection with
// it, so Go then reports that no row is selected until the operator picks one.
void TDetectForm::FormCreate() {
    DetectButtonClick();
    DeviceList->setCurrentRow(0);
}

void TDetectForm::DetectButtonClick() {
    DeviceList->clear();
    bool anyCompatible = false;
    // The one detection pass and the one rule, shared with the start-up and tolvane-soak.
    const TDeviceScan scan = ScanDevices();
    QStringList rows;
    for (int i = 0; i < DeviceSlots; ++i) {
        auto index = static_cast<uint32_t>(i);
        const TFoundDevice &device = scan[index];
        // Cleared before the scan result is looked at, so a device that has gone since the last
        // pass cannot stay choosable.
        Compatible[index] = false;
        TRow &found = FRows[index];
        // A fresh TRow already means absent with product id 0, which is why the branch for a
        // missing device sets only the name.
        found = TRow{};
        QString name;
        if (!device.Present) {
            name = "<no device at this index>";
        } else if (device.Status != 0) {
            name = "<device did not answer>";
            found.Kind = rkNoAnswer;
        } else {
            // Name and product id are taken only from a device that is present and answered with
            // status 0.
            name = QString::fromStdString(device.Name);
            found.ProductId = device.ProductId;
            if (ChoosableByIndex(device)) {
                Compatible[index] = true;
                anyCompatible = true;
                found.Kind = rkCompatible;
            } else {
                name += " <not for this sample>";
                // The product id was stored above even though the row is refused, because
                // RefusalText names it.
                found.Kind = rkOtherProduct;
            }
        }
        rows << QString::number(i) + ": " + name;
    }
    DeviceList->addItems(rows);

    QString text;
    // The first text that applies wins: a choosable device, then a library that is not loaded,
    // then its configuration error, then the general advice.
    if (anyCompatible) {
        text = "Select the device you want to work with and click Go.";
    } else if (!LibraryLoaded()) {
        text = LibraryMissingText();
    } else {
        text = ConfigErrorText();
        if (text.isEmpty())
            text = "No compatible devices found; your device may not be installed, or may not "
                   "be installed properly. Click Redetect to check again.";
    }
    // Rows that look the same give no sign that anything happened; say that it looked again.
    const bool same = FDetected && rows == FRowTexts;
    // The comparison above must come before these lines; after them the pass would be compared
    // with itself and look unchanged.
    FDetected = true;
    FRowTexts = rows;
    // Stored without the "Looked again" line added below, so a later refusal does not repeat an
    // old time.
    FDetectionText = text;
    if (same)
        text = "Looked again at " + QTime::currentTime().toString("HH:mm:ss") +
               " and found the same devices.\n" + text;
    StatusMemo->setPlainText(text);
}

// Expects -1 for no selection or a valid row of the latest pass; a choosable row gives an empty
// text.
QString TDetectForm::RefusalText(int row) const {
    if (row < 0)
        return "No row is selected: select the device you want to work with, then click Go.";
    const TRow &found = FRows[static_cast<size_t>(row)];
    const QString at = QString::number(row);
    switch (found.Kind) {
    case rkAbsent:
        return "There is no device at index " + at + ": choose a row that lists a device.";
    case rkNoAnswer:
        return "The device at index " + at +
               " did not answer when asked what it is, so it cannot be chosen: click Redetect to "
               "ask again.";
    case rkOtherProduct:
        // Digital-I/O devices get their own text because they can be used, though not by choosing
        // them here.
        if (KindOfProduct(found.ProductId) == skDIO)
            return "The device at index " + at + " (product id " + Hex(found.ProductId) +
                   ") is a digital-I/O device, which is used only when it is the only device "
                   "present; this dialog takes DAC devices (product id " +
                   Hex(CompatibleProduct) + ").";
        return "The device at index " + at + " (product id " + Hex(found.ProductId) +
               ") cannot be chosen here: this dialog takes DAC devices (product id " +
               Hex(CompatibleProduct) + ").";
    // The pass sets this kind together with the Compatible entry, which Go tests before it asks
    // for a reason.
    case rkCompatible:
        break;
    }
    return {};
}

// Goes by the selection and not the current row, since a list can have a current row that is not
// selected.
void TDetectForm::GoButtonClick() {
    int row = -1;
    const QList<QListWidgetItem *> selected = DeviceList->selectedItems();
    if (!selected.isEmpty())
        row = DeviceList->row(selected.first());
    // The test for a negative row must stay first, as it guards the index into Compatible.
    if (row < 0 || !Compatible[static_cast<size_t>(row)]) {
        DefaultBeep();
        // The reason replaces an earlier one; what the detection found stays below it.
        StatusMemo->setPlainText(RefusalText(row) + "\n" + FDetectionText);
        return;
    }
    // Set before done, so that whoever is told of the acceptance already finds the index; a
    // refusal or a cancel leaves it untouched.
    SelectedIndex = row;
    done(QDialog::Accepted);
}

void TDetectForm::keyPressEvent(QKeyEvent *event) {
    // QDialog would take the platform's cancel keys (Esc, and more on some) as a cancel.
    if (event->matches(QKeySequence::Cancel) || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    // Other keys keep QDialog's handling, in which Enter finds no default button to click.
    QDialog::keyPressEvent(event);
}
