/*
 * Builds the JSON summaries of a batch and of a comparison as ordered trees and dumps each to one
 * string at the end. The small helpers each turn one kind of result into a subtree, and the two
 * public functions assemble those from the outside in. A figure that could not be determined is
 * mostly written as null under its usual key, while details that apply only to some runs are added
 * as extra keys when they exist. Readers therefore have to allow for both.
 */
#include "SoakJson.h"

#include "SoakText.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// Keys in the order written, so that the summary reads top-down.
using TJson = nlohmann::ordered_json;

// The library checks UTF-8 only when it dumps, far from where the text came in, so paths, names
// and messages are converted on entry.
TJson Text(const std::string &text) {
    return ValidUtf8(text);
}

// Resets per test with its interval; null without tests.
TJson RateJson(const TRateEstimate &rate) {
    if (!rate.Known())
        return nullptr;
    // The library reads a list of pairs that each start with a string as an object, so this gives
    // three keys, not an array of arrays.
    return {{"value", rate.Rate}, {"lower", rate.Interval.Lower}, {"upper", rate.Interval.Upper}};
}

// The labels in the order given.
TJson LabelsJson(const TRunLabels &labels) {
    // Made an object explicitly, so that no labels gives {} and not null. A repeated key would
    // keep its first place and take the last value.
    TJson j = TJson::object();
    for (const auto &[key, value] : labels)
        j[key] = Text(value);
    return j;
}

// The figure and its place are null when nothing was judged, so that a leftover number is not read
// as a result; limit, judged and held are present either way.
TJson ThresholdJson(const TThresholdResult &t) {
    TJson j = {{"limit", t.Limit},
               {"judged", t.Judged},
               {"value", t.Judged ? TJson(t.Value) : nullptr},
               {"where", t.Judged ? Text(t.Where) : nullptr},
               {"held", t.Held}};
    // These keys depend on the kind of threshold. A missing key says the figure does not apply,
    // which a 0 would not.
    if (t.Hz)
        j["hz"] = *t.Hz;
    if (t.FirstHz)
        j["first_hz"] = *t.FirstHz;
    if (t.LastHz)
        j["last_hz"] = *t.LastHz;
    if (t.Tests)
        j["tests"] = *t.Tests;
    if (t.BandsJudged)
        j["bands_judged"] = *t.BandsJudged;
    return j;
}

// The name is the key, so names must be unique within a list: of two equal ones the later would
// replace the earlier.
TJson ThresholdsJson(const std::vector<TThresholdResult> &thresholds) {
    TJson j = TJson::object();
    for (const TThresholdResult &t : thresholds)
        j[t.Name] = ThresholdJson(t);
    return j;
}

