// The run log's file operations on POSIX systems: fsync for durability, renameat2 with
// RENAME_NOREPLACE (or link where the file system lacks it) for names that never replace a file,
// localtime_r, and the environment's numeric locale read through newlocale.
#include "FileOps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace FileOps {

namespace {

// Keeps files whole through crashes and full disks by ordering system calls and turning a failed
// call's errno into the caller's reason. A new file is written and synced under a temporary name
// before PlaceNoReplace or ReplaceWith gives it its real one, and SyncDirectory then settles that
// name. TAppendFile keeps in FSize the length after the latest whole append and cuts back to it
// when a write fails. The error text is taken before any clean-up call, because close, unlink and
// ftruncate may overwrite errno.
std::string Reason(int err) {
    char text[256];
    // The GNU variant returns the message, which may or may not be in text.
    return ::strerror_r(err, text, sizeof text);
}

// Writes all of bytes to fd, going on after partial writes and interrupted calls.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The failed write's errno is still in place here, and both callers read it for their
            // reason.
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool WriteSyncedTemp(const fs::path &dir, std::string_view bytes, fs::path &temp,
                     std::string &reason) {
    // One generator per thread, so that threads can draw names at once without a lock.
    static thread_local std::mt19937 names{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".tolvane-%08x.tmp", static_cast<unsigned>(names()));
        const fs::path path = dir / name;
        // O_EXCL makes the test for an existing name and the creation one step, so two writers
        // that draw the same name can't share a file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue; // another writer's temporary; draw again
            reason = Reason(errno);
            return false;
        }
        // The sync comes before the file gets its final name; otherwise a power cut could leave
        // that name on missing contents.
        if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
            reason = Reason(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        // Some file systems, network ones above all, report a failed write only at close, so its
        // result counts too.
        if (::close(fd) != 0) {
            reason = Reason(errno);
            ::unlink(path.c_str());
            return false;
        }
        temp = path;
        return true;
    }
    reason = "no free temporary file name";
    return false;
}

TPlaced PlaceNoReplace(const fs::path &temp, const fs::path &target, std::string &reason) {
#ifdef RENAME_NOREPLACE
    // The kernel tests for target and renames in one step; a separate test beforehand would leave
    // a gap in which another program could create target.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return TPlaced::Placed;
    if (errno == EEXIST)
        return TPlaced::Taken;
    // File systems without the flag answer EINVAL; link below is just as safe.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        reason = Reason(errno);
        return TPlaced::Failed;
    }
#endif
    // link refuses an existing target as well. Until the unlink, the file has both names, so a
    // crash in between leaves a spare temporary but never loses the contents.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return TPlaced::Placed;
    }
    if (errno == EEXIST)
        return TPlaced::Taken;
    reason = Reason(errno);
    return TPlaced::Failed;
}

