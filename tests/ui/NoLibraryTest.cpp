// Start-up when the device library cannot be loaded at all: the selection dialog says so, with
// the library's name and the loader's reason. Built away from the stand-in so that it is not
// found.
#include "MainUnit.h"
#include "ModalDriver.h"
#include "PELDAQ.h"

#include <QtTest>

class NoLibraryTest : public QObject {
    Q_OBJECT

private slots:
    void dialogSaysWhy() {
        QVERIFY(!LoadPELDAQ());
        const QString reason = QString::fromStdString(PELDAQLoadError());
        QVERIFY2(reason.contains(PELDAQLibraryName), qPrintable(reason));

        TModalDriver driver({Cancel()});
        TMainForm form;
        QCOMPARE(driver.Seen.size(), 1);
        QCOMPARE(driver.Unexpected, 0);
        const TDialogSeen &seen = driver.Seen[0];
        QCOMPARE(seen.Rows.size(), 32);
        QCOMPARE(seen.Rows[0], QString("0: <no device at this index>"));
        QVERIFY2(seen.Status.startsWith("No device can be found: "), qPrintable(seen.Status));
        QVERIFY(seen.Status.contains(PELDAQLibraryName));
        QVERIFY(seen.Status.contains(reason));
        QVERIFY(seen.Status.endsWith('.'));
        QVERIFY(form.StartupCancelled());
        QCOMPARE(RunUntilQuit(), 0);
    }
};

QTEST_MAIN(NoLibraryTest)
#include "NoLibraryTest.moc"
