// Writing goes through a temporary file that is synced and then given its name without replacing
// anything (FileOps::PlaceNoReplace), so a log appears whole or not at all and never hides an
// earlier one. Only a save-as the operator agreed to and the provisional log replace a file, and
// those by renaming over it.
#include "RunReport.h"

#include "FileOps.h"
#include "RunEvents.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr int SignificantDigits = 15;
// Past this many "(n)" copies of one name something else is wrong; give up instead of looping.
constexpr int MaxCopies = 9999;

// A path as UTF-8 text with the platform's separators, for messages.
std::string PathText(const fs::path &path) {
    const std::u8string text = fs::path(path).make_preferred().u8string();
    return std::string(text.begin(), text.end());
}

bool Fail(std::string *error, const fs::path &path, const std::string &reason) {
    if (error)
        *error = "Cannot write \"" + PathText(path) + "\": " + reason;
    return false;
}

fs::path Directory(const fs::path &dir) {
    if (!dir.empty())
        return dir;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path(".") : here;
}

// Removes the temporary file on every way out unless it has been given its name.
class TTempFile {
public:
    TTempFile() = default;
    TTempFile(const TTempFile &) = delete;
    TTempFile &operator=(const TTempFile &) = delete;
    ~TTempFile() {
        if (!Path.empty()) {
            std::string ignored;
            FileOps::Remove(Path, ignored);
        }
    }
    fs::path Path;
};

// Puts bytes at path in one step, replacing what is there: a synced temporary file beside it is
// renamed over it.
bool ReplaceWith(const fs::path &path, const std::string &bytes, std::string *error) {
    const fs::path where = Directory(path.parent_path());
    TTempFile temp;
    std::string reason;
    if (!FileOps::WriteSyncedTemp(where, bytes, temp.Path, reason))
        return Fail(error, path, reason);
    if (!FileOps::ReplaceWith(temp.Path, path, reason))
        return Fail(error, path, reason);
    temp.Path.clear();
    FileOps::SyncDirectory(where);
    return true;
}

std::string CopyName(const std::string &stem, int copy, const std::string &tail) {
    return copy == 1 ? stem + tail : stem + " (" + std::to_string(copy) + ")" + tail;
}

// Creates the file path holding bytes, unless something already has that name.
FileOps::TPlaced TakeName(const fs::path &path, const std::string &bytes, std::string &reason) {
    TTempFile temp;
    if (!FileOps::WriteSyncedTemp(Directory(path.parent_path()), bytes, temp.Path, reason))
        return FileOps::TPlaced::Failed;
    const FileOps::TPlaced placed = FileOps::PlaceNoReplace(temp.Path, path, reason);
    if (placed == FileOps::TPlaced::Placed)
        temp.Path.clear();
    return placed;
}

} // namespace

std::string TimeStamp() {
    const std::tm t = FileOps::LocalTime(std::time(nullptr));
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

char LogDecimalPoint(std::string_view utf8Separator) {
    // One character, decoded from UTF-8; its Windows-1252 byte is the same as its Latin-1 one in
    // the printable ranges taken here.
    const auto *p = reinterpret_cast<const unsigned char *>(utf8Separator.data());
    const size_t n = utf8Separator.size();
    char32_t c;
    if (n == 1 && p[0] < 0x80)
        c = p[0];
    else if (n == 2 && (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80)
        c = static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    else
        return '.';
    if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    return '.';
}

char SystemDecimalPoint() {
    return LogDecimalPoint(FileOps::LocaleDecimalSeparator());
}

std::string FormatQuotient(double value, char point) {
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    if (value == 0.0)
        return "0";

    // Round once to 15 significant digits; the notation is chosen from the rounded exponent, so
    // 0.0000999999999999999 becomes "0.0001". to_chars ignores the C locale, unlike printf.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, std::fabs(value),
                                      std::chars_format::scientific, SignificantDigits - 1);
    const char *end = result.ptr;
    const char *e = std::find(static_cast<const char *>(text), end, 'e');
    // The text has no terminator: the exponent is read up to the end that to_chars gave.
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
    std::string digits;
    for (const char *p = text; p != e; ++p)
        if (*p != '.')
            digits += *p;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = value < 0 ? "-" : "";
    if (exponent < -4 || exponent >= SignificantDigits) {
        out += digits.front();
        if (digits.size() > 1)
            out += point + digits.substr(1);
        out += 'E' + std::to_string(exponent);
    } else if (exponent < 0) {
        out += '0';
        out += point;
        out += std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto whole = static_cast<size_t>(exponent + 1);
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole) + point + digits.substr(whole);
        }
    }
    return out;
}

