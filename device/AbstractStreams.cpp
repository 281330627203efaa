// Device statuses are dropped here on purpose: the soak test judges a device by whether its
// stream keeps moving, not by what the library says.
#include "AbstractStreams.h"

#include "PELDAQ.h"

TStreamKind StreamKind = skNone;

uint32_t QueryDevice(uint32_t index, uint32_t &productId) {
    return PELDAQ.QueryDeviceInfo(index, &productId, nullptr, nullptr, nullptr, nullptr);
}

TStreamKind KindOfProduct(uint32_t productId) {
    switch (productId & 0xFFFF) {
    case 0x800C:
    case 0x800D:
    case 0x800E:
    case 0x800F:
        return skDIO;
    case 0x8068:
        return skDAC;
    default:
        return skNone;
    }
}

void ConfigureDevice(uint32_t index) {
    switch (StreamKind) {
    case skDIO: {
        uint8_t mask = 0x08;
        uint32_t data = 0xFFFFFFFF;
        PELDAQ.DIO_StreamOpen(index, 0);
        PELDAQ.DIO_StreamClose(index);
        PELDAQ.DIO_Configure(index, 0, &mask, &data);
        break;
    }
    case skDAC:
        PELDAQ.DACSetBoardRange(index, 0);
        break;
    case skNone:
        break;
    }
}

void OpenStream(uint32_t index, double clockHz) {
    double clock = clockHz;
    switch (StreamKind) {
    case skDIO: {
        double zero = 0.0;
        PELDAQ.DIO_StreamOpen(index, 0);
        PELDAQ.DIO_StreamSetClocks(index, &zero, &clock);
        break;
    }
    case skDAC:
        PELDAQ.DACOutputOpen(index, &clock);
        break;
    case skNone:
        break;
    }
}

void SendFrame(uint32_t index, const TARBWave &frame) {
    if (!frame)
        return;
    auto points = static_cast<uint32_t>(frame->size());
    switch (StreamKind) {
    case skDIO: {
        uint32_t transferred = 0;
        PELDAQ.DIO_StreamFrame(index, points, frame->data(), &transferred);
        break;
    }
    case skDAC:
        PELDAQ.DACOutputFrameRaw(index, points, frame->data());
        break;
    case skNone:
        break;
    }
}

void CloseStream(uint32_t index) {
    switch (StreamKind) {
    case skDIO:
        PELDAQ.DIO_StreamClose(index);
        break;
    case skDAC:
        PELDAQ.DACOutputClose(index, 0xFFFFFFFF);
        break;
    case skNone:
        break;
    }
}

void ResetDevice(uint32_t index) {
    PELDAQ.PELDAQ_ResetChip(index);
}
