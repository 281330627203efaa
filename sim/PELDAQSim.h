// Extra entries of the stand-in device library (libPELDAQ.so, PELDAQ.dll on Windows). Besides
// the 12 library functions declared in PELDAQ.h, the stand-in exports a test hook, so tests can
// set up the simulated devices per test inside one process, and the reason its configuration
// was refused. sim/README.md describes the configuration syntax.
#pragma once

#if defined(__GNUC__)
#define PELDAQSIM_EXPORT __attribute__((visibility("default")))
#else
#define PELDAQSIM_EXPORT
#endif

#include <stdint.h>

// The library's calling convention, as for the 12 functions (PELDAQ.h): every entry of the
// library uses the same one, so that one pointer type per entry serves every caller.
#if defined(_WIN32) && !defined(_WIN64)
#define PELDAQSIM_CALL __stdcall
#else
#define PELDAQSIM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Re-initialises the whole simulation from config, in the syntax of the PELDAQ_SIM environment
// variable; a null config reads PELDAQ_SIM again. Calls blocked in the library are released first
// (they return a non-zero status) and every counter starts again. Returns 0 on success. A
// malformed config prints one line naming the bad item on standard error, leaves no devices and
// returns non-zero.
PELDAQSIM_EXPORT int PELDAQSIM_CALL PELDAQSim_Configure(const char *config);

// Why the current configuration was refused: the line printed on standard error for it
// ("PELDAQ_SIM: bad item ..."), copied into buffer with a terminating zero, cut to capacity - 1
// bytes. Returns the line's full length; 0 (and an empty buffer) when the configuration was read.
// Reads PELDAQ_SIM first if no call has yet. Not one of the 12 library functions: the program
// looks it up without requiring it, so that its window can show the reason too.
PELDAQSIM_EXPORT uint32_t PELDAQSIM_CALL PELDAQSim_ConfigError(char *buffer, uint32_t capacity);

#ifdef __cplusplus
}
#endif
