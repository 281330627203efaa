// The comparison of two sets of logs: a band's verdict from its counts, the step across bands
// (only judged bands count, and a finding that is one of many tries fades), the overall line and
// the allowed regression, tables banded the way the view bands them, and seeded simulations of
// the false alarms with equal rates and the detection of a band three times worse. The figures
// themselves are checked against SciPy by rate_statistics_scipy.py.
#include "RateStatistics.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace {

TBand Band(int32_t b, int64_t tests, int64_t resets) {
    return TBand{MinRateHz + b * 1000, MinRateHz + b * 1000 + 900, tests, resets};
}

TRunComparison CompareOne(TBand base, TBand cand, TCompareSettings settings = {}) {
    TRunComparison result;
    CompareBands({base}, {cand}, settings, result);
    return result;
}

TEST(RateStatistics, BandVerdictFollowsTheCounts) {
    struct TCase {
        int64_t BaseTests, BaseResets, CandTests, CandResets;
        TBandVerdict Verdict;
    };
    const TCase cases[] = {
        {9, 0, 250, 200, TBandVerdict::bvNotJudged},              // too few baseline tests
        {250, 25, 9, 9, TBandVerdict::bvNotJudged},               // too few candidate tests
        {0, 0, 0, 0, TBandVerdict::bvNotJudged},                  // no tests at all
        {250, 25, 250, 75, TBandVerdict::bvWorse},                // three times worse
        {250, 75, 250, 25, TBandVerdict::bvBetter},               // three times better
        {250, 0, 250, 0, TBandVerdict::bvTooFewResets},           // nothing to go by
        {250, 3, 250, 5, TBandVerdict::bvTooFewResets},           // could hide a doubling
        {100000, 10000, 100000, 10050, TBandVerdict::bvNoChange}, // a doubling is ruled out
        {255, 77, 3, 1, TBandVerdict::bvNotJudged},               // the band of three tests
    };
    for (const TCase &c : cases) {
        const TRunComparison r =
            CompareOne(Band(0, c.BaseTests, c.BaseResets), Band(0, c.CandTests, c.CandResets));
        ASSERT_EQ(r.Bands.size(), 1u);
        EXPECT_EQ(r.Bands[0].Verdict, c.Verdict)
            << c.BaseResets << "/" << c.BaseTests << " vs " << c.CandResets << "/" << c.CandTests
            << ": " << BandVerdictName(r.Bands[0].Verdict);
        // With the ratio 1 allowed, a band exceeds exactly when it is found worse.
        EXPECT_EQ(r.Bands[0].Exceeds, c.Verdict == TBandVerdict::bvWorse);
        EXPECT_EQ(r.Regression(), c.Verdict == TBandVerdict::bvWorse);
    }
}

TEST(RateStatistics, OnlyJudgedBandsShareTheFalseDiscoveryStep) {
    // 25 vs 42 resets in 250 tests each: p about 0.018, a finding when it is the only try.
    const TBand lone = Band(0, 250, 25);
    const TBand worse = Band(0, 250, 42);
    const TRunComparison alone = CompareOne(lone, worse);
    ASSERT_LT(alone.Bands[0].Ratio.PWorse, 0.05);
    EXPECT_EQ(alone.Bands[0].Verdict, TBandVerdict::bvWorse);

    // Beside 99 unchanged bands it is one of 100 tries and no longer a finding...
    std::vector<TBand> base{lone}, cand{worse};
    for (int32_t b = 1; b < 100; ++b) {
        base.push_back(Band(b, 250, 25));
        cand.push_back(Band(b, 250, 25));
    }
    TRunComparison many;
    CompareBands(base, cand, {}, many);
    EXPECT_EQ(many.Judged, 100);
    EXPECT_EQ(many.Worse, 0);
    EXPECT_GT(many.Bands[0].QWorse, DefaultFalseDiscoveryRate);
    EXPECT_FALSE(many.Regression());

    // ...but 99 bands too thin to judge are no tries at all.
    for (int32_t b = 1; b < 100; ++b) {
        base[static_cast<size_t>(b)] = Band(b, 3, 1);
        cand[static_cast<size_t>(b)] = Band(b, 3, 0);
    }
    CompareBands(base, cand, {}, many);
    EXPECT_EQ(many.Judged, 1);
    EXPECT_EQ(many.Bands[0].Verdict, TBandVerdict::bvWorse);
    EXPECT_EQ(many.Bands[5].Verdict, TBandVerdict::bvNotJudged);
    EXPECT_DOUBLE_EQ(many.Bands[0].QWorse, many.Bands[0].Ratio.PWorse);
}

