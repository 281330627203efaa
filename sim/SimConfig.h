// The stand-in library's configuration: the devices it offers and the faults it injects, parsed
// from the PELDAQ_SIM syntax ("key=value" items separated by ';'). Internal to the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SimDevice {
    bool present = false;
    uint32_t productId = 0;
    std::string name;
};

struct SimConfig {
    static constexpr uint32_t MaxDevices = 32;

    std::array<SimDevice, MaxDevices> devices;
    bool instant = false; // frames take no time
    uint64_t seed = 1;    // of the random fault model
    bool randomStalls = true;
    double chance = 0.0005;            // random stall probability per frame at 4 410 000 Hz
    uint64_t stallEvery = 0;           // 0: off
    std::vector<uint64_t> stallFrames; // sorted, no duplicates
    uint64_t closeEvery = 0;           // 0: off
    uint64_t resetsPerStall = 1;
    bool spinStalls = false; // a stalled call spins (busy) until released instead of blocking
    uint64_t goneAt = 0;     // 0: never
    int faultsDevice = -1;   // the one device the faults above apply to; -1: every device
    std::string recordPath;
    std::string recordItem; // the item that named the record file, for error messages

    // The configuration of an unset or empty PELDAQ_SIM: one DAC at index 0.
    static SimConfig Default();
    // What a malformed configuration leaves: no devices at all.
    static SimConfig NoDevices();
};

// Parses text into out. On a malformed item returns false, leaves out unspecified and sets error
// to "bad item '<item>': <reason>".
bool ParseSimConfig(std::string_view text, SimConfig &out, std::string &error);
