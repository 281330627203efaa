#include "RateBands.h"

#include <algorithm>
#include <cmath>

namespace {

// Band by band, each summing its own stretch of rates: no division per rate and a plain inner
// loop the compiler vectorises, so a live refresh of a full table takes a few tens of
// microseconds.
template <typename TTable>
void Accumulate(const TTable &table, int32_t widthHz, std::vector<TBand> &bands) {
    const int32_t width = ClampBandWidth(widthHz);
    const int32_t count = BandCount(width);
    bands.resize(static_cast<size_t>(count));
    int32_t first = MinRateIndex;
    for (int32_t b = 0; b < count; ++b) {
        // Rates below MinRateHz + (b + 1) x width, in 100 Hz steps.
        const int64_t end = int64_t{MinRateHz} + int64_t{b + 1} * width;
        const auto last = static_cast<int32_t>(std::min<int64_t>((end - 1) / 100, MaxRateIndex));
        int64_t tests = 0;
        int64_t resets = 0;
        for (int32_t k = first; k <= last; ++k) {
            tests += table[static_cast<size_t>(k)].Tests;
            resets += table[static_cast<size_t>(k)].Resets;
        }
        bands[static_cast<size_t>(b)] = TBand{first * 100, last * 100, tests, resets};
        first = last + 1;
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
