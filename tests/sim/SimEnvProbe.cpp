// Run by the configuration tests in a fresh process: shows what the stand-in offers when its
// first call reads PELDAQ_SIM, that a later change of the variable goes unnoticed, and that
// PELDAQSim_Configure(nullptr) reads it again.
#include "PELDAQ.h"
#include "PELDAQSim.h"
#include "TestPlatform.h"

#include <cstdio>

int main() {
    uint32_t productId = 0;
    // The first call of all is a query, not GetDevices: any function reads the configuration.
    if (QueryDeviceInfo(0xFFFFFFFD, &productId, nullptr, nullptr, nullptr, nullptr) == 0)
        std::printf("only ok 0x%08X\n", productId);
    else
        std::printf("only failed\n");

    uint32_t mask = GetDevices();
    std::printf("mask 0x%08X\n", mask);
    for (uint32_t i = 0; i < 32; ++i) {
        if ((mask >> i & 1u) == 0)
            continue;
        char name[256];
        uint32_t size = sizeof name - 1;
        if (QueryDeviceInfo(i, &productId, &size, name, nullptr, nullptr) != 0) {
            std::printf("device %u query failed\n", i);
            continue;
        }
        name[size < sizeof name ? size : sizeof name - 1] = '\0';
        std::printf("device %u 0x%08X %s\n", i, productId, name);
    }

    SetEnvironment("PELDAQ_SIM", "device=9:0x800C:late");
    std::printf("again 0x%08X\n", GetDevices());
    PELDAQSim_Configure(nullptr);
    std::printf("reread 0x%08X\n", GetDevices());
    return 0;
}
