// The "USB Device Selection" dialog: lists all 32 device indices with what the library says is
// there, and lets the operator confirm a supported device. Owns the process-wide Compatible table
// and the beep hook.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>

class QListWidget;
class QPlainTextEdit;
class QPushButton;

constexpr int DeviceSlots = 32;
constexpr uint32_t CompatibleProduct = 0x8068;
constexpr uint32_t NameCapacity = 256;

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
};
