#include "RunFiles.h"

#include "RunEvents.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string Utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path FromUtf8(const std::string &text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool Exists(const fs::path &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

TRunFiles PairRunFiles(const fs::path &opened) {
    TRunFiles files;
    const std::string name = Utf8(opened.filename());
    const std::string tail = EventsNameOf("");
    if (name.size() >= tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
        files.Events = opened;
        files.ReadEvents = true;
        const fs::path log =
            opened.parent_path() / FromUtf8(name.substr(0, name.size() - tail.size()) + ".log");
        if (Exists(log))
            files.Log = log;
        else
            files.EventsOnly = true;
        return files;
    }
    files.Log = opened;
    files.Events = opened.parent_path() / FromUtf8(EventsNameOf(name));
    files.ReadEvents = Exists(files.Events);
    return files;
}
