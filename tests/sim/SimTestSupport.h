// Helpers shared by the stand-in library's tests: a record file to read back, stderr capture,
// bounded waits and a background call that cannot hang a failing test.
#pragma once

#include "PELDAQ.h"
#include "PELDAQSim.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

inline constexpr uint32_t OnlyDevice = 0xFFFFFFFD;

// Polls cond every millisecond; false if it is still false after guard.
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds guard = 20s);

// A fresh, empty file in the test temp directory, removed at the end.
class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &Path() const { return Name; }
    std::vector<std::string> Lines() const;

private:
    std::string Name;
};

// One record line split at spaces; Seq is its first field.
struct RecordLine {
    unsigned long long Seq = 0;
    std::vector<std::string> Fields; // after the sequence number
    std::string Text;                // after the sequence number, as written
};
std::vector<RecordLine> ParseRecord(const std::vector<std::string> &lines);

// True when some line's text (after the sequence number) equals text.
bool HasLine(const TempFile &record, const std::string &text);

// Runs f and returns what was written to file descriptor 2 meanwhile.
std::string CaptureStderr(const std::function<void()> &f);

// Runs work on its own thread. Finish waits for it within a guard; past the guard it reconfigures
// the stand-in, which releases every blocked call, so a failing test still ends.
class Background {
public:
    explicit Background(std::function<void()> work);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    bool Done() const { return Finished.load(); }
    // True when the work ended by itself within the guard.
    bool Finish(std::chrono::milliseconds guard = 20s);

private:
    std::atomic<bool> Finished{false};
    std::thread Thread;
};

// A DAC and a digital-I/O stream driven the way the program drives them.
uint32_t OpenStream(uint32_t index, bool dio, double clockHz);
uint32_t SendFrame(uint32_t index, bool dio, std::vector<uint16_t> &frame);
uint32_t CloseStream(uint32_t index, bool dio);
