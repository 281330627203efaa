// The device library through the dynamic loader: dlopen by the bare name, then from the
// executable's directory. A library that the loader's search finds but cannot load is an error
// of its own, never a reason to go on to the one beside the program: a build put on
// LD_LIBRARY_PATH that does not load must not be replaced by the stand-in without a word.
#include "LibraryLoader.h"
#include "PELDAQ.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const PELDAQLibraryName = "libPELDAQ.so";

namespace {

std::string ExecutableDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

// The first directory of LD_LIBRARY_PATH that holds a file of the library's name, as the dynamic
// loader searches it (an empty entry is the working directory); empty when none does. The loader
// silently skips a file it finds of another architecture and searches on, so the search path is
// looked at here too.
std::string FoundOnSearchPath() {
    const char *list = std::getenv("LD_LIBRARY_PATH");
    if (list == nullptr)
        return {};
    const std::string dirs = list;
    size_t from = 0;
    for (;;) {
        const size_t end = dirs.find_first_of(":;", from);
        std::string dir = dirs.substr(from, end == std::string::npos ? end : end - from);
        // Absolute, so that a message names the file whatever the working directory.
        if (dir.empty() || dir[0] != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) != nullptr)
                dir = dir.empty() ? std::string(cwd) : std::string(cwd) + "/" + dir;
        }
        const std::string candidate = dir + "/" + PELDAQLibraryName;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            return candidate;
        if (end == std::string::npos)
            return {};
        from = end + 1;
    }
}

bool SameFile(const std::string &a, const std::string &b) {
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// dlopen's message for the name that its search did not find at all: "libPELDAQ.so: cannot open
// shared object file: No such file or directory". A library found whose own dependency is
// missing says the same of the dependency's name, and is an error, not a reason to go on.
bool NotFound(const std::string &error) {
    const std::string notFound = std::string(PELDAQLibraryName) +
                                 ": cannot open shared object file: " + std::strerror(ENOENT);
    return error.rfind(notFound, 0) == 0;
}

std::string LastError() {
    const char *error = dlerror();
    return error != nullptr ? error : "unknown error";
}

} // namespace

TLibrary::~TLibrary() {
    if (Handle != nullptr)
        dlclose(Handle);
}

bool TLibrary::OpenDeviceLibrary(std::string &reason) {
    const std::string onPath = FoundOnSearchPath();
    Handle = dlopen(PELDAQLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (Handle != nullptr && (onPath.empty() || SameFile(onPath, Path())))
        return true;
    if (Handle != nullptr) {
        // The loader skipped the file on the search path and took another; the one found is
        // what was meant, so its own reason is the answer.
        dlclose(Handle);
        Handle = dlopen(onPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (Handle != nullptr)
            return true;
        reason = onPath + " was found but cannot be loaded: " + LastError();
        return false;
    }
    const std::string first = LastError();
    if (!onPath.empty() || !NotFound(first)) {
        reason = (onPath.empty() ? std::string() : onPath + " was found but ") +
                 "cannot be loaded: " + first;
        return false;
    }
    // Nowhere on the search path: the library beside the program.
    const std::string local = ExecutableDir() + PELDAQLibraryName;
    Handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle != nullptr)
        return true;
    const std::string second = LastError();
    struct stat info {};
    if (::stat(local.c_str(), &info) == 0)
        reason = local + " was found but cannot be loaded: " + second;
    else
        reason = first + "; " + second;
    return false;
}

void *TLibrary::Function(const char *name) const {
    // dlerror tells a missing symbol from one whose address happens to be null.
    dlerror();
    void *sym = dlsym(Handle, name);
    return dlerror() == nullptr ? sym : nullptr;
}

std::string TLibrary::Path() const {
    link_map *map = nullptr;
    if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return {};
    return map->l_name;
}
