// The run log's file operations on Windows: FlushFileBuffers for durability, MoveFileExW without
// MOVEFILE_REPLACE_EXISTING (and with MOVEFILE_WRITE_THROUGH) for names that never replace a
// file, localtime_s, and the user's decimal separator from GetLocaleInfoEx. Paths are UTF-16, so
// a user's folder need not be ASCII; messages come from FormatMessageW, in UTF-8.
#include "FileOps.h"
#include "WindowsText.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <windows.h>

namespace FileOps {

namespace {

// Does the same file work through Win32 handles, with each error code turned into text for the
// caller's reason. A temporary file is written, flushed and closed before a move gives it its
// final name, and the move is itself written through. TAppendFile seeks to FSize before every
// append and truncates back to FSize when one fails, so FSize must change only after a whole
// append. Error codes are read straight after the failing call, because closing or deleting may
// replace the thread's last error.
std::string Reason(DWORD err) {
    return SystemMessage(err);
}

} // namespace

bool WriteSyncedTemp(const fs::path &dir, std::string_view bytes, fs::path &temp,
                     std::string &reason) {
    // A thread-local generator keeps threads from sharing its state without a lock.
    static thread_local std::mt19937 names{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".tolvane-%08x.tmp", static_cast<unsigned>(names()));
        const fs::path path = dir / name;
        // CREATE_NEW fails if the name exists, and the share mode of 0 keeps others from opening
        // the file until it is complete and closed.
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
                continue; // another writer's temporary; draw again
            reason = Reason(err);
            return false;
        }
        bool ok = true;
        while (ok && !bytes.empty()) {
            DWORD written = 0;
            // WriteFile takes a 32-bit length, so large data goes in steps of at most 1 GiB: 2.5
            // GiB takes writes of 1, 1 and 0.5 GiB.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            ok = ::WriteFile(file, bytes.data(), chunk, &written, nullptr) != 0;
            bytes.remove_prefix(written);
        }
        ok = ok && ::FlushFileBuffers(file) != 0;
        // Saved now, because CloseHandle and DeleteFileW below may change the last error.
        const DWORD err = ok ? 0 : ::GetLastError();
        ::CloseHandle(file);
        // The deletion has to follow CloseHandle: while the handle is open without delete sharing,
        // DeleteFileW would be refused.
        if (!ok) {
            ::DeleteFileW(path.c_str());
            reason = Reason(err);
            return false;
        }
        temp = path;
        return true;
    }
    reason = "no free temporary file name";
    return false;
}

TPlaced PlaceNoReplace(const fs::path &temp, const fs::path &target, std::string &reason) {
    // Without the replace flag, an existing target makes the move fail, so the test and the move
    // are one call. As copying isn't allowed either, temp and target must be on the same volume.
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0)
        return TPlaced::Placed;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
        return TPlaced::Taken;
    reason = Reason(err);
    return TPlaced::Failed;
}

bool ReplaceWith(const fs::path &temp, const fs::path &target, std::string &reason) {
    // Writing through means the call returns only once the move is on disk, which is what lets
    // SyncDirectory do nothing.
    if (::MoveFileExW(temp.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
        return true;
    reason = Reason(::GetLastError());
    return false;
}

void SyncDirectory(const fs::path &) {
    // MOVEFILE_WRITE_THROUGH has made the rename durable already.
}

bool Remove(const fs::path &path, std::string &reason) {
    if (::DeleteFileW(path.c_str()) != 0)
        return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND)
        return true;
    reason = Reason(err);
    return false;
}

bool TAppendFile::Open(const fs::path &path, std::string &reason) {
    Close();
    // Others may read, rename and delete it while it is open, as on POSIX. Write access (not
    // only appending) lets a failed append be cut back off; every write goes to the end.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size = {};
    // OPEN_EXISTING makes a missing file an error. The size is needed as well: FSize is both where
    // the first append goes and where a failed one is cut back to.
    if (file == INVALID_HANDLE_VALUE || ::GetFileSizeEx(file, &size) == 0) {
        reason = Reason(::GetLastError());
        if (file != INVALID_HANDLE_VALUE)
            ::CloseHandle(file);
        return false;
    }
    FHandle = reinterpret_cast<intptr_t>(file);
    FSize = static_cast<uint64_t>(size.QuadPart);
    FCut = false;
    return true;
}

bool TAppendFile::CutBack(std::string &reason) {
    const HANDLE file = reinterpret_cast<HANDLE>(FHandle);
    LARGE_INTEGER at = {};
    at.QuadPart = static_cast<LONGLONG>(FSize);
    // SetEndOfFile cuts at the file pointer, so the seek must come first. The pointer is left at
    // FSize.
    if (::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) == 0 || ::SetEndOfFile(file) == 0) {
        reason = Reason(::GetLastError());
        return false;
    }
    FCut = false;
    return true;
}

