// What the stand-in library needs from the platform: its configuration variable and the record
// file, appended to one whole line at a time. SimPlatform_posix.cpp or SimPlatform_win32.cpp,
// chosen by CMake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The value of an environment variable in UTF-8; nothing when it is not set.
std::optional<std::string> SimEnvironment(const char *name);

// A file opened for appending. Each Append is one write that lands whole at the end of the file,
// even with other writers appending to it.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile &&other) noexcept : Handle(std::exchange(other.Handle, Closed)) {}
    AppendFile &operator=(AppendFile &&other) noexcept {
        if (this != &other) {
            Close();
            Handle = std::exchange(other.Handle, Closed);
        }
        return *this;
    }
    ~AppendFile() { Close(); }

    // Opens path (UTF-8), creating it if needed. On failure the result is closed and error holds
    // the system's reason.
    static AppendFile Open(const std::string &path, std::string &error);

    explicit operator bool() const { return Handle != Closed; }
    // False when the data could not be written whole.
    bool Append(std::string_view data);

private:
    void Close();
    // A file descriptor on POSIX, a HANDLE on Windows.
    static constexpr long long Closed = -1;
    long long Handle = Closed;
};
