#include "MainUnit.h"

#include "DetectUnit.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

uint32_t DeviceIndex = 0;
TARBWave Wave;
QString LogName;
TStreamThread *StreamThread = nullptr;
bool Configured = false;

namespace {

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

    // Client area of a 264 x 219 window with an ordinary frame, centred on the screen.
    resize(PanelWidth, 192);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    DockControls();

    FormCreate();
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

// Soak run control, bound here and filled in with the run control.
void TMainForm::StartButtonClick() {}
void TMainForm::StopButtonClick() {}
void TMainForm::ResetChipButtonClick() {}
void TMainForm::CheckTimeTimer() {}
void TMainForm::RateChangedMessage(uintptr_t, intptr_t) {}

bool TMainForm::event(QEvent *e) {
    if (e->type() == RateChangedEventType) {
        auto *notice = static_cast<TRateChangedEvent *>(e);
        RateChangedMessage(notice->WParam, notice->LParam);
        return true;
    }
    return QWidget::event(e);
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
