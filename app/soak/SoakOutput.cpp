/*
 * Serialises the runner's text onto standard output and standard error, and keeps the redrawn
 * progress block apart from ordinary lines. Each public writer takes the lock, erases the block
 * still on the screen, then hands its text to one private write path. That path remembers which
 * stream has failed and drops later text for it.
 */
#include "SoakOutput.h"

#include "Console.h"
#include "SoakText.h"

#include <cerrno>
#include <cstring>
#include <limits>

TOutput Out;

void TOutput::Setup(std::FILE *human, bool quiet) {
    std::lock_guard<std::mutex> hold(FLock);
    FHuman = human;
    FQuiet = quiet;
    FTerminal = IsTerminal(human);
}

void TOutput::Write(std::FILE *to, const std::string &text) {
    bool &gone = to == stderr ? FErrorGone : FHumanGone;
    if (gone || (to == FHuman && FHumanGone))
        return;
    // Cleared first, so that a short write that sets no errno is reported as "write failed" and
    // not with a stale reason.
    errno = 0;
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), to) == text.size() && std::fflush(to) == 0;
    if (ok)
        return;
    const int reason = errno;
    gone = true;
    if (to == FHuman && FHuman == stderr)
        FErrorGone = true;
    std::clearerr(to);
    // Only the first failure is kept and told; a later one on the other stream just sets its flag.
    if (!FWriteError.empty())
        return;
    const char *name = to == stderr ? "standard error" : "standard output";
    FWriteError = std::string(name) + ": " + (reason != 0 ? std::strerror(reason) : "write failed");
    // Told once, where it can still be seen.
    std::FILE *other = to == stderr ? stdout : stderr;
    bool &otherGone = other == stderr ? FErrorGone : FHumanGone;
    if (otherGone)
        return;
    // The name and the two characters after it are cut off: "standard output: Broken pipe" gives
    // "Broken pipe".
    const std::string note = "tolvane-soak: " + std::string(name) +
                             " cannot be written any more (" +
                             FWriteError.substr(std::strlen(name) + 2) + "); the run goes on\n";
    if (std::fwrite(note.data(), 1, note.size(), other) != note.size() || std::fflush(other) != 0)
        otherGone = true;
}

void TOutput::Line(const std::string &text) {
    std::lock_guard<std::mutex> hold(FLock);
    if (FQuiet)
        return;
    ClearProgress();
    Write(FHuman, text + "\n");
}

void TOutput::Message(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::lock_guard<std::mutex> hold(FLock);
    ClearProgress();
    Write(stderr, "tolvane-soak: " + text + "\n");
}

void TOutput::Progress(const std::vector<std::vector<std::string>> &lines) {
    std::lock_guard<std::mutex> hold(FLock);
    const int columns = TerminalColumns(FHuman);
    std::string block;
    ClearProgress();
    for (size_t i = 0; i < lines.size(); ++i) {
        // One column spare, so that no terminal wraps the line on its own.
        const size_t width =
            columns > 1 ? static_cast<size_t>(columns - 1) : std::numeric_limits<size_t>::max();
        // Appended piece by piece: GCC 12 for mingw-w64 takes a literal added to a temporary for
        // an overlapping copy (-Wrestrict).
        if (i != 0)
            block += '\n';
        block += FitFields(lines[i], width);
    }
    Write(FHuman, block);
    // The block ends without a newline, so the cursor rests on its last line; ClearProgress counts
    // on that.
    FShownLines = static_cast<int>(lines.size());
}

void TOutput::EndProgress() {
    std::lock_guard<std::mutex> hold(FLock);
    ClearProgress();
}

std::string TOutput::WriteError() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FWriteError;
}

// The caller must hold FLock. Three lines shown move the cursor up two; a single line needs only
// the carriage return.
void TOutput::ClearProgress() {
    if (FShownLines <= 0)
        return;
    // Back to the block's first line, then clear from there to the end of the screen.
    std::string clear = "\r";
    if (FShownLines > 1)
        clear += "\x1b[" + std::to_string(FShownLines - 1) + "A";
    clear += "\x1b[J";
    FShownLines = 0;
    Write(FHuman, clear);
}
