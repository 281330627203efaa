// Support for the window tests that run on the stand-in library: the device table as loaded, the
// process state and working directory each test starts from, the stand-in's call record, and
// reading the run logs a stop writes.
#pragma once

#include "MainUnit.h"
#include "PELDAQ.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <map>
#include <memory>

// The stand-in's table as the loader resolved it; each test starts from it again.
extern TPELDAQ LoadedTable;
// Where the stand-in writes its call record ("<seq> <function> <arguments> = <status>").
extern QString RecordPath;

// Loads the stand-in and keeps its table in LoadedTable; false with the loader's reason.
bool LoadStandIn(QString &why);

// The process-wide state the window and the worker leave behind, back to a fresh program's on
// the loaded table.
void ResetProcessState();
// Has the run's driver tick now and waits for it, then lets the window show what it found.
void Tick(TMainForm &form);

// Frees the wave and leaves the stand-in with no devices, for the end of a test case.
void ReleaseStandIn();

// Configures the stand-in on the loaded table; with record, its calls go to a new record at
// RecordPath.
bool UseStandIn(const QString &config, bool record = true);

// A window on the current device table, shown and active, its generator at a fixed seed.
std::unique_ptr<TMainForm> NewForm(uint32_t seed = 1);

// What each soak test starts from: the stand-in as loaded, a fresh program's process state, and
// an empty working directory of its own, where the logs a stop writes land; the call record is
// kept outside it. Driven by the test case's initialisation and clean-up slots.
class TSoakFixture {
public:
    // Once per test case: loads the stand-in, sets RecordPath and remembers the directory to come
    // back to; false with the reason.
    bool Open(QString &why);
    // Before each test: the process state reset, a new working directory made current.
    bool Enter();
    // After each test: back to the start, the working directory made writable again and removed.
    void Leave();
    // After the test case: see ReleaseStandIn.
    void Close() { ReleaseStandIn(); }
    QString Path() const { return FWorkDir ? FWorkDir->path() : QString(); }

private:
    std::unique_ptr<QTemporaryDir> FWorkDir;
    QTemporaryDir FRecordDir;
    QString FStartDir;
};

struct TEntry {
    int Tests = 0;
    int Resets = 0;
    bool operator==(const TEntry &) const = default;
};
using TTable = std::map<int, TEntry>; // by rate in Hz

// Reads a log's data lines into table: header, CR LF line ends, "…" lines between; each quotient
// must be a whole number of resets over the line's tests. False with the reason otherwise.
bool ReadLog(const QString &name, TTable &table, QString &why);

// The finished logs ("<start> to <stop>.log") in the working directory, oldest name first.
QStringList Logs();
