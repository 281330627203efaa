// The contract with the device library (PELDAQ.dll on Windows, libPELDAQ.so elsewhere): its 12
// functions with their C signatures, and the one table of function pointers through which the
// rest of the program calls them. The library is loaded at run time; if it cannot be loaded, the
// table holds harmless stand-ins (no devices, every query fails, every other call does nothing).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

// The library's calling convention: WINAPI (stdcall) on 32-bit Windows, where the 12 functions are
// exported under their undecorated names; the platform's only convention everywhere else.
#if defined(_WIN32) && !defined(_WIN64)
#define PELDAQ_CALL __stdcall
#else
#define PELDAQ_CALL
#endif

extern "C" {
uint32_t PELDAQ_CALL GetDevices(void);
uint32_t PELDAQ_CALL QueryDeviceInfo(uint32_t index, uint32_t *productId, uint32_t *nameSize,
                                     char *name, uint32_t *reserved1, uint32_t *reserved2);
uint32_t PELDAQ_CALL PELDAQ_ResetChip(uint32_t index);
uint32_t PELDAQ_CALL DIO_Configure(uint32_t index, uint8_t tristate, uint8_t *outMask,
                                   uint32_t *data);
uint32_t PELDAQ_CALL DIO_StreamOpen(uint32_t index, uint32_t isRead);
uint32_t PELDAQ_CALL DIO_StreamSetClocks(uint32_t index, double *readClockHz, double *writeClockHz);
uint32_t PELDAQ_CALL DIO_StreamFrame(uint32_t index, uint32_t points, uint16_t *samples,
                                     uint32_t *transferred);
uint32_t PELDAQ_CALL DIO_StreamClose(uint32_t index);
uint32_t PELDAQ_CALL DACSetBoardRange(uint32_t index, uint32_t rangeCode);
uint32_t PELDAQ_CALL DACOutputOpen(uint32_t index, double *clockHz);
uint32_t PELDAQ_CALL DACOutputFrameRaw(uint32_t index, uint32_t points, uint16_t *samples);
uint32_t PELDAQ_CALL DACOutputClose(uint32_t index, uint32_t wait);
}

// The pointer types through which the program calls the library, each with the convention the
// entry is exported with; the declarations above must match them (checked below), so that a
// function and the pointer that calls it cannot differ.
using TGetDevicesProc = uint32_t(PELDAQ_CALL *)(void);
using TQueryDeviceInfoProc = uint32_t(PELDAQ_CALL *)(uint32_t, uint32_t *, uint32_t *, char *,
                                                     uint32_t *, uint32_t *);
using TIndexProc = uint32_t(PELDAQ_CALL *)(uint32_t);
using TIndexWordProc = uint32_t(PELDAQ_CALL *)(uint32_t, uint32_t);
using TDIOConfigureProc = uint32_t(PELDAQ_CALL *)(uint32_t, uint8_t, uint8_t *, uint32_t *);
using TSetClocksProc = uint32_t(PELDAQ_CALL *)(uint32_t, double *, double *);
using TDIOStreamFrameProc = uint32_t(PELDAQ_CALL *)(uint32_t, uint32_t, uint16_t *, uint32_t *);
using TDACOutputOpenProc = uint32_t(PELDAQ_CALL *)(uint32_t, double *);
using TDACOutputFrameRawProc = uint32_t(PELDAQ_CALL *)(uint32_t, uint32_t, uint16_t *);

// One pointer per library function, named as the function.
struct TPELDAQ {
    TGetDevicesProc GetDevices;
    TQueryDeviceInfoProc QueryDeviceInfo;
    TIndexProc PELDAQ_ResetChip;
    TDIOConfigureProc DIO_Configure;
    TIndexWordProc DIO_StreamOpen;
    TSetClocksProc DIO_StreamSetClocks;
    TDIOStreamFrameProc DIO_StreamFrame;
    TIndexProc DIO_StreamClose;
    TIndexWordProc DACSetBoardRange;
    TDACOutputOpenProc DACOutputOpen;
    TDACOutputFrameRawProc DACOutputFrameRaw;
    TIndexWordProc DACOutputClose;
};
static_assert(std::is_same_v<decltype(&::GetDevices), TGetDevicesProc>);
static_assert(std::is_same_v<decltype(&::QueryDeviceInfo), TQueryDeviceInfoProc>);
static_assert(std::is_same_v<decltype(&::PELDAQ_ResetChip), TIndexProc>);
static_assert(std::is_same_v<decltype(&::DIO_Configure), TDIOConfigureProc>);
static_assert(std::is_same_v<decltype(&::DIO_StreamOpen), TIndexWordProc>);
static_assert(std::is_same_v<decltype(&::DIO_StreamSetClocks), TSetClocksProc>);
static_assert(std::is_same_v<decltype(&::DIO_StreamFrame), TDIOStreamFrameProc>);
static_assert(std::is_same_v<decltype(&::DIO_StreamClose), TIndexProc>);
static_assert(std::is_same_v<decltype(&::DACSetBoardRange), TIndexWordProc>);
static_assert(std::is_same_v<decltype(&::DACOutputOpen), TDACOutputOpenProc>);
static_assert(std::is_same_v<decltype(&::DACOutputFrameRaw), TDACOutputFrameRawProc>);
static_assert(std::is_same_v<decltype(&::DACOutputClose), TIndexWordProc>);

// The table every caller goes through. It holds the stand-ins until LoadPELDAQ succeeds; tests
// may overwrite it with a recording fake.
extern TPELDAQ PELDAQ;

// The name the loader looks for: PELDAQ.dll on Windows, libPELDAQ.so elsewhere.
extern const char *const PELDAQLibraryName;

// Loads the library once, by the platform's search (LibraryLoader.h: on POSIX the loader's normal
// search, then the executable's own directory; on Windows the executable's own directory, then
// the system's safe default directories). Returns true when all 12 functions were resolved. Later
// calls return the first call's result. Call before any other thread uses the table.
bool LoadPELDAQ();

// Empty after a successful load; otherwise why loading failed (library name and the system's
// reason in UTF-8, or the name of the missing function).
const std::string &PELDAQLoadError();

// The file the table was resolved from, empty when the library is not loaded.
const std::string &PELDAQPath();

// True when the library loaded is the stand-in that simulates devices (it exports the entry
// below, which the vendor's library has not), so that every output can say so.
bool PELDAQIsStandIn();
// "stand-in" or "device library" for the library loaded; empty when none is.
const char *PELDAQLibraryKind();

// Fills the table with the stand-ins used when no library is loaded.
void UnloadedPELDAQ(TPELDAQ &table);

// An entry a library may export beside the 12, looked up but not required: why its own set-up
// was refused (the stand-in's "PELDAQSim_ConfigError": a PELDAQ_SIM it could not read). Copies
// the reason with a terminating zero into buffer, cut to capacity - 1 bytes, and returns its full
// length, 0 when there is none. Like the 12, it uses the library's convention.
using TConfigErrorProc = uint32_t(PELDAQ_CALL *)(char *buffer, uint32_t capacity);
// The stand-in's test hook ("PELDAQSim_Configure"), in the library's convention too.
using TSimConfigureProc = int(PELDAQ_CALL *)(const char *config);
// Null unless the loaded library has the entry; tests may set it.
extern TConfigErrorProc PELDAQConfigErrorEntry;

// The library's reason through the entry above, at most 1023 bytes; empty when it has none or
// the library does not say.
std::string PELDAQConfigError();
