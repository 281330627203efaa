// Soak runs under stress, on the window against the stand-in library: stalls by the thousand with
// the watchdog driven flat out, a healthy device across the rate range, stop and window close at
// random moments, start/stop churn, a long run on a device that takes no time, and a device that
// goes away. The stand-in's call record gives the expectations. Each test runs in a fresh working
// directory.
#include "MainUnit.h"
#include "PELDAQ.h"
#include "SoakSupport.h"
#include "StreamThreads.h"
#include "TestPlatform.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;

namespace {

// No case may take longer than this to reach its goal; a hang guard, not a speed limit.
constexpr qint64 HangGuardMs = 120000;

// Seconds of the long run on a device that takes no time: TOLVANE_SOAK_SECONDS, default 20.
int SoakSeconds() {
    const int seconds = qEnvironmentVariableIntValue("TOLVANE_SOAK_SECONDS");
    return seconds > 0 ? seconds : 20;
}

// Tests each row of the stalls by the thousand runs: TOLVANE_STRESS_TESTS, default 1000. Fewer
// under wine (tests/ui/CMakeLists.txt), where a stall and its reset take milliseconds.
int StressTests() {
    const int tests = qEnvironmentVariableIntValue("TOLVANE_STRESS_TESTS");
    return tests > 0 ? tests : 1000;
}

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
TTally *Tally = nullptr;
bool AfterMark = false; // UI thread

uint32_t PELDAQ_CALL ResetChip(uint32_t index) {
    Tally->Reset(AfterMark);
    return LoadedTable.PELDAQ_ResetChip(index);
}
uint32_t PELDAQ_CALL OutputOpen(uint32_t index, double *clockHz) {
    const double clock = clockHz != nullptr ? *clockHz : 0.0;
    const uint32_t status = LoadedTable.DACOutputOpen(index, clockHz);
    Tally->Open(clock);
    return status;
}
uint32_t PELDAQ_CALL OutputFrameRaw(uint32_t index, uint32_t points, uint16_t *samples) {
    const uint32_t status = LoadedTable.DACOutputFrameRaw(index, points, samples);
    Tally->Frame(status == 55);
    return status;
}

void Install(TTally &tally) {
    Tally = &tally;
    AfterMark = false;
    PELDAQ.PELDAQ_ResetChip = ResetChip;
    PELDAQ.DACOutputOpen = OutputOpen;
    PELDAQ.DACOutputFrameRaw = OutputFrameRaw;
}
} // namespace Tap

QString ShowTests(const std::map<int, int> &tests) {
    QStringList parts;
    for (const auto &[rate, n] : tests)
        parts << QString("%1:%2").arg(rate).arg(n);
    return parts.join(' ');
}

std::map<int, int> TestsOf(const TTable &table) {
    std::map<int, int> tests;
    for (const auto &[rate, e] : table)
        tests[rate] = e.Tests;
    return tests;
}

int ResetsOf(const TTable &table) {
    int total = 0;
    for (const auto &[rate, e] : table)
        total += e.Resets;
    return total;
}

// The process's figures, from the platform (TestPlatform.h).
int Threads() {
    return ProcessThreads();
}
int OpenFiles() {
    return ProcessOpenFiles();
}
qint64 ResidentKiB() {
    return ProcessResidentKiB();
}

// Runs the message loop in short steps until done() holds or the hang guard passes.
bool WaitUntil(const std::function<bool()> &done, qint64 guardMs = HangGuardMs) {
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

// Counts the rate-changed notices delivered to the window.
class TNoticeCounter : public QObject {
public:
    int Count = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == RateChangedEventType)
            ++Count;
        return false;
    }
};

// What the window did while a run went on by itself for a while.
struct TWatch {
    int MostQueued = 0;                // notices waiting at once at a look
    int Looks = 0;                     // looks at the queue
    int ProbesPosted = 0;              // single-shot calls posted to the window's thread
    int ProbesDelivered = 0;           // ... and delivered
    qint64 SlowestProbeMs = 0;         // from posting to delivery
    QList<qint64> ResidentKiB;         // sampled at even times
    std::array<int, 4> LabelChanges{}; // new texts of CheckLabel, per quarter of the time
};

