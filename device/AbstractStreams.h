// Stream kinds and the device operations every caller uses. This module owns StreamKind and is
// the only place that calls the library's configuration and streaming functions; the two kinds
// of device look the same to callers through it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

enum TStreamKind : uint8_t { skNone = 0, skDIO = 1, skDAC = 2 };

// Set once at start-up, before any kind-dependent operation; read-only afterwards. The kind of
// every device that has none of its own (SetStreamKindOf).
extern TStreamKind StreamKind;

// Gives device index (0..31) a kind of its own, for a process that drives several devices. Call
// before any operation on that device; skNone makes it follow StreamKind again.
void SetStreamKindOf(uint32_t index, TStreamKind kind);
// The kind the operations use for index.
TStreamKind StreamKindOf(uint32_t index);

// Asks the library for the only device present.
constexpr uint32_t OnlyDevice = 0xFFFFFFFD;

// The frame type: a reference-counted array of samples whose length is its number of points.
// Nobody writes to a frame once it has been built.
using TARBWave = std::shared_ptr<std::vector<uint16_t>>;

uint32_t QueryDevice(uint32_t index, uint32_t &productId);
TStreamKind KindOfProduct(uint32_t productId);
// The operations return the library's status (0 success); with several calls, the first
// non-zero one. The calls themselves are made in full either way.
uint32_t ConfigureDevice(uint32_t index);
uint32_t OpenStream(uint32_t index, double clockHz);
uint32_t SendFrame(uint32_t index, const TARBWave &frame);
uint32_t CloseStream(uint32_t index);
uint32_t ResetDevice(uint32_t index);
