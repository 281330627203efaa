// Rates grouped into bands for the results view: per-rate sums of any number of tables (logs of
// one device, or a running soak test's snapshot), and the tests and resets of each band of a
// chosen width across 44.1 kHz to 4.41 MHz. Free of Qt, like the reader.
#pragma once

#include "StreamThreads.h"

#include <array>
#include <cstdint>
#include <vector>

constexpr int32_t MinRateHz = MinRateIndex * 100; // 44 100 Hz
constexpr int32_t MaxRateHz = MaxRateIndex * 100; // 4 410 000 Hz
// 100 bands of 43.66 kHz cover the 4 365 900 Hz from the lowest to the highest rate.
constexpr int32_t DefaultBandWidthHz = 43660;
// One rate per band; narrower bands would hold none.
constexpr int32_t MinBandWidthHz = 100;
// One band holds every rate.
constexpr int32_t MaxBandWidthHz = MaxRateHz - MinRateHz + 100;

// Counts wide enough that any number of logs add up.
struct TRateTotal {
    int64_t Resets = 0;
    int64_t Tests = 0;
};
// Indexed by rate index like TRateStats. 700 KiB: keep it on the heap.
using TRateTotals = std::array<TRateTotal, MaxRateIndex + 1>;

// sum += table, entry by entry.
void AddTable(TRateTotals &sum, const TRateStats &table);

struct TBand {
    int32_t FirstHz = 0; // lowest rate in the band
    int32_t LastHz = 0;  // highest rate in the band
    int64_t Tests = 0;
    int64_t Resets = 0;
    // 0 for a band without tests; callers that must tell "no tests" apart look at Tests.
    double ResetsPerTest() const {
        return Tests > 0 ? static_cast<double>(Resets) / static_cast<double>(Tests) : 0.0;
    }
};

// Band b holds the rates from MinRateHz + b * width up to, not including, MinRateHz + (b + 1) *
// width. widthHz is clamped to MinBandWidthHz..MaxBandWidthHz.
int32_t ClampBandWidth(int32_t widthHz);
int32_t BandCount(int32_t widthHz);
// The band of a rate in hertz (any value; clamped to the first or last band).
int32_t BandOf(double rateHz, int32_t widthHz);

// Every band of the width, in increasing rate order, with its sums; bands is resized and reused.
void MakeBands(const TRateTotals &totals, int32_t widthHz, std::vector<TBand> &bands);
void MakeBands(const TRateStats &table, int32_t widthHz, std::vector<TBand> &bands);