bool TAppendFile::Append(std::string_view bytes, std::string &reason) {
    if (FHandle == Closed) {
        reason = Reason(ERROR_INVALID_HANDLE);
        return false;
    }
    if (FCut && !CutBack(reason))
        return false;
    const HANDLE file = reinterpret_cast<HANDLE>(FHandle);
    LARGE_INTEGER end = {};
    // The handle isn't in an append mode, so the position is set from FSize each time. If this
    // seek fails, err keeps the loop below from writing at a wrong place.
    end.QuadPart = static_cast<LONGLONG>(FSize);
    DWORD err = ERROR_SUCCESS;
    if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) == 0)
        err = ::GetLastError();
    // A full disk that a test asked for takes what it allows and then fails.
    const size_t allowed = AppendAllowed(bytes);
    // With 20 bytes to add and 8 allowed, rest is the first 8. They are really written, so that a
    // test's full disk leaves a partial append to cut back.
    std::string_view rest = bytes.substr(0, allowed);
    while (err == ERROR_SUCCESS && !rest.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
        if (::WriteFile(file, rest.data(), chunk, &written, nullptr) == 0)
            err = ::GetLastError();
        // After a failed write, written is 0 and err ends the loop; after a short one, the next
        // turn goes on with what is left.
        rest.remove_prefix(written);
    }
    if (err == ERROR_SUCCESS && allowed < bytes.size())
        err = ERROR_DISK_FULL;
    if (err == ERROR_SUCCESS) {
        // Moved on only after the last byte went in, so a failure at any point leaves FSize at the
        // old end.
        FSize += bytes.size();
        return true;
    }
    reason = Reason(err);
    // Whatever part went in is taken off again, so no line of the file is ever cut.
    FCut = true;
    // The reason already says why the append failed; a failed cut must not overwrite it. It leaves
    // FCut set, and the next Append tries again.
    std::string ignored;
    CutBack(ignored);
    return false;
}

bool TAppendFile::Sync(std::string &reason) {
    if (FHandle == Closed || ::FlushFileBuffers(reinterpret_cast<HANDLE>(FHandle)) == 0) {
        // With no open handle no system call was made, so the last error would be stale and a
        // fixed code stands in.
        reason = Reason(FHandle == Closed ? ERROR_INVALID_HANDLE : ::GetLastError());
        return false;
    }
    return true;
}

void TAppendFile::Close() {
    if (FHandle == Closed)
        return;
    ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
    FHandle = Closed;
}

TRead TReadOnlyFile::Open(const fs::path &path, std::string &reason) {
    Close();
    // Directories are sorted out first because CreateFileW, opened this way, would refuse one with
    // an access error, not NotRegular. If the attributes can't be read, the open below gives the
    // reason.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = "a directory";
        return TRead::NotRegular;
    }
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = Reason(::GetLastError());
        return TRead::Failed;
    }
    // Names such as those of pipes and consoles can open successfully, so the type is asked of the
    // handle itself.
    const DWORD type = ::GetFileType(file);
    if (type != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        reason = type == FILE_TYPE_PIPE   ? "a pipe"
                 : type == FILE_TYPE_CHAR ? "a device"
                                          : "not a regular file";
        return TRead::NotRegular;
    }
    LARGE_INTEGER size = {};
    // A size that can't be had counts as 0. ReadRegularFile then starts with one byte of room and
    // doubles it, and both readers still hold to maxBytes by counting what they read.
    FSize = ::GetFileSizeEx(file, &size) != 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
    FHandle = reinterpret_cast<intptr_t>(file);
    return TRead::Read;
}

bool TReadOnlyFile::Read(char *into, size_t size, size_t &got, std::string &reason) {
    DWORD n = 0;
    // A larger request is shortened to 1 GiB, which callers must allow for by reading until got is
    // 0.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (::ReadFile(reinterpret_cast<HANDLE>(FHandle), into, chunk, &n, nullptr) == 0) {
        reason = Reason(::GetLastError());
        got = 0;
        return false;
    }
    // At the end of the file ReadFile succeeds with n at 0, which is the end mark callers wait
    // for.
    got = n;
    return true;
}

void TReadOnlyFile::Close() {
    if (FHandle == Closed)
        return;
    ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
    FHandle = Closed;
}

std::string HostName() {
    wchar_t name[256] = {};
    // Goes in as the room in name and comes back as the length without the terminating zero, so it
    // gives the string's length below.
    DWORD size = 256;
    if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size) == 0)
        return {};
    return Utf8FromWide(std::wstring(name, size));
}

std::string ExistsReason() {
    return Reason(ERROR_FILE_EXISTS);
}

std::tm LocalTime(std::time_t t) {
    std::tm fields = {};
    ::localtime_s(&fields, &t);
    return fields;
}

std::string LocaleDecimalSeparator() {
    wchar_t point[8] = {};
    const int length = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, point, 8);
    // The length counts the terminating zero: a comma gives 2, of which one character is kept. 0
    // is a failure and 1 an empty separator, and both fall back to the point.
    if (length <= 1)
        return ".";
    return Utf8FromWide(std::wstring(point, static_cast<size_t>(length - 1)));
}

} // namespace FileOps
