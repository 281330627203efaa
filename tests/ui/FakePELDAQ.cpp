/*
 * Fills the PELDAQ function table with functions that answer from a settable device list and log
 * their calls as text lines. Install clears the state and writes the table entries, so it has to
 * run before the setters, whose values it would otherwise wipe. One mutex guards the state shared
 * by the test and the threads that make device calls. Frame and close calls pass through two
 * common helpers that count them and may block in Stall, which gives up the lock while it waits so
 * that ResetChip on another thread can wake it.
 */
#include "FakePELDAQ.h"

#include "AbstractStreams.h"
#include "PELDAQ.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace FakePELDAQ {
namespace {

std::mutex Lock; // guards everything below
std::condition_variable ResetArrived;
std::condition_variable CloseArrived;
std::array<TDevice, 32> Devices;
std::vector<std::string> Record;
// StallFrame and StallClose are compared with counters that are raised first, so the first call is
// number 1 and a 0 here matches no call.
int StallFrame = 0;
int StallClose = 0;
int ResetsToRelease = 1;
int FrameCount = 0;
int CloseCount = 0;
int ResetCount = 0;
int TimedOut = 0;
bool HoldReset = false;

// 17 significant digits are enough to tell any two doubles apart, while whole rates stay short:
// 4000050.0 becomes "4000050".
std::string Num(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Takes the lock itself, and the mutex is not recursive, so code that already holds it, such as
// Stall, appends to Record directly.
void Add(std::string line) {
    std::lock_guard<std::mutex> hold(Lock);
    Record.push_back(std::move(line));
}

// The device the index stands for, or -1; the only-device index means the one present device.
int Resolve(uint32_t index) {
    if (index == OnlyDevice) {
        int found = -1;
        for (int i = 0; i < 32; ++i)
            if (Devices[static_cast<size_t>(i)].Present) {
                // A second present device makes the only-device index ambiguous: with devices 0
                // and 5 present the answer is -1, as it is with none.
                if (found >= 0)
                    return -1;
                found = i;
            }
        return found;
    }
    if (index < 32 && Devices[index].Present)
        return static_cast<int>(index);
    return -1;
}

// Blocks until ResetsToRelease resets have arrived since the stall began; bounded so that a
// missing release fails the test instead of hanging it.
void Stall(std::unique_lock<std::mutex> &hold, const char *what, uint32_t index) {
    Record.push_back(std::string("stall ") + what + " " + std::to_string(index));
    // The target counts from this moment: with 3 resets already seen and 2 asked for, the wait
    // ends at 5. Earlier resets therefore release nothing.
    int target = ResetCount + ResetsToRelease;
    if (!ResetArrived.wait_for(hold, std::chrono::seconds(20),
                               [target] { return ResetCount >= target; }))
        ++TimedOut;
}

uint32_t PELDAQ_CALL GetDevices() {
    std::lock_guard<std::mutex> hold(Lock);
    uint32_t mask = 0;
    // Bit i stands for index i, so devices 0 and 5 give 0x21.
    for (uint32_t i = 0; i < 32; ++i)
        if (Devices[i].Present)
            mask |= 1u << i;
    Record.push_back("GetDevices");
    return mask;
}

uint32_t PELDAQ_CALL QueryDeviceInfo(uint32_t index, uint32_t *productId, uint32_t *nameSize,
                                     char *name, uint32_t *, uint32_t *) {
    std::lock_guard<std::mutex> hold(Lock);
    Record.push_back("QueryDeviceInfo " + std::to_string(index) + (name ? " name" : ""));
    int i = Resolve(index);
    if (i < 0)
        return 2;
    const TDevice &d = Devices[static_cast<size_t>(i)];
    if (d.Status != 0) {
        // A failing query leaves rubbish behind: a supported id and a full, unterminated name.
        if (productId)
            *productId = 0x8068;
        if (name && nameSize) {
            std::memset(name, 'X', *nameSize);
            *nameSize = 0xFFFFFFFF;
        }
        return d.Status;
    }
    if (productId)
        *productId = d.ProductId;
    if (name && nameSize) {
        // The capacity has to be read before the same variable is overwritten with the reported
        // size. That size can exceed what was copied: a 300-byte name in a 256-byte buffer copies
        // 256 bytes, adds no zero and reports 300.
        size_t capacity = *nameSize;
        size_t n = std::min(d.Name.size(), capacity);
        std::memcpy(name, d.Name.data(), n);
        if (d.Terminate && n < capacity)
            name[n] = '\0';
        *nameSize = d.ReportLength ? static_cast<uint32_t>(d.Name.size()) : d.ReportedSize;
    }
    return 0;
}

uint32_t PELDAQ_CALL ResetChip(uint32_t index) {
    std::unique_lock<std::mutex> hold(Lock);
    ++ResetCount;
    Record.push_back("PELDAQ_ResetChip " + std::to_string(index));
    // The reset is counted and announced before any hold, so a stalled call can go on while this
    // one still waits for the close that follows it.
    ResetArrived.notify_all();
    if (HoldReset) {
        HoldReset = false;
        // Read under the lock, so closes that happened earlier cannot end the hold; only a later
        // one raises the count past this value.
        const int closes = CloseCount;
        if (!CloseArrived.wait_for(hold, std::chrono::seconds(5),
                                   [closes] { return CloseCount > closes; }))
            ++TimedOut;
    }
    return 0;
}

uint32_t PELDAQ_CALL DIO_Configure(uint32_t index, uint8_t tristate, uint8_t *outMask,
                                   uint32_t *data) {
    char text[96];
    // Only the first element behind each pointer is logged, and a null pointer is logged as 0.
    std::snprintf(text, sizeof text, "DIO_Configure %u %u 0x%02X 0x%08X", index, tristate,
                  outMask ? *outMask : 0u, data ? *data : 0u);
    Add(text);
    return 0;
}

uint32_t PELDAQ_CALL DIO_StreamOpen(uint32_t index, uint32_t isRead) {
    Add("DIO_StreamOpen " + std::to_string(index) + " " + std::to_string(isRead));
    return 0;
}

uint32_t PELDAQ_CALL DIO_StreamSetClocks(uint32_t index, double *readClockHz,
                                         double *writeClockHz) {
    Add("DIO_StreamSetClocks " + std::to_string(index) + " " + Num(*readClockHz) + " " +
        Num(*writeClockHz));
    return 0;
}

uint32_t Frame(const char *function, uint32_t index, uint32_t points) {
    std::unique_lock<std::mutex> hold(Lock);
    ++FrameCount;
    // The counter passes each number once, so one setting stalls one frame. The call's own line is
    // added after the stall, which puts "stall ..." and the releasing resets ahead of it in the
    // record.
    if (FrameCount == StallFrame)
        Stall(hold, function, index);
    Record.push_back(std::string(function) + " " + std::to_string(index) + " " +
                     std::to_string(points));
    return 0;
}

uint32_t Close(const std::string &line, const char *function, uint32_t index) {
    std::unique_lock<std::mutex> hold(Lock);
    ++CloseCount;
    // Announced before a possible stall, so a held reset returns even when this very close is the
    // one that blocks.
    CloseArrived.notify_all();
    if (CloseCount == StallClose)
        Stall(hold, function, index);
    Record.push_back(line);
    return 0;
}

uint32_t PELDAQ_CALL DIO_StreamFrame(uint32_t index, uint32_t points, uint16_t *,
                                     uint32_t *transferred) {
    // Reports a complete transfer whatever happens next; a stall delays the return but does not
    // shorten the count.
    if (transferred)
        *transferred = points;
    return Frame("DIO_StreamFrame", index, points);
}

uint32_t PELDAQ_CALL DIO_StreamClose(uint32_t index) {
    return Close("DIO_StreamClose " + std::to_string(index), "DIO_StreamClose", index);
}

uint32_t PELDAQ_CALL DACSetBoardRange(uint32_t index, uint32_t rangeCode) {
    Add("DACSetBoardRange " + std::to_string(index) + " " + std::to_string(rangeCode));
    return 0;
}

uint32_t PELDAQ_CALL DACOutputOpen(uint32_t index, double *clockHz) {
    Add("DACOutputOpen " + std::to_string(index) + " " + Num(*clockHz));
    return 0;
}

uint32_t PELDAQ_CALL DACOutputFrameRaw(uint32_t index, uint32_t points, uint16_t *) {
    return Frame("DACOutputFrameRaw", index, points);
}

uint32_t PELDAQ_CALL DACOutputClose(uint32_t index, uint32_t wait) {
    return Close("DACOutputClose " + std::to_string(index) + " " + std::to_string(wait),
                 "DACOutputClose", index);
}

} // namespace

void Install() {
    {
        // The counters restart along with the settings, because stall numbers are counted from
        // here. The lock covers only this block; the table entries are written without it.
        std::lock_guard<std::mutex> hold(Lock);
        Devices = {};
        Record.clear();
        StallFrame = StallClose = 0;
        ResetsToRelease = 1;
        FrameCount = CloseCount = ResetCount = TimedOut = 0;
        HoldReset = false;
    }
    PELDAQ.GetDevices = GetDevices;
    PELDAQ.QueryDeviceInfo = QueryDeviceInfo;
    PELDAQ.PELDAQ_ResetChip = ResetChip;
    PELDAQ.DIO_Configure = DIO_Configure;
    PELDAQ.DIO_StreamOpen = DIO_StreamOpen;
    PELDAQ.DIO_StreamSetClocks = DIO_StreamSetClocks;
    PELDAQ.DIO_StreamFrame = DIO_StreamFrame;
    PELDAQ.DIO_StreamClose = DIO_StreamClose;
    PELDAQ.DACSetBoardRange = DACSetBoardRange;
    PELDAQ.DACOutputOpen = DACOutputOpen;
    PELDAQ.DACOutputFrameRaw = DACOutputFrameRaw;
    PELDAQ.DACOutputClose = DACOutputClose;
}

void SetDevices(const std::array<TDevice, 32> &devices) {
    std::lock_guard<std::mutex> hold(Lock);
    Devices = devices;
}

void SetOnlyDevice(uint32_t index, uint32_t productId, const std::string &name) {
    std::array<TDevice, 32> devices{};
    // The index must be below 32, as the array access is not range-checked.
    devices[index].Present = true;
    devices[index].ProductId = productId;
    devices[index].Name = name;
    SetDevices(devices);
}

void SetStalls(int stallFrame, int stallClose, int resetsToRelease) {
    // The running counts stay as they are, so a number that has already gone by will not stall
    // anything.
    std::lock_guard<std::mutex> hold(Lock);
    StallFrame = stallFrame;
    StallClose = stallClose;
    ResetsToRelease = resetsToRelease;
}

void HoldNextResetUntilClose() {
    std::lock_guard<std::mutex> hold(Lock);
    HoldReset = true;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(Lock);
    return Record;
}

void ClearCalls() {
    // Drops the text lines only; the frame, close and reset counts carry on.
    std::lock_guard<std::mutex> hold(Lock);
    Record.clear();
}

int ChipResets() {
    std::lock_guard<std::mutex> hold(Lock);
    return ResetCount;
}

int StallsTimedOut() {
    std::lock_guard<std::mutex> hold(Lock);
    return TimedOut;
}

} // namespace FakePELDAQ