std::string ReportBytes(const TRateStats &stats, char point) {
    std::string out("Hz\tTests\tResets/100\r\n");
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
        out += std::to_string(k * 100);
        out += '\t';
        out += std::to_string(stat.Tests);
        out += '\t';
        out += FormatQuotient(static_cast<double>(stat.Resets) / stat.Tests, point);
        out += "\r\n";
    }
    return out;
}

bool WriteRunReport(std::string &logName, const TRateStats &stats, std::string *error,
                    const fs::path &dir, const std::string &suffix, std::string *tried,
                    const TLogPlacing *placing) {
    const std::string stem = logName + " to " + TimeStamp() + suffix;
    const fs::path where = Directory(dir);
    const std::string first = stem + ".log";
    if (tried)
        *tried = first;
    const auto step = [placing](const char *name) {
        if (placing && placing->Step)
            placing->Step(name);
    };

    TTempFile temp;
    std::string reason;
    if (!FileOps::WriteSyncedTemp(where, ReportBytes(stats), temp.Path, reason))
        return Fail(error, where / first, reason);
    step("final_table_written");
    // The log that moves to the final name: the provisional log once it holds the final table.
    fs::path source = temp.Path;
    std::error_code ec;
    if (placing && !placing->Provisional.empty() && fs::exists(placing->Provisional, ec) &&
        FileOps::ReplaceWith(temp.Path, placing->Provisional, reason)) {
        temp.Path.clear();
        source = placing->Provisional;
        step("provisional_holds_final");
    }
    for (int copy = 1; copy <= MaxCopies; ++copy) {
        const std::string name = CopyName(stem, copy, ".log");
        if (tried)
            *tried = name;
        if (fs::exists(where / name, ec) ||
            (placing && placing->BeforePlacing && !placing->BeforePlacing(name)))
            continue;
        switch (FileOps::PlaceNoReplace(source, where / name, reason)) {
        case FileOps::TPlaced::Placed:
            temp.Path.clear();
            FileOps::SyncDirectory(where);
            logName = name;
            // Placed from the temporary file: the provisional log goes now.
            if (placing && source != placing->Provisional && !placing->Provisional.empty() &&
                !FileOps::Remove(placing->Provisional, reason) && placing->ProvisionalError)
                *placing->ProvisionalError =
                    "Cannot remove \"" + PathText(placing->Provisional) + "\": " + reason;
            return true;
        case FileOps::TPlaced::Taken:
            break;
        case FileOps::TPlaced::Failed:
            return Fail(error, where / name, reason);
        }
    }
    if (tried)
        *tried = first;
    return Fail(error, where / first,
                "every name up to (" + std::to_string(MaxCopies) + ") is taken");
}

bool SaveReportAs(const fs::path &path, const TRateStats &stats, std::string *error,
                  bool replaceExisting) {
    const std::string bytes = ReportBytes(stats);
    if (replaceExisting)
        return ReplaceWith(path, bytes, error);

    const fs::path where = Directory(path.parent_path());
    TTempFile temp;
    std::string reason;
    if (!FileOps::WriteSyncedTemp(where, bytes, temp.Path, reason))
        return Fail(error, path, reason);
    switch (FileOps::PlaceNoReplace(temp.Path, path, reason)) {
    case FileOps::TPlaced::Placed:
        temp.Path.clear();
        FileOps::SyncDirectory(where);
        return true;
    case FileOps::TPlaced::Taken:
        return Fail(error, path, FileOps::ExistsReason());
    case FileOps::TPlaced::Failed:
        break;
    }
    return Fail(error, path, reason);
}

size_t LongestLogFileName(const std::string &suffix) {
    // "<start> to <stop><suffix> (9999).events.jsonl", each stamp "yyyyMMdd hhmmss".
    const std::string stamp(15, '0');
    return EventsNameOf(CopyName(stamp + " to " + stamp + suffix, MaxCopies, ".log")).size();
}

