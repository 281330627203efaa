// The terminal runner's text output: human text (to standard output, or to standard error when
// the JSON summary goes to standard output), messages (always standard error, "tolvane-soak: "
// first), and the progress block that a terminal redraws in place. A stream that stops taking
// writes (a closed pipe, a full disk) never ends the run: its first failure is reported once on
// the other stream, if that one still works, and it is left alone from then on.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class TOutput {
public:
    void Setup(std::FILE *human, bool quiet);
    bool Terminal() const { return FTerminal; }
    bool Quiet() const { return FQuiet; }

    // A line of human text; nothing when quiet.
    void Line(const std::string &text);
    // A message on standard error, quiet or not.
    void Message(std::string text);
    // Replaces the progress block on the terminal with lines, each given as its fields: as many
    // whole fields as fit in the terminal's width (FitFields).
    void Progress(const std::vector<std::vector<std::string>> &lines);
    void EndProgress();
    // The first failed write to either stream, with the stream and the reason; empty if none.
    std::string WriteError() const;

private:
    void ClearProgress();
    void Write(std::FILE *to, const std::string &text);

    mutable std::mutex FLock; // guards everything below and the streams
    std::FILE *FHuman = stdout;
    bool FQuiet = false;
    bool FTerminal = false;
    int FShownLines = 0; // lines of the progress block on the terminal
    bool FHumanGone = false;
    bool FErrorGone = false;
    std::string FWriteError;
};

extern TOutput Out;
