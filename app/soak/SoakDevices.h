// The terminal runner's choice of devices, by the shared scan and rule (DeviceScan.h): the only
// device present, the indices given, or every device present that can be chosen; and the list
// that --list prints.
#pragma once

#include "AbstractStreams.h"
#include "DeviceScan.h"
#include "SoakOptions.h"

#include <string>
#include <vector>

struct TChosenDevice {
    uint32_t Index = 0;
    uint32_t ProductId = 0;
    std::string Name;
    TStreamKind Kind = skNone;
};

const char *KindName(TStreamKind kind);
std::string ProductText(uint32_t productId);
// The list: the devices present, or with all every index.
std::string DeviceListText(const TDeviceScan &devices, bool all);
// Why no device can be used when the library is not loaded.
std::string LibraryMissingText();
// The devices to run on; false (with the message given) when there is none to use.
bool ChooseDevices(const TOptions &o, std::vector<TChosenDevice> &chosen);
