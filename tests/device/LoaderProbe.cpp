// Loads the device library the way the program does and prints what it got, so tests can run it
// from different places and with different search paths.
#include "PELDAQ.h"

#include <cstdio>

int main() {
    bool ok = LoadPELDAQ();
    uint32_t pid = 0;
    std::printf("loaded=%d\npath=%s\nerror=%s\ndevices=%u\nquery=%u\n", ok ? 1 : 0,
                PELDAQPath().c_str(), PELDAQLoadError().c_str(), PELDAQ.GetDevices(),
                PELDAQ.QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr));
    std::printf("configerror=%s\nhasconfigerror=%d\n", PELDAQConfigError().c_str(),
                PELDAQConfigErrorEntry != nullptr ? 1 : 0);
    // Calls into an unloaded table must do nothing and not crash.
    double clock = 44100.0;
    uint16_t samples[4] = {};
    PELDAQ.DACOutputOpen(0, &clock);
    PELDAQ.DACOutputFrameRaw(0, 4, samples);
    PELDAQ.DACOutputClose(0, 0xFFFFFFFF);
    PELDAQ.PELDAQ_ResetChip(0);
    return 0;
}
