/*
 * Condenses finished device runs into figures, threshold results, an exit status and readable
 * text. SummarizeDevice comes first: it copies a run's outcome, adds up its rate table and judges
 * it. SummarizeBatch then needs all device summaries in place, merges their thresholds and picks
 * the one reason for the exit status. SummaryText only formats what those two have stored. Two
 * tables are kept apart throughout: the log's own, behind the reported counts, and a judged copy
 * that may also hold the test cut short by the stop.
 */
#include "SoakSummary.h"

#include "RateBands.h"
#include "RunReport.h"
#include "SoakExit.h"
#include "SoakText.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

namespace {

constexpr size_t WorstRatesShown = 10;

// The stop stamp is the log name's second stamp, so that the two never disagree.
std::string StopStampOf(const TDeviceRun &r) {
    const std::string &start = r.Run.StartStamp();
    const std::string &name = r.Result.LogName;
    const std::string prefix = start + " to ";
    // The name must hold the start stamp, " to " and 15 more characters. Any other name, such as
    // one left empty when no log was made, gets the present time instead.
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size() + 15)
        return name.substr(prefix.size(), 15);
    return TimeStamp();
}

std::time_t TimeOf(const std::string &stamp) {
    std::time_t t = 0;
    // A stamp that cannot be read gives the present time, so callers get a usable time in every
    // case.
    if (!StampTime(stamp, t))
        t = std::time(nullptr);
    return t;
}

// Seconds to the millisecond.
double Millis(double seconds) {
    // 1.23456 becomes 1234.56, is rounded to 1235 and gives 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

double PerTest(int64_t resets, int64_t tests) {
    // No tests give 0, which looks like a perfect figure; callers must keep the test count or a
    // judged flag beside it.
    return tests > 0 ? static_cast<double>(resets) / static_cast<double>(tests) : 0.0;
}

} // namespace

// The limit is the rate to reject, and the rate to accept lies below it by the discrimination
// factor: a limit of 0.02 with a factor of 2 gives 0.01. Discrimination must not be zero. Without
// a limit both rates are 0.
TSequentialPlan SequentialPlanOf(const TOptions &o) {
    TSequentialPlan plan;
    plan.Lambda1 = o.MaxResetsPerTest.value_or(0);
    plan.Lambda0 = plan.Lambda1 / o.Discrimination;
    plan.Alpha = o.Alpha;
    plan.Beta = o.Beta;
    return plan;
}

namespace {

// The device's thresholds, judged on its judged table (its log's and the cut test).
// The table a device is judged on: its log's, with the test the stop cut short as one more test
// at its rate when the device needed resets in it and some test completed.
struct TJudged {
    TRateStats Table{};
    int64_t Tests = 0;
    int64_t Resets = 0;
    // Empty as long as no rate has a completed test, which is how JudgeThresholds tells that there
    // is nothing to judge.
    std::optional<TRateFigure> WorstRate;
};

// Fills a fresh j: the totals are added to what it holds, so a used one would count twice. The
// Tests and cut-test fields of d must already be set.
void JudgedTable(const TDeviceSummary &d, const TRateStats &log, TJudged &j) {
    // A copy, so that the cut test added below does not reach the log's own table.
    j.Table = log;
    // Without a completed test nothing is judged (never a pass); the cut test does not change it.
    if (d.CutTestResets > 0 && d.Tests > 0) {
        // The clamp keeps a rate outside the table, or one never set, from indexing past the range
        // the loop below walks.
        const int32_t k = std::clamp(RateIndexOf(d.CutTestHz), MinRateIndex, MaxRateIndex);
        // With 99 tests and 1 reset in the log and 4 resets in the cut test, the device is judged
        // on 5 resets in 100 tests, 0.05, and not on 1 in 99.
        j.Table[static_cast<size_t>(k)].Tests += 1;
        j.Table[static_cast<size_t>(k)].Resets += static_cast<int32_t>(d.CutTestResets);
    }
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const TRateStat &s = j.Table[static_cast<size_t>(k)];
        if (s.Tests == 0)
            continue;
        const TRateFigure rate{k * 100, s.Tests, s.Resets};
        j.Tests += s.Tests;
        j.Resets += s.Resets;
        // Strictly greater, so of several equally bad rates the lowest one is named.
        if (!j.WorstRate || rate.PerTest() > j.WorstRate->PerTest())
            j.WorstRate = rate;
    }
}

