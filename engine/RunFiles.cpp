/*
 * Finds the log and the events file that belong together, starting from whichever of the two was
 * opened, and reads a run's labels from the first line of its events file. The pairing goes by
 * file name within one folder and asks the disk only whether the partner exists. Problems with a
 * file are not reported as errors: they show as empty labels or as flags in the result.
 */
#include "RunFiles.h"

#include "RunEvents.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string Utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path FromUtf8(const std::string &text) {
    // A path built from plain char would be read in the platform's narrow encoding, which on
    // Windows need not be UTF-8.
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool Exists(const fs::path &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

std::map<std::string, std::string> ReadRunLabels(const fs::path &events) {
    std::map<std::string, std::string> labels;
    std::error_code ec;
    if (!fs::is_regular_file(events, ec))
        return labels; // nothing that could make the read wait
    std::ifstream file(events, std::ios::binary);
    std::string line;
    char c = 0;
    // The size is tested before the next byte is taken, so a file without line ends cannot fill
    // the memory.
    while (line.size() < MaxEventLineBytes && file.get(c) && c != '\n')
        line += c;
    // Parsing without exceptions turns an empty or broken line into a discarded value, which the
    // object test below rejects.
    const nlohmann::json start = nlohmann::json::parse(line, nullptr, false);
    if (!start.is_object())
        return labels;
    const auto found = start.find("labels");
    if (found == start.end() || !found->is_object())
        return labels;
    for (const auto &[key, value] : found->items())
        if (value.is_string())
            labels[key] = value.get<std::string>();
    return labels;
}

std::string LabelsText(const std::map<std::string, std::string> &labels) {
    std::string text;
    for (const auto &[key, value] : labels)
        text += (text.empty() ? "" : ", ") + key + "=" + value;
    return text;
}

TRunFiles PairRunFiles(const fs::path &opened) {
    TRunFiles files;
    const std::string name = Utf8(opened.filename());
    const std::string tail = EventsNameOf("");
    if (name.size() >= tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
        files.Events = opened;
        files.ReadEvents = true;
        // The ending is cut off and ".log" put in its place; without such a log the events file
        // stands alone.
        const fs::path log =
            opened.parent_path() / FromUtf8(name.substr(0, name.size() - tail.size()) + ".log");
        if (Exists(log))
            files.Log = log;
        else
            files.EventsOnly = true;
        return files;
    }
    files.Log = opened;
    // The expected path is set even when no such file exists; ReadEvents tells whether it does.
    files.Events = opened.parent_path() / FromUtf8(EventsNameOf(name));
    files.ReadEvents = Exists(files.Events);
    return files;
}