// Runs the window's message loop for ms. Every few milliseconds the UI thread is busy elsewhere
// for a moment, as with a repaint, and then delivers the rate-changed notices queued for the
// window by themselves: one such call delivers exactly the events queued when it began, so the
// count is the queue's length. Twice a second a single-shot call is posted, which must be
// delivered; four times a second resident memory is sampled.
TWatch WatchRun(TMainForm &form, int ms) {
    TWatch watch;
    TNoticeCounter counter;
    form.installEventFilter(&counter);
    QObject probes; // pending probes die with it
    QElapsedTimer clock;
    clock.start();
    qint64 nextProbe = 0;
    qint64 nextSample = 0;
    QString label = form.CheckLabel->text();
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        std::this_thread::sleep_for(2ms);
        counter.Count = 0;
        QCoreApplication::sendPostedEvents(&form, RateChangedEventType);
        watch.MostQueued = std::max(watch.MostQueued, counter.Count);
        ++watch.Looks;

        const qint64 now = clock.elapsed();
        if (form.CheckLabel->text() != label) {
            label = form.CheckLabel->text();
            ++watch.LabelChanges[static_cast<size_t>(std::min<qint64>(3, now * 4 / ms))];
        }
        if (now >= nextSample) {
            watch.ResidentKiB << ResidentKiB();
            nextSample += 250;
        }
        if (now >= nextProbe) {
            ++watch.ProbesPosted;
            QTimer::singleShot(0, &probes, [&watch, &clock, now] {
                ++watch.ProbesDelivered;
                watch.SlowestProbeMs = std::max(watch.SlowestProbeMs, clock.elapsed() - now);
            });
            nextProbe += 500;
        }
        if (now >= ms)
            loop.quit();
    });
    look.start(5);
    loop.exec();
    look.stop();
    WaitUntil([&] { return watch.ProbesDelivered == watch.ProbesPosted; }, 10000);
    form.removeEventFilter(&counter);
    return watch;
}

} // namespace

class SoakStressTest : public QObject {
    Q_OBJECT

    TSoakFixture FFixture;

    static void SetUp(TMainForm &form, int rate, int timeoutItem, bool autoReset) {
        form.SampleRateTrack->setValue(rate);
        form.TimeoutItems[static_cast<size_t>(timeoutItem)]->setChecked(true);
        form.AutoResetCheck->setChecked(autoReset);
    }

    static bool Idle(TMainForm &form) {
        return !RunActive() && !form.StopButton->isEnabled() && form.StartButton->isEnabled() &&
               !form.CheckTime->isActive();
    }

    // The one log the stop wrote, against what the stand-in did: every test it saw complete is
    // there at its rate, and no other.
    static void CheckLog(const QStringList &before, const TTally &tally, TTable &table) {
        QStringList logs = Logs();
        for (const QString &log : before)
            logs.removeAll(log);
        QCOMPARE(logs.size(), 1);
        QString why;
        QVERIFY2(ReadLog(logs[0], table, why), qPrintable(why));
        QCOMPARE(ShowTests(TestsOf(table)), ShowTests(tally.Tests));
    }

private slots:
    void initTestCase() {
        QString why;
        QVERIFY2(FFixture.Open(why), qPrintable(why));
    }
    void init() { QVERIFY(FFixture.Enter()); }
    void cleanup() { FFixture.Leave(); }
    void cleanupTestCase() { FFixture.Close(); }