// Appends one result for each threshold that was asked for, in a fixed order that the batch takes
// over. d.Sequential must be set before the call, since a decided verdict overrides the first
// threshold. A threshold with nothing to judge is not held, so a run without a completed test
// cannot pass one of the per-test limits.
void JudgeThresholds(TDeviceSummary &d, const TOptions &o, const TJudged &judged) {
    const std::optional<TRateFigure> &worstRate = judged.WorstRate;
    if (o.MaxResetsPerTest) {
        TThresholdResult t;
        t.Name = "max_resets_per_test";
        t.Limit = *o.MaxResetsPerTest;
        t.Where = d.Label;
        t.Judged = judged.Tests > 0;
        t.Value = PerTest(judged.Resets, judged.Tests);
        // A figure equal to the limit still holds; only the stall threshold further down treats
        // equality as exceeded.
        t.Held = t.Judged && t.Value <= t.Limit;
        // A sequential verdict decides in place of the plain threshold.
        if (d.Sequential && d.Sequential->Verdict != TVerdict::Undecided)
            t.Held = d.Sequential->Verdict == TVerdict::Accept;
        d.Thresholds.push_back(t);
    }
    if (o.MaxRateResetsPerTest) {
        TThresholdResult t;
        t.Name = "max_rate_resets_per_test";
        t.Limit = *o.MaxRateResetsPerTest;
        t.Judged = worstRate.has_value();
        t.Where = d.Label;
        if (worstRate) {
            t.Value = worstRate->PerTest();
            t.Hz = worstRate->Hz;
            t.Tests = worstRate->Tests;
            t.Where += Format(" at %d Hz", worstRate->Hz);
        }
        // Without a rate Value was never measured, so Judged has to be part of the test.
        t.Held = t.Judged && t.Value <= t.Limit;
        d.Thresholds.push_back(t);
    }
    if (o.MaxBandResetsPerTest) {
        TThresholdResult t;
        t.Name = "max_band_resets_per_test";
        t.Limit = *o.MaxBandResetsPerTest;
        t.Where = d.Label;
        std::vector<TBand> bands;
        // The bands are made from the judged table before the counter below takes the name judged
        // and hides the parameter.
        MakeBands(judged.Table, o.BandWidthHz, bands);
        int64_t judged = 0;
        for (const TBand &band : bands) {
            // A band with too few tests says little: with a minimum of 50, one with 1 reset in 3
            // tests is passed over and not taken as 0.33. If every band is passed over, the
            // threshold stays unjudged and so not held.
            if (band.Tests < o.MinBandTests)
                continue;
            ++judged;
            // The first band with enough tests is taken whatever its figure, so a device without
            // resets still counts as judged and names a band.
            if (!t.Judged || band.ResetsPerTest() > t.Value) {
                t.Judged = true;
                t.Value = band.ResetsPerTest();
                t.FirstHz = band.FirstHz;
                t.LastHz = band.LastHz;
                t.Tests = band.Tests;
            }
        }
        t.BandsJudged = judged;
        if (t.Judged)
            t.Where += Format(" at %d to %d Hz", *t.FirstHz, *t.LastHz);
        t.Held = t.Judged && t.Value <= t.Limit;
        d.Thresholds.push_back(t);
    }
    if (o.MaxStallSeconds) {
        // A run was watched however few tests it completed: a device that never moved has the
        // longest stall of all.
        TThresholdResult t;
        t.Name = "max_stall_seconds";
        t.Limit = *o.MaxStallSeconds;
        t.Where = d.Label;
        t.Judged = true;
        t.Value = d.LongestStallS;
        // A stall that lasted the limit exceeds it: that is when the run is ended.
        t.Held = t.Value < t.Limit;
        d.Thresholds.push_back(t);
    }
}

} // namespace

