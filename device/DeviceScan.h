// The one detection pass over the 32 device indices and the one rule for which devices a run may
// use, shared by every program: a device chosen by its index must be product 0x8068 (a DAC); a
// digital-I/O device (0x800C to 0x800F in the low 16 bits) or a DAC whose high bits differ is
// used only when the library finds it as the only device present.
#pragma once

#include "AbstractStreams.h"

#include <array>
#include <cstdint>
#include <string>

constexpr uint32_t ScanSlots = 32;
// The product a device chosen by index must have (all 32 bits).
constexpr uint32_t ChoosableProduct = 0x8068;
// The library's name buffer, in characters.
constexpr uint32_t DeviceNameCapacity = 256;

struct TFoundDevice {
    uint32_t Index = 0;
    bool Present = false; // its bit in the library's presence mask
    uint32_t Status = 0;  // of the query; non-zero: it did not answer
    uint32_t ProductId = 0;
    std::string Name; // UTF-8, from the library's Windows-1252
};

using TDeviceScan = std::array<TFoundDevice, ScanSlots>;

// One pass: the presence mask, then each present index's product and name.
TDeviceScan ScanDevices();

// The rule: whether a device found at its index may be chosen by that index.
inline bool ChoosableByIndex(const TFoundDevice &d) {
    return d.Present && d.Status == 0 && d.ProductId == ChoosableProduct;
}
// The rule for the only device present (OnlyDevice): any product of a kind this program drives.
inline bool DrivableAsOnly(uint32_t productId) {
    return KindOfProduct(productId) != skNone;
}

// The start-up's choice: the only device present when the library finds one of a drivable kind.
// status is the library's (66, ERROR_BAD_DEV_TYPE, for a product of no drivable kind); on 0,
// productId is the device's.
uint32_t QueryOnlyDevice(uint32_t &productId);

// A name of length bytes in Windows-1252 as UTF-8: control characters and bytes the code page
// leaves unassigned become U+FFFD.
std::string DeviceNameUtf8(const char *name, size_t length);