// Writes the keys every device has in one initialiser, then appends the conditional ones. Since
// the keys keep their insertion order, moving a block here moves it in the output.
TJson DeviceJson(const TDeviceSummary &d) {
    // An explicit array, so that a device without rates shows [] and not null.
    TJson worst = TJson::array();
    for (const TRateFigure &rate : d.WorstRates)
        worst.push_back({{"hz", rate.Hz},
                         {"tests", rate.Tests},
                         {"resets", rate.Resets},
                         {"resets_per_test", rate.PerTest()}});
    TJson j = {
        {"index", d.Device.Index},
        {"seed", d.Seed},
        {"product_id", Format("0x%04X", d.Device.ProductId)},
        {"name", Text(d.Device.Name)},
        {"kind", d.Device.Kind == skDAC ? "DAC" : "DIO"},
        {"start", IsoLocal(d.Start)},
        {"start_utc", IsoUtc(d.Start)},
        {"stop", IsoLocal(d.Stop)},
        {"stop_utc", IsoUtc(d.Stop)},
        {"duration_s", d.DurationS},
        {"ended_by", EndedByText(d.EndedBy)},
        {"tests", d.Tests},
        {"resets_charged", d.Resets},
        {"resets_per_test", RateJson(d.PerTest)},
        {"resets_while_stopping", d.StopResets},
        {"cut_test_resets", d.CutTestResets},
        {"failed_tests", d.FailedTests},
        {"resets_of_failed_tests", d.ResetsOfFailedTests},
        {"rates_tested", d.RatesTested},
        {"worst_rates", worst},
        {"log", Text(d.Log)},
        {"log_written", d.LogWritten},
    };
    // Tells the reader why the log named above is missing and where the provisional one is.
    if (!d.LogWritten) {
        j["log_error"] = Text(d.LogError);
        j["provisional_log"] = Text(d.ProvisionalLog);
    }
    // Independent of log_written: trouble with the provisional log is reported even when the final
    // log was written.
    if (d.ProvisionalFailures > 0) {
        j["provisional_log_failures"] = d.ProvisionalFailures;
        j["provisional_log_error"] = Text(d.ProvisionalError);
    }
    // Left out when no test failed and the device kept answering, since there is then no failure
    // for the status to describe.
    if (d.EndedBy == TEndedBy::NotAnswering || d.FailedTests > 0)
        j["last_failure_status"] = d.LastFailureStatus;
    if (!d.ProvisionalNotRemoved.empty())
        j["provisional_log_not_removed"] = Text(d.ProvisionalNotRemoved);
    if (d.Events)
        j["events"] = Text(*d.Events);
    // A missing key means there is no count, which differs from a count of 0.
    if (d.HostLate)
        j["host_late"] = *d.HostLate;
    j["stalls"] = d.Stalls;
    j["stall_s"] = d.StallS;
    j["longest_stall_s"] = d.LongestStallS;
    if (d.EventsFailures > 0) {
        j["events_failures"] = d.EventsFailures;
        j["events_unwritten"] = d.EventsUnwritten;
        j["events_error"] = Text(d.EventsError);
    }
    j["thresholds"] = ThresholdsJson(d.Thresholds);
    if (d.Sequential) {
        const TSequentialResult &q = *d.Sequential;
        // The key decided follows from the verdict and is given so that readers need not know the
        // verdict names.
        j["sequential"] = {{"verdict", VerdictName(q.Verdict)},
                           {"decided", q.Verdict != TVerdict::Undecided},
                           {"during_run", q.DuringRun},
                           {"tests", q.Tests},
                           {"resets", q.Resets},
                           {"accept_line", q.AcceptLine},
                           {"reject_line", q.RejectLine}};
    }
    return j;
}

} // namespace

namespace {

// A finite number, else null (an unbounded bound, an undefined or infinite ratio).
TJson Finite(double value) {
    // JSON has no notation for infinity or NaN. A ratio of 1.5 with an unbounded upper end gives
    // value 1.5 and upper null.
    return std::isfinite(value) ? TJson(value) : TJson(nullptr);
}

// The counts stay visible even when the rate is null, so 0 tests can be told from a missing side.
TJson SideJson(const TRateEstimate &rate) {
    return {{"tests", rate.Tests}, {"resets", rate.Resets}, {"resets_per_test", RateJson(rate)}};
}

// Used for the overall figures and for each band, so both have the same shape. The argument gate
// tells whether a maximum regression was set.
TJson ComparedJson(const TBandComparison &b, bool gate) {
    TJson j = {{"first_hz", b.FirstHz},
               {"last_hz", b.LastHz},
               {"baseline", SideJson(b.Baseline)},
               {"candidate", SideJson(b.Candidate)},
               {"ratio",
                {{"value", Finite(b.Ratio.Ratio)},
                 {"lower", Finite(b.Ratio.Interval.Lower)},
                 {"upper", Finite(b.Ratio.Interval.Upper)}}},
               {"p_worse", b.Ratio.PWorse},
               {"p_better", b.Ratio.PBetter},
               {"q_worse", b.QWorse},
               {"q_better", b.QBetter},
               {"verdict", BandVerdictName(b.Verdict)}};
    // Without a maximum there is nothing to exceed, and the three keys are absent instead of
    // false.
    if (gate) {
        j["p_above_max"] = b.PAboveMax;
        j["q_above_max"] = b.QAboveMax;
        j["exceeds"] = b.Exceeds;
    }
    return j;
}

} // namespace