bool CheckLogDirectory(const fs::path &dir, std::string &error, size_t nameLength) {
    const fs::path where = Directory(dir);
    TTempFile temp;
    std::string reason;
    if (!FileOps::WriteSyncedTemp(where, {}, temp.Path, reason))
        return Fail(&error, where, reason);
    // The temporary's name is short; the run's files get names of up to nameLength characters,
    // which a directory near the system's path limit may not take.
    static thread_local std::mt19937 draws{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char head[32];
        std::snprintf(head, sizeof head, ".tolvane-probe-%08x", static_cast<unsigned>(draws()));
        std::string name = head;
        if (name.size() < nameLength)
            name += std::string(nameLength - name.size(), '0');
        const fs::path probe = where / name;
        switch (FileOps::PlaceNoReplace(temp.Path, probe, reason)) {
        case FileOps::TPlaced::Placed:
            temp.Path = probe; // removed on the way out
            return true;
        case FileOps::TPlaced::Taken:
            continue;
        case FileOps::TPlaced::Failed:
            return Fail(&error, where,
                        reason + " (with a file name of " + std::to_string(name.size()) +
                            " characters, as long as the run's own names)");
        }
    }
    return Fail(&error, where, "no free name to try a file in it");
}

std::string ProvisionalLogName(const std::string &startStamp, const std::string &suffix) {
    return startStamp + suffix + " (running).log";
}

TProvisionalLog::~TProvisionalLog() {
    Stop(false);
}

void TProvisionalLog::SetError(const std::string &error, bool failed) {
    {
        std::lock_guard<std::mutex> hold(FErrorLock);
        FError = error;
    }
    // Counted once the message is there, so a caller that sees a new failure reads its reason.
    if (failed) {
        FFailures.fetch_add(1);
        if (WriteFailed)
            WriteFailed(error);
    }
}

std::string TProvisionalLog::Error() const {
    std::lock_guard<std::mutex> hold(FErrorLock);
    return FError;
}

// The writer thread: each snapshot newer than the last one written replaces the file.
void TProvisionalLog::WriteSnapshots(fs::path path, char point) {
    auto stats = std::make_unique<TRateStats>();
    uint64_t written = 0;
    for (;;) {
        const TSnapshotWait wait = FSnapshots->Wait(written, std::chrono::minutes(1));
        if (wait == swTimedOut)
            continue;
        if (wait == swClosed && !FKeep.load())
            return;
        const TSnapshotInfo info = FSnapshots->Take(*stats);
        if (info.Version > written) {
            std::string error;
            const bool ok = ReplaceWith(path, ReportBytes(*stats, point), &error);
            SetError(ok ? std::string() : error, !ok);
            written = info.Version; // a failed one is not retried; the next snapshot is
        }
        if (wait == swClosed)
            return;
    }
}

void TProvisionalLog::Start(TSnapshots &snapshots, const std::string &startStamp,
                            const fs::path &dir, const std::string &suffix, bool withEvents) {
    Stop(false);
    const fs::path where = fs::absolute(Directory(dir));
    FFailures.store(0);
    SetError({}, false);
    FEventsPath.clear();
    // Each name is taken by placing a whole file there without replacing anything, so two runs
    // started in the same second in one directory never share a file: the later one goes on to
    // " (2)". The log starts as a log without tests, the events file empty.
    const std::string running = startStamp + suffix + " (running)";
    const std::string header = ReportBytes(*std::make_unique<TRateStats>());
    FPath = where / ProvisionalLogName(startStamp, suffix);
    for (int copy = 1; copy <= MaxCopies; ++copy) {
        const fs::path log = where / CopyName(running, copy, ".log");
        std::string reason;
        const FileOps::TPlaced placed = TakeName(log, header, reason);
        if (placed == FileOps::TPlaced::Taken)
            continue;
        if (placed == FileOps::TPlaced::Failed) {
            // The writer tries this name again with every snapshot.
            SetError("Cannot write \"" + PathText(log) + "\": " + reason, true);
            break;
        }
        FPath = log;
        if (!withEvents)
            break;
        const fs::path events = where / EventsNameOf(log.filename().string());
        const FileOps::TPlaced taken = TakeName(events, {}, reason);
        if (taken == FileOps::TPlaced::Taken) {
            std::string ignored;
            FileOps::Remove(log, ignored);
            continue;
        }
        FEventsPath = events; // a failure shows when the events file is opened
        break;
    }
    FileOps::SyncDirectory(where);
    FKeep.store(true);

    FSnapshots = &snapshots;
    snapshots.Open();
    FThread = std::thread(&TProvisionalLog::WriteSnapshots, this, FPath, SystemDecimalPoint());
}

bool TProvisionalLog::Stop(bool remove) {
    if (!FThread.joinable())
        return true;
    FKeep.store(!remove);
    FSnapshots->Close();
    FThread.join();
    if (!remove)
        return true;
    std::string reason;
    if (FileOps::Remove(FPath, reason))
        return true;
    SetError("Cannot remove \"" + PathText(FPath) + "\": " + reason, false);
    return false;
}
