// A recording stand-in for the device library, put into the PELDAQ table by the worker tests.
// Safe to call from several threads. One frame or close call can be held: it then blocks until
// the test releases it or a chip reset arrives, the way a stalled device waits for a reset. Opens
// and frames can be made to fail with a chosen status, the way a device that stopped answering
// does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace FakeDevice {

struct TCall {
    std::string Name; // library function
    uint32_t Index;   // device index passed
    double ClockHz;   // output clock received by an open or set-clocks call, else 0
};

// Points the PELDAQ table at the fake and clears every record, hold and failure.
void Install();
// Puts back the table that Install replaced.
void Uninstall();

// Holds the frame call with this number (1-based, counted over the run). Set before the worker
// starts.
void HoldFrame(int64_t number);
// Holds the stream close call with this number (1-based), in the same way.
void HoldClose(int64_t number);
// The status a held call returns when a chip reset released it (0 unless set; the real library
// fails a transfer that a reset cut short). Set before the worker starts.
void FailReleased(uint32_t status);
// Called on the worker thread after each frame call, with its number, before the call returns.
// Set before the worker starts.
void OnFrame(std::function<void(int64_t number)> hook);
// True once the held call has been entered; false if timeout passed first.
bool WaitUntilHeld(std::chrono::milliseconds timeout);
// Lets the held call return without a chip reset.
void Release();
// Stops holding for good, releasing a held call (for tear-down).
void Unblock();

// Frame calls first to first + count - 1 return status. Set before the worker starts.
void FailFrames(int64_t first, int64_t count, uint32_t status);
// The stream opens with these numbers (1-based, one per stream) return status: every call the
// kind makes to open the stream. Set before the worker starts.
void FailOpens(const std::vector<int64_t> &numbers, uint32_t status);

// Every call but frames, in order.
std::vector<TCall> Calls();
std::vector<double> OpenClocks(); // the clock each stream was opened at, in order
int64_t Frames();
int ChipResets();
// For each chip reset in the order received, the stream (1-based) whose calls it came among: from
// the stream's open until its close returned. One that came between two streams counts to the
// next.
std::vector<int64_t> ResetStreams();
// True while a held call is blocked.
bool Held();

} // namespace FakeDevice