// Call it once the run has ended and its Result, StopTime and EndedBy are filled in. The steps
// depend on their order: the log's totals come before the judged table, and the sequential result
// before the thresholds.
TDeviceSummary SummarizeDevice(TDeviceRun &r, const TOptions &o,
                               const std::optional<TSequentialResult> &sequential) {
    TDeviceSummary d;
    const TRunStats &stats = r.Run.Stats();
    d.Device = r.Device;
    d.Label = r.Label();
    d.StartStamp = r.Run.StartStamp();
    d.StopStamp = StopStampOf(r);
    d.Start = TimeOf(d.StartStamp);
    d.Stop = TimeOf(d.StopStamp);
    // Taken from the run's time points and not from the two stamps, which hold whole seconds only.
    d.DurationS = std::chrono::duration<double>(r.StopTime - r.Run.StartTime()).count();
    d.EndedBy = r.EndedBy;
    d.StopResets = r.Result.StopResets;
    d.CutTestResets = r.Result.CutTestResets;
    d.CutTestHz = r.Result.CutTestHz;
    d.FailedTests = stats.FailedTests.load();
    d.ResetsOfFailedTests = stats.UnchargedResets.load();
    d.LastFailureStatus = stats.LastFailure.load();
    d.GaveUp = r.Result.GaveUp;
    d.Log = PathText(r.Result.LogPath);
    d.LogWritten = r.Result.Written;
    d.LogError = r.Result.Error;
    // The provisional log matters only when the final one was not written. The error code form of
    // exists() does not throw; a failed look counts as not kept.
    if (!r.Result.Written) {
        std::error_code ec;
        d.ProvisionalLog = PathText(r.Run.Provisional().Path());
        d.ProvisionalKept = std::filesystem::exists(r.Run.Provisional().Path(), ec);
    }
    d.ProvisionalFailures = r.ProvisionalFailures;
    d.ProvisionalError = r.ProvisionalError;
    // This error comes from the result of the stop, the one above from the run itself; they are
    // kept apart because both can occur.
    d.ProvisionalNotRemoved = r.Result.ProvisionalError;
    d.HostLate = stats.HostLate.load();
    d.Stalls = r.Run.Stalls();
    d.StallS = std::chrono::duration<double>(r.Run.StallTime()).count();
    d.LongestStallS = std::chrono::duration<double>(r.Run.LongestStall()).count();
    d.EventsFailures = r.Run.Events().Failures();
    d.EventsUnwritten = r.Run.Events().Unwritten();
    // The error text is taken over only together with a failure count, so an empty EventsError
    // goes with no failures.
    if (d.EventsFailures > 0)
        d.EventsError = r.Run.Events().Error();
    if (!r.Result.EventsPath.empty())
        d.Events = PathText(r.Result.EventsPath);

    // The figures of the log itself: its table after the stop.
    std::vector<TRateFigure> withResets;
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
        const TRateStat &s = stats.RateStats[static_cast<size_t>(k)];
        if (s.Tests == 0)
            continue;
        const TRateFigure rate{k * 100, s.Tests, s.Resets};
        // The totals are added up from the table, not read from the running counter, so they agree
        // with the rates listed beside them.
        d.Tests += s.Tests;
        d.Resets += s.Resets;
        ++d.RatesTested;
        if (s.Resets > 0)
            withResets.push_back(rate);
    }
    // Worst figure first. Of 1 reset in 10 tests and 10 in 100, the second leads, as more tests
    // stand behind it. Full ties keep the order of rising rate, which is why the sort is stable.
    std::stable_sort(withResets.begin(), withResets.end(), [](const auto &a, const auto &b) {
        if (a.PerTest() != b.PerTest())
            return a.PerTest() > b.PerTest();
        return a.Tests > b.Tests;
    });
    // Cut only after sorting, so the worst ones remain; RatesTested has already counted every
    // rate.
    if (withResets.size() > WorstRatesShown)
        withResets.resize(WorstRatesShown);
    d.WorstRates = std::move(withResets);
    // Estimated from the log's counts without the cut test, so this figure can be lower than the
    // one the thresholds are judged on.
    d.PerTest = EstimateRate(d.Resets, d.Tests, o.ConfidenceLevel);
    auto judged = std::make_unique<TJudged>(); // the table is large
    JudgedTable(d, stats.RateStats, *judged);

    if (o.Sequential) {
        const TSequentialTest test(SequentialPlanOf(o));
        TSequentialResult result;
        // A verdict reached during the run stands, with the counts it was reached at; tests
        // completed afterwards do not reopen it.
        if (sequential && sequential->Verdict != TVerdict::Undecided) {
            result = *sequential;
        } else {
            // The last tests may have completed after the driver's latest look.
            result.Tests = judged->Tests;
            result.Resets = judged->Resets;
            result.Verdict = test.Judge(judged->Tests, judged->Resets);
        }
        // Both lines depend on the number of tests, so they are worked out at the count the
        // verdict belongs to, also for one taken over from the driver.
        result.AcceptLine = test.AcceptLine(result.Tests);
        result.RejectLine = test.RejectLine(result.Tests);
        d.Sequential = result;
    }

    JudgeThresholds(d, o, *judged);
    return d;
}