TEST(RateStatistics, OverallLineAndTheAllowedRegression) {
    // Three times worse: ratio 3 with an interval of about 1.9 to 4.8.
    for (const double allowed : {1.0, 1.5, 4.0, 10.0}) {
        TCompareSettings settings;
        settings.MaxRatio = allowed;
        const TRunComparison r = CompareOne(Band(0, 250, 25), Band(0, 250, 75), settings);
        const TBandComparison &o = r.Overall;
        EXPECT_DOUBLE_EQ(o.Ratio.Ratio, 3.0);
        EXPECT_EQ(o.Verdict, TBandVerdict::bvWorse);
        // The overall line exceeds exactly when its interval lies above the allowed ratio.
        EXPECT_EQ(o.Exceeds, o.Ratio.Interval.Lower > allowed) << allowed;
        EXPECT_EQ(r.Regression(), o.Exceeds || r.Bands[0].Exceeds) << allowed;
    }
    TCompareSettings settings;
    settings.MaxRatio = 1.5;
    EXPECT_TRUE(CompareOne(Band(0, 250, 25), Band(0, 250, 75), settings).Regression());
    settings.MaxRatio = 4;
    EXPECT_FALSE(CompareOne(Band(0, 250, 25), Band(0, 250, 75), settings).Regression());

    // Bands that differ in both directions can add up to no change overall.
    TRunComparison mixed;
    CompareBands({Band(0, 250, 25), Band(1, 250, 75)}, {Band(0, 250, 75), Band(1, 250, 25)}, {},
                 mixed);
    EXPECT_EQ(mixed.Worse, 1);
    EXPECT_EQ(mixed.Better, 1);
    EXPECT_EQ(mixed.Overall.Baseline.Tests, 500);
    EXPECT_EQ(mixed.Overall.Candidate.Resets, 100);
    EXPECT_DOUBLE_EQ(mixed.Overall.Ratio.Ratio, 1.0);
    EXPECT_NE(mixed.Overall.Verdict, TBandVerdict::bvWorse);
    EXPECT_TRUE(mixed.Regression()); // the worse band is beyond the ratio 1 allowed
}

TEST(RateStatistics, NoFigureWithoutTestsAndNoThrowOnBadInput) {
    const TRateEstimate none = EstimateRate(0, 0);
    EXPECT_FALSE(none.Known());
    EXPECT_TRUE(std::isnan(none.Interval.Lower) && std::isnan(none.Interval.Upper));
    EXPECT_TRUE(std::isnan(PoissonInterval(3, 10, 1.0).Upper));
    EXPECT_TRUE(std::isnan(PoissonInterval(-1, 10).Lower));
    const TRatioEstimate r = CompareRates(3, 0, 1, 10);
    EXPECT_TRUE(std::isnan(r.Ratio) && std::isnan(r.Interval.Lower));
    EXPECT_EQ(r.PWorse, 1);
    EXPECT_EQ(PRatioAbove(3, 10, 1, 10, std::nan("")), 1);
    // Neither side reset: nothing is known of the ratio.
    const TRatioEstimate zero = CompareRates(0, 250, 0, 250);
    EXPECT_EQ(zero.Interval.Lower, 0);
    EXPECT_TRUE(std::isinf(zero.Interval.Upper));
    EXPECT_EQ(zero.PWorse, 1);
    EXPECT_EQ(zero.PBetter, 1);
    // Sides banded differently are not compared band by band.
    TRunComparison result;
    CompareBands({Band(0, 250, 1)}, {Band(1, 250, 1)}, {}, result);
    EXPECT_TRUE(result.Bands.empty());
    EXPECT_EQ(result.Overall.Baseline.Tests, 250);
}

