#include "MainUnit.h"

#include "DetectUnit.h"
#include "DeviceScan.h"
#include "PELDAQ.h"
#include "ResultsUnit.h"
#include "RunReport.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

uint32_t DeviceIndex = 0;
TARBWave Wave;
std::unique_ptr<TSoakRun> SoakRun;
std::unique_ptr<TRunDriver> SoakDriver;
bool Configured = false;
TRunLabels RunLabels;
QString QuietStopError;

bool RunActive() {
    return SoakDriver && !SoakDriver->Finished();
}

namespace {

// The finished run's results may still be saved elsewhere (from a stop until the next start),
// under the name suggested for them.
bool ResultsKept = false;
QString KeptLogName;

// The window that the driver's news goes to. Set while a window exists; every driver has ended
// before its window is destroyed.
std::atomic<TMainForm *> RateTarget{nullptr};

// The newest rate the driver followed, and whether an event for it is queued: at most one is, so
// a window that is slow to handle its events (a modal box, a repaint) is never flooded; its
// handler shows the newest rate.
std::atomic<int> NewestRate{0};
std::atomic<bool> RatePending{false};

// Run on the driver's thread: only queue an event; the window handles it on its own thread.
void PostRate(int rateHz, intptr_t run) {
    NewestRate.store(rateHz);
    if (RatePending.exchange(true))
        return;
    if (TMainForm *form = RateTarget.load())
        QCoreApplication::postEvent(form, new TRateChangedEvent(1, run));
}
void PostEndedByItself(intptr_t run) {
    if (TMainForm *form = RateTarget.load())
        QCoreApplication::postEvent(form, new TRateChangedEvent(0, run));
}

// CheckLabel is repainted at most this often while ticks find progress: at the shortest
// intervals a repaint per tick costs the waiting program more than the check itself.
constexpr qint64 LabelRefreshMs = 250;

constexpr int PanelWidth = 256;
constexpr int LabelHeight = 24;
constexpr int TrackHeight = 24;
constexpr int CheckHeight = 32;
constexpr int RadiosHeight = 41;
constexpr int StatusHeight = 20;
// Distances of the top-right anchored buttons from Panel1's right edge.
constexpr int StartRight = PanelWidth - 144;
constexpr int StopRight = PanelWidth - 200;

QString FromUtf8(const std::string &text) {
    return QString::fromStdString(text);
}

void RequestQuit() {
    // Queued, so it takes effect once the message loop runs.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

} // namespace

TMainForm::TMainForm(QWidget *parent) : QWidget(parent) {
    setObjectName("MainForm");
    setWindowTitle("Tolvane");
    setFont(QFont("MS Sans Serif", 8));

    MakeControls();

    setTabOrder(OnceButton, StartButton);
    setTabOrder(StartButton, StopButton);
    setTabOrder(StopButton, ResetChipButton);
    setTabOrder(ResetChipButton, SampleRateTrack);
    setTabOrder(SampleRateTrack, AutoResetCheck);
    setTabOrder(AutoResetCheck, TimeoutItems[0]);
    setTabOrder(TimeoutItems[0], TimeoutItems[1]);
    setTabOrder(TimeoutItems[1], ResultsButton);

    connect(SampleRateTrack, &QSlider::valueChanged, this, &TMainForm::SampleRateTrackChange);
    connect(OnceButton, &QPushButton::clicked, this, &TMainForm::OnceButtonClick);
    connect(StartButton, &QPushButton::clicked, this, &TMainForm::StartButtonClick);
    connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
    connect(ResetChipButton, &QPushButton::clicked, this, &TMainForm::ResetChipButtonClick);
    connect(ResultsButton, &QPushButton::clicked, this, &TMainForm::ResultsButtonClick);
    connect(CheckTime, &QTimer::timeout, this, &TMainForm::CheckTimeTimer);
    // Read by the driver at each tick that finds a stall.
    connect(AutoResetCheck, &QCheckBox::toggled, this, [](bool on) {
        if (SoakDriver)
            SoakDriver->SetAutoReset(on);
    });
    connect(StatusTime, &QTimer::timeout, this, &TMainForm::StatusTimeTimer);
    connect(TimeoutGroup, &QButtonGroup::idClicked, this, [this] {
        if (!RunActive())
            ShowIdleStatus();
    });

    SaveLogAsAction = new QAction(QString::fromUtf8("Save Log As…"), this);
    SaveLogAsAction->setObjectName("SaveLogAsAction");
    SaveLogAsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    SaveLogAsAction->setEnabled(ResultsKept);
    addAction(SaveLogAsAction);
    connect(SaveLogAsAction, &QAction::triggered, this, &TMainForm::SaveLogAsActionExecute);

    if (!SoakRun)
        SoakRun = std::make_unique<TSoakRun>();
    RateTarget.store(this);

    // Client area of a 264 x 219 window with an ordinary frame, centred on the screen, and the
    // status line below.
    resize(PanelWidth, 192 + StatusHeight);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    DockControls();

    FormCreate();
}

TMainForm::~TMainForm() {
    if (StopButton->isEnabled()) {
        QString error;
        if (!StopRun(error))
            QuietStopError = error;
    }
    TMainForm *self = this;
    RateTarget.compare_exchange_strong(self, nullptr);
}

int TMainForm::TimeoutItemIndex() const {
    return TimeoutGroup->checkedId();
}

int TMainForm::TimeoutFactor() const {
    return TimeoutItemIndex() == 0 ? 1250 : 12500;
}

void TMainForm::FormCreate() {
    Randomize();
    FAutoResetDocked = true;
    DockControls();

    // The only device present, by the rule every program shares (DeviceScan.h).
    DeviceIndex = OnlyDevice;
    uint32_t productId = 0;
    uint32_t status = QueryOnlyDevice(productId);
    // The chosen device is queried again; if it has gone in between, the operator chooses anew
    // rather than the program going on with an unknown product.
    while (status != 0) {
        TDetectForm dialog(this);
        if (dialog.exec() != QDialog::Accepted) {
            FStartupCancelled = true;
            RequestQuit();
            return;
        }
        DeviceIndex = static_cast<uint32_t>(dialog.SelectedIndex);
        status = QueryDevice(DeviceIndex, productId);
    }

    StreamKind = KindOfProduct(productId);
    FProductId = productId;
    BuildWave(Wave);
    {
        char buffer[NameCapacity + 1] = {};
        uint32_t nameSize = NameCapacity;
        uint32_t ignored = 0;
        QString name;
        if (PELDAQ.QueryDeviceInfo(DeviceIndex, &ignored, &nameSize, buffer, nullptr, nullptr) == 0)
            name = DeviceNameText(
                buffer,
                std::min<uint32_t>(nameSize, static_cast<uint32_t>(strnlen(buffer, NameCapacity))));
        FDeviceName = name.toStdString();
        FDeviceText = (DeviceIndex == OnlyDevice ? QString("Only device")
                                                 : QString("Device %1").arg(DeviceIndex)) +
                      (name.isEmpty() ? QString() : QString(", \"%1\"").arg(name)) +
                      (StreamKind == skDAC ? ", DAC" : ", digital I/O");
    }
    SampleRateTrackChange();
}

void TMainForm::SampleRateTrackChange() {
    SampleRateLabel->setText(QString("Sample Rate: %1 Hz").arg(SampleRateTrack->value()));
    if (!RunActive() && !FDeviceText.isEmpty())
        ShowIdleStatus();
}

void TMainForm::ShowIdleStatus() {
    const int interval = CheckInterval(SampleRateTrack->value(), TimeoutFactor());
    const QString check = QString("stall check every %1 ms").arg(interval);
    TimeoutRadios->setToolTip(QString("At %1 Hz: %2").arg(SampleRateTrack->value()).arg(check));
    if (!RunActive())
        SetStatus(FDeviceText + QString::fromUtf8(" · ") + check);
}

void TMainForm::SetStatus(const QString &text, const QString &toolTip, const QStringList &shorter) {
    FStatusText = text;
    FStatusShorter = shorter;
    StatusLabel->setToolTip(toolTip.isEmpty() ? text : toolTip);
    // The first of the text and its shorter forms that fits; else the text cut in the middle.
    const QFontMetrics metrics = StatusLabel->fontMetrics();
    for (const QString &form : QStringList{text} + shorter)
        if (metrics.horizontalAdvance(form) <= StatusLabel->width()) {
            StatusLabel->setText(form);
            return;
        }
    StatusLabel->setText(metrics.elidedText(text, Qt::ElideMiddle, StatusLabel->width()));
}

void TMainForm::ResultsButtonClick() {
    if (!FResults) {
        FResults = std::make_unique<TResultsForm>();
        FLiveVersion = 0;
    }
    FollowSnapshots();
    FResults->show();
    FResults->raise();
    FResults->activateWindow();
}

void TMainForm::FollowSnapshots() {
    if (!FResults || !SoakRun || SoakRun->StartStamp().empty())
        return;
    TSnapshots &snapshots = SoakRun->Stats().Snapshots;
    if (snapshots.Latest().Version == FLiveVersion)
        return;
    // The worker's own copies, the provisional log's hand-off: nothing new for the worker.
    auto table = std::make_unique<TRateStats>();
    FLiveVersion = snapshots.Take(*table).Version;
    FResults->ShowLive(*table, "Run of " + FromUtf8(SoakRun->StartStamp()));
}

void TMainForm::StatusTimeTimer() {
    FollowSnapshots();
    if (!RunActive())
        return;
    const TRunStats &stats = SoakRun->Stats();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - SoakRun->StartTime())
                             .count();
    QString text =
        QString("Running %1:%2:%3 · %4 · %5")
            .arg(elapsed / 3600)
            .arg(elapsed / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(elapsed % 60, 2, 10, QLatin1Char('0'))
            .arg(Count(stats.Tests.load(), "test", "tests"))
            .arg(Count(stats.ChargedResets.load() + stats.Resets.load(), "reset", "resets"));
    // How often the worker waited for a processor past an interval, which held the watchdog
    // back: a busy machine, not the device.
    if (const int64_t late = stats.HostLate.load(); late > 0)
        text += QString(" · host late %1×").arg(late);
    // A stall is the device stuck (with or without resets); no progress without one is a busy
    // host holding the worker up.
    const auto seconds = [](std::chrono::steady_clock::duration d) {
        return static_cast<qlonglong>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    if (const auto stall = SoakRun->CurrentStall(); stall > std::chrono::seconds::zero()) {
        text += QString(" · stalled for %1 s").arg(seconds(stall));
        if (!AutoResetCheck->isChecked())
            text += " (Reset Chip or Auto Reset releases it)";
    } else if (SoakRun->StalledFor() > std::chrono::milliseconds(SoakRun->Interval())) {
        text += QString(" · no progress for %1 s").arg(seconds(SoakRun->StalledFor()));
    }
    if (const int64_t stalls = SoakRun->Stalls(); stalls > 0)
        text += QString(" · %1 stall%2, %3 s in all")
                    .arg(stalls)
                    .arg(stalls == 1 ? "" : "s")
                    .arg(seconds(SoakRun->StallTime()));
    SetStatus(text);
}

void TMainForm::OnceButtonClick() {
    if (StopButton->isEnabled())
        StopButtonClick();
    if (!Configured) {
        ConfigureDevice(DeviceIndex);
        Configured = true;
    }
    const int rate = SampleRateTrack->value();
    const TPlayResult played = PlayOnce(DeviceIndex, Wave, rate, TimeoutFactor());
    if (played.Resets > 0)
        SetStatus(QString("Play Once at %1 Hz: the frame stalled and was released by %2 chip "
                          "reset%3")
                      .arg(rate)
                      .arg(played.Resets)
                      .arg(played.Resets == 1 ? "" : "s"));
    else if (played.OpenStatus != 0 || played.FrameStatus != 0)
        SetStatus(QString("Play Once at %1 Hz: the frame did not play (the device library "
                          "answered %2)")
                      .arg(rate)
                      .arg(played.OpenStatus != 0 ? played.OpenStatus : played.FrameStatus));
    else
        SetStatus(QString("Play Once at %1 Hz: the frame played").arg(rate));
}

void TMainForm::StartButtonClick() {
    if (StopButton->isEnabled())
        StopButtonClick();
    if (!Configured) {
        ConfigureDevice(DeviceIndex);
        Configured = true;
    }
    TSoakSettings settings;
    settings.DeviceIndex = DeviceIndex;
    settings.Wave = Wave;
    settings.StartHz = SampleRateTrack->value();
    settings.Factor = TimeoutFactor();
    // The process's one sequence, seeded at start-up, goes on from run to run.
    settings.SharedRandom = &ProcessRandom();
    auto driver = std::make_unique<TRunDriver>(*SoakRun);
    settings.Notify = driver->Notifier();
    const QString application = QCoreApplication::applicationVersion();
    settings.About = {
        ("tolvane " + (application.isEmpty() ? QString("(version unknown)") : application))
            .toStdString(),
        ("0x" + QString("%1").arg(FProductId, 4, 16, QChar('0')).toUpper()).toStdString(),
        FDeviceName,
        StreamKind == skDAC ? "DAC" : "DIO",
        AutoResetCheck->isChecked(),
        RunLabels};
    std::string error;
    if (!SoakRun->Start(settings, error)) {
        QMessageBox box(QMessageBox::Warning, windowTitle(),
                        "The soak run was not started: its log could not be written.",
                        QMessageBox::Close, this);
        box.setObjectName("LogDirectoryBox");
        box.setInformativeText(FromUtf8(error));
        box.exec();
        return;
    }
    // The previous driver has finished (its run was stopped before this start).
    SoakDriver = std::move(driver);
    const intptr_t run = ++FRunNumber;
    TRunDriver::THooks hooks;
    hooks.OnRate = [run](int rateHz) { PostRate(rateHz, run); };
    hooks.OnEnding = [run](TRunDriver::TEnd why) {
        if (why == TRunDriver::TEnd::ByItself)
            PostEndedByItself(run);
    };
    SoakDriver->Drive(std::move(hooks), AutoResetCheck->isChecked());
    ResultsKept = false;
    SaveLogAsAction->setEnabled(false);
    FProvisionalFailuresShown = 0;
    FStallsShown = 0;
    FLiveVersion = 0;

    CheckTime->setInterval(SoakRun->Interval());
    CheckTime->start();
    StatusTime->start();
    StatusTimeTimer();
    FLabelShown.invalidate();
    StopButton->setEnabled(true);
    StartButton->setEnabled(false);
    OnceButton->setEnabled(false);
}

void TMainForm::StopButtonClick() {
    if (!StopButton->isEnabled())
        return;
    // Ended by itself a moment ago, its news not handled yet: that stop is the one to show.
    if (SoakDriver->Finished() && SoakDriver->End() == TRunDriver::TEnd::ByItself) {
        RunEndedByItself();
        return;
    }
    QString error;
    if (!StopRun(error))
        LogNotSaved(error);
}

bool TMainForm::StopRun(QString &error) {
    CheckTime->stop();
    StatusTime->stop();
    const TStopResult stop = SoakDriver->Stop(std::exchange(FStopReason, "operator"), [this] {
        // The stop is waiting for a worker stuck in the device; say so during the wait.
        SetStatus(QString::fromUtf8("stopping…"));
        StatusLabel->repaint();
    });
    SoakDriver->Join();
    KeptLogName = FromUtf8(stop.LogName);
    FFinalWritten = stop.Written;
    if (!stop.Written) {
        error = FromUtf8(stop.Error);
        const std::string provisional = SoakRun->Provisional().Error();
        if (!provisional.empty())
            error += "\n\nDuring the run: " + FromUtf8(provisional);
    }

    StartButton->setEnabled(true);
    OnceButton->setEnabled(true);
    StopButton->setEnabled(false);
    ResultsKept = true;
    SaveLogAsAction->setEnabled(true);
    // Notices the worker posted before it ended are handled now, while no run is active, so none
    // of them can reach the next run's stall-check interval.
    QCoreApplication::sendPostedEvents(this, RateChangedEventType);
    FollowSnapshots(); // the last copy is the final table
    const TRunStats &stats = SoakRun->Stats();
    int64_t tests = 0;
    int64_t resets = 0;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        tests += stats.RateStats[static_cast<size_t>(k)].Tests;
        resets += stats.RateStats[static_cast<size_t>(k)].Resets;
    }
    ShowStopStatus(stop, tests, resets);
    // A results view that followed the run shows its log from now on, with its events.
    if (FResults && stop.Written)
        FResults->EndLive("Run of " + FromUtf8(SoakRun->StartStamp()),
                          QString::fromStdU16String(stop.LogPath.u16string()));
    return stop.Written;
}

// The log's name on the line, with its directory in the tool tip.
void TMainForm::ShowStopStatus(const TStopResult &stop, int64_t tests, int64_t resets) {
    QString counts = Count(tests, "test", "tests") + ", " + Count(resets, "reset", "resets");
    // A device that never let go: the stop gave it up and left the worker in the library.
    if (stop.GaveUp)
        counts += QString("; device not answering after %1 resets").arg(ResetsToGiveUp);
    if (!stop.Written) {
        SetStatus(QString("Log not written (%1): %2").arg(counts, FromUtf8(stop.Error)));
        return;
    }
    const QString name = FromUtf8(stop.LogName);
    const QString path =
        QDir::toNativeSeparators(QString::fromStdU16String(stop.LogPath.u16string()));
    const QString stays = stop.ProvisionalError.empty()
                              ? QString()
                              : "; the provisional log stays: " + FromUtf8(stop.ProvisionalError);
    // Where the whole line does not fit, a device given up keeps its notice before the log's name.
    const QStringList shorter =
        stop.GaveUp
            ? QStringList{QString("Log written: %1; device not answering").arg(name),
                          QString("Device not answering after %1 resets").arg(ResetsToGiveUp),
                          "Device not answering"}
            : QStringList{QString("Log written: %1").arg(name), name};
    SetStatus(QString("Log written: %1 (%2)%3").arg(name, counts, stays),
              QString("Log written: %1 (%2)%3").arg(path, counts, stays), shorter);
}

void TMainForm::RunEndedByItself() {
    const uint32_t status = SoakRun->Stats().LastFailure.load();
    const int64_t failed = SoakRun->Stats().FailedTests.load();
    QString error;
    const bool written = StopRun(error);
    UpdateCheckLabel();
    CheckLabel->setText(CheckLabel->text() + "\r\nDevice not answering");
    QMessageBox box(QMessageBox::Warning, windowTitle(),
                    "The soak run stopped: the device is not answering.", QMessageBox::Close, this);
    box.setObjectName("DeviceNotAnsweringBox");
    QString details =
        QString("%1 tests in a row failed; the device library's last status was %2. %3 failed "
                "tests in all were counted nowhere in the log.")
            .arg(FailedTestsToGiveUp)
            .arg(status)
            .arg(failed);
    details += written ? QString("\n\nThe log of the tests before holds: %1").arg(KeptLogName)
                       : "\n\nThe run log was not saved: " + error;
    box.setInformativeText(details);
    box.exec();
}

void TMainForm::CheckProvisionalLog() {
    const uint64_t failures = SoakRun->Provisional().Failures();
    if (failures == 0 || FProvisionalFailuresShown != 0)
        return;
    FProvisionalFailuresShown = failures;
    // Not modal: the run goes on, and the stop says it again.
    auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                "The provisional log of this run cannot be written.",
                                QMessageBox::Close, this);
    box->setObjectName("ProvisionalLogBox");
    box->setInformativeText(FromUtf8(SoakRun->Provisional().Error()) +
                            "\n\nThe run goes on; Stop tries to write its log as usual.");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

void TMainForm::LogNotSaved(QString error, bool finalWritten) {
    for (;;) {
        QMessageBox box(QMessageBox::Warning, windowTitle(),
                        finalWritten ? QString("The log was not saved there (the run's own log "
                                               "is written: %1).")
                                           .arg(KeptLogName)
                                     : QString("The run log was not saved."),
                        QMessageBox::NoButton, this);
        box.setObjectName("LogNotSavedBox");
        box.setInformativeText(error + QString::fromUtf8("\n\nThe results stay in memory until the "
                                                         "next start: \"Save As…\" writes them to "
                                                         "another place, as Ctrl+S does later."));
        QPushButton *saveAs = box.addButton(QString::fromUtf8("Save As…"), QMessageBox::AcceptRole);
        saveAs->setObjectName("SaveAsButton");
        box.addButton(QMessageBox::Close)->setObjectName("CloseButton");
        box.setDefaultButton(saveAs);
        box.exec();
        if (box.clickedButton() != saveAs)
            return;
        const QString path = AskLogPath();
        // A cancelled choice goes back to the box rather than dropping the results silently.
        std::string why;
        if (!path.isEmpty() &&
            SaveReportAs(path.toStdU16String(), SoakRun->Stats().RateStats, &why, true))
            return;
        error = FromUtf8(why);
    }
}

QString TMainForm::AskLogPath() {
    // The file dialog has asked before replacing a file, so the save may replace it.
    // In the working directory, where the logs are.
    return QFileDialog::getSaveFileName(this, QString::fromUtf8("Save Log As…"),
                                        QDir::current().filePath(KeptLogName),
                                        "Logs (*.log);;All files (*)");
}

void TMainForm::SaveLogAsActionExecute() {
    if (!ResultsKept || RunActive())
        return;
    const QString path = AskLogPath();
    std::string error;
    if (!path.isEmpty() &&
        !SaveReportAs(path.toStdU16String(), SoakRun->Stats().RateStats, &error, true))
        LogNotSaved(FromUtf8(error), FFinalWritten);
}

void TMainForm::ResetChipButtonClick() {
    if (RunActive()) {
        // On the driver's thread, which owns the run's watchdog state; ignored when the run has
        // just ended, its stop releasing the device itself.
        SoakDriver->ResetNow();
        return;
    }
    // Idle: the device is reset all the same, and Resets raised, which the next start clears.
    SoakRun->Stats().Resets.fetch_add(1);
    ResetDevice(DeviceIndex);
}

void TMainForm::CheckTimeTimer() {
    // A timeout queued before the timer was stopped.
    if (!CheckTime->isActive() || !RunActive())
        return;
    // The run's first tick and every tick that finds no progress show their figures at once;
    // otherwise the label follows a few times a second.
    const uint64_t stalls = SoakDriver->StalledTicks();
    if (SoakDriver->Ticks() > 0 && (stalls != FStallsShown || !FLabelShown.isValid() ||
                                    FLabelShown.elapsed() >= LabelRefreshMs)) {
        FStallsShown = stalls;
        UpdateCheckLabel();
        FLabelShown.start();
    }
    CheckProvisionalLog();
}

void TMainForm::UpdateCheckLabel() {
    CheckLabel->setText(QString("Reps: %1\r\nResets: %2")
                            .arg(SoakRun->LastReps())
                            .arg(SoakRun->Stats().Resets.load()));
}

void TMainForm::RateChangedMessage(uintptr_t wParam, intptr_t lParam) {
    const int rate = static_cast<int>(
        std::clamp<uintptr_t>(wParam, static_cast<uintptr_t>(SampleRateTrack->minimum()),
                              static_cast<uintptr_t>(SampleRateTrack->maximum())));
    SampleRateTrack->setValue(rate);
    // The driver has already followed the rate (and perhaps newer ones); the window's timer
    // shows the run at the interval of the rate shown.
    if (lParam == FRunNumber && RunActive() && CheckTime->isActive()) {
        const int interval = CheckInterval(rate, SoakRun->Settings().Factor);
        if (CheckTime->interval() != interval)
            CheckTime->setInterval(interval);
    }
    CheckTimeTimer();
}

bool TMainForm::event(QEvent *e) {
    if (e->type() == RateChangedEventType) {
        auto *notice = static_cast<TRateChangedEvent *>(e);
        if (notice->WParam != 0) {
            // The newest rate supersedes those followed before it.
            RatePending.store(false);
            if (const int rate = NewestRate.load(); rate > 0)
                RateChangedMessage(static_cast<uintptr_t>(rate), notice->LParam);
        } else if (notice->LParam == FRunNumber && StopButton->isEnabled()) {
            RunEndedByItself();
        }
        return true;
    }
    return QWidget::event(e);
}

// Closing the window during a run stops it first, log included.
void TMainForm::closeEvent(QCloseEvent *e) {
    StopButtonClick();
    // The program ends with its main window, the results view's being open or not.
    if (FResults)
        FResults->close();
    e->accept();
}

bool TMainForm::eventFilter(QObject *watched, QEvent *e) {
    // StartButton and StopButton keep their distance from Panel1's right edge.
    if (watched == Panel1 && e->type() == QEvent::Resize) {
        int w = Panel1->width();
        StartButton->move(w - StartRight, StartButton->y());
        StopButton->move(w - StopRight, StopButton->y());
    }
    return QWidget::eventFilter(watched, e);
}

void TMainForm::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    DockControls();
}

