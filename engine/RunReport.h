// Time stamps and the run log: the per-rate table of a finished soak run, its bytes, and writing
// them to a file that never replaces another and never appears half-written. Also the provisional
// log that keeps a running soak test's table on disk, so that a crash loses only seconds.
#pragma once

#include "StreamThreads.h"

#include <QByteArray>
#include <QLocale>
#include <QString>

// The current local date and time, "yyyyMMdd hhmmss", from one reading of the clock.
QString TimeStamp();

// One quotient in the general format of the log: at most 15 significant digits, no trailing
// zeros, the locale's decimal separator only when a fraction remains; fixed notation from 0.0001
// up to 1E15, scientific otherwise with a capital E and the fewest exponent digits
// ("0", "0.5", "1.33333333333333", "5E-5").
QString FormatQuotient(double value, const QLocale &locale = QLocale::system());

// The whole log as Windows-1252 bytes, each line ended by CR LF: the header, one line per rate
// index with completed tests ("<Hz>\t<Tests>\t<Resets/Tests>"), and a line holding only 0x85
// before a line that follows indices without tests.
QByteArray ReportBytes(const TRateStats &stats, const QLocale &locale = QLocale::system());

// Ends a run's log: extends logName (the start stamp) to "<start> to <stop>.log", or to the
// first free "<start> to <stop> (2).log", "(3)", ... when that is taken, and writes the report
// there through a synced temporary file that is moved into place without replacing anything.
// dir is the directory to write to; empty means the current working directory.
// On success logName is the file name used (no directory part). On failure logName is left as it
// was, nothing is left behind, and *error (when given) names the file and the system's reason.
// The statistics are only read, so the caller can offer to save them again.
bool WriteRunReport(QString &logName, const TRateStats &stats, QString *error,
                    const QString &dir = QString());

// Writes the report to a path the operator chose, atomically. An existing file at path is
// replaced only when replaceExisting is true (the file dialog has asked); otherwise the call fails
// with the system's "file exists" reason. *error as for WriteRunReport.
bool SaveReportAs(const QString &path, const TRateStats &stats, QString *error,
                  bool replaceExisting = false);

// The provisional log: while a run goes on, its log is kept as "<start> (running).log" in the
// same bytes as the final log. A thread of its own writes every snapshot the worker hands over
// (at most one per SnapshotPeriod), each time replacing the whole file through a synced temporary
// file beside it, so the file is always a complete log, at most a few seconds old.

// "<start> (running).log"
QString ProvisionalLogName(const QString &startStamp);

// Opens and clears the snapshot hand-off and starts the writer for a run whose start stamp is
// startStamp, into dir (empty means the current working directory). Call it after the statistics
// were cleared and before the worker is resumed. The file is ProvisionalLogName(startStamp), or
// "<start> (running) (2).log", "(3)", ... when an earlier run's provisional log still has that
// name. A writer still going from an earlier run is stopped first, keeping its file.
void StartProvisionalLog(const QString &startStamp, const QString &dir = QString());

// Closes the hand-off and waits for the writer to end. With remove (the final log has been
// written), the provisional log is then deleted. Without, it stays as the run's record, holding
// the latest snapshot: one the writer had not written yet is written first. False only when the
// file could not be deleted (ProvisionalLogError says why). Does nothing when no writer runs.
bool StopProvisionalLog(bool remove);

// The current or latest run's provisional log, with its directory; empty before the first start.
QString ProvisionalLogPath();

// Why the latest write or removal of the provisional log failed, naming the file and the system's
// reason; empty when it succeeded or none was made yet. A failed write stops neither the run nor
// the writer: the next snapshot is tried again.
QString ProvisionalLogError();
