// Writing goes through a temporary file that is synced and then given its name without replacing
// anything (renameat2 with RENAME_NOREPLACE, or link where the file system lacks it), so a log
// appears whole or not at all and never hides an earlier one. Only a save-as the operator agreed
// to and the provisional log replace a file, and those by renaming over it.
#include "RunReport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr int SignificantDigits = 15;
// Past this many "(n)" copies of one name something else is wrong; give up instead of looping.
constexpr int MaxCopies = 9999;

const QFile::Permissions NewFilePermissions = QFile::ReadOwner | QFile::WriteOwner |
                                              QFile::ReadGroup | QFile::WriteGroup |
                                              QFile::ReadOther | QFile::WriteOther;

QString SystemReason(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

bool Fail(QString *error, const QString &path, const QString &reason) {
    if (error)
        *error =
            QStringLiteral("Cannot write \"%1\": %2").arg(QDir::toNativeSeparators(path), reason);
    return false;
}

// The log is Windows-1252, which shares Latin-1's printable range; a separator outside it has no
// byte there, so such a locale's numbers fall back to the C locale's point.
QLocale NumberLocale(const QLocale &locale) {
    const QString point = locale.decimalPoint();
    if (point.size() == 1) {
        const char16_t c = point.front().unicode();
        if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF))
            return locale;
    }
    return QLocale::c();
}

// Removes the temporary file on every way out unless it has been renamed into place.
class TTempFile {
public:
    TTempFile() = default;
    TTempFile(const TTempFile &) = delete;
    TTempFile &operator=(const TTempFile &) = delete;
    ~TTempFile() {
        if (!Path.isEmpty())
            QFile::remove(Path);
    }
    QString Path;
};

// Creates a new file in dir holding bytes, synced to disk; its path goes to temp.Path as soon as
// it exists so that it is removed on failure.
bool WriteSyncedTemp(const QDir &dir, const QByteArray &bytes, TTempFile &temp, QString &reason) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path =
            dir.filePath(QStringLiteral(".tolvane-%1.tmp")
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, NewFilePermissions)) {
            if (QFileInfo::exists(path))
                continue; // another writer's temporary; draw again
            reason = file.errorString();
            return false;
        }
        temp.Path = path;
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            reason = file.errorString();
            return false;
        }
        if (::fsync(file.handle()) != 0) {
            reason = SystemReason(errno);
            return false;
        }
        file.close();
        return true;
    }
    reason = QStringLiteral("no free temporary file name");
    return false;
}

enum class TPlaced { Placed, Taken, Failed };

// Gives the temporary file the name target unless something already has that name.
TPlaced PlaceNoReplace(TTempFile &temp, const QString &target, int &err) {
    const QByteArray from = QFile::encodeName(temp.Path);
    const QByteArray to = QFile::encodeName(target);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        temp.Path.clear();
        return TPlaced::Placed;
    }
    if (errno == EEXIST)
        return TPlaced::Taken;
    // File systems without the flag answer EINVAL; link below is just as safe.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        err = errno;
        return TPlaced::Failed;
    }
#endif
    if (::link(from.constData(), to.constData()) == 0)
        return TPlaced::Placed; // the guard removes the temporary name
    if (errno == EEXIST)
        return TPlaced::Taken;
    err = errno;
    return TPlaced::Failed;
}

