// How sure a resets-per-test figure is, and whether one set of logs (the candidate) resets more
// often than another (the baseline). All of it exact, from the distributions of Boost.Math:
// - a rate's interval is Garwood's exact Poisson interval from the chi-squared quantiles;
// - two rates are compared by their ratio candidate / baseline. Given the total resets K of both
//   sides, the candidate's share of them is binomial with p = r nc / (r nc + nb) for the true
//   ratio r (nc, nb the sides' tests), so the ratio's interval is the Clopper-Pearson interval of
//   that share, turned into a ratio, and the p-values are the binomial tails at p;
// - across bands, the Benjamini-Hochberg step keeps the expected share of false findings at q.
// Plain structs and functions, free of Qt; nothing here throws. The results view, the terminal
// runner's summary and its comparison read them.
#pragma once

#include "RateBands.h"

#include <cstdint>
#include <span>
#include <vector>

constexpr double DefaultConfidenceLevel = 0.95;
constexpr double DefaultFalseDiscoveryRate = 0.05;
// Fewer tests than this on either side of a band and the band is not judged.
constexpr int64_t DefaultMinBandTests = 10;
// A band neither found worse nor better whose ratio's interval still reaches beyond this factor
// (above it, or below its inverse) has too few resets to tell: a regression of that size could
// hide in it.
constexpr double DefaultTellRatio = 2.0;

// An interval [Lower, Upper]; Upper is +infinity when unbounded. NaN bounds: none can be given
// (no tests, or a level outside (0, 1)).
struct TInterval {
    double Lower = 0;
    double Upper = 0;
};

// Resets per test with its exact interval.
struct TRateEstimate {
    int64_t Resets = 0;
    int64_t Tests = 0;
    double Rate = 0; // Resets / Tests; 0 without tests
    TInterval Interval;
    bool Known() const { return Tests > 0; }
};

// Garwood's interval for the mean of a Poisson count seen as events, per unit of exposure, at
// level: [chi2(a/2; 2 events) / 2, chi2(1 - a/2; 2 events + 2) / 2] / exposure with a = 1 - level;
// the lower bound is 0 for no events. NaN bounds for exposure <= 0, events < 0 or a level outside
// (0, 1).
TInterval PoissonInterval(int64_t events, double exposure, double level = DefaultConfidenceLevel);
// The resets per test of a table, a band or a run: NaN bounds without tests.
TRateEstimate EstimateRate(int64_t resets, int64_t tests, double level = DefaultConfidenceLevel);

// The candidate's rate over the baseline's.
struct TRatioEstimate {
    // (resets / tests) of the candidate over the baseline's: +infinity when only the candidate
    // reset, NaN when neither side did or a side has no tests.
    double Ratio = 0;
    // Exact interval conditional on the total resets (Clopper-Pearson on the candidate's share):
    // [0, +infinity] when neither side reset, Lower 0 when the candidate did not, Upper +infinity
    // when the baseline did not. NaN when a side has no tests.
    TInterval Interval;
    double PWorse = 1;  // one-sided p-value of "the candidate's rate is above the baseline's"
    double PBetter = 1; // one-sided p-value of "the candidate's rate is below the baseline's"
};

// Compares candidate (resets, tests) with baseline (resets, tests) at level.
TRatioEstimate CompareRates(int64_t candidateResets, int64_t candidateTests, int64_t baselineResets,
                            int64_t baselineTests, double level = DefaultConfidenceLevel);
// The one-sided p-value of "the true ratio exceeds ratio": the chance, were it exactly ratio, of
// the candidate taking at least its share of the total resets. 1 when the candidate had none, or
// a side has no tests; ratio 1 gives TRatioEstimate::PWorse.
double PRatioAbove(int64_t candidateResets, int64_t candidateTests, int64_t baselineResets,
                   int64_t baselineTests, double ratio);

// Benjamini-Hochberg adjusted p-values (q-values), in the order given: the hypotheses whose
// adjusted value is at most q are the ones the step-up procedure rejects at false-discovery rate
// q. A NaN p-value counts as 1.
std::vector<double> AdjustBenjaminiHochberg(std::span<const double> pValues);

// What a band's comparison found.
enum class TBandVerdict : uint8_t {
    bvNotJudged,    // too few tests on one side (or both)
    bvTooFewResets, // judged, nothing found, and too few resets to rule out a change of TellRatio
    bvNoChange,     // judged, nothing found, and a change of TellRatio is ruled out
    bvWorse,        // the candidate resets more often (at false-discovery rate q)
    bvBetter,       // the candidate resets less often (at false-discovery rate q)
};
// "not judged", "too few resets", "no change", "worse", "better"
const char *BandVerdictName(TBandVerdict verdict);

struct TCompareSettings {
    double Level = DefaultConfidenceLevel;  // of every interval
    double Fdr = DefaultFalseDiscoveryRate; // q of the step across bands
    int64_t MinTests = DefaultMinBandTests; // per side, for a band to be judged
    double TellRatio = DefaultTellRatio;    // see DefaultTellRatio; above 1
    double MaxRatio = 1;                    // the regression allowed; see TBandComparison::Exceeds
    int32_t BandWidthHz = DefaultBandWidthHz; // CompareTables only
};

struct TBandComparison {
    int32_t FirstHz = 0; // the band's lowest rate (the overall line: the lowest of all)
    int32_t LastHz = 0;  // its highest
    TRateEstimate Baseline;
    TRateEstimate Candidate;
    TRatioEstimate Ratio;
    // Benjamini-Hochberg adjusted PWorse and PBetter among the judged bands; for the overall line
    // and bands not judged the unadjusted ones.
    double QWorse = 1;
    double QBetter = 1;
    // PRatioAbove(MaxRatio), and its adjusted value among the judged bands.
    double PAboveMax = 1;
    double QAboveMax = 1;
    TBandVerdict Verdict = TBandVerdict::bvNotJudged;
    // The ratio exceeds MaxRatio with significance: for a band, its QAboveMax is at most Fdr; for
    // the overall line, PAboveMax is at most (1 - Level) / 2, i.e. its interval lies above
    // MaxRatio. With MaxRatio 1 a band exceeds exactly when it is found worse.
    bool Exceeds = false;
};

struct TRunComparison {
    TCompareSettings Settings;
    std::vector<TBandComparison> Bands; // in increasing rate order
    // Every test of each side. Found worse (better) when its interval lies above (below) 1, i.e.
    // PWorse (PBetter) is at most (1 - Level) / 2.
    TBandComparison Overall;
    int32_t Judged = 0;
    int32_t Worse = 0;
    int32_t Better = 0;
    int32_t TooFewResets = 0;
    // The overall line or a band exceeds MaxRatio: a regression beyond what was allowed.
    bool Regression() const;
};

// Compares per-band sums of both sides; the bands must be the same on both sides (the same width
// from MakeBands), else result holds no bands and the overall line of the sums alone.
void CompareBands(const std::vector<TBand> &baseline, const std::vector<TBand> &candidate,
                  const TCompareSettings &settings, TRunComparison &result);
// Bands of settings.BandWidthHz from both sides' per-rate sums (any number of logs each, added
// with AddTable), then CompareBands.
void CompareTables(const TRateTotals &baseline, const TRateTotals &candidate,
                   const TCompareSettings &settings, TRunComparison &result);
