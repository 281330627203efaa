/*
 * Turns reset and test counts of two sides into intervals, p-values and verdicts. CompareTables
 * groups both sides' per-rate sums into bands and hands them to CompareBands, which compares their
 * totals as one overall line and then, if the band edges agree, band by band. Compare fills in raw
 * figures only; JudgeOverall and JudgeBands turn them into verdicts afterwards, because the bands'
 * adjusted p-values need the raw ones of all judged bands. Tally counts verdicts and so runs last.
 * All state lives in the caller's TRunComparison.
 */
#include "RateStatistics.h"

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

namespace bm = boost::math;
// Errors set errno and return a value instead of throwing; the arguments are checked first, so
// none is expected.
using TPolicy = bm::policies::policy<bm::policies::domain_error<bm::policies::errno_on_error>,
                                     bm::policies::pole_error<bm::policies::errno_on_error>,
                                     bm::policies::overflow_error<bm::policies::errno_on_error>,
                                     bm::policies::evaluation_error<bm::policies::errno_on_error>,
                                     bm::policies::rounding_error<bm::policies::errno_on_error>>;
using TChiSquared = bm::chi_squared_distribution<double, TPolicy>;
using TBinomial = bm::binomial_distribution<double, TPolicy>;

constexpr double Infinity = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A NaN level fails both comparisons and so counts as invalid.
bool LevelValid(double level) {
    return level > 0 && level < 1;
}

// The candidate's share of the total resets were the true ratio exactly ratio, and its complement
// (the baseline's share), each computed without a subtraction from 1.
struct TShare {
    double Candidate;
    double Baseline;
};
// Ratio 2 with 100 candidate and 300 baseline tests gives c = 200 and b = 300, so shares 0.4 and
// 0.6. Callers make sure both test counts are positive, which keeps c + b above 0.
TShare ShareAt(double ratio, int64_t candidateTests, int64_t baselineTests) {
    const double c = ratio * static_cast<double>(candidateTests);
    const double b = static_cast<double>(baselineTests);
    return {c / (c + b), b / (c + b)};
}

// P(X >= k) and P(X <= k) for X binomial of n trials at share p (p.Candidate).
double UpperTail(int64_t k, int64_t n, TShare p) {
    // Also takes the case of no resets at all (n = 0), so k - 1 below is never negative.
    if (k <= 0)
        return 1;
    // Every reset falls to the candidate, so X = n. This must come before Candidate is used: an
    // infinite ratio leaves Candidate NaN (infinity over infinity) but Baseline 0.
    if (p.Baseline == 0)
        return 1;
    if (p.Candidate == 0)
        return 0;
    // The complement of the distribution at k - 1 is P(X > k - 1), that is P(X >= k). Asking for
    // it directly keeps digits that 1 - cdf would lose when the tail is tiny.
    return bm::cdf(
        bm::complement(TBinomial(static_cast<double>(n), p.Candidate), static_cast<double>(k - 1)));
}
double LowerTail(int64_t k, int64_t n, TShare p) {
    // X cannot exceed n. A baseline without resets ends here, since then k = n.
    if (k >= n)
        return 1;
    if (p.Candidate == 0)
        return 1;
    if (p.Baseline == 0)
        return 0;
    return bm::cdf(TBinomial(static_cast<double>(n), p.Candidate), static_cast<double>(k));
}

// The Clopper-Pearson bounds of the candidate's share k of n resets, as odds (share over its
// complement): the ratio's bounds once scaled by the sides' tests.
TInterval ShareOddsInterval(int64_t k, int64_t n, double level) {
    const double half = (1 - level) / 2;
    const auto kd = static_cast<double>(k);
    const auto nd = static_cast<double>(n);
    TInterval odds{0, Infinity};
    // With k = 0 the lower bound stays 0, and with k = n the upper one stays infinite; the beta
    // inverses would otherwise get a zero parameter.
    if (k > 0) {
        double rest = 0;
        // The inverse also stores 1 - share in rest, so the odds stay accurate for a share close
        // to 1. For k = n = 1 at level 0.95, share is 0.025 and rest 0.975, giving odds of about
        // 0.0256.
        const double share = bm::ibeta_inv(kd, nd - kd + 1, half, &rest, TPolicy());
        odds.Lower = share / rest;
    }
    if (k < n) {
        double rest = 0;
        const double share = bm::ibetac_inv(kd + 1, nd - kd, half, &rest, TPolicy());
        odds.Upper = share / rest;
    }
    return odds;
}