    // Stalls by the thousand, Auto Reset on, for at least 1000 tests (see StressTests): the run
    // never hangs, every test the stand-in saw complete is in the log, and every reset the watchdog
    // issued is in the log's figures. The watchdog's own tick is called flat out, in a loop that
    // only handles the pending events and yields in between, as if its timer ran every few
    // microseconds: a stall at every frame takes two ticks, and even a 10 us sleep costs some 60 us
    // here, which would make 100000 stalls take half a minute. Ticks that come before the worker
    // has reached its next stall find no progress too, and their resets find nothing blocked; the
    // accounting must hold for those as well.
    void stallsByTheThousand_data() {
        QTest::addColumn<int>("stallEvery");
        QTest::addColumn<int>("closeEvery");
        QTest::addColumn<int>("resetsPerStall");
        QTest::newRow("every frame") << 1 << 0 << 1;
        QTest::newRow("every 7th frame") << 7 << 0 << 1;
        QTest::newRow("every 1000th frame") << 1000 << 0 << 1;
        QTest::newRow("every close") << 0 << 1 << 1;
        QTest::newRow("every 7th frame, two resets") << 7 << 0 << 2;
        QTest::newRow("every 2nd close, two resets") << 0 << 2 << 2;
    }
    void stallsByTheThousand() {
        QFETCH(int, stallEvery);
        QFETCH(int, closeEvery);
        QFETCH(int, resetsPerStall);
        const int Tests = StressTests();
        QString config = QString("instant=1;stall=none;seed=5;resets=%1").arg(resetsPerStall);
        if (stallEvery != 0)
            config += QString(";stall.every=%1").arg(stallEvery);
        if (closeEvery != 0)
            config += QString(";close.every=%1").arg(closeEvery);
        QVERIFY(UseStandIn(config));
        auto form = NewForm();
        SetUp(*form, 4410000, 0, true);
        TRecordTally record;
        QTest::mouseClick(form->StartButton, Qt::LeftButton);

        QElapsedTimer clock;
        clock.start();
        QElapsedTimer sinceRead;
        sinceRead.start();
        // A hang is no test completing for the guard's time: a busy machine makes the run slower
        // (each stall needs the worker and the ticks to be given a processor in turn), not stuck.
        QElapsedTimer sinceTest;
        sinceTest.start();
        int completed = 0;
        while (record.Completed < Tests) {
            QVERIFY2(!sinceTest.hasExpired(HangGuardMs),
                     qPrintable(QString("no test completed for %1 ms; %2 tests after %3 ms")
                                    .arg(sinceTest.elapsed())
                                    .arg(record.Completed)
                                    .arg(clock.elapsed())));
            Tick(*form);
            QCoreApplication::processEvents();
            std::this_thread::yield();
            if (sinceRead.hasExpired(50)) {
                record.Read();
                sinceRead.restart();
                if (record.Completed > completed) {
                    completed = record.Completed;
                    sinceTest.restart();
                }
            }
        }
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        record.Read();
        TTable table;
        CheckLog({}, record, table);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(record.Completed >= Tests);
        // The stalls were there, and each took its resets.
        const int stallsWanted =
            stallEvery != 0 ? Tests * FramesPerTest / stallEvery : Tests / closeEvery;
        QVERIFY2(record.Stalls >= stallsWanted, qPrintable(QString::number(record.Stalls)));
        const int received = record.ResetsBeforeMark + record.ResetsAfterMark;
        const auto stopResets = static_cast<int>(SoakDriver->Result().StopResets);
        QVERIFY(received - stopResets >= resetsPerStall * (record.Stalls - 1));
        // Every reset the stand-in received is charged to the test it reached: a completed one
        // (the log), a failed one (charged to none) or the one the stop cut short (the stop's
        // own resets among them, unless they released a close whose test then completed).
        QCOMPARE(ResetsOf(table) + SoakRun->Stats().UnchargedResets.load() +
                     SoakDriver->Result().CutTestResets,
                 static_cast<int64_t>(received));
        qInfo("%d tests, %d stalls, %d resets before the stop, %d at the stop, %lld ms",
              record.Completed, record.Stalls, received - stopResets, stopResets,
              static_cast<long long>(clock.elapsed()));
    }

