// What the run log needs from the platform's file system and clock, one implementation per
// platform (FileOps_posix.cpp; FileOps_win32.cpp): a synced temporary file, giving it a name
// without replacing anything, renaming over a file, the local time and the locale's decimal
// separator, reading a regular file whole or in pieces (FileOps.cpp, on either). Paths are
// std::filesystem paths, so names are native on each platform (UTF-16 on Windows). Reasons are the
// system's own messages, in UTF-8.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace FileOps {

namespace fs = std::filesystem;

// Creates a new file in dir, named ".tolvane-<hex>.tmp", holding bytes, synced to disk. On
// success temp is its path; on failure nothing is left and reason says why.
bool WriteSyncedTemp(const fs::path &dir, std::string_view bytes, fs::path &temp,
                     std::string &reason);

enum class TPlaced { Placed, Taken, Failed };

// Gives the file temp the name target unless something already has that name (Taken). Placed
// means temp's name is gone; otherwise temp is left where it was, and for Failed reason says why.
TPlaced PlaceNoReplace(const fs::path &temp, const fs::path &target, std::string &reason);

// Renames temp over target in one step, replacing what is there.
bool ReplaceWith(const fs::path &temp, const fs::path &target, std::string &reason);

// Makes new directory entries in dir durable; best effort.
void SyncDirectory(const fs::path &dir);

// Removes path; true when it is gone (or never was).
bool Remove(const fs::path &path, std::string &reason);

// The system's message for "a file of that name exists".
std::string ExistsReason();

// A file that is only ever appended to (the events file): opened once, each append handed to the
// system at once (a crash of the program loses nothing written), synced on request (a power cut
// loses only what came after the latest sync). An append goes in whole or not at all: one that
// fails part-way (a full disk) is cut back off the file, so the file never ends in a piece of
// one; where even that fails, the next append cuts it back first. Not thread-safe: one writer
// thread owns it.
class TAppendFile {
public:
    TAppendFile() = default;
    TAppendFile(const TAppendFile &) = delete;
    TAppendFile &operator=(const TAppendFile &) = delete;
    ~TAppendFile() { Close(); }
    // Opens an existing file at path for appending.
    bool Open(const fs::path &path, std::string &reason);
    bool IsOpen() const { return FHandle != Closed; }
    bool Append(std::string_view bytes, std::string &reason);
    bool Sync(std::string &reason);
    void Close();
    // The file's size after the latest whole append.
    uint64_t Size() const { return FSize; }

private:
    // Cuts the file back to FSize; false with the reason.
    bool CutBack(std::string &reason);

    static constexpr intptr_t Closed = -1;
    intptr_t FHandle = Closed; // a file descriptor or a HANDLE
    uint64_t FSize = 0;
    bool FCut = false; // a failed append left bytes beyond FSize
};

// For tests, a full disk on demand: while set, each write an append makes first asks fault how
// many of its bytes the disk takes (the bytes are those still to write); fewer than all writes
// those and then fails as a full disk does. Any thread; set it while no append is under way.
using TAppendFault = std::function<size_t(std::string_view bytes)>;
void SetAppendFault(TAppendFault fault);
// How many of bytes an append may write now: all of them without a fault.
size_t AppendAllowed(std::string_view bytes);

enum class TRead { Read, NotRegular, TooLarge, Failed };

// A regular file opened for reading, one implementation per platform. Open refuses anything else
// (a FIFO, a device, a directory) at once, without an open that could wait for a writer:
// NotRegular, with what it is in reason ("a directory", "a FIFO", ...). Failed: reason is the
// system's message.
class TReadOnlyFile {
public:
    TReadOnlyFile() = default;
    TReadOnlyFile(const TReadOnlyFile &) = delete;
    TReadOnlyFile &operator=(const TReadOnlyFile &) = delete;
    ~TReadOnlyFile() { Close(); }
    TRead Open(const fs::path &path, std::string &reason);
    // The size when it was opened; the file may grow or shrink while it is read.
    uint64_t Size() const { return FSize; }
    // Reads up to size bytes; got is 0 at the end of the file.
    bool Read(char *into, size_t size, size_t &got, std::string &reason);
    void Close();

private:
    static constexpr intptr_t Closed = -1;
    intptr_t FHandle = Closed;
    uint64_t FSize = 0;
};

// Reads the whole file at path into bytes when it is a regular file of at most maxBytes,
// allocating what the file holds (TReadOnlyFile::Open says what is refused). A failed allocation
// is Failed, with the reason "not enough memory".
TRead ReadRegularFile(const fs::path &path, size_t maxBytes, std::string &bytes,
                      std::string &reason);

// Reads the regular file at path piece by piece, handing each piece (at most chunkBytes) to take,
// so that a large file is never held whole; take returns false to stop early (Read). More than
// maxBytes in all is TooLarge, found before the first piece when the file is that large already.
TRead ReadRegularFileInPieces(const fs::path &path, size_t maxBytes, size_t chunkBytes,
                              const std::function<bool(std::string_view)> &take,
                              std::string &reason);

// The computer's name, in UTF-8; empty when the system does not say.
std::string HostName();

// The local time of t, thread-safe.
std::tm LocalTime(std::time_t t);

// The decimal separator of the user's locale as the environment gives it (LC_ALL, LC_NUMERIC,
// LANG on POSIX; the user's settings on Windows), in UTF-8, without changing the program's locale.
std::string LocaleDecimalSeparator();

} // namespace FileOps
