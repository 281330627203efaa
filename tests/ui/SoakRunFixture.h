// What the window's soak run tests share: the stand-in's call record read as it grows and the
// table it implies, a scripted operator for modal boxes and file dialogs, and the window's run
// controls as a test sets and reads them.
#pragma once

#include "MainUnit.h"
#include "SoakSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

namespace soak_run_test {

// A seed whose first drawn rate is 44 200 Hz: the first hop goes from a fast rate to nearly the
// slowest one.
constexpr uint32_t SeedSlowFirstHop = 22021;

// The stall-check interval worked out here from its definition: 45056 / rate x factor ms, rounded
// half to even, at least 1.
inline int IntervalMs(double rate, int factor) {
    return std::max(1, static_cast<int>(std::lrint(45056.0 / rate * factor)));
}

// The stand-in's call record ("<seq> <function> <arguments> = <status>"), read as it grows.
class TRecord {
public:
    const QStringList &Lines() {
        QFile file(RecordPath);
        if (file.open(QIODevice::ReadOnly) && file.seek(FRead)) {
            const QByteArray more = file.readAll();
            const qsizetype end = more.lastIndexOf('\n') + 1; // whole lines only
            FRead += end;
            for (const QByteArray &line : more.left(end).split('\n'))
                if (!line.isEmpty())
                    FLines << QString::fromLatin1(line);
        }
        return FLines;
    }
    // Lines of one kind: a function's name, or "stall".
    int Count(const QString &what) {
        int n = 0;
        for (const QString &line : Lines())
            if (line.section(' ', 1, 1) == what)
                ++n;
        return n;
    }
    int Frames() { return Count("DACOutputFrameRaw"); }
    int Stalls() { return Count("stall"); }
    int Resets() { return Count("PELDAQ_ResetChip"); }

private:
    QStringList FLines;
    qint64 FRead = 0;
};

// What the log must hold, from the device calls alone: a test is complete when the 100th frame
// after a stream open returns; the chip resets recorded since the previous completion (or the
// first open from `from` on) are charged to it, at the rate of its open rounded to 100 Hz.
inline TTable TableFromRecord(const QStringList &lines, int from = 0) {
    TTable table;
    int rate = 0;
    int frames = 0;
    int pending = 0;
    for (int i = from; i < lines.size(); ++i) {
        const QStringList f = lines[i].split(' ');
        if (f.size() < 2)
            continue;
        if (f[1] == "DACOutputOpen" && f.size() > 3) {
            rate = static_cast<int>(std::lrint(f[3].toDouble() / 100)) * 100;
            frames = 0;
        } else if (rate != 0 && f[1] == "DACOutputFrameRaw") {
            if (++frames == 100) {
                table[rate].Tests += 1;
                table[rate].Resets += pending;
                pending = 0;
            }
        } else if (rate != 0 && f[1] == "PELDAQ_ResetChip") {
            ++pending;
        }
    }
    return table;
}

inline QString Show(const TTable &table) {
    QStringList parts;
    for (const auto &[rate, e] : table)
        parts << QString("%1:%2/%3").arg(rate).arg(e.Resets).arg(e.Tests);
    return parts.join(' ');
}

// Plays the operator for modal boxes and file dialogs: each newly shown modal widget gets the next
// scripted action. One beyond the script, or still open seconds after its action, is counted and
// closed, so no test can wait on a dialog for ever.
class TDialogScript : public QObject {
public:
    using TAction = std::function<void(QWidget &)>;
    explicit TDialogScript(QList<TAction> actions) : FActions(std::move(actions)) {
        connect(&FPoll, &QTimer::timeout, this, &TDialogScript::Poll);
        FPoll.start(5);
    }
    QStringList Seen; // the box texts, or "file dialog"
    int Unexpected = 0;
    bool Done() const { return FActions.isEmpty(); }

private:
    void Poll() {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        if (modal == FCurrent) {
            if (FShown.hasExpired(5000)) {
                ++Unexpected;
                modal->close();
            }
            return;
        }
        FCurrent = modal;
        FShown.start();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            Seen << box->text() + "\n" + box->informativeText();
        else
            Seen << (qobject_cast<QFileDialog *>(modal) ? "file dialog" : "other");
        if (FActions.isEmpty()) {
            ++Unexpected;
            modal->close();
            return;
        }
        FActions.takeFirst()(*modal);
    }

    QList<TAction> FActions;
    QTimer FPoll;
    QPointer<QWidget> FCurrent;
    QElapsedTimer FShown;
};

inline TDialogScript::TAction ClickBoxButton(const char *name) {
    return [name](QWidget &w) {
        auto *button = w.findChild<QPushButton *>(name);
        if (button != nullptr)
            QTest::mouseClick(button, Qt::LeftButton);
    };
}

inline TDialogScript::TAction SaveTo(const QString &path) {
    return [path](QWidget &w) {
        if (auto *dialog = qobject_cast<QFileDialog *>(&w)) {
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept(); // public there, virtual
        }
    };
}

// The window's run controls: a timeout choice clicked, a run set up, its state and label.
inline void ChooseTimeout(TMainForm &form, int item) {
    const QPoint indicator(6, form.TimeoutItems[static_cast<size_t>(item)]->height() / 2);
    QTest::mouseClick(form.TimeoutItems[static_cast<size_t>(item)], Qt::LeftButton, {}, indicator);
}

inline void SetUp(TMainForm &form, int rate, int timeoutItem, bool autoReset) {
    form.SampleRateTrack->setValue(rate);
    ChooseTimeout(form, timeoutItem);
    // On the box or its caption: the docked check box is wider than what it reacts to.
    if (form.AutoResetCheck->isChecked() != autoReset)
        QTest::mouseClick(form.AutoResetCheck, Qt::LeftButton, {},
                          QPoint(8, form.AutoResetCheck->height() / 2));
    if (form.AutoResetCheck->isChecked() != autoReset)
        qWarning("Auto Reset did not follow the click");
}

inline bool Running(TMainForm &form) {
    return RunActive() && form.StopButton->isEnabled() && !form.StartButton->isEnabled() &&
           !form.OnceButton->isEnabled() && form.CheckTime->isActive() &&
           !form.SaveLogAsAction->isEnabled();
}
inline bool Idle(TMainForm &form) {
    return !RunActive() && !form.StopButton->isEnabled() && form.StartButton->isEnabled() &&
           form.OnceButton->isEnabled() && !form.CheckTime->isActive();
}

inline QString Label(int reps, int resets) {
    return QString("Reps: %1\r\nResets: %2").arg(reps).arg(resets);
}

} // namespace soak_run_test