// Makes the new directory entry durable too; the file's data already is, so this is best effort.
void SyncDirectory(const QDir &dir) {
    const int fd = ::open(QFile::encodeName(dir.absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Puts bytes at path in one step, replacing what is there: QSaveFile writes beside the target and
// renames over it only on commit, after the data was synced.
bool ReplaceWith(const QString &path, const QByteArray &bytes, QString *error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Fail(error, path, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        return Fail(error, path, file.errorString());
    if (::fsync(file.handle()) != 0)
        return Fail(error, path, SystemReason(errno));
    if (!file.commit())
        return Fail(error, path, file.errorString());
    SyncDirectory(QFileInfo(path).absoluteDir());
    return true;
}

// The provisional log's writer. Thread and Path belong to the thread that starts and
// stops it (the UI thread); the writer thread gets its path and locale as copies.
struct TProvisional {
    TProvisional() = default;
    TProvisional(const TProvisional &) = delete;
    TProvisional &operator=(const TProvisional &) = delete;
    // Last resort at program exit: the application's end normally stopped it already.
    ~TProvisional() {
        if (Thread.joinable()) {
            Keep.store(false);
            CloseSnapshots();
            Thread.join();
        }
    }

    std::thread Thread;
    QString Path;
    std::atomic<bool> Keep{true}; // at the close, write a snapshot not yet written
    std::mutex ErrorLock;         // guards Error
    QString Error;
};

TProvisional &Provisional() {
    static TProvisional provisional;
    return provisional;
}

void SetProvisionalError(const QString &error) {
    TProvisional &provisional = Provisional();
    std::lock_guard<std::mutex> hold(provisional.ErrorLock);
    provisional.Error = error;
}

// The writer thread: each snapshot newer than the last one written replaces the file.
void WriteSnapshots(const QString path, const QLocale locale) {
    auto stats = std::make_unique<TRateStats>();
    uint64_t written = 0;
    for (;;) {
        const TSnapshotWait wait = WaitForSnapshot(written, std::chrono::minutes(1));
        if (wait == swTimedOut)
            continue;
        if (wait == swClosed && !Provisional().Keep.load())
            return;
        const TSnapshotInfo info = TakeSnapshot(*stats);
        if (info.Version > written) {
            QString error;
            SetProvisionalError(ReplaceWith(path, ReportBytes(*stats, locale), &error) ? QString()
                                                                                       : error);
            written = info.Version; // a failed one is not retried; the next snapshot is
        }
        if (wait == swClosed)
            return;
    }
}

// Ends the writer while the application object still exists, keeping the file: the window was
// closed during a run, which writes no final log.
void StopProvisionalLogAtExit() {
    StopProvisionalLog(false);
}

} // namespace

QString TimeStamp() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    const QTime time = now.time();
    return QString::asprintf("%04d%02d%02d %02d%02d%02d", date.year(), date.month(), date.day(),
                             time.hour(), time.minute(), time.second());
}

QString FormatQuotient(double value, const QLocale &locale) {
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (value == 0.0)
        return QStringLiteral("0");

    // Round once to 15 significant digits; the notation is chosen from the rounded exponent, so
    // 0.0000999999999999999 becomes "0.0001". to_chars ignores the C locale, unlike printf.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, std::fabs(value),
                                      std::chars_format::scientific, SignificantDigits - 1);
    const char *end = result.ptr;
    const char *e = std::find(static_cast<const char *>(text), end, 'e');
    const int exponent = std::atoi(e + 1);
    QString digits;
    for (const char *p = text; p != e; ++p)
        if (*p != '.')
            digits += QLatin1Char(*p);
    while (digits.size() > 1 && digits.endsWith(QLatin1Char('0')))
        digits.chop(1);

    const QString point = locale.decimalPoint();
    QString out = value < 0 ? QStringLiteral("-") : QString();
    if (exponent < -4 || exponent >= SignificantDigits) {
        out += digits.front();
        if (digits.size() > 1)
            out += point + digits.mid(1);
        out += QLatin1Char('E') + QString::number(exponent);
    } else if (exponent < 0) {
        out += QLatin1Char('0') + point + QString(-exponent - 1, QLatin1Char('0')) + digits;
    } else {
        const qsizetype whole = exponent + 1;
        if (digits.size() <= whole) {
            out += digits + QString(whole - digits.size(), QLatin1Char('0'));
        } else {
            out += digits.left(whole) + point + digits.mid(whole);
        }
    }
    return out;
}

QByteArray ReportBytes(const TRateStats &stats, const QLocale &locale) {
    const QLocale numbers = NumberLocale(locale);
    QByteArray out("Hz\tTests\tResets/100\r\n");
    bool gap = false;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const TRateStat &stat = stats[static_cast<size_t>(k)];
        if (stat.Tests == 0) {
            gap = true;
            continue;
        }
        if (gap) {
            out += "\x85\r\n"; // "…" in Windows-1252
            gap = false;
        }
        out += QByteArray::number(k * 100);
        out += '\t';
        out += QByteArray::number(stat.Tests);
        out += '\t';
        out += FormatQuotient(static_cast<double>(stat.Resets) / stat.Tests, numbers).toLatin1();
        out += "\r\n";
    }
    return out;
}

