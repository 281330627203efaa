// A recording fake of the device library for the window tests, written into the PELDAQ table.
// Devices, names and query results are set per test, so hostile answers can be given; every
// call is recorded as one text line; frame and close calls can be made to stall until enough
// chip resets arrive from another thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace FakePELDAQ {

struct TDevice {
    bool Present = false;
    uint32_t ProductId = 0;
    std::string Name;          // bytes written into the name buffer, at most its capacity
    bool Terminate = true;     // write a terminating zero when there is room
    bool ReportLength = true;  // name size returned = Name's length ...
    uint32_t ReportedSize = 0; // ... or this when ReportLength is false
    uint32_t Status = 0;       // non-zero: the query fails (and scribbles over its outputs)
};

// Points the PELDAQ table at the fake; no devices, no stalls, empty record.
void Install();

// Guarded by the fake's lock; set them while no call is in flight.
void SetDevices(const std::array<TDevice, 32> &devices);
// One device present at index, answering the only-device query too.
void SetOnlyDevice(uint32_t index, uint32_t productId, const std::string &name = "Device");
// Frame number (1-based, from Install) and close number that stall, 0 for none, and the resets
// that release a stall.
void SetStalls(int stallFrame, int stallClose, int resetsToRelease);

// The next chip reset returns only once the worker has moved on to its next stream close (or
// after the fake's hang guard), so that whatever the caller does after the reset call comes after
// the worker has finished the test whose frame the reset released.
void HoldNextResetUntilClose();

// The recorded calls, one line each: "<Function> <index> <args...>"; doubles exact.
std::vector<std::string> Calls();
void ClearCalls();
int ChipResets();
// Stalls, and held resets, that ended because of the fake's own hang guard.
int StallsTimedOut();

} // namespace FakePELDAQ