// Can be called again on the same summary: the thresholds, status and reason are all rebuilt from
// the devices.
void SummarizeBatch(TSummary &s, const TOptions &o) {
    s.ConfidenceLevel = o.ConfidenceLevel;
    int64_t tests = 0, resets = 0;
    for (const TDeviceSummary &d : s.Devices) {
        tests += d.Tests;
        resets += d.Resets;
    }
    // Pooled, so each device weighs by its tests: 0 resets in 100 and 30 in 300 give 30 in 400,
    // 0.075, not the mean of the two rates, 0.05.
    s.PerTest = EstimateRate(resets, tests, o.ConfidenceLevel);

    // The batch's thresholds: held when every device held; the worst judged figure.
    s.Thresholds.clear();
    for (const TDeviceSummary &d : s.Devices) {
        for (const TThresholdResult &t : d.Thresholds) {
            auto it = std::find_if(s.Thresholds.begin(), s.Thresholds.end(),
                                   [&](const auto &b) { return b.Name == t.Name; });
            if (it == s.Thresholds.end()) {
                TThresholdResult batch;
                batch.Name = t.Name;
                batch.Limit = t.Limit;
                // Starts as held because every device, this first one too, is then combined with
                // it by "and".
                batch.Held = true;
                s.Thresholds.push_back(batch);
                it = std::prev(s.Thresholds.end());
            }
            it->Held = it->Held && t.Held;
            // An unjudged device can make the batch fail but brings no figure. The first judged
            // one is taken even at 0, and a later one replaces it only when worse, together with
            // its place and rates.
            if (t.Judged && (!it->Judged || t.Value > it->Value)) {
                it->Judged = true;
                it->Value = t.Value;
                it->Where = t.Where;
                it->Hz = t.Hz;
                it->FirstHz = t.FirstHz;
                it->LastHz = t.LastHz;
                it->Tests = t.Tests;
            }
        }
    }

    // The checks below run from the gravest outcome to the mildest and the first match returns, so
    // their order is the precedence of the exit statuses. A device that stopped answering hides an
    // unwritten log, and that hides a signal or an exceeded threshold.
    s.ExitStatus = exOk;
    s.Reason.clear();
    for (const TDeviceSummary &d : s.Devices)
        if (d.EndedBy == TEndedBy::NotAnswering) {
            s.ExitStatus = exNotAnswering;
            s.Reason = d.Label + NotAnsweringText(d);
            return;
        }
    for (const TDeviceSummary &d : s.Devices)
        if (!d.LogWritten) {
            s.ExitStatus = exLogNotWritten;
            s.Reason = d.Label + ": the log could not be written: " + d.LogError;
            return;
        }
    // A signal before the limit (or before a sequential verdict) is no pass.
    for (const TDeviceSummary &d : s.Devices) {
        const bool undecided = d.Sequential && d.Sequential->Verdict == TVerdict::Undecided;
        // A signal is the normal way to end a run with neither a limit nor an open sequential
        // test; such a run goes on to the verdict and threshold checks.
        if (d.EndedBy == TEndedBy::Interrupted && (o.Limited() || undecided)) {
            s.ExitStatus = exInterrupted;
            s.Reason = d.Label +
                       Format(" was interrupted by a signal after %lld test%s, before ",
                              (long long)d.Tests, d.Tests == 1 ? "" : "s") +
                       (o.Limited() ? "its limit" : "its sequential verdict");
            return;
        }
    }
    // Ends with the same status as a failed threshold, but comes first so that the reason gives
    // the reject line and not the plain limit.
    for (const TDeviceSummary &d : s.Devices)
        if (d.Sequential && d.Sequential->Verdict == TVerdict::Reject) {
            s.ExitStatus = exThreshold;
            s.Reason =
                d.Label + Format(": the sequential test rejected it: %lld resets in %lld "
                                 "tests, on or above the reject line (%s)",
                                 (long long)d.Sequential->Resets, (long long)d.Sequential->Tests,
                                 Ratio(d.Sequential->RejectLine).c_str());
            return;
        }
    for (const TThresholdResult &t : s.Thresholds)
        if (!t.Held) {
            s.ExitStatus = exThreshold;
            s.Reason = "threshold " + t.Name + Format(" %s: ", Ratio(t.Limit).c_str()) +
                       (t.Judged ? Format("exceeded, %s at ", Ratio(t.Value).c_str()) + t.Where
                                 : std::string("not held, nothing to judge (no completed test, "
                                               "or no band with enough tests)"));
            // A device accepted by the sequential test is not what failed; name the one that did.
            for (const TDeviceSummary &d : s.Devices)
                for (const TThresholdResult &dt : d.Thresholds)
                    if (dt.Name == t.Name && !dt.Held && dt.Judged && dt.Where != t.Where)
                        s.Reason = "threshold " + t.Name +
                                   Format(" %s: exceeded, %s at ", Ratio(t.Limit).c_str(),
                                          Ratio(dt.Value).c_str()) +
                                   dt.Where;
            return;
        }
}

