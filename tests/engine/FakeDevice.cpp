#include "FakeDevice.h"

#include "PELDAQ.h"

#include <condition_variable>
#include <mutex>

namespace FakeDevice {
namespace {

std::mutex Lock; // guards everything below
std::condition_variable Changed;
std::vector<TCall> CallLog;
int64_t FrameCount = 0;
int ResetCount = 0;
int64_t HoldAt = 0;
bool Holding = false;
bool Entered = false;
bool Released = false;
bool NeverHold = false;
void (*FrameHook)(int64_t) = nullptr; // set before the worker starts, read-only afterwards
TPELDAQ Saved{};

void Record(const char *name, uint32_t index, double clockHz = 0.0) {
    std::lock_guard<std::mutex> hold(Lock);
    CallLog.push_back(TCall{name, index, clockHz});
}

uint32_t Frame(uint32_t) {
    int64_t number;
    {
        std::unique_lock<std::mutex> hold(Lock);
        number = ++FrameCount;
        if (number == HoldAt && !NeverHold) {
            Holding = true;
            Entered = true;
            Changed.notify_all();
            Changed.wait(hold, [] { return Released || NeverHold; });
            Holding = false;
        }
    }
    if (FrameHook)
        FrameHook(number);
    return 0;
}

uint32_t PELDAQ_CALL FakeGetDevices() {
    return 1;
}
uint32_t PELDAQ_CALL FakeQueryDeviceInfo(uint32_t, uint32_t *, uint32_t *, char *, uint32_t *,
                                         uint32_t *) {
    return 0;
}
uint32_t PELDAQ_CALL FakeResetChip(uint32_t index) {
    Record("PELDAQ_ResetChip", index);
    std::lock_guard<std::mutex> hold(Lock);
    ++ResetCount;
    if (Holding)
        Released = true;
    Changed.notify_all();
    return 0;
}
uint32_t PELDAQ_CALL FakeDIO_Configure(uint32_t index, uint8_t, uint8_t *, uint32_t *) {
    Record("DIO_Configure", index);
    return 0;
}
uint32_t PELDAQ_CALL FakeDIO_StreamOpen(uint32_t index, uint32_t) {
    Record("DIO_StreamOpen", index);
    return 0;
}
uint32_t PELDAQ_CALL FakeDIO_StreamSetClocks(uint32_t index, double *, double *writeClockHz) {
    Record("DIO_StreamSetClocks", index, *writeClockHz);
    return 0;
}
uint32_t PELDAQ_CALL FakeDIO_StreamFrame(uint32_t, uint32_t points, uint16_t *,
                                         uint32_t *transferred) {
    *transferred = points;
    return Frame(points);
}
uint32_t PELDAQ_CALL FakeDIO_StreamClose(uint32_t index) {
    Record("DIO_StreamClose", index);
    return 0;
}
uint32_t PELDAQ_CALL FakeDACSetBoardRange(uint32_t index, uint32_t) {
    Record("DACSetBoardRange", index);
    return 0;
}
uint32_t PELDAQ_CALL FakeDACOutputOpen(uint32_t index, double *clockHz) {
    Record("DACOutputOpen", index, *clockHz);
    return 0;
}
uint32_t PELDAQ_CALL FakeDACOutputFrameRaw(uint32_t, uint32_t points, uint16_t *) {
    return Frame(points);
}
uint32_t PELDAQ_CALL FakeDACOutputClose(uint32_t index, uint32_t) {
    Record("DACOutputClose", index);
    return 0;
}

} // namespace

void Install() {
    std::lock_guard<std::mutex> hold(Lock);
    CallLog.clear();
    FrameCount = 0;
    ResetCount = 0;
    HoldAt = 0;
    Holding = Entered = Released = NeverHold = false;
    FrameHook = nullptr;
    Saved = PELDAQ;
    PELDAQ = TPELDAQ{FakeGetDevices,      FakeQueryDeviceInfo,   FakeResetChip,
                     FakeDIO_Configure,   FakeDIO_StreamOpen,    FakeDIO_StreamSetClocks,
                     FakeDIO_StreamFrame, FakeDIO_StreamClose,   FakeDACSetBoardRange,
                     FakeDACOutputOpen,   FakeDACOutputFrameRaw, FakeDACOutputClose};
}

void Uninstall() {
    PELDAQ = Saved;
}

void HoldFrame(int64_t number) {
    std::lock_guard<std::mutex> hold(Lock);
    HoldAt = number;
}

void OnFrame(void (*hook)(int64_t number)) {
    FrameHook = hook;
}

bool WaitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(Lock);
    return Changed.wait_for(hold, timeout, [] { return Entered; });
}

void Release() {
    std::lock_guard<std::mutex> hold(Lock);
    Released = true;
    Changed.notify_all();
}

void Unblock() {
    std::lock_guard<std::mutex> hold(Lock);
    NeverHold = true;
    Changed.notify_all();
}

std::vector<TCall> Calls() {
    std::lock_guard<std::mutex> hold(Lock);
    return CallLog;
}

std::vector<double> OpenClocks() {
    std::vector<double> clocks;
    for (const TCall &call : Calls())
        if (call.Name == "DACOutputOpen" || call.Name == "DIO_StreamSetClocks")
            clocks.push_back(call.ClockHz);
    return clocks;
}

int64_t Frames() {
    std::lock_guard<std::mutex> hold(Lock);
    return FrameCount;
}

int ChipResets() {
    std::lock_guard<std::mutex> hold(Lock);
    return ResetCount;
}

} // namespace FakeDevice