// Top-docked controls span the width in stacking order; Panel1 keeps its width on the left and
// takes the height that is left.
void TMainForm::DockControls() {
    const int w = width();
    int y = 0;
    SampleRateLabel->setGeometry(0, y, w, LabelHeight);
    y += LabelHeight;
    SampleRateTrack->setGeometry(0, y, w, TrackHeight);
    y += TrackHeight;
    if (FAutoResetDocked) {
        AutoResetCheck->setGeometry(0, y, w, CheckHeight);
        y += CheckHeight;
    } else {
        AutoResetCheck->setGeometry(8, 32, 145, CheckHeight);
    }
    TimeoutRadios->setGeometry(0, y, w, RadiosHeight);
    y += RadiosHeight;
    Panel1->setGeometry(0, y, PanelWidth, std::max(0, height() - StatusHeight - y));
    StatusLabel->setGeometry(4, std::max(y, height() - StatusHeight), std::max(0, w - 8),
                             StatusHeight);
    if (!FStatusText.isEmpty())
        SetStatus(FStatusText, StatusLabel->toolTip(), FStatusShorter);

    // Two columns of radio items under the group's caption.
    const int column = std::max(0, (w - 16) / 2);
    for (size_t i = 0; i < TimeoutItems.size(); ++i)
        TimeoutItems[i]->setGeometry(8 + static_cast<int>(i) * column, 16, column, 18);
}
