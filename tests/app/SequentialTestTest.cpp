// The sequential test's lines against Wald's closed forms, its verdicts against the likelihood
// ratio itself, and its operating characteristic by seeded simulation.
#include "SequentialTest.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

// Wald: with n tests and k resets, log LR = k ln(l1/l0) - n (l1 - l0); reject at or above
// ln((1 - b) / a), accept at or below ln(b / (1 - a)).
TVerdict ByLikelihoodRatio(const TSequentialPlan &p, int64_t n, int64_t k) {
    const double llr = static_cast<double>(k) * std::log(p.Lambda1 / p.Lambda0) -
                       static_cast<double>(n) * (p.Lambda1 - p.Lambda0);
    if (llr >= std::log((1 - p.Beta) / p.Alpha))
        return TVerdict::Reject;
    if (llr <= std::log(p.Beta / (1 - p.Alpha)))
        return TVerdict::Accept;
    return TVerdict::Undecided;
}

TEST(SequentialTest, LinesAreWaldsClosedForms) {
    // l1 = 1, l0 = 0.5, a = b = 0.1: slope 0.5 / ln 2, both intercepts ln 9 / ln 2.
    const TSequentialTest test({1.0, 0.5, 0.1, 0.1});
    EXPECT_NEAR(test.Slope(), 0.7213475204444817, 1e-12);
    EXPECT_NEAR(test.RejectIntercept(), 3.1699250014423126, 1e-12);
    EXPECT_NEAR(test.AcceptIntercept(), 3.1699250014423126, 1e-12);
    // Unequal risks: a = 0.05, b = 0.2 with l1 = 0.05, l0 = 0.025 (d = 2).
    const TSequentialTest uneven({0.05, 0.025, 0.05, 0.2});
    EXPECT_NEAR(uneven.Slope(), 0.025 / std::log(2.0), 1e-15);
    EXPECT_NEAR(uneven.RejectIntercept(), std::log(0.8 / 0.05) / std::log(2.0), 1e-12); // 4
    EXPECT_NEAR(uneven.AcceptIntercept(), std::log(0.95 / 0.2) / std::log(2.0), 1e-12);
}

TEST(SequentialTest, VerdictsFollowTheLines) {
    const TSequentialTest test({1.0, 0.5, 0.1, 0.1});
    struct TCase {
        int64_t Tests, Resets;
        TVerdict Want;
    };
    // Reject at k >= 3.17 + 0.7213 n, accept at k <= -3.17 + 0.7213 n.
    const TCase cases[] = {{0, 0, TVerdict::Undecided},      {0, 3, TVerdict::Undecided},
                           {0, 4, TVerdict::Reject},         {4, 0, TVerdict::Undecided},
                           {5, 0, TVerdict::Accept},         {10, 4, TVerdict::Accept},
                           {10, 5, TVerdict::Undecided},     {10, 10, TVerdict::Undecided},
                           {10, 11, TVerdict::Reject},       {1000, 718, TVerdict::Accept},
                           {1000, 719, TVerdict::Undecided}, {1000, 724, TVerdict::Undecided},
                           {1000, 725, TVerdict::Reject}};
    for (const TCase &c : cases)
        EXPECT_EQ(test.Judge(c.Tests, c.Resets), c.Want) << c.Tests << " tests, " << c.Resets;

    // Over a grid, for plans of several shapes, the lines give the likelihood ratio's verdict.
    const TSequentialPlan plans[] = {
        {1.0, 0.5, 0.1, 0.1}, {0.05, 0.025, 0.1, 0.1}, {0.2, 0.05, 0.05, 0.2}, {3, 2, 0.01, 0.3}};
    for (const TSequentialPlan &p : plans) {
        const TSequentialTest t(p);
        for (int64_t n = 0; n <= 400; n += 3)
            for (int64_t k = 0; k <= 400; ++k)
                ASSERT_EQ(t.Judge(n, k), ByLikelihoodRatio(p, n, k))
                    << "l1 " << p.Lambda1 << " l0 " << p.Lambda0 << ": " << n << " tests, " << k;
    }
}

TEST(SequentialTest, DistancesToTheVerdicts) {
    const TSequentialTest test({1.0, 0.5, 0.1, 0.1});
    // From the start: 5 clean tests accept; 4 resets in the first test reject.
    EXPECT_EQ(test.TestsToAccept(0, 0), 5);
    EXPECT_EQ(test.ResetsToReject(0, 0), 4);
    // In general: exactly the distance, checked by the verdict one step short of it.
    for (int64_t n = 0; n < 60; ++n)
        for (int64_t k = 0; k < 60; ++k) {
            if (test.Judge(n, k) != TVerdict::Undecided) {
                EXPECT_EQ(test.TestsToAccept(n, k), 0);
                EXPECT_EQ(test.ResetsToReject(n, k), 0);
                continue;
            }
            const int64_t m = test.TestsToAccept(n, k);
            EXPECT_EQ(test.Judge(n + m, k), TVerdict::Accept);
            EXPECT_NE(test.Judge(n + m - 1, k), TVerdict::Accept);
            const int64_t r = test.ResetsToReject(n, k);
            EXPECT_EQ(test.Judge(n + 1, k + r), TVerdict::Reject);
            EXPECT_NE(test.Judge(n + 1, k + r - 1), TVerdict::Reject);
        }
}

