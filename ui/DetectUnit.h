// The "USB Device Selection" dialog: lists all 32 device indices with what the library says is
// there, and lets the operator confirm a supported device. Its status text says why a row cannot
// be chosen, that a detection found the same devices again, and what keeps the library from
// offering any. Owns the process-wide Compatible table and the beep hook.
#pragma once

#include "DeviceScan.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

class QKeyEvent;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

constexpr int DeviceSlots = static_cast<int>(ScanSlots);
constexpr uint32_t CompatibleProduct = ChoosableProduct;
constexpr uint32_t NameCapacity = DeviceNameCapacity;

// Filled by each detection pass: true where the row's device can be chosen.
extern std::array<bool, DeviceSlots> Compatible;

// The default beep for an invalid choice; tests replace it to count beeps.
using TBeepProc = void (*)();
extern TBeepProc DefaultBeep;

// A device name as the library returns it (Windows-1252 single-byte text) made fit for a list row:
// decoded, with control characters and unassigned bytes shown as U+FFFD.
QString DeviceNameText(const char *name, uint32_t length);

class TDetectForm : public QDialog {
    Q_OBJECT

public:
    explicit TDetectForm(QWidget *owner = nullptr);

    QWidget *Panel1;
    QPushButton *GoButton;
    QPushButton *DetectButton;
    QListWidget *DeviceList;
    QPlainTextEdit *StatusMemo;

    // Set when the operator confirms a choice.
    int32_t SelectedIndex = -1;

    void FormCreate();
    void DetectButtonClick();
    void GoButtonClick();

protected:
    // Neither button is the cancel button, so Esc does nothing; the title bar's close button
    // still cancels.
    void keyPressEvent(QKeyEvent *event) override;

private:
    // What the latest detection pass found at each index, to say why Go refuses a row.
    enum TRowKind : uint8_t { rkAbsent, rkNoAnswer, rkOtherProduct, rkCompatible };
    struct TRow {
        TRowKind Kind = rkAbsent;
        uint32_t ProductId = 0;
    };
    std::array<TRow, DeviceSlots> FRows{};
    QStringList FRowTexts;  // the rows as shown, to tell a pass that found the same again
    QString FDetectionText; // the status text of the latest pass
    bool FDetected = false; // a pass has run
    QString RefusalText(int row) const;
};