// Each comparison adds 0 or 1. Judged also includes the bands without change, which have no count
// of their own, and the overall line is not counted.
void Tally(TRunComparison &result) {
    result.Judged = result.Worse = result.Better = result.TooFewResets = 0;
    for (const TBandComparison &band : result.Bands) {
        result.Judged += band.Verdict != TBandVerdict::bvNotJudged;
        result.Worse += band.Verdict == TBandVerdict::bvWorse;
        result.Better += band.Verdict == TBandVerdict::bvBetter;
        result.TooFewResets += band.Verdict == TBandVerdict::bvTooFewResets;
    }
}

// A band's or the overall line's figures, before any step across bands: Q values unadjusted.
TBandComparison Compare(int32_t firstHz, int32_t lastHz, const TBand &baseline,
                        const TBand &candidate, const TCompareSettings &settings) {
    TBandComparison c;
    c.FirstHz = firstHz;
    c.LastHz = lastHz;
    c.Baseline = EstimateRate(baseline.Resets, baseline.Tests, settings.Level);
    c.Candidate = EstimateRate(candidate.Resets, candidate.Tests, settings.Level);
    c.Ratio = CompareRates(candidate.Resets, candidate.Tests, baseline.Resets, baseline.Tests,
                           settings.Level);
    c.PAboveMax = PRatioAbove(candidate.Resets, candidate.Tests, baseline.Resets, baseline.Tests,
                              settings.MaxRatio);
    // Bands left out of judging keep these raw values; for the others they are the input that
    // JudgeBands adjusts in place.
    c.QWorse = c.Ratio.PWorse;
    c.QBetter = c.Ratio.PBetter;
    c.QAboveMax = c.PAboveMax;
    return c;
}

// Found neither worse nor better: can the data tell a change of TellRatio?
TBandVerdict Undecided(const TBandComparison &c, double tellRatio) {
    const TInterval &r = c.Ratio.Interval;
    // The negated comparisons make a NaN bound count as wide. With tellRatio 2, an interval of 0.6
    // to 1.8 means no change, while 0.4 to 1.8 is wide because 0.4 lies below 0.5.
    const bool wide = !(r.Upper <= tellRatio) || !(r.Lower >= 1 / tellRatio);
    return wide ? TBandVerdict::bvTooFewResets : TBandVerdict::bvNoChange;
}

void JudgeOverall(TBandComparison &overall, const TCompareSettings &settings) {
    if (overall.Baseline.Tests < settings.MinTests || overall.Candidate.Tests < settings.MinTests)
        return;
    const double half = (1 - settings.Level) / 2;
    // Both tails include the observed count, so PWorse + PBetter is at least 1. With half below
    // 0.5 they cannot both pass, and the order of these tests does not matter.
    if (overall.Ratio.PWorse <= half)
        overall.Verdict = TBandVerdict::bvWorse;
    else if (overall.Ratio.PBetter <= half)
        overall.Verdict = TBandVerdict::bvBetter;
    else
        overall.Verdict = Undecided(overall, settings.TellRatio);
    overall.Exceeds = overall.PAboveMax <= half;
}

