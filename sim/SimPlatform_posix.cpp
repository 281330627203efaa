// The stand-in's platform needs on POSIX: getenv, and an O_APPEND descriptor written with one
// write(2) per line.
#include "SimPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

// A variable that is set but empty comes back as an empty string; only an unset one gives nullopt.
std::optional<std::string> SimEnvironment(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    // Copied at once, because a later setenv or putenv may change what getenv points at.
    return std::string(value);
}

AppendFile AppendFile::Open(const std::string &path, std::string &error) {
    AppendFile file;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        error = std::error_code(errno, std::generic_category()).message();
    else
        file.Handle = fd;
    return file;
}

bool AppendFile::Append(std::string_view data) {
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(static_cast<int>(Handle), p, left);
        // A signal that lands before any byte is written makes write fail with EINTR, so the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void AppendFile::Close() {
    if (Handle != Closed)
        ::close(static_cast<int>(Handle));
    // Makes a second Close do nothing.
    Handle = Closed;
}
