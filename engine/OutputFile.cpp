#include "OutputFile.h"

#include "FileOps.h"

namespace fs = std::filesystem;

namespace {

fs::path DirectoryOf(const fs::path &path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

const char *KindText(fs::file_type type) {
    switch (type) {
    case fs::file_type::directory:
        return "a directory";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::character:
        return "a character device";
    case fs::file_type::block:
        return "a block device";
    default:
        return "not a regular file";
    }
}

} // namespace

std::string NotReplaceable(const fs::path &path) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    // none: the name cannot be looked at (too long, say); the write's own error tells why.
    if (own.type() == fs::file_type::not_found || own.type() == fs::file_type::none ||
        own.type() == fs::file_type::regular)
        return {};
    if (own.type() != fs::file_type::symlink)
        return KindText(own.type());
    // The rename would replace the link itself, wherever it is (/dev/stdout, a link to a file
    // included), and never reach what it names: the file itself must be given.
    const fs::file_status target = fs::status(path, ec);
    if (target.type() == fs::file_type::not_found)
        return "a symbolic link to nothing";
    if (target.type() == fs::file_type::regular)
        return "a symbolic link to a file (give the file itself)";
    return std::string("a symbolic link to ") + KindText(target.type());
}

bool CheckOutputFile(const fs::path &path, std::string &reason) {
    if (const std::string what = NotReplaceable(path); !what.empty()) {
        reason = "it is " + what;
        return false;
    }
    // A temporary file made and removed again: the same calls as the final write.
    fs::path temp;
    if (!FileOps::WriteSyncedTemp(DirectoryOf(path), "", temp, reason))
        return false;
    std::string ignored;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        // The name itself: too long a name, or one the file system refuses, shows here and not
        // at the end of the run.
        switch (FileOps::PlaceNoReplace(temp, path, reason)) {
        case FileOps::TPlaced::Placed:
            FileOps::Remove(path, ignored);
            return true;
        case FileOps::TPlaced::Taken: // something came meanwhile; the final write replaces it
            break;
        case FileOps::TPlaced::Failed:
            FileOps::Remove(temp, ignored);
            return false;
        }
    }
    FileOps::Remove(temp, ignored);
    return true;
}

bool ReplaceOutputFile(const fs::path &path, std::string_view bytes, std::string &reason) {
    fs::path temp;
    if (!FileOps::WriteSyncedTemp(DirectoryOf(path), bytes, temp, reason))
        return false;
    // Checked again at the last moment: the destination may have changed since the start.
    std::string ignored;
    if (const std::string what = NotReplaceable(path); !what.empty()) {
        reason = "it is " + what;
        FileOps::Remove(temp, ignored);
        return false;
    }
    if (!FileOps::ReplaceWith(temp, path, reason)) {
        FileOps::Remove(temp, ignored);
        return false;
    }
    FileOps::SyncDirectory(DirectoryOf(path));
    return true;
}