TEST(RateStatistics, TablesAreBandedLikeTheView) {
    auto base = std::make_unique<TRateTotals>();
    auto cand = std::make_unique<TRateTotals>();
    // Band 0 of the default width is 44 100 .. 87 700 Hz, band 1 starts at 87 760 Hz.
    (*base)[441] = {2, 100};
    (*base)[877] = {3, 100};
    (*base)[878] = {5, 50};
    (*cand)[600] = {9, 200};
    (*cand)[MaxRateIndex] = {1, 40};
    TRunComparison r;
    CompareTables(*base, *cand, {}, r);
    ASSERT_EQ(r.Bands.size(), 100u);
    EXPECT_EQ(r.Bands[0].Baseline.Tests, 200);
    EXPECT_EQ(r.Bands[0].Baseline.Resets, 5);
    EXPECT_EQ(r.Bands[0].Candidate.Resets, 9);
    EXPECT_EQ(r.Bands[1].Baseline.Tests, 50);
    EXPECT_EQ(r.Bands[99].Candidate.Tests, 40);
    EXPECT_EQ(r.Bands[99].LastHz, MaxRateHz);
    EXPECT_EQ(r.Overall.Baseline.Tests, 250);
    EXPECT_EQ(r.Overall.Candidate.Tests, 240);
    EXPECT_EQ(r.Judged, 1);
}

// Nights of 100 bands of 250 tests a side, resets drawn from Poisson laws, seeded.
struct TNights {
    explicit TNights(uint64_t seed) : Random(seed) {}
    // Compares one pair of nights; the band at bad has the candidate factor times worse.
    const TRunComparison &Compare(double baseRate, size_t bad, double factor) {
        Base.clear();
        Cand.clear();
        for (int32_t b = 0; b < 100; ++b) {
            const double cand = static_cast<size_t>(b) == bad ? baseRate * factor : baseRate;
            Base.push_back(Band(b, 250, Draw(250 * baseRate)));
            Cand.push_back(Band(b, 250, Draw(250 * cand)));
        }
        CompareBands(Base, Cand, {}, Result);
        return Result;
    }
    int64_t Draw(double mean) { return std::poisson_distribution<int64_t>(mean)(Random); }

    std::mt19937_64 Random;
    std::vector<TBand> Base, Cand;
    TRunComparison Result;
};

TEST(RateStatistics, EqualRatesRarelyRaiseAnAlarm) {
    constexpr int Runs = 400;
    constexpr double Q = DefaultFalseDiscoveryRate;
    TNights nights(20261219);
    int alarms = 0;
    for (int run = 0; run < Runs; ++run)
        alarms += nights.Compare(0.1, 100, 1).Worse > 0;
    // With every rate equal each alarm is false: its share is at most q, within three standard
    // errors of the share of Runs runs.
    const double share = static_cast<double>(alarms) / Runs;
    EXPECT_LE(share, Q + 3 * std::sqrt(Q * (1 - Q) / Runs)) << alarms << " of " << Runs;
}

TEST(RateStatistics, ABandThreeTimesWorseIsFound) {
    constexpr int Runs = 400;
    TNights nights(7);
    int found = 0;
    int otherAlarms = 0;
    for (int run = 0; run < Runs; ++run) {
        const TRunComparison &r = nights.Compare(0.1, 37, 3);
        found += r.Bands[37].Verdict == TBandVerdict::bvWorse;
        otherAlarms += r.Worse - (r.Bands[37].Verdict == TBandVerdict::bvWorse);
    }
    EXPECT_GE(found, Runs * 9 / 10);
    EXPECT_LE(otherAlarms, Runs / 10);

    // At half the rate the band is often missed, but then it says that it cannot tell.
    found = 0;
    int saidNoChange = 0;
    for (int run = 0; run < Runs; ++run) {
        const TBandVerdict v = nights.Compare(0.05, 37, 3).Bands[37].Verdict;
        found += v == TBandVerdict::bvWorse;
        saidNoChange += v == TBandVerdict::bvNoChange;
    }
    EXPECT_LT(found, Runs * 8 / 10);
    EXPECT_GT(found, Runs * 3 / 10);
    EXPECT_LE(saidNoChange, Runs / 50);
}

} // namespace