std::string CompareJson(const TCompareSummary &s) {
    const TRunComparison &c = s.Comparison;
    const bool gate = s.MaxRegression.has_value();
    TJson bands = TJson::array();
    // Bands without tests on either side are dropped, by the same rule as in the JUnit report. The
    // totals such as bands_judged come from the comparison, not from the length of this array.
    for (const TBandComparison &b : c.Bands)
        if (b.Baseline.Tests > 0 || b.Candidate.Tests > 0)
            bands.push_back(ComparedJson(b, gate));
    TJson j = {
        {"format", 1},
        {"program", "tolvane-soak"},
        {"command", "compare"},
        {"version", s.Version},
        {"baseline_logs", s.BaselineLogs},
        {"candidate_logs", s.CandidateLogs},
        {"confidence_level", c.Settings.Level},
        {"false_discovery_rate", c.Settings.Fdr},
        {"min_band_tests", c.Settings.MinTests},
        {"band_width_hz", c.Settings.BandWidthHz},
        {"tell_ratio", c.Settings.TellRatio},
        {"max_regression", gate ? TJson(*s.MaxRegression) : TJson(nullptr)},
        {"overall", ComparedJson(c.Overall, gate)},
        {"bands", bands},
        {"bands_judged", c.Judged},
        {"bands_worse", c.Worse},
        {"bands_better", c.Better},
        {"bands_too_few_resets", c.TooFewResets},
        {"exit_status", s.ExitStatus},
        {"reason", s.Reason.empty() ? TJson(nullptr) : Text(s.Reason)},
    };
    return j.dump(2, ' ', false, TJson::error_handler_t::replace) + "\n";
}

std::string SummaryJson(const TSummary &s) {
    TJson devices = TJson::array();
    for (const TDeviceSummary &d : s.Devices)
        devices.push_back(DeviceJson(d));
    // Stays null when the batch had no sequential plan, so the key is present in both cases.
    TJson sequential = nullptr;
    if (s.SequentialPlan) {
        const TSequentialPlan &p = *s.SequentialPlan;
        // The plan holds the rates and risks; the slope and intercepts of the decision lines are
        // worked out by a test object made from it just for this, which is fed no results.
        const TSequentialTest test(p);
        sequential = {{"unacceptable_rate", p.Lambda1},
                      {"acceptable_rate", p.Lambda0},
                      {"discrimination", s.Discrimination.value_or(0)},
                      {"producer_risk", p.Alpha},
                      {"consumer_risk", p.Beta},
                      {"slope", test.Slope()},
                      {"reject_intercept", test.RejectIntercept()},
                      {"accept_intercept", test.AcceptIntercept()}};
    }
    // The conditional values wrap one side in TJson because a number and nullptr have no common
    // type. The rate and thresholds at this level are the batch's own; each device carries its own
    // set.
    TJson summary = {
        {"format", 2},
        {"program", "tolvane-soak"},
        {"version", s.Version},
        {"library", s.StandIn ? "stand-in" : "device library"},
        {"library_path", Text(s.Library)},
        {"start", IsoLocal(s.Start)},
        {"start_utc", IsoUtc(s.Start)},
        {"stop", IsoLocal(s.Stop)},
        {"stop_utc", IsoUtc(s.Stop)},
        {"duration_s", s.DurationS},
        {"seed", s.Seed},
        {"same_rates", s.SameRates},
        {"rates", {{"lowest_hz", s.RatesLowHz}, {"highest_hz", s.RatesHighHz}}},
        {"labels", LabelsJson(s.Labels)},
        {"start_rate_hz", s.StartRateHz},
        {"timeout", s.Timeout},
        {"auto_reset", s.AutoReset},
        {"limits",
         {{"duration_s", s.LimitDurationS ? TJson(*s.LimitDurationS) : nullptr},
          {"tests", s.LimitTests ? TJson(*s.LimitTests) : nullptr}}},
        {"sequential", sequential},
        {"interrupted", s.Interrupted},
        {"confidence_level", s.ConfidenceLevel},
        {"resets_per_test", RateJson(s.PerTest)},
        {"devices", devices},
        {"thresholds", ThresholdsJson(s.Thresholds)},
        {"exit_status", s.ExitStatus},
        {"reason", s.Reason.empty() ? nullptr : Text(s.Reason)},
    };
    if (!s.OutputError.empty())
        summary["output_error"] = Text(s.OutputError);
    // Replace, never throw: every text was made valid above, this is the last guard.
    return summary.dump(2, ' ', false, TJson::error_handler_t::replace) + "\n";
}
