/*
 * Fills one slot per device index from the library's presence mask, then queries the present ones
 * for product and name. Names are turned from Windows-1252 into UTF-8 before they are stored. The
 * search for an only device skips the mask and adds a check of the product's kind.
 */
#include "DeviceScan.h"

#include "PELDAQ.h"

#include <algorithm>
#include <cstring>

namespace {

// Windows-1252 at 0x80..0x9F; 0 marks the five bytes the code page leaves unassigned.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Three bytes are the longest form, so c must stay below 0x10000; 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string &text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string DeviceNameUtf8(const char *name, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        char32_t c = byte;
        // Bytes from 0xA0 up already equal their Unicode code points; only this range needs the
        // table.
        if (byte >= 0x80 && byte < 0xA0)
            c = Cp1252High[byte - 0x80];
        if (c == 0 || byte < 0x20 || byte == 0x7F)
            c = 0xFFFD;
        AppendUtf8(text, c);
    }
    return text;
}

TDeviceScan ScanDevices() {
    TDeviceScan devices;
    const uint32_t mask = PELDAQ.GetDevices();
    for (uint32_t i = 0; i < ScanSlots; ++i) {
        TFoundDevice &d = devices[i];
        d.Index = i;
        d.Present = (mask >> i & 1u) != 0;
        if (!d.Present)
            continue;
        // One spare byte keeps even an unterminated name inside the buffer.
        char buffer[DeviceNameCapacity + 1] = {};
        uint32_t nameSize = DeviceNameCapacity;
        d.Status = PELDAQ.QueryDeviceInfo(i, &d.ProductId, &nameSize, buffer, nullptr, nullptr);
        if (d.Status != 0)
            continue;
        // The name ends at the reported size or the first null, whichever comes first.
        d.Name =
            DeviceNameUtf8(buffer, std::min<size_t>(nameSize, strnlen(buffer, DeviceNameCapacity)));
    }
    return devices;
}

uint32_t QueryOnlyDevice(uint32_t &productId) {
    productId = 0;
    uint32_t status = QueryDevice(OnlyDevice, productId);
    // A refused product still leaves its id in productId, so callers must test the status first.
    if (status == 0 && !DrivableAsOnly(productId))
        status = 66; // ERROR_BAD_DEV_TYPE
    return status;
}
