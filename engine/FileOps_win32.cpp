// The run log's file operations on Windows: FlushFileBuffers for durability, MoveFileExW without
// MOVEFILE_REPLACE_EXISTING (and with MOVEFILE_WRITE_THROUGH) for names that never replace a
// file, localtime_s, and the user's decimal separator from GetLocaleInfoEx. Paths are UTF-16, so
// a user's folder need not be ASCII; messages come from FormatMessageW, in UTF-8.
#include "FileOps.h"
#include "WindowsText.h"

#include <cstdio>
#include <random>
#include <windows.h>

namespace FileOps {

namespace {

std::string Reason(DWORD err) {
    return SystemMessage(err);
}

} // namespace

bool WriteSyncedTemp(const fs::path &dir, std::string_view bytes, fs::path &temp,
                     std::string &reason) {
    static thread_local std::mt19937 names{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".tolvane-%08x.tmp", static_cast<unsigned>(names()));
        const fs::path path = dir / name;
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
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            ok = ::WriteFile(file, bytes.data(), chunk, &written, nullptr) != 0;
            bytes.remove_prefix(written);
        }
        ok = ok && ::FlushFileBuffers(file) != 0;
        const DWORD err = ok ? 0 : ::GetLastError();
        ::CloseHandle(file);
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
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0)
        return TPlaced::Placed;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
        return TPlaced::Taken;
    reason = Reason(err);
    return TPlaced::Failed;
}

bool ReplaceWith(const fs::path &temp, const fs::path &target, std::string &reason) {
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
    if (length <= 1)
        return ".";
    return Utf8FromWide(std::wstring(point, static_cast<size_t>(length - 1)));
}

} // namespace FileOps
