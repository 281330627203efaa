// Statuses are passed on to the callers, which judge a device by whether its stream keeps moving
// and whether the library says it played at all.
#include "AbstractStreams.h"

#include "PELDAQ.h"

#include <array>
#include <atomic>

TStreamKind StreamKind = skNone;

namespace {
// Kinds of their own; atomics because each device's worker reads its entry on its own thread.
std::array<std::atomic<TStreamKind>, 32> OwnKinds{};

// The first non-zero status of a sequence of calls.
uint32_t First(uint32_t a, uint32_t b) {
    return a != 0 ? a : b;
}
} // namespace

void SetStreamKindOf(uint32_t index, TStreamKind kind) {
    if (index < OwnKinds.size())
        OwnKinds[index].store(kind);
}

TStreamKind StreamKindOf(uint32_t index) {
    if (index < OwnKinds.size()) {
        const TStreamKind own = OwnKinds[index].load(std::memory_order_relaxed);
        if (own != skNone)
            return own;
    }
    return StreamKind;
}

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

uint32_t ConfigureDevice(uint32_t index) {
    switch (StreamKindOf(index)) {
    case skDIO: {
        uint8_t mask = 0x08;
        uint32_t data = 0xFFFFFFFF;
        // The open and close only bring the port to a known state; their statuses do not matter.
        PELDAQ.DIO_StreamOpen(index, 0);
        PELDAQ.DIO_StreamClose(index);
        return PELDAQ.DIO_Configure(index, 0, &mask, &data);
    }
    case skDAC:
        return PELDAQ.DACSetBoardRange(index, 0);
    case skNone:
        break;
    }
    return 0;
}

uint32_t OpenStream(uint32_t index, double clockHz) {
    double clock = clockHz;
    switch (StreamKindOf(index)) {
    case skDIO: {
        double zero = 0.0;
        const uint32_t opened = PELDAQ.DIO_StreamOpen(index, 0);
        return First(opened, PELDAQ.DIO_StreamSetClocks(index, &zero, &clock));
    }
    case skDAC:
        return PELDAQ.DACOutputOpen(index, &clock);
    case skNone:
        break;
    }
    return 0;
}

uint32_t SendFrame(uint32_t index, const TARBWave &frame) {
    if (!frame)
        return 0;
    auto points = static_cast<uint32_t>(frame->size());
    switch (StreamKindOf(index)) {
    case skDIO: {
        uint32_t transferred = 0;
        return PELDAQ.DIO_StreamFrame(index, points, frame->data(), &transferred);
    }
    case skDAC:
        return PELDAQ.DACOutputFrameRaw(index, points, frame->data());
    case skNone:
        break;
    }
    return 0;
}

uint32_t CloseStream(uint32_t index) {
    switch (StreamKindOf(index)) {
    case skDIO:
        return PELDAQ.DIO_StreamClose(index);
    case skDAC:
        return PELDAQ.DACOutputClose(index, 0xFFFFFFFF);
    case skNone:
        break;
    }
    return 0;
}

uint32_t ResetDevice(uint32_t index) {
    return PELDAQ.PELDAQ_ResetChip(index);
}