    // A healthy device, Auto Reset on, the watchdog on its own timer, for many hops across the
    // whole rate range: no reset reaches the device, the log's resets are all 0, and the watchdog
    // keeps ticking (its label shows new figures) although notices never stop coming.
    void healthyDevice_data() {
        QTest::addColumn<int>("instant");
        QTest::addColumn<int>("timeoutItem");
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("minTests");
        // A worker that never blocks, or one kept from a processor for a whole interval, is told
        // from a stalled one by its thread's state, where the system gives one.
        QTest::newRow("no time, 1.25x") << 1 << 0 << 3000 << 1000;
        QTest::newRow("no time, 12.5x") << 1 << 1 << 3000 << 1000;
        QTest::newRow("paced, 1.25x") << 0 << 0 << 5000 << 1;
        QTest::newRow("paced, 12.5x") << 0 << 1 << 5000 << 1;
    }
    void healthyDevice() {
        QFETCH(int, instant);
        QFETCH(int, timeoutItem);
        QFETCH(int, ms);
        QFETCH(int, minTests);
        // On a busy machine any row may keep a healthy worker from a processor for an interval;
        // only its thread's state tells that from a stall (wine gives every thread state 0).
        if (ThreadRunState(CurrentThreadId()) == trsUnknown)
            QSKIP("the system tells no thread state: a worker waiting for a processor for an "
                  "interval cannot be told from a stalled one");
        QVERIFY(UseStandIn(QString("instant=%1;stall=none").arg(instant), false));
        TTally calls;
        Tap::Install(calls);
        auto form = NewForm(3);
        SetUp(*form, 4410000, timeoutItem, true);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QSet<QString> labels;
        QSet<int> rates;
        QElapsedTimer clock;
        clock.start();
        // The run lasts ms at least, and on a loaded machine until the watchdog has shown three
        // figures (and the slider ten rates), within the hang guard.
        const auto seenEnough = [&] {
            return labels.size() - (labels.contains(QString()) ? 1 : 0) >= 3 &&
                   (!instant || rates.size() >= 10);
        };
        while (!clock.hasExpired(ms) || (!seenEnough() && !clock.hasExpired(HangGuardMs))) {
            QTest::qWait(20);
            labels << form->CheckLabel->text();
            rates << form->SampleRateTrack->value();
        }
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        TTable table;
        CheckLog({}, calls, table);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(calls.ResetsBeforeMark + calls.ResetsAfterMark, 0);
        QCOMPARE(ResetsOf(table), 0);
        QVERIFY2(calls.Completed >= minTests, qPrintable(QString::number(calls.Completed)));
        labels.remove(QString());
        QVERIFY2(labels.size() >= 3, qPrintable(QStringList(labels.values()).join('|')));
        if (instant)
            QVERIFY(rates.size() >= 10);
        qInfo("%d tests, %d rates shown, %d label texts", calls.Completed,
              static_cast<int>(rates.size()), static_cast<int>(labels.size()));
    }

