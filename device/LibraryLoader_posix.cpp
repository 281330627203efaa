// The device library through the dynamic loader: dlopen by the bare name, then from the
// executable's directory.
#include "LibraryLoader.h"
#include "PELDAQ.h"

#include <climits>
#include <dlfcn.h>
#include <link.h>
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

} // namespace

TLibrary::~TLibrary() {
    if (Handle != nullptr)
        dlclose(Handle);
}

bool TLibrary::OpenDeviceLibrary(std::string &reason) {
    Handle = dlopen(PELDAQLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (Handle != nullptr)
        return true;
    // Both reasons are kept: a library on the search path that failed to load (a wrong
    // architecture, a missing dependency) matters as much as the one missing beside the program.
    const char *error = dlerror();
    const std::string first = error != nullptr ? error : "unknown error";
    const std::string local = ExecutableDir() + PELDAQLibraryName;
    Handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle != nullptr)
        return true;
    error = dlerror();
    reason = first + "; " + (error != nullptr ? error : "unknown error");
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
