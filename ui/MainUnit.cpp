#include "MainUnit.h"

#include "DetectUnit.h"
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
#include <mutex>
#include <thread>

uint32_t DeviceIndex = 0;
TARBWave Wave;
QString LogName;
std::unique_ptr<TStreamThread> StreamThread;
bool Configured = false;

namespace {

// The watchdog compares the run's frame count, which never repeats within a run, rather than
// Reps, which comes back to the same figure 101 steps later and would look like a stall. -1 at
// each start so that the first tick sees progress.
int64_t LastFrames = -1;
// The timeout factor chosen at the start of the current run; rate changes during the run scale
// the stall-check interval with it.
int RunFactor = 1250;
// RateStats holds a finished run's table that the operator may still save (from a stop until the
// next start), and the name suggested for it.
bool ResultsKept = false;
QString KeptLogName;

// The window that rate-changed notices go to. Set while a window exists; every worker has ended
// before its window is destroyed.
std::atomic<TMainForm *> RateTarget{nullptr};

// A worker on a device that takes no time (or has gone, failing every call at once) completes
// tests far faster than the window handles events, and the window needs only the newest rate. So
// the worker stores the rate and queues a notice only when none is pending; the handler clears
// the flag before it reads the rate, so a rate stored after that read queues a notice of its own.
std::atomic<uintptr_t> NewestRate{0};
std::atomic<bool> RateNoticePending{false};

// Runs on the worker: only queues the notice; the window handles it on the UI thread.
void PostRateChangedToWindow(uintptr_t wParam, intptr_t lParam) {
    NewestRate.store(wParam);
    if (RateNoticePending.exchange(true))
        return;
    if (TMainForm *form = RateTarget.load())
        QCoreApplication::postEvent(form, new TRateChangedEvent(wParam, lParam));
    else
        RateNoticePending.store(false);
}

// CheckLabel is repainted at most this often while ticks find progress: at the shortest
// intervals a repaint per tick costs the waiting program more than the check itself.
constexpr qint64 LabelRefreshMs = 250;

constexpr int PanelWidth = 256;
constexpr int LabelHeight = 24;
constexpr int TrackHeight = 24;
constexpr int CheckHeight = 32;
constexpr int RadiosHeight = 41;
// Distances of the top-right anchored buttons from Panel1's right edge.
constexpr int StartRight = PanelWidth - 144;
constexpr int StopRight = PanelWidth - 200;

// Stands by while a single playback is inside the device. A stalled device would otherwise hold
// the UI thread for good, so once per stall-check interval without the playback returning it
// resets the chip, which releases the blocked call. Joined when the playback is over.
class TPlaybackWatch {
public:
    TPlaybackWatch(uint32_t index, int intervalMs)
        : FThread(&TPlaybackWatch::Run, this, index, std::chrono::milliseconds(intervalMs)) {}
    TPlaybackWatch(const TPlaybackWatch &) = delete;
    TPlaybackWatch &operator=(const TPlaybackWatch &) = delete;
    ~TPlaybackWatch() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FOver = true;
        }
        FOverChanged.notify_all();
        FThread.join();
    }

private:
    void Run(uint32_t index, std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> hold(FLock);
        while (!FOverChanged.wait_for(hold, interval, [this] { return FOver; })) {
            hold.unlock();
            ResetDevice(index);
            hold.lock();
        }
    }

    std::mutex FLock; // guards FOver
    std::condition_variable FOverChanged;
    bool FOver = false;
    std::thread FThread; // last: starts once the members above exist
};

void RequestQuit() {
    // Queued, so it takes effect once the message loop runs.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

} // namespace

