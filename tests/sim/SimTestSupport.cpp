#include "SimTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds guard) {
    auto end = std::chrono::steady_clock::now() + guard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TempFile::TempFile() {
    std::string pattern = testing::TempDir() + "simtest-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a file like " << pattern;
        return;
    }
    close(fd);
    Name = pattern;
}

TempFile::~TempFile() {
    if (!Name.empty())
        std::remove(Name.c_str());
}

std::vector<std::string> TempFile::Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(Name);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<RecordLine> ParseRecord(const std::vector<std::string> &lines) {
    std::vector<RecordLine> out;
    for (const std::string &line : lines) {
        RecordLine r;
        size_t space = line.find(' ');
        // Without a space, find gives npos and the whole line is read as the number. The line "12
        // open 3" gives Seq 12, Text "open 3" and the two Fields "open" and "3".
        r.Seq = std::strtoull(line.substr(0, space).c_str(), nullptr, 10);
        r.Text = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::istringstream fields(r.Text);
        for (std::string f; fields >> f;)
            r.Fields.push_back(f);
        out.push_back(r);
    }
    return out;
}

bool HasLine(const TempFile &record, const std::string &text) {
    for (const RecordLine &r : ParseRecord(record.Lines()))
        if (r.Text == text)
            return true;
    return false;
}

std::string CaptureStderr(const std::function<void()> &f) {
    TempFile file;
    // Text buffered before the swap must still reach the old target; for the same reason the flush
    // after f comes before descriptor 2 is restored.
    std::fflush(stderr);
    int saved = dup(2);
    int fd = open(file.Path().c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    close(fd);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(file.Path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Finished is declared before Thread, so the flag is initialised before the new thread can set it.
Background::Background(std::function<void()> work)
    : Thread([this, work = std::move(work)] {
          work();
          Finished.store(true);
      }) {}

Background::~Background() {
    if (Thread.joinable())
        Finish();
}

bool Background::Finish(std::chrono::milliseconds guard) {
    bool ended = WaitUntil([this] { return Finished.load(); }, guard);
    // The release must come before join, which would otherwise wait on a blocked call; the result
    // stays false even though the thread then ends.
    if (!ended)
        PELDAQSim_Configure("devices=none");
    Thread.join();
    return ended;
}

uint32_t OpenStream(uint32_t index, bool dio, double clockHz) {
    if (!dio)
        return DACOutputOpen(index, &clockHz);
    double zero = 0.0;
    uint32_t status = DIO_StreamOpen(index, 0);
    uint32_t clocks = DIO_StreamSetClocks(index, &zero, &clockHz);
    // Both calls are made either way, and a failed open outranks the status of the clocks.
    return status != 0 ? status : clocks;
}

uint32_t SendFrame(uint32_t index, bool dio, std::vector<uint16_t> &frame) {
    uint32_t points = static_cast<uint32_t>(frame.size());
    if (!dio)
        return DACOutputFrameRaw(index, points, frame.data());
    uint32_t transferred = 0;
    return DIO_StreamFrame(index, points, frame.data(), &transferred);
}

uint32_t CloseStream(uint32_t index, bool dio) {
    return dio ? DIO_StreamClose(index) : DACOutputClose(index, 0xFFFFFFFF);
}
