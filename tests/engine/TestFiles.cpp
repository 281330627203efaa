/*
 * Gives tests scratch files that clean up after themselves, reporting failure through return
 * values and empty paths instead of filesystem exceptions. Each of the two guard objects keeps one
 * path, and an empty one means that its constructor achieved nothing and its destructor has
 * nothing to undo. The file helpers work on raw bytes.
 */
#include "TestFiles.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace TestFiles {

TTempDir::TTempDir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return;
    std::random_device seed;
    std::mt19937_64 draw(seed());
    // create_directory returns false for a name that already exists, so a collision just draws
    // another 64-bit name. After 100 failures FPath stays empty.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "tolvane-test-%016llx",
                      static_cast<unsigned long long>(draw()));
        const fs::path path = base / name;
        if (fs::create_directory(path, ec)) {
            FPath = path;
            return;
        }
    }
}

TTempDir::~TTempDir() {
    if (FPath.empty())
        return;
    // A test may have left a directory read-only; open everything up so that it can go.
    std::error_code ec;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each directory is opened up before increment descends into it, so the root had to be done
    // first.
    for (auto it = fs::recursive_directory_iterator(FPath, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FPath, ec);
}

std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<unreadable>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteNew(const fs::path &path, std::string_view bytes) {
    // Fails when the name is taken; the tests never race for one.
    std::error_code ec;
    if (fs::exists(path, ec) || ec)
        return false;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a write that fails only then still turns the result
    // false.
    out.close();
    return static_cast<bool>(out);
}

std::vector<std::string> Entries(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TWorkingDirectory::TWorkingDirectory(const fs::path &dir) {
    std::error_code ec;
    fs::path previous = fs::current_path(ec);
    if (ec)
        return;
    fs::current_path(dir, ec);
    // Set only once the change has succeeded, so the destructor never restores a directory that
    // was not left.
    if (!ec)
        FPrevious = previous;
}

TWorkingDirectory::~TWorkingDirectory() {
    if (!FPrevious.empty()) {
        std::error_code ec;
        fs::current_path(FPrevious, ec);
    }
}

} // namespace TestFiles