    // Stop, or closing the window, while the worker is blocked in a frame, blocked in a close, or
    // in the middle of a test, at random moments, many times over: the worker always ends, the log
    // is written and agrees with the stand-in's record, and no thread outlives the window.
    void stopWhileBlocked_data() {
        QTest::addColumn<int>("where");   // 0: in a frame, 1: in a close, 2: mid-test
        QTest::addColumn<int>("byClose"); // 0: "S&top", 1: the window is closed
        QTest::addColumn<int>("rounds");
        QTest::newRow("blocked in a frame, Stop") << 0 << 0 << 25;
        QTest::newRow("blocked in a frame, close") << 0 << 1 << 25;
        QTest::newRow("blocked in a close, Stop") << 1 << 0 << 25;
        QTest::newRow("blocked in a close, close") << 1 << 1 << 25;
        QTest::newRow("mid-test, Stop") << 2 << 0 << 25;
        QTest::newRow("mid-test, close") << 2 << 1 << 25;
    }
    void stopWhileBlocked() {
        QFETCH(int, where);
        QFETCH(int, byClose);
        QFETCH(int, rounds);
        std::mt19937 random(static_cast<uint32_t>(1 + where * 2 + byClose));
        auto uniform = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        const int threads = Threads();
        if (threads < 0)
            qInfo("threads are not counted here (the system's thread pool comes and goes)");
        for (int round = 0; round < rounds; ++round) {
            const int frame = uniform(1, 250);
            const int everyClose = uniform(1, 3);
            const QString config = where == 0   ? QString(";stall.frames=%1").arg(frame)
                                   : where == 1 ? QString(";close.every=%1").arg(everyClose)
                                                : QString();
            const QString what = QString("round %1:%2").arg(round).arg(config);
            QVERIFY(UseStandIn("instant=1;stall=none" + config));
            const QStringList before = Logs();
            {
                auto form = NewForm(static_cast<uint32_t>(round + 1));
                SetUp(*form, 4410000, 0, false); // 13 ms between the stop's resets
                TRecordTally record;
                QTest::mouseClick(form->StartButton, Qt::LeftButton);
                if (where < 2) {
                    QVERIFY2(WaitUntil([&] {
                                 record.Read();
                                 return record.Stalls > 0;
                             }),
                             qPrintable(what));
                    std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 3000)));
                } else {
                    const auto until = std::chrono::steady_clock::now() +
                                       std::chrono::microseconds(uniform(0, 20000));
                    WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
                }
                record.SetMark(); // Auto Reset is off: no reset before
                if (byClose) {
                    QVERIFY2(form->close(), qPrintable(what));
                    QVERIFY(!form->isVisible());
                } else {
                    QTest::mouseClick(form->StopButton, Qt::LeftButton);
                }
                QVERIFY2(Idle(*form), qPrintable(what));
                record.Read();
                TTable table;
                CheckLog(before, record, table);
                if (QTest::currentTestFailed())
                    QFAIL(qPrintable(what));
                // The stop's resets go to the test they reached: one whose close they released
                // (then in the log), or the one the stop cut short (in no log entry).
                QCOMPARE(record.ResetsBeforeMark, 0);
                QCOMPARE(ResetsOf(table) + SoakDriver->Result().CutTestResets +
                             SoakRun->Stats().UnchargedResets.load(),
                         static_cast<int64_t>(record.ResetsAfterMark));
                // Released by the stop's resets: the frame counts as sent, a close ends a test
                // that was already complete.
                if (where == 0)
                    QVERIFY2(record.Completed == frame / FramesPerTest, qPrintable(what));
                if (where == 1)
                    QVERIFY2(record.Completed == everyClose, qPrintable(what));
                if (where < 2)
                    QVERIFY2(record.ResetsAfterMark >= 1, qPrintable(what));
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (threads >= 0)
                QCOMPARE(Threads(), threads);
        }
    }

    // Hundreds of start/stop cycles on a device that takes no time: threads, open files and
    // resident memory come back to where they were.
    void startStopChurn() {
        QVERIFY(UseStandIn("instant=1;stall=none", false));
        auto form = NewForm();
        SetUp(*form, 4410000, 0, false);
        std::mt19937 random(11);
        auto cycle = [&] {
            QTest::mouseClick(form->StartButton, Qt::LeftButton);
            const auto until =
                std::chrono::steady_clock::now() +
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random));
            WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
            QTest::mouseClick(form->StopButton, Qt::LeftButton);
        };
        cycle(); // whatever a first run sets up once
        const int threads = Threads();
        const int files = OpenFiles();
        if (threads < 0)
            qInfo("threads are not counted here (the system's thread pool comes and goes)");
        if (files < 0)
            qInfo("open files are not counted here (wine keeps no count of a process's handles)");
        qint64 resident = 0;
        constexpr int Cycles = 300;
        for (int i = 1; i <= Cycles; ++i) {
            cycle();
            QVERIFY(Idle(*form));
            if (i == Cycles / 3)
                resident = ResidentKiB();
        }
        QVERIFY(resident > 0); // read on this platform
        QCOMPARE(Logs().size(), Cycles + 1);
        if (threads >= 0)
            QCOMPARE(Threads(), threads);
        if (files >= 0)
            QCOMPARE(OpenFiles(), files);
        const qint64 grown = ResidentKiB() - resident;
        qInfo("resident memory grew by %lld KiB over the last %d cycles",
              static_cast<long long>(grown), Cycles - Cycles / 3);
#ifndef __SANITIZE_ADDRESS__
        // What a leak of ten kilobytes a cycle would add. The sanitizer build's allocator keeps
        // freed memory back for a while, hundreds of megabytes; its leak checker sees leaks of
        // any size instead.
        QVERIFY2(grown < 2048, qPrintable(QString("%1 KiB").arg(grown)));