bool ReplaceWith(const fs::path &temp, const fs::path &target, std::string &reason) {
    if (::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    reason = Reason(errno);
    return false;
}

void SyncDirectory(const fs::path &dir) {
    // A name is kept in its directory, not in the file, so syncing the file alone doesn't make the
    // name durable.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool Remove(const fs::path &path, std::string &reason) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    reason = Reason(errno);
    return false;
}

// Without O_CREAT a missing file is an error, not a new empty file. O_APPEND sends each write to
// the current end, so no seek is needed, even after a cut.
bool TAppendFile::Open(const fs::path &path, std::string &reason) {
    Close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        reason = Reason(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    FHandle = fd;
    FSize = static_cast<uint64_t>(info.st_size);
    FCut = false;
    return true;
}

// Everything beyond FSize goes, whoever wrote it, which is why the file may have only one writer.
bool TAppendFile::CutBack(std::string &reason) {
    if (::ftruncate(static_cast<int>(FHandle), static_cast<off_t>(FSize)) != 0) {
        reason = Reason(errno);
        return false;
    }
    FCut = false;
    return true;
}

bool TAppendFile::Append(std::string_view bytes, std::string &reason) {
    if (FHandle == Closed) {
        reason = Reason(EBADF);
        return false;
    }
    if (FCut && !CutBack(reason))
        return false;
    // A full disk that a test asked for takes what it allows and then fails.
    const size_t allowed = AppendAllowed(bytes);
    // With FSize 100 and 20 bytes to add, a disk that fills after 8 leaves 108 bytes; FSize stays
    // 100 and CutBack returns the file to it.
    bool ok = WriteAll(static_cast<int>(FHandle), bytes.substr(0, allowed));
    if (ok && allowed < bytes.size()) {
        // The writes that were allowed succeeded, so errno has to be set by hand for the reason
        // below.
        errno = ENOSPC;
        ok = false;
    }
    if (ok) {
        FSize += bytes.size();
        return true;
    }
    reason = Reason(errno);
    // Whatever part went in is taken off again, so no line of the file is ever cut.
    FCut = true;
    // A failed cut has its own message, kept apart so that the caller sees why the append failed.
    // FCut then stays set for the next Append.
    std::string ignored;
    CutBack(ignored);
    return false;
}

bool TAppendFile::Sync(std::string &reason) {
    // fdatasync may leave out times, but it does write the new length, without which the appended
    // bytes couldn't be read back.
    if (FHandle == Closed || ::fdatasync(static_cast<int>(FHandle)) != 0) {
        reason = Reason(FHandle == Closed ? EBADF : errno);
        return false;
    }
    return true;
}

void TAppendFile::Close() {
    if (FHandle == Closed)
        return;
    ::close(static_cast<int>(FHandle));
    FHandle = Closed;
}

TRead TReadOnlyFile::Open(const fs::path &path, std::string &reason) {
    Close();
    // Without O_NONBLOCK, opening a FIFO waits until something opens it for writing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = Reason(errno);
        return TRead::Failed;
    }
    struct stat info = {};
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // that will be read.
    if (::fstat(fd, &info) != 0) {
        reason = Reason(errno);
        ::close(fd);
        return TRead::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = S_ISDIR(info.st_mode)                            ? "a directory"
                 : S_ISFIFO(info.st_mode)                         ? "a FIFO"
                 : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                 : S_ISSOCK(info.st_mode)                         ? "a socket"
                                                                  : "not a regular file";
        ::close(fd);
        return TRead::NotRegular;
    }
    FHandle = fd;
    FSize = static_cast<uint64_t>(info.st_size);
    return TRead::Read;
}

bool TReadOnlyFile::Read(char *into, size_t size, size_t &got, std::string &reason) {
    got = 0;
    for (;;) {
        // A read may return fewer bytes than asked before the end, so callers go on until got is
        // 0.
        const ssize_t n = ::read(static_cast<int>(FHandle), into, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = Reason(errno);
            return false;
        }
        got = static_cast<size_t>(n);
        return true;
    }
}

void TReadOnlyFile::Close() {
    if (FHandle == Closed)
        return;
    ::close(static_cast<int>(FHandle));
    FHandle = Closed;
}

std::string HostName() {
    char name[256] = {};
    // One byte is held back because a name that is cut short may come without its terminating
    // zero.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string ExistsReason() {
    return Reason(EEXIST);
}

std::tm LocalTime(std::time_t t) {
    std::tm fields = {};
    ::localtime_r(&t, &fields);
    return fields;
}

std::string LocaleDecimalSeparator() {
    // The empty name picks the locale from the environment. A locale that isn't installed makes
    // newlocale fail, and the point is used.
    const locale_t numbers = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (numbers == static_cast<locale_t>(0))
        return ".";
    // Copied into a string before freelocale, since the returned text belongs to the locale
    // object.
    std::string point = ::nl_langinfo_l(RADIXCHAR, numbers);
    ::freelocale(numbers);
    return point.empty() ? "." : point;
}

} // namespace FileOps
