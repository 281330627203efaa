// Test hook of the stand-in device library (libPELDAQ.so, PELDAQ.dll on Windows). Besides the 12
// library functions declared in PELDAQ.h, the stand-in exports this one function so tests can set
// up the simulated devices per test inside one process. sim/README.md describes the configuration
// syntax.
#pragma once

#if defined(__GNUC__)
#define PELDAQSIM_EXPORT __attribute__((visibility("default")))
#else
#define PELDAQSIM_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Re-initialises the whole simulation from config, in the syntax of the PELDAQ_SIM environment
// variable; a null config reads PELDAQ_SIM again. Calls blocked in the library are released first
// (they return a non-zero status) and every counter starts again. Returns 0 on success. A
// malformed config prints one line naming the bad item on standard error, leaves no devices and
// returns non-zero.
PELDAQSIM_EXPORT int PELDAQSim_Configure(const char *config);

#ifdef __cplusplus
}
#endif