int CheckInterval(double rateHz, int factor) {
    // nearbyint rounds ties to even in the default rounding mode.
    double ms = std::nearbyint(45056.0 / rateHz * factor);
    if (!(ms >= 1.0))
        return 1;
    if (ms >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(ms);
}

TMainForm::TMainForm(QWidget *parent) : QWidget(parent) {
    setObjectName("MainForm");
    setWindowTitle("Tolvane");
    setFont(QFont("MS Sans Serif", 8));

    SampleRateLabel = new QLabel("Sample Rate", this);
    SampleRateLabel->setObjectName("SampleRateLabel");
    SampleRateLabel->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);

    SampleRateTrack = new QSlider(Qt::Horizontal, this);
    SampleRateTrack->setObjectName("SampleRateTrack");
    SampleRateTrack->setRange(44100, 4410000);
    SampleRateTrack->setValue(4000000);
    SampleRateTrack->setSingleStep(100);
    SampleRateTrack->setPageStep(10000);
    SampleRateTrack->setTickPosition(QSlider::TicksBelow);
    SampleRateTrack->setTickInterval(88200);

    AutoResetCheck = new QCheckBox("Auto Reset", this);
    AutoResetCheck->setObjectName("AutoResetCheck");
    AutoResetCheck->setChecked(false);

    TimeoutRadios = new QGroupBox(" Timeout ", this);
    TimeoutRadios->setObjectName("TimeoutRadios");
    TimeoutGroup = new QButtonGroup(TimeoutRadios);
    const char *items[] = {"1.25×", "12.5×"};
    for (int i = 0; i < 2; ++i) {
        auto *item = new QRadioButton(QString::fromUtf8(items[i]), TimeoutRadios);
        item->setObjectName(QString("TimeoutItem%1").arg(i));
        TimeoutGroup->addButton(item, i);
        TimeoutItems[static_cast<size_t>(i)] = item;
    }
    TimeoutItems[0]->setChecked(true);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    OnceButton = new QPushButton("&Play Once", Panel1);
    OnceButton->setObjectName("OnceButton");
    OnceButton->setGeometry(8, 8, 105, 25);
    StartButton = new QPushButton("&Start", Panel1);
    StartButton->setObjectName("StartButton");
    StartButton->setGeometry(144, 8, 49, 25);
    StopButton = new QPushButton("S&top", Panel1);
    StopButton->setObjectName("StopButton");
    StopButton->setGeometry(200, 8, 49, 25);
    StopButton->setEnabled(false);
    ResetChipButton = new QPushButton("Reset Chip", Panel1);
    ResetChipButton->setObjectName("ResetChipButton");
    ResetChipButton->setGeometry(8, 40, 73, 25);
    CheckLabel = new QLabel(Panel1);
    CheckLabel->setObjectName("CheckLabel");
    CheckLabel->setGeometry(144, 40, 105, 57);
    CheckLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Panel1->installEventFilter(this);

    CheckTime = new QTimer(this);
    CheckTime->setObjectName("CheckTime");
    CheckTime->setInterval(2000);

    setTabOrder(OnceButton, StartButton);
    setTabOrder(StartButton, StopButton);
    setTabOrder(StopButton, ResetChipButton);
    setTabOrder(ResetChipButton, SampleRateTrack);
    setTabOrder(SampleRateTrack, AutoResetCheck);
    setTabOrder(AutoResetCheck, TimeoutItems[0]);
    setTabOrder(TimeoutItems[0], TimeoutItems[1]);

    connect(SampleRateTrack, &QSlider::valueChanged, this, &TMainForm::SampleRateTrackChange);
    connect(OnceButton, &QPushButton::clicked, this, &TMainForm::OnceButtonClick);
    connect(StartButton, &QPushButton::clicked, this, &TMainForm::StartButtonClick);
    connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
    connect(ResetChipButton, &QPushButton::clicked, this, &TMainForm::ResetChipButtonClick);
    connect(CheckTime, &QTimer::timeout, this, &TMainForm::CheckTimeTimer);

    SaveLogAsAction = new QAction(QString::fromUtf8("Save Log As…"), this);
    SaveLogAsAction->setObjectName("SaveLogAsAction");
    SaveLogAsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    SaveLogAsAction->setEnabled(ResultsKept);
    addAction(SaveLogAsAction);
    connect(SaveLogAsAction, &QAction::triggered, this, &TMainForm::SaveLogAsActionExecute);

    // A notice still queued for an earlier window went with it.
    RateNoticePending.store(false);
    RateTarget.store(this);
    PostRateChanged.store(PostRateChangedToWindow);

    // Client area of a 264 x 219 window with an ordinary frame, centred on the screen.
    resize(PanelWidth, 192);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    DockControls();

    FormCreate();
}

