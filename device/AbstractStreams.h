// Stream kinds and the device operations every caller uses. This module owns StreamKind and is
// the only place that calls the library's configuration and streaming functions; the two kinds
// of device look the same to callers through it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

enum TStreamKind : uint8_t { skNone = 0, skDIO = 1, skDAC = 2 };

// Set once at start-up, before any kind-dependent operation; read-only afterwards.
extern TStreamKind StreamKind;

// Asks the library for the only device present.
constexpr uint32_t OnlyDevice = 0xFFFFFFFD;

// The frame type: a reference-counted array of samples whose length is its number of points.
// Nobody writes to a frame once it has been built.
using TARBWave = std::shared_ptr<std::vector<uint16_t>>;

uint32_t QueryDevice(uint32_t index, uint32_t &productId);
TStreamKind KindOfProduct(uint32_t productId);
void ConfigureDevice(uint32_t index);
void OpenStream(uint32_t index, double clockHz);
void SendFrame(uint32_t index, const TARBWave &frame);
void CloseStream(uint32_t index);
void ResetDevice(uint32_t index);
