/*
 * Fills the PELDAQ table with functions that count and log their calls, and lets a test block or
 * fail chosen ones. Output through DIO and through the DAC goes to the same Open, Frame and Close,
 * so one numbering covers both kinds. A held call sleeps on Changed inside Hold until
 * FakeResetChip, Release or Unblock wakes it. Install comes first, as it clears the settings; then
 * holds and failures are set, then the worker starts. Uninstall comes after the worker's last
 * call, because the table is switched without a lock.
 */
#include "FakeDevice.h"

#include "PELDAQ.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

namespace FakeDevice {
namespace {

std::mutex Lock; // guards everything below but FrameHook
std::condition_variable Changed;
std::vector<TCall> CallLog;
int64_t FrameCount = 0;
int64_t OpenCount = 0;
int64_t CloseCount = 0;
int ResetCount = 0;
// CloseCount rises when a close begins, this one when it ends, so a reset that frees a held close
// still belongs to that stream.
int64_t ClosesReturned = 0;
// For each chip reset received, the stream it came during (closes returned by then + 1).
std::vector<int64_t> ReceivedIn;
int64_t HoldFrameAt = 0;
int64_t HoldCloseAt = 0;
bool Holding = false;
// Stays true after the release, unlike Holding, so a test that looks late still learns that the
// hold took place.
bool Entered = false;
bool Released = false;
bool ReleasedByReset = false;
bool NeverHold = false;
uint32_t ReleasedStatus = 0;
int64_t FailFirst = 0;
int64_t FailLast = -1;
uint32_t FrameStatus = 0;
std::vector<int64_t> FailingOpens;
uint32_t OpenStatus = 0;
// Set before the worker starts, read-only afterwards.
std::function<void(int64_t)> FrameHook;
TPELDAQ Saved{};

// Takes the lock itself, so a caller must not hold it: the mutex is not recursive.
void Record(const char *name, uint32_t index, double clockHz = 0.0) {
    std::lock_guard<std::mutex> hold(Lock);
    CallLog.push_back(TCall{name, index, clockHz});
}

// Blocks the calling thread until a release; says what the released call returns.
uint32_t Hold(std::unique_lock<std::mutex> &hold) {
    Holding = true;
    Entered = true;
    Changed.notify_all();
    // The wait gives up the lock, so resets and queries get through meanwhile. Released is kept
    // until the next Install; one set beforehand lets the call straight through.
    Changed.wait(hold, [] { return Released || NeverHold; });
    Holding = false;
    return ReleasedByReset ? ReleasedStatus : 0;
}

uint32_t Frame(uint32_t) {
    int64_t number;
    uint32_t status = 0;
    {
        std::unique_lock<std::mutex> hold(Lock);
        number = ++FrameCount;
        if (number == HoldFrameAt && !NeverHold)
            status = Hold(hold);
        // Checked after the hold, so a failure set for this number replaces the status that the
        // release gave.
        if (number >= FailFirst && number <= FailLast)
            status = FrameStatus;
    }
    // Runs with the lock given up, so the hook can call Release or Frames without a deadlock.
    if (FrameHook)
        FrameHook(number);
    return status;
}

// The status of the open with this number.
uint32_t OpenResult(int64_t number) {
    return std::find(FailingOpens.begin(), FailingOpens.end(), number) != FailingOpens.end()
               ? OpenStatus
               : 0;
}

uint32_t Open(const char *name, uint32_t index, double clockHz) {
    Record(name, index, clockHz);
    std::lock_guard<std::mutex> hold(Lock);
    return OpenResult(++OpenCount);
}

uint32_t Close(const char *name, uint32_t index) {
    Record(name, index);
    std::unique_lock<std::mutex> hold(Lock);
    const uint32_t status = ++CloseCount == HoldCloseAt && !NeverHold ? Hold(hold) : 0;
    ++ClosesReturned; // the last thing the call does
    return status;
}

uint32_t PELDAQ_CALL FakeGetDevices() {
    return 1;
}
uint32_t PELDAQ_CALL FakeQueryDeviceInfo(uint32_t, uint32_t *, uint32_t *, char *, uint32_t *,
                                         uint32_t *) {
    return 0;
}
uint32_t PELDAQ_CALL FakeResetChip(uint32_t index) {
    std::lock_guard<std::mutex> hold(Lock);
    CallLog.push_back(TCall{"PELDAQ_ResetChip", index, 0.0});
    // With no close returned yet this is stream 1; a reset after the first close returned goes to
    // stream 2.
    ReceivedIn.push_back(ClosesReturned + 1);
    ++ResetCount;
    // Frees only a call that is blocked now; a reset that came earlier does not cancel a later
    // hold, as an early Release does.
    if (Holding)
        Released = ReleasedByReset = true;
    Changed.notify_all();
    return 0;
}
uint32_t PELDAQ_CALL FakeDIO_Configure(uint32_t index, uint8_t, uint8_t *, uint32_t *) {
    Record("DIO_Configure", index);
    return 0;
}
uint32_t PELDAQ_CALL FakeDIO_StreamOpen(uint32_t index, uint32_t) {
    return Open("DIO_StreamOpen", index, 0.0);
}
uint32_t PELDAQ_CALL FakeDIO_StreamSetClocks(uint32_t index, double *, double *writeClockHz) {
    Record("DIO_StreamSetClocks", index, *writeClockHz);
    std::lock_guard<std::mutex> hold(Lock);
    // With open 2 set to fail, the second DIO_StreamOpen raises the count to 2 and fails, and this
    // call, reading the same 2, fails alike.
    return OpenResult(OpenCount); // part of the open just counted
}
uint32_t PELDAQ_CALL FakeDIO_StreamFrame(uint32_t, uint32_t points, uint16_t *,
                                         uint32_t *transferred) {
    *transferred = points;
    return Frame(points);
}
uint32_t PELDAQ_CALL FakeDIO_StreamClose(uint32_t index) {
    return Close("DIO_StreamClose", index);
}
uint32_t PELDAQ_CALL FakeDACSetBoardRange(uint32_t index, uint32_t) {
    Record("DACSetBoardRange", index);
    return 0;
}
uint32_t PELDAQ_CALL FakeDACOutputOpen(uint32_t index, double *clockHz) {
    return Open("DACOutputOpen", index, *clockHz);
}
uint32_t PELDAQ_CALL FakeDACOutputFrameRaw(uint32_t, uint32_t points, uint16_t *) {
    return Frame(points);
}
uint32_t PELDAQ_CALL FakeDACOutputClose(uint32_t index, uint32_t) {
    return Close("DACOutputClose", index);
}

} // namespace

void Install() {
    std::lock_guard<std::mutex> hold(Lock);
    CallLog.clear();
    FrameCount = OpenCount = CloseCount = 0;
    ResetCount = 0;
    ClosesReturned = 0;
    ReceivedIn.clear();
    HoldFrameAt = HoldCloseAt = 0;
    Holding = Entered = Released = ReleasedByReset = NeverHold = false;
    ReleasedStatus = 0;
    FailFirst = 0;
    FailLast = -1;
    FrameStatus = 0;
    FailingOpens.clear();
    OpenStatus = 0;
    FrameHook = nullptr;
    // Install and Uninstall go in pairs: a second Install in a row would save the fake's own table
    // here.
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
    HoldFrameAt = number;
}

void HoldClose(int64_t number) {
    std::lock_guard<std::mutex> hold(Lock);
    HoldCloseAt = number;
}

void FailReleased(uint32_t status) {
    std::lock_guard<std::mutex> hold(Lock);
    ReleasedStatus = status;
}

void OnFrame(std::function<void(int64_t number)> hook) {
    FrameHook = std::move(hook);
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

void FailFrames(int64_t first, int64_t count, uint32_t status) {
    std::lock_guard<std::mutex> hold(Lock);
    FailFirst = first;
    // First 3 and count 2 end at frame 4. A count too large for the sum, such as the largest
    // int64_t from frame 5, ends at the maximum instead of overflowing. The comparison itself
    // needs a first that is not negative.
    FailLast = count > std::numeric_limits<int64_t>::max() - first
                   ? std::numeric_limits<int64_t>::max()
                   : first + count - 1;
    FrameStatus = status;
}

void FailOpens(const std::vector<int64_t> &numbers, uint32_t status) {
    std::lock_guard<std::mutex> hold(Lock);
    FailingOpens = numbers;
    OpenStatus = status;
}

std::vector<TCall> Calls() {
    std::lock_guard<std::mutex> hold(Lock);
    return CallLog;
}

std::vector<double> OpenClocks() {
    // Calls takes the lock and hands back a copy, so the loop needs no lock. DIO_StreamOpen is
    // left out, as its clock is logged as 0.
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

std::vector<int64_t> ResetStreams() {
    std::lock_guard<std::mutex> hold(Lock);
    return ReceivedIn;
}

bool Held() {
    std::lock_guard<std::mutex> hold(Lock);
    return Holding;
}

int ChipResets() {
    std::lock_guard<std::mutex> hold(Lock);
    return ResetCount;
}

} // namespace FakeDevice
