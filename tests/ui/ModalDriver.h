// Plays the operator for the modal selection dialogs that start-up opens.
#pragma once

#include "DetectUnit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

// What a selection dialog showed when it appeared.
struct TDialogSeen {
    QStringList Rows;
    QString Status;
};

using TDialogAction = std::function<void(TDetectForm &)>;

// Records what each dialog shows and runs the next scripted action on it. A dialog beyond the
// script, or one still open seconds after its action, is counted and cancelled, so no test can
// wait on a dialog for ever.
class TModalDriver : public QObject {
public:
    explicit TModalDriver(QList<TDialogAction> actions) : FActions(std::move(actions)) {
        connect(&FPoll, &QTimer::timeout, this, &TModalDriver::Poll);
        FPoll.start(5);
    }
    QList<TDialogSeen> Seen;
    int Unexpected = 0;

private:
    void Poll() {
        auto *form = qobject_cast<TDetectForm *>(QApplication::activeModalWidget());
        if (form == nullptr)
            return;
        if (form == FCurrent) {
            if (FShown.hasExpired(5000)) {
                ++Unexpected;
                form->reject();
            }
            return;
        }
        FCurrent = form;
        FShown.start();
        TDialogSeen seen;
        for (int i = 0; i < form->DeviceList->count(); ++i)
            seen.Rows << form->DeviceList->item(i)->text();
        seen.Status = form->StatusMemo->toPlainText();
        Seen << seen;
        if (FActions.isEmpty()) {
            ++Unexpected;
            form->reject();
            return;
        }
        FActions.takeFirst()(*form);
    }

    QList<TDialogAction> FActions;
    QTimer FPoll;
    QPointer<TDetectForm> FCurrent;
    QElapsedTimer FShown;
};

inline void SelectRow(TDetectForm &form, int row) {
    QListWidget *list = form.DeviceList;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

inline TDialogAction Choose(int row) {
    return [row](TDetectForm &form) {
        SelectRow(form, row);
        QTest::mouseClick(form.GoButton, Qt::LeftButton);
    };
}

// Closing the dialog any way but Go is a cancel; the title bar's close button is the way there
// is (Esc does nothing).
inline TDialogAction Cancel() {
    return [](TDetectForm &form) { form.close(); };
}

// Runs the message loop until the application is asked to quit; its exit code, or 99 if no quit
// request came within the guard time.
inline int RunUntilQuit() {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    return QCoreApplication::exec();
}
