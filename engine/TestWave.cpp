/*
 * Fills a new array sample by sample from a running phase and hands it to the caller only once
 * complete.
 */
#include "TestWave.h"

#include <cmath>
#include <numbers>

void BuildWave(TARBWave &frame) {
    constexpr double R = 44100.0;
    constexpr double F0 = 55.0;
    constexpr double F1 = 13.75;
    constexpr double A = 32767.0;
    constexpr double C = 32767.0;
    constexpr double TwoPi = 2.0 * std::numbers::pi;

    auto wave = std::make_shared<std::vector<uint16_t>>(WavePoints);
    const double base = TwoPi * F0 / R;
    const double slope = (F1 - F0) * TwoPi / R;
    double phi = 0.0;
    for (uint32_t i = 0; i < WavePoints; ++i) {
        double t = static_cast<double>(i) / WavePoints;
        double step = t * slope + base;
        // Summing the steps makes the pitch glide from 55 Hz towards 13.75 Hz; i * step would
        // sweep twice as far.
        phi = phi + step;
        double env = 1.0 - std::cos(TwoPi * t);
        // env runs from 0 to 2, so halving A keeps v within 0..65534, which fits uint16_t.
        double v = std::sin(phi) * A * 1.0 / 2.0 * env + C;
        // nearbyint rounds ties to even in the default rounding mode.
        auto s = static_cast<uint16_t>(std::nearbyint(v));
        (*wave)[i] = static_cast<uint16_t>((s & 0xFFFE) | (i & 1));
    }
    frame = std::move(wave);
}