TEST(SequentialTest, RefusesPlansItCannotJudge) {
    // Extreme but sound: tiny rates, rates a hair apart, a tiny risk.
    const TSequentialPlan good[] = {{0.05, 0.025, 0.1, 0.1},
                                    {1e-300, 5e-301, 0.1, 0.1},
                                    {1.0, std::nextafter(1.0, 0.0), 0.1, 0.1},
                                    {0.05, 0.025, 1e-300, 0.1}};
    for (const TSequentialPlan &p : good)
        EXPECT_EQ(TSequentialTest::Invalid(p), nullptr)
            << p.Lambda1 << " " << p.Lambda0 << " " << p.Alpha << " " << p.Beta;
    const TSequentialPlan bad[] = {{0.0, 0.0, 0.1, 0.1},
                                   {0.05, 0.05, 0.1, 0.1},
                                   {0.05, 0.1, 0.1, 0.1},
                                   {0.05, 0.025, 0.0, 0.1},
                                   {0.05, 0.025, 0.6, 0.5},
                                   {0.05, 0.025, 0.1, 1.0},
                                   // The acceptable rate underflowed to 0 (1e-300 / 1e300).
                                   {1e-300, 1e-300 / 1e300, 0.1, 0.1},
                                   // The rates' ratio overflows: the slope is 0, the
                                   // intercepts 0 too.
                                   {1e308, 1e-10, 0.1, 0.1},
                                   {1e300, 1e-300, 0.1, 0.1}};
    for (const TSequentialPlan &p : bad)
        EXPECT_NE(TSequentialTest::Invalid(p), nullptr)
            << p.Lambda1 << " " << p.Lambda0 << " " << p.Alpha << " " << p.Beta;
}

// The share of runs at the true rate lambda that end with verdict, each run a Poisson count of
// resets per test judged after every test.
double ShareEndingIn(const TSequentialTest &test, double lambda, TVerdict verdict, int runs,
                     uint64_t seed) {
    std::mt19937_64 random(seed);
    std::poisson_distribution<int64_t> resetsOfATest(lambda);
    int hits = 0;
    for (int run = 0; run < runs; ++run) {
        int64_t tests = 0, resets = 0;
        TVerdict found = TVerdict::Undecided;
        // A guard far beyond the expected length; a run cut there counts as no verdict.
        while (found == TVerdict::Undecided && tests < 1000000) {
            resets += resetsOfATest(random);
            ++tests;
            found = test.Judge(tests, resets);
        }
        hits += found == verdict;
    }
    return static_cast<double>(hits) / runs;
}

TEST(SequentialTest, OperatingCharacteristicMeetsTheRisks) {
    struct TCase {
        TSequentialPlan Plan;
        uint64_t Seed;
    };
    const TCase cases[] = {
        {{0.05, 0.025, 0.1, 0.1}, 1}, {{0.2, 0.1, 0.05, 0.2}, 2}, {{1.0, 0.25, 0.2, 0.05}, 3}};
    constexpr int Runs = 4000;
    for (const TCase &c : cases) {
        const TSequentialTest test(c.Plan);
        // At least 1 - risk, less three standard errors of the estimate.
        const auto floor = [](double p) { return p - 3 * std::sqrt(p * (1 - p) / Runs); };
        const double accept = ShareEndingIn(test, c.Plan.Lambda0, TVerdict::Accept, Runs, c.Seed);
        const double reject =
            ShareEndingIn(test, c.Plan.Lambda1, TVerdict::Reject, Runs, c.Seed + 100);
        EXPECT_GE(accept, floor(1 - c.Plan.Alpha)) << "at l0 = " << c.Plan.Lambda0;
        EXPECT_GE(reject, floor(1 - c.Plan.Beta)) << "at l1 = " << c.Plan.Lambda1;
        // Far from both rates the answer is all but certain.
        EXPECT_GE(ShareEndingIn(test, c.Plan.Lambda1 * 3, TVerdict::Reject, 500, c.Seed + 200),
                  0.99);
        EXPECT_GE(ShareEndingIn(test, c.Plan.Lambda0 / 10, TVerdict::Accept, 500, c.Seed + 300),
                  0.99);
    }
}

} // namespace
