#include "SoakReportFile.h"

#include "FileOps.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

fs::path DirectoryOf(const fs::path &path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

} // namespace

bool CheckReportTarget(const std::string &path, std::string &error) {
    const fs::path target(path);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        error = "it is a directory";
        return false;
    }
    // A temporary file made and removed again: the same calls as the final write.
    fs::path temp;
    if (!FileOps::WriteSyncedTemp(DirectoryOf(target), "", temp, error))
        return false;
    std::string ignored;
    FileOps::Remove(temp, ignored);
    return true;
}

bool WriteReportFile(const std::string &path, const std::string &text, std::string &error) {
    const fs::path target(path);
    fs::path temp;
    if (!FileOps::WriteSyncedTemp(DirectoryOf(target), text, temp, error))
        return false;
    if (!FileOps::ReplaceWith(temp, target, error)) {
        std::string ignored;
        FileOps::Remove(temp, ignored);
        return false;
    }
    FileOps::SyncDirectory(DirectoryOf(target));
    return true;
}