bool WriteRunReport(QString &logName, const TRateStats &stats, QString *error, const QString &dir) {
    const QString stem = logName + QStringLiteral(" to ") + TimeStamp();
    const QDir where(dir.isEmpty() ? QDir::currentPath() : dir);
    const QString first = stem + QStringLiteral(".log");

    TTempFile temp;
    QString reason;
    if (!WriteSyncedTemp(where, ReportBytes(stats), temp, reason))
        return Fail(error, where.filePath(first), reason);
    for (int copy = 1; copy <= MaxCopies; ++copy) {
        const QString name = copy == 1 ? first : QStringLiteral("%1 (%2).log").arg(stem).arg(copy);
        int err = 0;
        switch (PlaceNoReplace(temp, where.filePath(name), err)) {
        case TPlaced::Placed:
            SyncDirectory(where);
            logName = name;
            return true;
        case TPlaced::Taken:
            break;
        case TPlaced::Failed:
            return Fail(error, where.filePath(name), SystemReason(err));
        }
    }
    return Fail(error, where.filePath(first),
                QStringLiteral("every name up to (%1) is taken").arg(MaxCopies));
}

bool SaveReportAs(const QString &path, const TRateStats &stats, QString *error,
                  bool replaceExisting) {
    const QByteArray bytes = ReportBytes(stats);
    if (replaceExisting)
        return ReplaceWith(path, bytes, error);

    const QDir where = QFileInfo(path).absoluteDir();
    TTempFile temp;
    QString reason;
    if (!WriteSyncedTemp(where, bytes, temp, reason))
        return Fail(error, path, reason);
    int err = 0;
    switch (PlaceNoReplace(temp, path, err)) {
    case TPlaced::Placed:
        SyncDirectory(where);
        return true;
    case TPlaced::Taken:
        return Fail(error, path, SystemReason(EEXIST));
    case TPlaced::Failed:
        break;
    }
    return Fail(error, path, SystemReason(err));
}

QString ProvisionalLogName(const QString &startStamp) {
    return startStamp + QStringLiteral(" (running).log");
}

void StartProvisionalLog(const QString &startStamp, const QString &dir) {
    StopProvisionalLog(false);
    TProvisional &provisional = Provisional();
    // Qt drops its post routines once an application object has run them, so this one is put
    // back at every start, never twice.
    qRemovePostRoutine(StopProvisionalLogAtExit);
    qAddPostRoutine(StopProvisionalLogAtExit);

    const QDir where(dir.isEmpty() ? QDir::currentPath() : dir);
    QString name = ProvisionalLogName(startStamp);
    for (int copy = 2; copy <= MaxCopies && QFileInfo::exists(where.filePath(name)); ++copy)
        name = QStringLiteral("%1 (running) (%2).log").arg(startStamp).arg(copy);
    provisional.Path = where.absoluteFilePath(name);
    provisional.Keep.store(true);
    SetProvisionalError(QString());

    OpenSnapshots();
    // The locale is read here, on the thread that owns the program's settings.
    provisional.Thread = std::thread(WriteSnapshots, provisional.Path, QLocale::system());
}

bool StopProvisionalLog(bool remove) {
    TProvisional &provisional = Provisional();
    if (!provisional.Thread.joinable())
        return true;
    provisional.Keep.store(!remove);
    CloseSnapshots();
    provisional.Thread.join();
    if (!remove)
        return true;
    QFile file(provisional.Path);
    if (file.remove() || !file.exists())
        return true;
    SetProvisionalError(QStringLiteral("Cannot remove \"%1\": %2")
                            .arg(QDir::toNativeSeparators(provisional.Path), file.errorString()));
    return false;
}

QString ProvisionalLogPath() {
    return Provisional().Path;
}

QString ProvisionalLogError() {
    TProvisional &provisional = Provisional();
    std::lock_guard<std::mutex> hold(provisional.ErrorLock);
    return provisional.Error;
}
