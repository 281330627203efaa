// The main window: start-up (device choice, stream kind, test frame), the rate slider and label,
// single playback, and the controls of a soak run, whose control itself is the engine's
// (TSoakRun): the window's handlers drive it from the UI thread and the CheckTime timer, and show
// what it does. Also saving a run's log elsewhere when it cannot be written. Owns the
// process-wide DeviceIndex, Wave, SoakRun and Configured.
#pragma once

#include "AbstractStreams.h"
#include "SoakRun.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QString>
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
extern bool Configured;
// Why the latest stop that asked nothing (the window destroyed during a run, as when the program
// is ended from outside) could not write the final log; empty when it could.
extern QString QuietStopError;

// True while a soak run's worker exists.
bool RunActive();

// The run's notice as a Qt event (WM_RATECHANGED's number above QEvent::User): a rate change, or
// the worker having ended by itself. At most one rate notice is queued at a time: its handler
// shows the newest rate that the worker announced.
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
    void SetStatus(const QString &text);
    // The operator's choice of file for the log; empty when cancelled.
    QString AskLogPath();
    bool FAutoResetDocked = false;
    bool FStartupCancelled = false;
    // Since CheckLabel's latest refresh; invalid from a start until that run's first tick.
    QElapsedTimer FLabelShown;
    // Provisional log failures already shown in this run.
    uint64_t FProvisionalFailuresShown = 0;
    QString FStatusText;        // the status line's whole text, elided to its width when shown
    QString FDeviceText;        // "only device" or "device <n>", its name and kind
    bool FFinalWritten = false; // the latest run's final log is on disk
    std::unique_ptr<TResultsForm> FResults;
    uint64_t FLiveVersion = 0; // the latest snapshot shown in the results view
    // Shows the run's latest snapshot in the results view when it is newer than the one shown.
    void FollowSnapshots();
};
