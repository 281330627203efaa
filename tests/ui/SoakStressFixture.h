// What the window's stress tests share: the stand-in's calls tallied from its record as it grows
// or tapped on their way to it, the tests and resets of a log's table, a wait that runs the message
// loop under a hang guard, and setting up a run, telling the window idle and checking the one log
// a stop wrote.
#pragma once

#include "MainUnit.h"
#include "PELDAQ.h"
#include "SoakSupport.h"
#include "StreamThreads.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace soak_stress_test {

using namespace std::chrono_literals;

// No case may take longer than this to reach its goal; a hang guard, not a speed limit.
inline constexpr qint64 HangGuardMs = 120000;

// What the stand-in did in a run. A test is complete when the 100th frame after a stream open
// returns, whatever its status; it belongs to the open's rate rounded to 100 Hz. Chip resets are
// counted apart before and after a mark: the moment the test clicked "S&top".
class TTally {
public:
    std::map<int, int> Tests; // completed tests by rate in Hz
    int Completed = 0;
    int64_t Frames = 0;
    int64_t FailedFrames = 0; // returned "no such device" (55)
    int Stalls = 0;
    int ResetsBeforeMark = 0;
    int ResetsAfterMark = 0;

    void Open(double clock) {
        FRate = static_cast<int>(std::lrint(clock / 100)) * 100;
        FStreamFrames = 0;
    }
    void Frame(bool failed) {
        ++Frames;
        FailedFrames += failed ? 1 : 0;
        if (FRate != 0 && ++FStreamFrames == FramesPerTest) {
            ++Tests[FRate];
            ++Completed;
        }
    }
    void Reset(bool afterMark) { ++(afterMark ? ResetsAfterMark : ResetsBeforeMark); }

private:
    int FRate = 0;
    int FStreamFrames = 0;
};

// The stand-in's call record ("<seq> <function> <arguments> = <status>"), read as it grows and
// tallied on the way, since stress runs write hundreds of thousands of lines. The mark is a byte
// offset of the file: a line belongs before it when it starts before it.
class TRecordTally : public TTally {
public:
    void Read() {
        QFile file(RecordPath);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(FRead))
            return;
        for (QByteArray chunk; !(chunk = file.read(1 << 20)).isEmpty();) {
            FRead += chunk.size();
            FPartial += chunk;
            qsizetype begin = 0;
            for (qsizetype end; (end = FPartial.indexOf('\n', begin)) >= 0; begin = end + 1) {
                Line(std::string_view(FPartial.constData() + begin,
                                      static_cast<size_t>(end - begin)));
                FLineStart += end + 1 - begin;
            }
            FPartial.remove(0, begin);
        }
    }

    // Marks the record's present end: every line written so far starts before it.
    void SetMark() { Mark = QFile(RecordPath).size(); }

private:
    static std::string_view Field(std::string_view line, int n) {
        for (; n > 0; --n) {
            const size_t space = line.find(' ');
            if (space == std::string_view::npos)
                return {};
            line.remove_prefix(space + 1);
        }
        return line.substr(0, line.find(' '));
    }

    void Line(std::string_view line) {
        const std::string_view what = Field(line, 1);
        if (what == "DACOutputOpen")
            Open(std::strtod(std::string(Field(line, 3)).c_str(), nullptr));
        else if (what == "DACOutputFrameRaw")
            Frame(line.ends_with(" = 55"));
        else if (what == "PELDAQ_ResetChip")
            Reset(FLineStart >= Mark);
        else if (what == "stall")
            ++Stalls;
    }

    QByteArray FPartial;
    qint64 FRead = 0;
    qint64 FLineStart = 0; // offset of the line being tallied
    qint64 Mark = std::numeric_limits<qint64>::max();
};

// Taps the calls on their way to the stand-in, for runs on a device that takes no time, whose
// record would grow by hundreds of megabytes. The worker makes the stream calls and the UI thread
// the resets; read the tally once the run has stopped.
namespace Tap {
inline TTally *Tally = nullptr;
inline bool AfterMark = false; // UI thread

inline uint32_t PELDAQ_CALL ResetChip(uint32_t index) {
    Tally->Reset(AfterMark);
    return LoadedTable.PELDAQ_ResetChip(index);
}
inline uint32_t PELDAQ_CALL OutputOpen(uint32_t index, double *clockHz) {
    const double clock = clockHz != nullptr ? *clockHz : 0.0;
    const uint32_t status = LoadedTable.DACOutputOpen(index, clockHz);
    Tally->Open(clock);
    return status;
}
inline uint32_t PELDAQ_CALL OutputFrameRaw(uint32_t index, uint32_t points, uint16_t *samples) {
    const uint32_t status = LoadedTable.DACOutputFrameRaw(index, points, samples);
    Tally->Frame(status == 55);
    return status;
}

inline void Install(TTally &tally) {
    Tally = &tally;
    AfterMark = false;
    PELDAQ.PELDAQ_ResetChip = ResetChip;
    PELDAQ.DACOutputOpen = OutputOpen;
    PELDAQ.DACOutputFrameRaw = OutputFrameRaw;
}
} // namespace Tap

inline QString ShowTests(const std::map<int, int> &tests) {
    QStringList parts;
    for (const auto &[rate, n] : tests)
        parts << QString("%1:%2").arg(rate).arg(n);
    return parts.join(' ');
}

inline std::map<int, int> TestsOf(const TTable &table) {
    std::map<int, int> tests;
    for (const auto &[rate, e] : table)
        tests[rate] = e.Tests;
    return tests;
}

inline int ResetsOf(const TTable &table) {
    int total = 0;
    for (const auto &[rate, e] : table)
        total += e.Resets;
    return total;
}

// Runs the message loop in short steps until done() holds or the hang guard passes.
inline bool WaitUntil(const std::function<bool()> &done, qint64 guardMs = HangGuardMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.hasExpired(guardMs))
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The window as a run leaves it, and the log it wrote.
inline void SetUp(TMainForm &form, int rate, int timeoutItem, bool autoReset) {
    form.SampleRateTrack->setValue(rate);
    form.TimeoutItems[static_cast<size_t>(timeoutItem)]->setChecked(true);
    form.AutoResetCheck->setChecked(autoReset);
}

inline bool Idle(TMainForm &form) {
    return !RunActive() && !form.StopButton->isEnabled() && form.StartButton->isEnabled() &&
           !form.CheckTime->isActive();
}

// The one log the stop wrote, against what the stand-in did: every test it saw complete is
// there at its rate, and no other.
inline void CheckLog(const QStringList &before, const TTally &tally, TTable &table) {
    QStringList logs = Logs();
    for (const QString &log : before)
        logs.removeAll(log);
    QCOMPARE(logs.size(), 1);
    QString why;
    QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
    QCOMPARE(ShowTests(TestsOf(table)), ShowTests(tally.Tests));
}

} // namespace soak_stress_test
