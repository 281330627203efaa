// The main window's controls as they are made: captions, names, ranges and their places inside
// Panel1. Their docking is MainUnit's DockControls; their handlers are MainUnit's.
#include "MainUnit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>

// Called by the constructor before it sets the tab order, connects signals and docks, all of which
// use these pointers. As nothing is connected yet, the initial values set here run no handler.
void TMainForm::MakeControls() {
    SampleRateLabel = new QLabel("Sample Rate", this);
    SampleRateLabel->setObjectName("SampleRateLabel");
    SampleRateLabel->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);

    SampleRateTrack = new QSlider(Qt::Horizontal, this);
    SampleRateTrack->setObjectName("SampleRateTrack");
    // Set before the value, which the slider would otherwise clamp to its default range.
    // RateChangedMessage also clamps the driver's rates to these limits.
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
        // The index becomes the button's id, which TimeoutFactor maps to thousandths of the
        // caption's factor: id 0 (1.25×) gives 1250, id 1 (12.5×) gives 12500. Captions and ids
        // must keep the same order.
        TimeoutGroup->addButton(item, i);
        TimeoutItems[static_cast<size_t>(i)] = item;
    }
    // With no item checked, checkedId would return -1 and TimeoutFactor would take it for 12500.
    TimeoutItems[0]->setChecked(true);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    OnceButton = new QPushButton("&Play Once", Panel1);
    OnceButton->setObjectName("OnceButton");
    OnceButton->setGeometry(8, 8, 105, 25);
    StartButton = new QPushButton("&Start", Panel1);
    StartButton->setObjectName("StartButton");
    // Its left edge must agree with StartRight: at the panel's width of 256, eventFilter puts it
    // at 256 - 112 = 144, as here.
    StartButton->setGeometry(144, 8, 49, 25);
    StopButton = new QPushButton("S&top", Panel1);
    StopButton->setObjectName("StopButton");
    StopButton->setGeometry(200, 8, 49, 25);
    // Enabled means that a run is still to be stopped: the click handlers, the destructor and
    // event all test this state.
    StopButton->setEnabled(false);
    ResetChipButton = new QPushButton("Reset Chip", Panel1);
    ResetChipButton->setObjectName("ResetChipButton");
    ResetChipButton->setGeometry(8, 40, 73, 25);
    ResultsButton = new QPushButton(QString::fromUtf8("&Results…"), Panel1);
    ResultsButton->setObjectName("ResultsButton");
    ResultsButton->setGeometry(86, 40, 54, 25);
    CheckLabel = new QLabel(Panel1);
    CheckLabel->setObjectName("CheckLabel");
    CheckLabel->setGeometry(144, 40, 105, 57);
    CheckLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Installed once StartButton and StopButton exist, since eventFilter moves both when the panel
    // is resized.
    Panel1->installEventFilter(this);

    CheckTime = new QTimer(this);
    CheckTime->setObjectName("CheckTime");
    // Only an initial value: StartButtonClick sets the run's own interval before it starts the
    // timer.
    CheckTime->setInterval(2000);

    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName("StatusLabel");
    StatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Device names and error texts are shown here, and must not be taken for rich text if they
    // contain markup.
    StatusLabel->setTextFormat(Qt::PlainText);
    StatusTime = new QTimer(this);
    StatusTime->setObjectName("StatusTime");
    StatusTime->setInterval(250); // ms; the status line's refresh
}
