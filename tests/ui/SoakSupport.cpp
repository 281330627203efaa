/*
 * Gives window tests a repeatable start on the simulated device and parses the logs they leave.
 * Opening the fixture saves the loaded call table and fixes the record's path, which the later
 * steps rely on. Entering a test restores that table and clears the shared globals; the test then
 * configures the device, creates its window and drives it with ticks. Logs are found and read
 * relative to the current directory, so this must happen before the fixture leaves.
 */
#include "SoakSupport.h"

#include "PELDAQSim.h"
#include "StreamThreads.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <algorithm>
#include <cmath>

TPELDAQ LoadedTable;
QString RecordPath;

bool LoadStandIn(QString &why) {
    if (!LoadPELDAQ()) {
        why = QString::fromStdString(PELDAQLoadError());
        return false;
    }
    LoadedTable = PELDAQ;
    return true;
}

void ResetProcessState() {
    PELDAQ = LoadedTable;
    Configured = false;
    StreamKind = skNone;
    DeviceIndex = 0;
    Wave.reset();
    SoakDriver.reset();
    SoakRun = std::make_unique<TSoakRun>();
}

void Tick(TMainForm &form) {
    if (SoakDriver)
        SoakDriver->TickNow();
    form.CheckTimeTimer();
}

void ReleaseStandIn() {
    Wave.reset();
    PELDAQ = LoadedTable;
    PELDAQSim_Configure("devices=none");
}

bool UseStandIn(const QString &config, bool record) {
    // Drops replaced entries too, so a test that taps calls must install its taps after this.
    PELDAQ = LoadedTable;
    // The stand-in lets go of the previous record first: Windows removes no file that is open.
    PELDAQSim_Configure("devices=none");
    if (QFile::exists(RecordPath) && !QFile::remove(RecordPath))
        return false;
    const QString full = record ? config + ";record=" + RecordPath : config;
    return PELDAQSim_Configure(full.toUtf8().constData()) == 0;
}

std::unique_ptr<TMainForm> NewForm(uint32_t seed) {
    auto form = std::make_unique<TMainForm>();
    form->show();
    form->activateWindow(); // for accelerators and shortcuts
    if (!QTest::qWaitForWindowActive(form.get()))
        qWarning("window not active");
    // Must follow the window's construction, or the clock seed would win and runs would differ.
    RandSeed(seed); // start-up seeded it from the clock
    return form;
}

bool TSoakFixture::Open(QString &why) {
    if (!LoadStandIn(why))
        return false;
    if (!FRecordDir.isValid()) {
        why = "no directory for the call record";
        return false;
    }
    RecordPath = FRecordDir.filePath("calls.rec");
    FStartDir = QDir::currentPath();
    return true;
}

bool TSoakFixture::Enter() {
    ResetProcessState();
    FWorkDir = std::make_unique<QTemporaryDir>();
    return FWorkDir->isValid() && QDir::setCurrent(FWorkDir->path());
}

void TSoakFixture::Leave() {
    // Leave the directory before removing it: Windows refuses to delete a process's current
    // directory.
    QDir::setCurrent(FStartDir);
    if (FWorkDir) {
        // A test may have left it read-only.
        QFile::setPermissions(FWorkDir->path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        FWorkDir.reset();
    }
}

namespace {

bool ParseLog(const QByteArray &bytes, TTable &table, QString &why) {
    QList<QByteArray> lines = bytes.split('\n');
    // Text ending in a line feed splits into a last empty piece, dropped here. An empty file
    // passes this check and fails on the header.
    if (lines.isEmpty() || !lines.takeLast().isEmpty()) {
        why = "no final line end";
        return false;
    }
    if (lines.isEmpty() || lines.takeFirst() != "Hz\tTests\tResets/100\r") {
        why = "no header";
        return false;
    }
    for (const QByteArray &line : lines) {
        if (line == "\x85\r")
            continue;
        const QList<QByteArray> f = line.chopped(1).split('\t');
        if (!line.endsWith('\r') || f.size() != 3) {
            why = "bad line " + QString::fromLatin1(line);
            return false;
        }
        // A repeated rate overwrites the earlier entry, and entries read before a bad line stay in
        // the table.
        TEntry &e = table[f[0].toInt()];
        e.Tests = f[1].toInt();
        const double quotient = f[2].toDouble();
        // With 3 tests, 0.666666666666667 gives 2 resets and passes; 0.5 gives 1.5, rounds to 2,
        // and fails because 2/3 is not 0.5. Zero tests are rejected before the division.
        e.Resets = static_cast<int>(std::lrint(quotient * e.Tests));
        // The log writes 15 significant digits: the tolerance is relative to the quotient.
        if (e.Tests <= 0 || std::abs(quotient - static_cast<double>(e.Resets) / e.Tests) >
                                1e-12 * std::max(1.0, quotient)) {
            why = "not a whole number of resets over the tests: " + QString::fromLatin1(line);
            return false;
        }
    }
    return true;
}

} // namespace

bool ReadLog(const QString &name, TTable &table, QString &why) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        why = "cannot read " + name;
        return false;
    }
    return ParseLog(file.readAll(), table, why);
}

QStringList Logs() {
    return QDir().entryList({"* to *.log"}, QDir::Files, QDir::Name);
}