TMainForm::~TMainForm() {
    if (StreamThread) {
        QString error;
        StopRun(error);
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

    DeviceIndex = OnlyDevice;
    uint32_t productId = 0;
    uint32_t status = QueryDevice(DeviceIndex, productId);
    if (status == 0 && KindOfProduct(productId) == skNone)
        status = 66; // ERROR_BAD_DEV_TYPE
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
    BuildWave(Wave);
    SampleRateTrackChange();
}

void TMainForm::SampleRateTrackChange() {
    SampleRateLabel->setText(QString("Sample Rate: %1 Hz").arg(SampleRateTrack->value()));
}

void TMainForm::OnceButtonClick() {
    if (StopButton->isEnabled())
        StopButtonClick();
    if (!Configured) {
        ConfigureDevice(DeviceIndex);
        Configured = true;
    }
    double rate = SampleRateTrack->value();
    OpenStream(DeviceIndex, rate);
    TPlaybackWatch watch(DeviceIndex, CheckInterval(rate, TimeoutFactor()));
    SendFrame(DeviceIndex, Wave);
    CloseStream(DeviceIndex);
}

void TMainForm::StartButtonClick() {
    if (StopButton->isEnabled())
        StopButtonClick();
    if (!Configured) {
        ConfigureDevice(DeviceIndex);
        Configured = true;
    }
    const double rate = SampleRateTrack->value();
    RunFactor = TimeoutFactor();
    ClearRunStats(rate);
    LastFrames = -1;
    ResultsKept = false;
    SaveLogAsAction->setEnabled(false);
    LogName = TimeStamp();
    StartProvisionalLog(LogName);

    auto worker = std::make_unique<TStreamThread>();
    worker->Wave = Wave;
    worker->DeviceIndex = DeviceIndex;
    worker->ClockHz = rate;
    StreamThread = std::move(worker);
    StreamThread->Resume();

    CheckTime->setInterval(CheckInterval(rate, RunFactor));
    CheckTime->start();
    FSinceTick.start();
    FLabelShown.invalidate();
    StopButton->setEnabled(true);
    StartButton->setEnabled(false);
    OnceButton->setEnabled(false);
}

void TMainForm::StopButtonClick() {
    if (!StreamThread)
        return;
    QString error;
    if (!StopRun(error))
        LogNotSaved(error);
}

bool TMainForm::StopRun(QString &error) {
    CheckTime->stop();
    StreamThread->Terminate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One reset per interval releases a worker stuck in the device; a worker that ends is noticed
    // at once. These resets belong to no test and are not counted.
    const std::chrono::milliseconds interval(CheckTime->interval());
    while (!StreamThread->Done.load(std::memory_order_acquire) && !StreamThread->WaitFor(interval))
        ResetDevice(DeviceIndex);

    const QString startStamp = LogName;
    const bool written = WriteRunReport(LogName, RateStats, &error);
    KeptLogName = written ? LogName : startStamp + " to " + TimeStamp() + ".log";
    // The provisional log stays as the run's record unless the final one is on disk.
    StopProvisionalLog(written);

    StreamThread.reset();
    StartButton->setEnabled(true);
    OnceButton->setEnabled(true);
    StopButton->setEnabled(false);
    ResultsKept = true;
    SaveLogAsAction->setEnabled(true);
    // Notices the worker posted before it ended are handled now, while no run is active, so none
    // of them can reach the next run's stall-check interval.
    QCoreApplication::sendPostedEvents(this, RateChangedEventType);
    return written;
}

void TMainForm::LogNotSaved(QString error) {
    for (;;) {
        QMessageBox box(QMessageBox::Warning, windowTitle(), "The run log was not saved.",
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
        if (!path.isEmpty() && SaveReportAs(path, RateStats, &error, true))
            return;
    }
}

QString TMainForm::AskLogPath() {
    // The file dialog has asked before replacing a file, so the save may replace it.
    return QFileDialog::getSaveFileName(this, QString::fromUtf8("Save Log As…"),
                                        QDir::home().filePath(KeptLogName),
                                        "Logs (*.log);;All files (*)");
}

void TMainForm::SaveLogAsActionExecute() {
    if (!ResultsKept || StreamThread)
        return;
    const QString path = AskLogPath();
    QString error;
    if (!path.isEmpty() && !SaveReportAs(path, RateStats, &error, true))
        LogNotSaved(error);
}

void TMainForm::ResetChipButtonClick() {
    // Counted before the reset: a reset that releases the last frame of a test must be in Resets
    // when the worker takes it at that test's end, not charged to the next test at another rate.
    Resets.fetch_add(1);
    ResetDevice(DeviceIndex);
}

void TMainForm::CheckTimeTimer() {
    // A tick queued before the timer was stopped.
    if (!CheckTime->isActive() || !StreamThread)
        return;
    FSinceTick.start();
    const int64_t frames = StreamThread->Frames.load(std::memory_order_relaxed);
    LastReps = StreamThread->Reps.load(std::memory_order_relaxed);
    const bool stalled = frames == LastFrames;
    if (stalled) {
        if (AutoResetCheck->isChecked())
            ResetChipButtonClick();
    } else {
        LastFrames = frames;
    }
    // The run's first tick and every tick that finds no progress show their figures at once;
    // otherwise the label follows a few times a second.
    if (stalled || !FLabelShown.isValid() || FLabelShown.elapsed() >= LabelRefreshMs) {
        UpdateCheckLabel();
        FLabelShown.start();
    }
}

void TMainForm::UpdateCheckLabel() {
    CheckLabel->setText(QString("Reps: %1\r\nResets: %2").arg(LastReps).arg(Resets.load()));
}

void TMainForm::RateChangedMessage(uintptr_t wParam, intptr_t) {
    const int rate = static_cast<int>(
        std::clamp<uintptr_t>(wParam, static_cast<uintptr_t>(SampleRateTrack->minimum()),
                              static_cast<uintptr_t>(SampleRateTrack->maximum())));
    SampleRateTrack->setValue(rate);
    // Every notice handled during a run is that run's (the stop handles the rest): the interval
    // follows the worker's rate, so a slow frame after a hop from a fast rate is not taken for a
    // stall. Setting it restarts the timer, a whole interval from now, so notices that keep coming
    // (a device that takes no time) would hold the ticks off for good: a tick that is due by the
    // new rate's interval runs here first. It cannot take the hop for a stall: either the test
    // that ended it did so since the last tick, which is progress, or the worker has been at the
    // new rate for longer than that rate's interval.
    if (StreamThread && CheckTime->isActive()) {
        const int interval = CheckInterval(rate, RunFactor);
        const bool due = FSinceTick.elapsed() >= interval;
        if (due)
            CheckTimeTimer();
        // Restarted after a tick here too, so that the timer's own tick, perhaps due as well,
        // does not follow at once and find no progress in no time.
        if (due || interval != CheckTime->interval())
            CheckTime->setInterval(interval);
    }
}

bool TMainForm::event(QEvent *e) {
    if (e->type() == RateChangedEventType) {
        auto *notice = static_cast<TRateChangedEvent *>(e);
        // Cleared before the rate is read; the newest rate supersedes the one posted with.
        RateNoticePending.store(false);
        RateChangedMessage(NewestRate.load(), notice->LParam);
        return true;
    }
    return QWidget::event(e);
}

// Closing the window during a run stops it first, log included.
void TMainForm::closeEvent(QCloseEvent *e) {
    StopButtonClick();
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
    Panel1->setGeometry(0, y, PanelWidth, std::max(0, height() - y));

    // Two columns of radio items under the group's caption.
    const int column = std::max(0, (w - 16) / 2);
    for (size_t i = 0; i < TimeoutItems.size(); ++i)
        TimeoutItems[i]->setGeometry(8 + static_cast<int>(i) * column, 16, column, 18);
}
