// Loads the device library the way the program does and prints what it got, so tests can run it
// from different places and with different search paths. It also calls every entry the library
// has through the program's own pointer types and names those after which the stack pointer was
// not where it had been: on 32-bit Windows, the sign of a pointer whose calling convention is not
// the one the entry was exported with (the callee then pops the arguments, or leaves them, against
// what the caller expects). Built without deferred pops and with a frame pointer, so the stack
// pointer is settled after each call and an unbalanced call is reported rather than crashing.
#include "LibraryLoader.h"
#include "PELDAQ.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

uintptr_t StackPointer() {
    uintptr_t sp = 0;
#if defined(__i386__)
    asm volatile("movl %%esp, %0" : "=r"(sp) : : "memory");
#elif defined(__x86_64__)
    asm volatile("movq %%rsp, %0" : "=r"(sp) : : "memory");
#endif
    return sp;
}

// Calls call() and adds name to unbalanced when the stack pointer moved across it.
template <typename F> void Checked(const char *name, F call, std::string &unbalanced) {
    const uintptr_t before = StackPointer();
    call();
    const uintptr_t after = StackPointer();
    if (after != before)
        unbalanced += (unbalanced.empty() ? "" : ",") + std::string(name);
}

// Every entry of the table and the optional ones, on index 31 (no device there unless a test
// configures one), so that no call waits for a device.
std::string CallEveryEntry() {
    std::string bad;
    constexpr uint32_t index = 31;
    uint32_t pid = 0, size = 256, word = 0xFFFFFFFF, transferred = 0;
    uint8_t mask = 0x08;
    char name[256] = {};
    double zero = 0.0, clock = 44100.0;
    uint16_t samples[4] = {};
    Checked(
        "GetDevices", [] { PELDAQ.GetDevices(); }, bad);
    Checked(
        "QueryDeviceInfo",
        [&] { PELDAQ.QueryDeviceInfo(index, &pid, &size, name, nullptr, nullptr); }, bad);
    Checked(
        "DIO_Configure", [&] { PELDAQ.DIO_Configure(index, 0, &mask, &word); }, bad);
    Checked(
        "DIO_StreamOpen", [&] { PELDAQ.DIO_StreamOpen(index, 0); }, bad);
    Checked(
        "DIO_StreamSetClocks", [&] { PELDAQ.DIO_StreamSetClocks(index, &zero, &clock); }, bad);
    Checked(
        "DIO_StreamFrame", [&] { PELDAQ.DIO_StreamFrame(index, 4, samples, &transferred); }, bad);
    Checked(
        "DIO_StreamClose", [&] { PELDAQ.DIO_StreamClose(index); }, bad);
    Checked(
        "DACSetBoardRange", [&] { PELDAQ.DACSetBoardRange(index, 0); }, bad);
    Checked(
        "DACOutputOpen", [&] { PELDAQ.DACOutputOpen(index, &clock); }, bad);
    Checked(
        "DACOutputFrameRaw", [&] { PELDAQ.DACOutputFrameRaw(index, 4, samples); }, bad);
    Checked(
        "DACOutputClose", [&] { PELDAQ.DACOutputClose(index, 0xFFFFFFFF); }, bad);
    Checked(
        "PELDAQ_ResetChip", [&] { PELDAQ.PELDAQ_ResetChip(index); }, bad);
    if (PELDAQConfigErrorEntry != nullptr)
        Checked(
            "PELDAQSim_ConfigError", [&] { PELDAQConfigErrorEntry(name, sizeof name); }, bad);
    // The stand-in's test hook, looked up as a test program would: with the configuration the
    // process already has, so the answers printed before stay true.
    TLibrary lib;
    std::string reason;
    if (lib.OpenDeviceLibrary(reason)) {
        if (auto configure =
                reinterpret_cast<TSimConfigureProc>(lib.Function("PELDAQSim_Configure")))
            Checked(
                "PELDAQSim_Configure", [&] { configure(nullptr); }, bad);
    }
    return bad;
}

} // namespace

int main() {
    bool ok = LoadPELDAQ();
    uint32_t pid = 0;
    std::printf("loaded=%d\npath=%s\nerror=%s\ndevices=%u\nquery=%u\n", ok ? 1 : 0,
                PELDAQPath().c_str(), PELDAQLoadError().c_str(), PELDAQ.GetDevices(),
                PELDAQ.QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr));
    std::printf("configerror=%s\nhasconfigerror=%d\n", PELDAQConfigError().c_str(),
                PELDAQConfigErrorEntry != nullptr ? 1 : 0);
    std::printf("kind=%s\n", PELDAQLibraryKind());
    // Calls into an unloaded table must do nothing and not crash.
    double clock = 44100.0;
    uint16_t samples[4] = {};
    PELDAQ.DACOutputOpen(0, &clock);
    PELDAQ.DACOutputFrameRaw(0, 4, samples);
    PELDAQ.DACOutputClose(0, 0xFFFFFFFF);
    PELDAQ.PELDAQ_ResetChip(0);
    std::printf("unbalanced=%s\n", CallEveryEntry().c_str());
    return 0;
}
