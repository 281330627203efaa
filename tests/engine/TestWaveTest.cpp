// The test frame's known sample values, checked against an independent long-double evaluation
// of the chirp.
#include "TestWave.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

TEST(TestWave, KnownSamples) {
    TARBWave wave;
    BuildWave(wave);
    ASSERT_TRUE(wave);
    ASSERT_EQ(wave->size(), 11264u);
    const std::vector<uint16_t> &w = *wave;
    // At both ends the envelope is near zero, leaving the centre 32767 with its lowest bit
    // replaced by the index's parity: 32766 at even samples, 32767 at odd ones. Sample 5632 is the
    // middle, where the envelope peaks.
    struct Case {
        size_t index;
        uint16_t value;
    } cases[] = {{0, 32766}, {1, 32767},    {2, 32766},     {5632, 1132},
                 {5686, 6},  {5065, 64717}, {11262, 32766}, {11263, 32767}};
    for (const Case &c : cases)
        EXPECT_EQ(w[c.index], c.value) << "sample " << c.index;
    EXPECT_EQ(*std::min_element(w.begin(), w.end()), 6);
    EXPECT_EQ(*std::max_element(w.begin(), w.end()), 64717);
}

TEST(TestWave, LowestBitTogglesAndShapeMatchesAnIndependentEvaluation) {
    TARBWave wave;
    BuildWave(wave);
    const long double pi = 3.14159265358979323846264338327950288L;
    long double phi = 0;
    for (size_t i = 0; i < wave->size(); ++i) {
        uint16_t s = (*wave)[i];
        ASSERT_EQ(s % 2, i % 2) << "sample " << i;
        // Same chirp in closed form: the phase is a sum of linearly falling increments.
        long double t = static_cast<long double>(i) / 11264;
        // The increment is added before the sine is taken, so sample 0 already has phase 2 * pi *
        // 55 / 44100, about 0.0078.
        phi += 2 * pi * (55.0L + t * (13.75L - 55.0L)) / 44100;
        long double v = std::sin(phi) * 32767.0L / 2 * (1 - std::cos(2 * pi * t)) + 32767.0L;
        auto expected = static_cast<uint16_t>(std::nearbyint(v));
        // The lowest bit carries the toggle checked above, so only the upper 15 bits are compared
        // with the rounded value.
        ASSERT_EQ(s & 0xFFFE, expected & 0xFFFE) << "sample " << i;
    }
    EXPECT_NEAR(static_cast<double>(phi), 55.17, 0.01);
}

TEST(TestWave, EveryBuildIsANewIdenticalFrame) {
    TARBWave a, b;
    BuildWave(a);
    BuildWave(b);
    // Both frames are alive here, so differing addresses prove separate storage.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(*a, *b);
}
