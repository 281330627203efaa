#include "RateBands.h"

#include <algorithm>
#include <cmath>

namespace {

// Walks the rates once, moving to the next band at its boundary: no division per rate, so a
// live refresh of a full table stays in the tens of microseconds.
template <typename TTable>
void Accumulate(const TTable &table, int32_t widthHz, std::vector<TBand> &bands) {
    const int32_t width = ClampBandWidth(widthHz);
    const int32_t count = BandCount(width);
    bands.assign(static_cast<size_t>(count), TBand{});
    int32_t band = 0;
    int64_t end = int64_t{MinRateHz} + width; // first rate of the next band, or beyond it
    bands[0].FirstHz = MinRateHz;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const int32_t hz = k * 100;
        while (hz >= end) {
            ++band;
            end += width;
            bands[static_cast<size_t>(band)].FirstHz = hz;
        }
        TBand &b = bands[static_cast<size_t>(band)];
        b.LastHz = hz;
        const auto &entry = table[static_cast<size_t>(k)];
        b.Tests += entry.Tests;
        b.Resets += entry.Resets;
    }
}

} // namespace

void AddTable(TRateTotals &sum, const TRateStats &table) {
    for (size_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        sum[k].Resets += table[k].Resets;
        sum[k].Tests += table[k].Tests;
    }
}

int32_t ClampBandWidth(int32_t widthHz) {
    return std::clamp(widthHz, MinBandWidthHz, MaxBandWidthHz);
}

int32_t BandCount(int32_t widthHz) {
    return (MaxRateHz - MinRateHz) / ClampBandWidth(widthHz) + 1;
}

int32_t BandOf(double rateHz, int32_t widthHz) {
    const double band = std::floor((rateHz - MinRateHz) / ClampBandWidth(widthHz));
    if (!(band >= 0)) // also NaN
        return 0;
    return static_cast<int32_t>(std::min<double>(band, BandCount(widthHz) - 1));
}

void MakeBands(const TRateTotals &totals, int32_t widthHz, std::vector<TBand> &bands) {
    Accumulate(totals, widthHz, bands);
}

void MakeBands(const TRateStats &table, int32_t widthHz, std::vector<TBand> &bands) {
    Accumulate(table, widthHz, bands);
}
