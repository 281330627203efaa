// A device library that lacks DACOutputClose, for the loader's missing-entry path. Every other
// entry answers with a recognisable mask so a test can tell which library was taken.
#include "PELDAQ.h"

// On Windows the build exports every function (no effect of the visibility attribute there).
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT uint32_t PELDAQ_CALL GetDevices(void) {
    return 0xA5;
}
EXPORT uint32_t PELDAQ_CALL QueryDeviceInfo(uint32_t, uint32_t *, uint32_t *, char *, uint32_t *,
                                            uint32_t *) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL PELDAQ_ResetChip(uint32_t) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DIO_Configure(uint32_t, uint8_t, uint8_t *, uint32_t *) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DIO_StreamOpen(uint32_t, uint32_t) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DIO_StreamSetClocks(uint32_t, double *, double *) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DIO_StreamFrame(uint32_t, uint32_t, uint16_t *, uint32_t *) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DIO_StreamClose(uint32_t) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DACSetBoardRange(uint32_t, uint32_t) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DACOutputOpen(uint32_t, double *) {
    return 0;
}
EXPORT uint32_t PELDAQ_CALL DACOutputFrameRaw(uint32_t, uint32_t, uint16_t *) {
    return 0;
}
#ifndef PARTIAL_LIBRARY
EXPORT uint32_t PELDAQ_CALL DACOutputClose(uint32_t, uint32_t) {
    return 0;
}
#endif
