/*
 * Guards and writes the report files. OutputClash compares the requested destinations with one
 * another and with the log directory, by normalised name and, where the files exist, by identity
 * on disk. WriteReport later sends a finished text to standard output or into a replaced file, and
 * turns a failure into a message and a false result.
 */
#include "SoakReportFile.h"

#include "OutputFile.h"
#include "SoakOutput.h"
#include "SoakText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Absolute and without "." or ".." steps or a trailing separator, so that two spellings of one
// name compare equal before either exists.
fs::path Normal(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::absolute(path.empty() ? "." : path, ec).lexically_normal();
    // The trailing separator shows as an empty file name: in /w, "out/../logs/" becomes "/w/logs/"
    // and then "/w/logs". A bare root stays as it is.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path())
        p = p.parent_path();
    return p;
}

bool SameFile(const fs::path &a, const fs::path &b) {
    std::error_code ec;
    // The names are compared first because equivalent() fails for files not made yet; it adds the
    // case of links to one existing file. An error counts as different.
    return a == b || (fs::equivalent(a, b, ec) && !ec);
}

// inner is outer or lies below it, by name.
bool Within(const fs::path &inner, const fs::path &outer) {
    // Compared step by step, not as text, so "/w/logs2" is not within "/w/logs". Equal paths count
    // as within. Both must come from Normal: a trailing separator would add an empty step that
    // matches nothing.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o)
            return false;
    return true;
}

// "<yyyymmdd hhmmss>...log" or "....events.jsonl": a final or provisional log or an events file.
bool NamedAsARunFile(const std::string &name) {
    const auto digits = [&](size_t from, size_t count) {
        return std::all_of(name.begin() + from, name.begin() + from + count,
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    const auto endsWith = [&](const std::string &end) {
        return name.size() >= end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    // The length check must come first, since the digit checks and name[8] read the first 15
    // characters without looking at the size.
    return name.size() >= 15 && digits(0, 8) && name[8] == ' ' && digits(9, 6) &&
           (endsWith(".log") || endsWith(".events.jsonl"));
}

} // namespace

bool CheckReportTarget(const std::string &path, std::string &error) {
    return CheckOutputFile(path, error);
}

bool WriteReportFile(const std::string &path, const std::string &text, std::string &error) {
    return ReplaceOutputFile(path, text, error);
}

std::optional<std::pair<std::string, std::string>> OutputClash(const TOptions &o) {
    struct TOutput {
        const char *Option;
        std::string Given;
        fs::path Path;
    };
    std::vector<TOutput> outputs;
    // An empty path is an output not asked for and "-" is standard output; neither can clash with
    // a file.
    for (const auto &[option, path] :
         {std::pair{"--json", &o.Json}, {"--junit", &o.JUnit}, {"--metrics-file", &o.MetricsFile}})
        if (!path->empty() && *path != "-")
            outputs.push_back({option, *path, Normal(*path)});
    const fs::path logDir = Normal(o.LogDir);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const TOutput &out = outputs[i];
        // Built piece by piece, as GCC 12 for mingw-w64 warns (-Wrestrict) on a literal added
        // to a temporary.
        std::string quoted(1, '"');
        quoted += ValidUtf8(out.Given);
        quoted += '"';
        // Looking only at earlier outputs tests each pair once and blames the later option.
        for (size_t j = 0; j < i; ++j)
            if (SameFile(out.Path, outputs[j].Path))
                return std::pair{out.Option, quoted + " is the " + outputs[j].Option +
                                                 " file too; each output needs a file of its own"};
        if (SameFile(out.Path, logDir) || Within(logDir, out.Path))
            return std::pair{out.Option,
                             quoted + " is the log directory or above it, where the run makes " +
                                 "directories; name a file in it"};
        if (SameFile(out.Path.parent_path(), logDir) &&
            NamedAsARunFile(out.Path.filename().string()))
            return std::pair{out.Option, quoted + " is named as the run's logs are, in the log " +
                                             "directory, and could replace one"};
    }
    return std::nullopt;
}

bool WriteReport(const char *option, const std::string &path, const std::string &text) {
    std::string error;
    if (path == "-") {
        // The flush belongs to the test, as fwrite may only have filled the buffer.
        if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
            std::fflush(stdout) == 0)
            return true;
        error = "standard output cannot be written";
    } else if (WriteReportFile(path, text, error)) {
        return true;
    }
    Out.Message(std::string(option) + ": cannot write \"" + ValidUtf8(path) + "\": " + error);
    return false;
}