// The Benjamini-Hochberg step over the judged bands, once for each family of p-values.
void JudgeBands(std::vector<TBandComparison> &bands, const TCompareSettings &settings) {
    // Only judged bands enter the step: its factor is the number of p-values, so bands with too
    // few tests would raise the adjusted values of the rest.
    std::vector<size_t> judged;
    for (size_t i = 0; i < bands.size(); ++i)
        if (bands[i].Baseline.Tests >= settings.MinTests &&
            bands[i].Candidate.Tests >= settings.MinTests)
            judged.push_back(i);
    std::vector<double> p(judged.size());
    // All raw values are copied to p before any result is stored, so raw and adjusted may name the
    // same member.
    const auto adjust = [&](double TBandComparison::*raw, double TBandComparison::*adjusted) {
        for (size_t j = 0; j < judged.size(); ++j)
            p[j] = bands[judged[j]].*raw;
        const std::vector<double> q = AdjustBenjaminiHochberg(p);
        for (size_t j = 0; j < judged.size(); ++j)
            bands[judged[j]].*adjusted = q[j];
    };
    // QWorse and QBetter still hold Compare's raw p-values here and are overwritten. A second pass
    // over the same bands would adjust values already adjusted, so bands must come fresh from
    // Compare.
    adjust(&TBandComparison::QWorse, &TBandComparison::QWorse);
    adjust(&TBandComparison::QBetter, &TBandComparison::QBetter);
    adjust(&TBandComparison::PAboveMax, &TBandComparison::QAboveMax);
    for (size_t i : judged) {
        TBandComparison &band = bands[i];
        if (band.QWorse <= settings.Fdr)
            band.Verdict = TBandVerdict::bvWorse;
        else if (band.QBetter <= settings.Fdr)
            band.Verdict = TBandVerdict::bvBetter;
        else
            band.Verdict = Undecided(band, settings.TellRatio);
        // Kept apart from the verdict: with MaxRatio 1.5 a band can be found worse and still not
        // exceed.
        band.Exceeds = band.QAboveMax <= settings.Fdr;
    }
}

} // namespace

TInterval PoissonInterval(int64_t events, double exposure, double level) {
    if (!(exposure > 0) || events < 0 || !LevelValid(level))
        return {NaN, NaN};
    const double half = (1 - level) / 2;
    const auto k = static_cast<double>(events);
    TInterval interval;
    // A chi-squared distribution needs more than 0 degrees of freedom, so no events are handled
    // apart.
    interval.Lower = events == 0 ? 0 : bm::quantile(TChiSquared(2 * k), half) / 2 / exposure;
    // For 0 events in 100 tests at level 0.95 the quantile is about 7.38, so the upper bound is
    // 7.38 / 2 / 100, about 0.037 resets per test.
    interval.Upper = bm::quantile(bm::complement(TChiSquared(2 * k + 2), half)) / 2 / exposure;
    return interval;
}

TRateEstimate EstimateRate(int64_t resets, int64_t tests, double level) {
    TRateEstimate e;
    e.Resets = resets;
    e.Tests = tests;
    e.Rate = tests > 0 ? static_cast<double>(resets) / static_cast<double>(tests) : 0.0;
    e.Interval = PoissonInterval(resets, static_cast<double>(tests), level);
    return e;
}

TRatioEstimate CompareRates(int64_t candidateResets, int64_t candidateTests, int64_t baselineResets,
                            int64_t baselineTests, double level) {
    TRatioEstimate r;
    // On refusal PWorse and PBetter keep their default of 1, so missing data never counts as a
    // finding.
    if (candidateTests <= 0 || baselineTests <= 0 || candidateResets < 0 || baselineResets < 0 ||
        !LevelValid(level)) {
        r.Ratio = NaN;
        r.Interval = {NaN, NaN};
        return r;
    }
    const auto nc = static_cast<double>(candidateTests);
    const auto nb = static_cast<double>(baselineTests);
    const int64_t total = candidateResets + baselineResets;
    if (baselineResets > 0)
        r.Ratio = (static_cast<double>(candidateResets) / nc) /
                  (static_cast<double>(baselineResets) / nb);
    else
        r.Ratio = candidateResets > 0 ? Infinity : NaN;
    // One candidate reset in 100 tests against none in 300 gives lower odds of about 0.0256,
    // scaled by 300 / 100 to a ratio of about 0.077; the upper bound stays infinite.
    const TInterval odds = ShareOddsInterval(candidateResets, total, level);
    // odds = ratio x nc / nb
    r.Interval = {odds.Lower * nb / nc, odds.Upper * nb / nc};
    // At equal rates the candidate's expected share of the resets is its share of the tests, 0.25
    // for 100 against 300.
    const TShare even = ShareAt(1, candidateTests, baselineTests);
    r.PWorse = UpperTail(candidateResets, total, even);
    r.PBetter = LowerTail(candidateResets, total, even);
    return r;
}

