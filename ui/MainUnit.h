// The main window: start-up (device choice, stream kind, test frame), the rate slider and label,
// single playback, and the controls of a soak run, whose control itself is the engine's
// (TSoakRun), driven by the engine's run driver (TRunDriver) on a thread of its own: the window's
// handlers start and stop it and show what it does, and nothing the window's thread waits on
// can hold back a tick. Also saving a run's log elsewhere when it cannot be written. Owns the
// process-wide DeviceIndex, Wave, SoakRun, SoakDriver and Configured.
#pragma once

#include "AbstractStreams.h"
#include "RunDriver.h"
#include "SoakRun.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class TResultsForm;

extern uint32_t DeviceIndex;
extern TARBWave Wave;
// The window's soak run: one at a time, made with the first window. Holds the active run, or
// after a stop that run's results until the next start.
extern std::unique_ptr<TSoakRun> SoakRun;
// The driver of SoakRun's latest run: made at a start, kept after the stop (with its result)
// until the next start.
extern std::unique_ptr<TRunDriver> SoakDriver;
extern bool Configured;
// The labels of the command line (--label KEY=VALUE), given to every run's events file.
extern TRunLabels RunLabels;
// Why the latest stop that asked nothing (the window destroyed during a run, as when the program
// is ended from outside) could not write the final log; empty when it could.
extern QString QuietStopError;

// True from a start until the run's stop sequence is over.
bool RunActive();

// The driver's news as a Qt event (WM_RATECHANGED's number above QEvent::User): WParam is the
// rate the driver followed, or 0 when the worker ended by itself; LParam the run's number, so
// that news of an earlier run is told apart.
constexpr QEvent::Type RateChangedEventType = static_cast<QEvent::Type>(QEvent::User + 153);

class TRateChangedEvent : public QEvent {
public:
    TRateChangedEvent(uintptr_t wParam, intptr_t lParam)
        : QEvent(RateChangedEventType), WParam(wParam), LParam(lParam) {}
    uintptr_t WParam;
    intptr_t LParam;
};

class TMainForm : public QWidget {
    Q_OBJECT

public:
    // Runs the start-up sequence before the window is shown.
    explicit TMainForm(QWidget *parent = nullptr);
    // Ends a run still active, quietly (its log is written, a failure is not asked about).
    ~TMainForm() override;

    QLabel *SampleRateLabel;
    QSlider *SampleRateTrack;
    QGroupBox *TimeoutRadios;
    std::array<QRadioButton *, 2> TimeoutItems; // "1.25×", "12.5×"
    QButtonGroup *TimeoutGroup;
    QCheckBox *AutoResetCheck;
    QWidget *Panel1;
    QPushButton *OnceButton;
    QPushButton *StartButton;
    QPushButton *StopButton;
    QPushButton *ResetChipButton;
    QLabel *CheckLabel;
    // "&Results…": the results view, which follows a run's snapshots while one goes on.
    QPushButton *ResultsButton;
    QTimer *CheckTime;
    // One line below the controls: the device and the stall-check interval before a run, how it
    // goes during one, and where its log went after it. Refreshed by StatusTime during a run only.
    QLabel *StatusLabel;
    QTimer *StatusTime;
    // "Save Log As…" (Ctrl+S): the finished run's table to a file of the operator's choice; usable
    // from a stop until the next start.
    QAction *SaveLogAsAction;

    // True when the operator closed the device selection dialog: the application has been asked
    // to quit and the window must not be shown.
    bool StartupCancelled() const { return FStartupCancelled; }

    // The selected item of TimeoutRadios: 0 for "1.25×", 1 for "12.5×".
    int TimeoutItemIndex() const;
    // 1250 for "1.25×", 12500 for "12.5×".
    int TimeoutFactor() const;

    void FormCreate();
    void SampleRateTrackChange();
    void OnceButtonClick();
    void StartButtonClick();
    void StopButtonClick();
    void ResetChipButtonClick();
    // Shows the watchdog's latest figures in CheckLabel (at once after a tick that found a
    // stall, else a few times a second) and a provisional log that cannot be written. The ticks
    // themselves are the run driver's.
    void CheckTimeTimer();
    void RateChangedMessage(uintptr_t wParam, intptr_t lParam);
    void UpdateCheckLabel();
    void SaveLogAsActionExecute();
    void StatusTimeTimer();
    void ResultsButtonClick();
    // The results view while one is open; null before the first click.
    TResultsForm *Results() const { return FResults.get(); }
    // The idle status: the device and the interval a start would use now (also the " Timeout "
    // group's tool tip).
    void ShowIdleStatus();

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    void MakeControls(); // MainControls.cpp
    void DockControls();
    // Stop steps up to the restored buttons; false when the log could not be written, with the
    // reason in error.
    bool StopRun(QString &error);
    // The worker ended by itself (the device stopped answering): the stop, and why.
    void RunEndedByItself();
    // Shows, once per run, that the provisional log could not be written.
    void CheckProvisionalLog();
    // Tells the operator why the log was not saved and offers to save it elsewhere. After a
    // written final log, only the save elsewhere failed, and the box says that.
    void LogNotSaved(QString error, bool finalWritten = false);
    // The status line: text, or the first of its shorter forms that fits the line, else text cut
    // in the middle; the tool tip is toolTip, or text without one.
    void SetStatus(const QString &text, const QString &toolTip = {},
                   const QStringList &shorter = {});
    void ShowStopStatus(const TStopResult &stop, int64_t tests, int64_t resets);
    // The operator's choice of file for the log; empty when cancelled.
    QString AskLogPath();
    bool FAutoResetDocked = false;
    bool FStartupCancelled = false;
    // Since CheckLabel's latest refresh; invalid from a start until that run's first tick.
    QElapsedTimer FLabelShown;
    uint64_t FStallsShown = 0; // the driver's ticks that found a stall, as last shown
    intptr_t FRunNumber = 0;   // of the latest start, for the driver's news
    // Provisional log failures already shown in this run.
    uint64_t FProvisionalFailuresShown = 0;
    QString FStatusText;        // the status line's whole text, elided to its width when shown
    QStringList FStatusShorter; // its shorter forms
    QString FDeviceText;        // "only device" or "device <n>", its name and kind
    uint32_t FProductId = 0;    // of the device, for the events file
    std::string FDeviceName;    // as the library names it
    std::string FStopReason = "operator"; // why the next stop happens, for the events file
    bool FFinalWritten = false;           // the latest run's final log is on disk
    std::unique_ptr<TResultsForm> FResults;
    uint64_t FLiveVersion = 0; // the latest snapshot shown in the results view
    // Shows the run's latest snapshot in the results view when it is newer than the one shown.
    void FollowSnapshots();
};