#endif
    }

    // A device that takes no time, left running for a while (TOLVANE_SOAK_SECONDS): at most one
    // rate-changed notice waits at any look, the window answers every call posted to it (how
    // soon is a figure of the window benchmark, not a limit here), the watchdog keeps ticking
    // (CheckLabel changes in every quarter of the time), and resident memory stays flat.
    void instantSoak() {
        QVERIFY(UseStandIn("instant=1;stall=none", false));
        auto form = NewForm();
        SetUp(*form, 4410000, 0, false);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        const int ms = SoakSeconds() * 1000;
        const TWatch watch = WatchRun(*form, ms);
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
        QVERIFY(Idle(*form));

        QVERIFY(watch.Looks > 0);
        QCOMPARE(watch.MostQueued, 1); // the worker never stops announcing rates
        QCOMPARE(watch.ProbesDelivered, watch.ProbesPosted);
        for (int changes : watch.LabelChanges)
            QVERIFY2(changes > 0, "the watchdog stopped ticking for a quarter of the run");

        const qsizetype half = watch.ResidentKiB.size() / 2;
        QVERIFY(half >= 2);
        QVERIFY(*std::min_element(watch.ResidentKiB.begin(), watch.ResidentKiB.end()) > 0);
        const qint64 first =
            *std::max_element(watch.ResidentKiB.begin(), watch.ResidentKiB.begin() + half);
        const qint64 second =
            *std::max_element(watch.ResidentKiB.begin() + half, watch.ResidentKiB.end());
        qInfo("%d s: resident %lld KiB most in the first half, %lld KiB in the second; "
              "slowest probe %lld ms; label changes %d %d %d %d",
              SoakSeconds(), static_cast<long long>(first), static_cast<long long>(second),
              static_cast<long long>(watch.SlowestProbeMs), watch.LabelChanges[0],
              watch.LabelChanges[1], watch.LabelChanges[2], watch.LabelChanges[3]);
        QVERIFY2(second <= first + std::max<qint64>(16384, first / 4),
                 qPrintable(QString("%1 KiB, then %2 KiB").arg(first).arg(second)));

        TTable table;
        QString why;
        QCOMPARE(Logs().size(), 1);
        QVERIFY2(ReadLog(Logs()[0], table, why), qPrintable(why));
        int tests = 0;
        for (const auto &[rate, e] : table)
            tests += e.Tests;
        QVERIFY(tests >= 1000);
    }

    // The device goes away at frame 250 of a run on a device that takes no time: every call then
    // fails at once. The two tests that played are in the log, the failed ones nowhere: after
    // three in a row the run stops by itself, with its log, and the window says why, naming the
    // library's status. No flood of notices reaches the window meanwhile.
    void deviceGoesAway() {
        QVERIFY(UseStandIn("instant=1;stall=none;gone.at=250", false));
        TTally calls;
        Tap::Install(calls);
        auto form = NewForm();
        SetUp(*form, 4410000, 0, true);
        TNoticeCounter counter;
        form->installEventFilter(&counter);

        // The message comes from inside the stop; it is read and closed from a timer.
        QString text;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr || !text.isEmpty())
                return;
            text = box->objectName() + "\n" + box->text() + "\n" + box->informativeText();
            box->close();
        });
        poll.start(10);
        QTest::mouseClick(form->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty() && Idle(*form), 30000);
        poll.stop();
        form->removeEventFilter(&counter);

        QVERIFY2(text.startsWith("DeviceNotAnsweringBox\n"), qPrintable(text));
        QVERIFY2(text.contains("status was 55"), qPrintable(text));
        QVERIFY2(text.contains("3 failed tests"), qPrintable(text));
        QVERIFY2(form->CheckLabel->text().contains("not answering"),
                 qPrintable(form->CheckLabel->text()));
        // A handful of rate notices: one per test that ended, and none piled up.
        QVERIFY2(counter.Count <= 8, qPrintable(QString::number(counter.Count)));

        TTable table;
        CheckLog({}, calls, table);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(calls.Frames - calls.FailedFrames, 249);
        int tests = 0;
        for (const auto &[rate, e] : table)
            tests += e.Tests;
        QCOMPARE(tests, 2); // the two that played, and no failed one
        QCOMPARE(SoakRun->Stats().FailedTests.load(), int64_t{3});
    }
};

QTEST_MAIN(SoakStressTest)
#include "SoakStressTest.moc"
