// The stand-in loaded as the program loads it, with a PELDAQ_SIM it cannot read (set by CTest):
// the selection dialog shows the stand-in's own reason, not only standard error.
#include "DetectUnit.h"
#include "PELDAQ.h"

#include <QListWidget>
#include <QPlainTextEdit>
#include <QtTest>

class SimConfigErrorTest : public QObject {
    Q_OBJECT

private slots:
    void dialogShowsTheReason() {
        QCOMPARE(qgetenv("PELDAQ_SIM"), QByteArray("devic=1:2:x"));
        QVERIFY2(LoadPELDAQ(), PELDAQLoadError().c_str());
        QVERIFY(PELDAQConfigErrorEntry != nullptr);
        TDetectForm form;
        QCOMPARE(form.StatusMemo->toPlainText(),
                 QString("No device can be found: the device library could not read its "
                         "configuration (PELDAQ_SIM: bad item 'devic=1:2:x': unknown key "
                         "'devic')."));
        QCOMPARE(form.DeviceList->count(), 32);
    }
};

QTEST_MAIN(SimConfigErrorTest)
#include "SimConfigErrorTest.moc"
