// A recording stand-in for the device library, put into the PELDAQ table by the worker tests.
// Safe to call from several threads. One frame call can be held: it then blocks until the test
// releases it or a chip reset arrives, the way a stalled device waits for a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace FakeDevice {

struct TCall {
    std::string Name; // library function
    uint32_t Index;   // device index passed
    double ClockHz;   // output clock received by an open or set-clocks call, else 0
};

// Points the PELDAQ table at the fake and clears every record and hold.
void Install();
// Puts back the table that Install replaced.
void Uninstall();

// Holds the frame call with this number (1-based, counted over the run). Set before the worker
// starts.
void HoldFrame(int64_t number);
// Called on the worker thread after each frame call, with its number. Set before the worker
// starts.
void OnFrame(void (*hook)(int64_t number));
// True once the held call has been entered; false if timeout passed first.
bool WaitUntilHeld(std::chrono::milliseconds timeout);
// Lets the held call return without a chip reset.
void Release();
// Stops holding for good, releasing a held call (for tear-down).
void Unblock();

// Every call but frames, in order.
std::vector<TCall> Calls();
std::vector<double> OpenClocks(); // the clock each stream was opened at, in order
int64_t Frames();
int ChipResets();

} // namespace FakeDevice