namespace {

// The names must match those set in JudgeThresholds letter for letter; whatever is not listed gets
// the band title.
std::string ThresholdTitle(const std::string &name) {
    if (name == "max_resets_per_test")
        return "resets per test";
    if (name == "max_rate_resets_per_test")
        return "resets per test at any rate";
    if (name == "max_stall_seconds")
        return "longest stall in seconds";
    return "resets per test in any band";
}

} // namespace

// Begins with a space because the text is put straight after a device label. GaveUp tells resets
// that did not release the device from a row of failed tests.
std::string NotAnsweringText(const TDeviceSummary &d) {
    if (d.GaveUp)
        return Format(" stopped answering: %d watchdog or stop resets in a row did not release it",
                      ResetsToGiveUp);
    return Format(" stopped answering: %d tests in a row failed (the library's status %u)",
                  FailedTestsToGiveUp, d.LastFailureStatus);
}

std::string LevelText(double level) {
    // The level is a fraction: 0.95 is passed on as 95.
    return Ratio(level * 100) + "%";
}

std::string RateText(const TRateEstimate &rate, double level) {
    return Ratio(rate.Rate) + " per test, " + LevelText(level) + " interval " +
           Ratio(rate.Interval.Lower) + " to " + Ratio(rate.Interval.Upper);
}

// Expects SummarizeBatch to have run, as the pooled estimate and the batch thresholds come from
// there. Lines belonging to a device are indented below its own line.
std::vector<std::string> SummaryText(const TSummary &s) {
    std::vector<std::string> lines;
    for (const TDeviceSummary &d : s.Devices) {
        lines.push_back(
            d.Label +
            Format(": %lld tests at %d rates, %lld resets charged", (long long)d.Tests,
                   d.RatesTested, (long long)d.Resets) +
            (d.Tests > 0 ? " (" + RateText(d.PerTest, s.ConfidenceLevel) + ")" : "") +
            Format(", %llu reset%s while stopping, %lld in the test the stop cut short, %lld "
                   "failed test%s, host late %lld time%s, %lld stall%s (%s s, longest %s s); "
                   "ended: %s",
                   (unsigned long long)d.StopResets, d.StopResets == 1 ? "" : "s",
                   (long long)d.CutTestResets, (long long)d.FailedTests,
                   d.FailedTests == 1 ? "" : "s", (long long)d.HostLate.value_or(0),
                   d.HostLate.value_or(0) == 1 ? "" : "s", (long long)d.Stalls,
                   d.Stalls == 1 ? "" : "s", Ratio(Millis(d.StallS)).c_str(),
                   Ratio(Millis(d.LongestStallS)).c_str(), EndedByText(d.EndedBy)));
        if (d.LogWritten)
            lines.push_back("  log: " + d.Log);
        if (d.Sequential) {
            const TSequentialResult &q = *d.Sequential;
            lines.push_back(
                Format("  sequential test: %s at %lld tests with %lld resets (accept at or "
                       "below %s, reject at or above %s)",
                       q.Verdict == TVerdict::Undecided ? "did not decide" : VerdictName(q.Verdict),
                       (long long)q.Tests, (long long)q.Resets, Ratio(q.AcceptLine).c_str(),
                       Ratio(q.RejectLine).c_str()) +
                (q.Verdict == TVerdict::Undecided ? "; judged by the plain threshold" : ""));
        }
    }
    // With a single device this line would only repeat the figures already given.
    if (s.Devices.size() > 1 && s.PerTest.Known())
        lines.push_back(Format("all devices: %lld tests, %lld resets charged (",
                               (long long)s.PerTest.Tests, (long long)s.PerTest.Resets) +
                        RateText(s.PerTest, s.ConfidenceLevel) + ")");
    // Every threshold gets a line, held or not, while the batch's reason names only one that
    // failed.
    for (const TThresholdResult &t : s.Thresholds) {
        const std::string title = ThresholdTitle(t.Name);
        if (!t.Judged)
            lines.push_back(Format("threshold: %s at most %s: not held, nothing to judge",
                                   title.c_str(), Ratio(t.Limit).c_str()));
        else
            lines.push_back(Format("threshold: %s at most %s: %s (%s, %s)", title.c_str(),
                                   Ratio(t.Limit).c_str(), t.Held ? "held" : "exceeded",
                                   Ratio(t.Value).c_str(), t.Where.c_str()));
    }
    return lines;
}
