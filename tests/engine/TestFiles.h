// Files for the run log tests: a temporary directory that goes away with its contents, and
// reading, creating and listing files as bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace TestFiles {

namespace fs = std::filesystem;

// A new empty directory under the system's temporary directory, removed with everything in it
// (whatever its permissions) when the object goes. Valid() is false when none could be made.
class TTempDir {
public:
    TTempDir();
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;
    ~TTempDir();

    bool Valid() const { return !FPath.empty(); }
    const fs::path &Path() const { return FPath; }

private:
    fs::path FPath;
};

// The bytes of the file at path, or "<unreadable>".
std::string ReadAll(const fs::path &path);
// Creates the file at path holding bytes; false when something already has that name or the
// write failed.
bool WriteNew(const fs::path &path, std::string_view bytes);
// The names of every entry of dir, hidden ones included, sorted.
std::vector<std::string> Entries(const fs::path &dir);

// Makes the current working directory dir until the object goes.
class TWorkingDirectory {
public:
    explicit TWorkingDirectory(const fs::path &dir);
    TWorkingDirectory(const TWorkingDirectory &) = delete;
    TWorkingDirectory &operator=(const TWorkingDirectory &) = delete;
    ~TWorkingDirectory();

    bool Changed() const { return !FPrevious.empty(); }

private:
    fs::path FPrevious;
};

} // namespace TestFiles
