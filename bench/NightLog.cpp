/*
 * Builds result tables by drawing stalls at random per test instead of running a device. Both
 * tables take a rate's stall chance from the same model and are indexed by the clock in units of
 * 100 Hz; one simulates elapsed time, the other visits each rate once.
 */
#include "NightLog.h"

#include <cmath>
#include <random>

namespace bench {

namespace {

constexpr double FramePoints = 11264;

// Chance that one frame at clockHz stalls: the stand-in's default model, with two weak spots.
double StallChance(double clockHz) {
    // At 2.1 MHz this gives about 0.00024, raised twelvefold to 0.0029 below; at 4.41 MHz it is
    // 0.0005, raised 6.1 times to 0.00305.
    double chance = 0.0005 * clockHz / 4410000.0;
    if (clockHz > 2050000 && clockHz < 2230000)
        chance *= 12;
    if (clockHz > 3900000)
        chance *= 1 + (clockHz - 3900000) / 100000.0;
    return chance;
}

} // namespace

std::unique_ptr<TRateStats> NightTable(uint32_t seed, double hours) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> index(MinRateIndex, MaxRateIndex);
    double seconds = 0;
    int32_t k = index(random);
    // The test that crosses the end still counts in full; zero hours leave the table empty.
    while (seconds < hours * 3600) {
        const double clock = k * 100.0;
        std::binomial_distribution<int32_t> stalls(FramesPerTest, StallChance(clock));
        const int32_t resets = stalls(random);
        // A stall lasts until the watchdog's next tick, about 1.25 frame times.
        seconds +=
            FramesPerTest * FramePoints / clock + resets * 1.25 * FramePoints / clock + 0.002;
        TRateStat &entry = (*table)[static_cast<size_t>(k)];
        entry.Tests += 1;
        entry.Resets += resets;
        // The order of draws is part of what a seed reproduces, so reordering them changes the
        // table.
        k = index(random);
    }
    return table;
}

std::unique_ptr<TRateStats> FullTable() {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    std::mt19937 random(1);
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        std::binomial_distribution<int32_t> stalls(FramesPerTest, StallChance(k * 100.0));
        // From 1 to 40 tests, so no rate stays empty.
        const int32_t tests = 1 + static_cast<int32_t>(random() % 40);
        int32_t resets = 0;
        for (int32_t t = 0; t < tests; ++t)
            resets += stalls(random);
        (*table)[static_cast<size_t>(k)] = TRateStat{resets, tests};
    }
    return table;
}

} // namespace bench