double PRatioAbove(int64_t candidateResets, int64_t candidateTests, int64_t baselineResets,
                   int64_t baselineTests, double ratio) {
    if (candidateTests <= 0 || baselineTests <= 0 || candidateResets < 0 || baselineResets < 0 ||
        !(ratio >= 0))
        return 1;
    return UpperTail(candidateResets, candidateResets + baselineResets,
                     ShareAt(ratio, candidateTests, baselineTests));
}

std::vector<double> AdjustBenjaminiHochberg(std::span<const double> pValues) {
    const size_t m = pValues.size();
    std::vector<double> adjusted(m);
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN compares false with everything, which would break the ordering the sort relies on.
    const auto p = [&](size_t i) { return std::isnan(pValues[i]) ? 1.0 : pValues[i]; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p(a) < p(b); });
    // From the largest p-value down: q(i) = min over j >= i of m p(j) / j.
    double running = 1;
    // The p-values 0.01, 0.04, 0.03 are visited as 0.04 x 3/3 = 0.04, then 0.03 x 3/2 = 0.045,
    // held down to 0.04 by the running minimum, then 0.01 x 3/1 = 0.03. In input order the result
    // is 0.03, 0.04, 0.04.
    for (size_t rank = m; rank >= 1; --rank) {
        const size_t i = order[rank - 1];
        running = std::min(running, p(i) * static_cast<double>(m) / static_cast<double>(rank));
        adjusted[i] = running;
    }
    return adjusted;
}

const char *BandVerdictName(TBandVerdict verdict) {
    switch (verdict) {
    case TBandVerdict::bvNotJudged:
        return "not judged";
    case TBandVerdict::bvTooFewResets:
        return "too few resets";
    case TBandVerdict::bvNoChange:
        return "no change";
    case TBandVerdict::bvWorse:
        return "worse";
    case TBandVerdict::bvBetter:
        return "better";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

bool TRunComparison::Regression() const {
    return Overall.Exceeds ||
           std::any_of(Bands.begin(), Bands.end(), [](const auto &b) { return b.Exceeds; });
}

void CompareBands(const std::vector<TBand> &baseline, const std::vector<TBand> &candidate,
                  const TCompareSettings &settings, TRunComparison &result) {
    result.Settings = settings;
    result.Bands.clear();
    TBand base{MinRateHz, MaxRateHz, 0, 0};
    TBand cand{MinRateHz, MaxRateHz, 0, 0};
    for (const TBand &b : baseline) {
        base.Tests += b.Tests;
        base.Resets += b.Resets;
    }
    for (const TBand &b : candidate) {
        cand.Tests += b.Tests;
        cand.Resets += b.Resets;
    }
    result.Overall = Compare(MinRateHz, MaxRateHz, base, cand, settings);
    JudgeOverall(result.Overall, settings);
    // Equal counts do not prove equal bands: widths of 1 500 000 and 2 000 000 Hz both make three.
    // Hence each band's edges are compared too.
    bool same = baseline.size() == candidate.size();
    for (size_t i = 0; same && i < baseline.size(); ++i)
        same = baseline[i].FirstHz == candidate[i].FirstHz &&
               baseline[i].LastHz == candidate[i].LastHz;
    if (same) {
        result.Bands.reserve(baseline.size());
        for (size_t i = 0; i < baseline.size(); ++i)
            result.Bands.push_back(Compare(baseline[i].FirstHz, baseline[i].LastHz, baseline[i],
                                           candidate[i], settings));
        JudgeBands(result.Bands, settings);
    }
    // Also runs when the bands differ, so that a reused result does not keep old counts.
    Tally(result);
}

// Both sides use the same width, so their band edges agree and the bands are always compared.
void CompareTables(const TRateTotals &baseline, const TRateTotals &candidate,
                   const TCompareSettings &settings, TRunComparison &result) {
    std::vector<TBand> base;
    std::vector<TBand> cand;
    MakeBands(baseline, settings.BandWidthHz, base);
    MakeBands(candidate, settings.BandWidthHz, cand);
    CompareBands(base, cand, settings, result);
}
