/*
 * Turns the live counters of the running devices into progress text. One reading of the clock
 * serves the whole report, so all devices are shown against the same elapsed and remaining time.
 * The figures are built as separate fields in a terse or a full wording: a terminal gets them as a
 * block to redraw, any other output gets one joined line per device. The counters are read while
 * the runs go on, so the figures of one line need not belong to the same instant.
 */
#include "SoakProgress.h"

#include "SoakOutput.h"
#include "SoakText.h"

#include <algorithm>

namespace {

std::string Seconds(Clock::duration d) {
    return Clock3(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// 30 tests in 90 seconds are 1.5 minutes and give 20.0; a report at the very start gives 0 and
// does not divide by zero.
double PerMinute(int64_t tests, Clock::duration elapsed) {
    const double minutes = std::chrono::duration<double>(elapsed).count() / 60.0;
    return minutes > 0 ? static_cast<double>(tests) / minutes : 0.0;
}

// What is left of a limit, or empty without one.
std::string LeftText(const TOptions &o, const TPlan &plan, Clock::time_point now) {
    std::string left;
    // The largest time point stands for no deadline. A deadline already past is shown as zero, not
    // as a negative time.
    if (plan.Deadline != Clock::time_point::max())
        left = Seconds(std::max(Clock::duration::zero(), plan.Deadline - now)) + " left";
    if (o.Tests > 0) {
        // The device furthest behind decides. With a limit of 100 and devices at 40 and 55 tests,
        // 60 are left. Starting from the limit itself keeps the result from going below zero when
        // every device has passed it.
        int64_t fewest = o.Tests;
        for (const auto &run : Runs)
            fewest = std::min(fewest, run->Run.Stats().Tests.load());
        left +=
            (left.empty() ? "" : ", ") + Format("%lld tests left", (long long)(o.Tests - fewest));
    }
    return left;
}

// How far the verdicts are: more tests without a reset to accept, more resets to reject.
void VerdictFields(const TSequentialTest &test, int64_t tests, int64_t resets, bool terse,
                   std::vector<std::string> &fields) {
    const TVerdict verdict = test.Judge(tests, resets);
    // Once a verdict is reached the distances to both lines no longer matter, so only its name is
    // added.
    if (verdict != TVerdict::Undecided) {
        fields.push_back(terse ? std::string(VerdictName(verdict))
                               : Format("verdict: %s", VerdictName(verdict)));
        return;
    }
    const long long accept = test.TestsToAccept(tests, resets);
    const long long reject = test.ResetsToReject(tests, resets);
    if (terse) {
        // Two fields, so that a narrow terminal can keep the first and drop the second. The comma
        // is part of the text because terse fields are joined by spaces alone.
        fields.push_back(Format("accept in %lld clean tests,", accept));
        fields.push_back(Format("reject at +%lld resets", reject));
    } else {
        fields.push_back(Format("sequential test: accept after %lld more tests without a reset, "
                                "reject after %lld more resets",
                                accept, reject));
    }
}

// A device's figures, each a field of its own: on a terminal joined by spaces and left out
// whole where the width ends, otherwise joined by commas.
std::vector<std::string> DeviceFigures(const TDeviceRun &r, Clock::duration elapsed, bool terse,
                                       const std::optional<TSequentialTest> &sequential) {
    const TRunStats &stats = r.Run.Stats();
    const int64_t tests = stats.Tests.load();
    const int64_t charged = stats.ChargedResets.load();
    const int32_t pending = stats.Resets.load();
    // EndedBy is read only once Finished reads true. An ended device gives a single field, without
    // rate, stall or verdict.
    if (r.Finished.load())
        return {Format("%lld tests, %lld resets, ended (%s)", (long long)tests, (long long)charged,
                       EndedByText(r.EndedBy))};
    std::vector<std::string> fields;
    const double perMinute = PerMinute(tests, elapsed);
    // Resets of the test still running are shown beside the charged ones, not added to them, and
    // the sequential test below is given the charged count alone.
    const std::string inThisTest = pending > 0 ? Format(" (+%d in this test)", pending) : "";
    if (terse) {
        fields = {Format("%lld tests", (long long)tests), Format("%.1f/min", perMinute),
                  Format("%d Hz", r.Rate.load()),
                  Format("resets %lld", (long long)charged) + inThisTest};
    } else {
        fields = {Format("%lld tests (%.1f/min)", (long long)tests, perMinute),
                  Format("rate %d Hz", r.Rate.load()),
                  Format("%lld resets charged", (long long)charged) + inThisTest};
    }
    fields.push_back(Format("frames %d/%d", r.Reps.load(), FramesPerTest));
    const int64_t failed = stats.FailedTests.load();
    if (failed > 0)
        fields.push_back(Format(terse ? "failed %lld" : "%lld failed tests", (long long)failed));
    const int64_t late = stats.HostLate.load();
    if (late > 0)
        fields.push_back(
            Format(terse ? "host late %lld" : "host late %lld times", (long long)late));
    const auto seconds = [](Clock::duration d) {
        return ShortDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
    };
    // A stall (the device stuck, resets or not) is said as such; a stream held up by a busy host
    // only as no progress.
    const auto stalled = std::chrono::milliseconds(r.StalledMs.load());
    // A current stall takes precedence over missing progress. The second case needs more than one
    // whole check interval: at 2000 ms, a stream still for 2000 ms shows nothing and one still for
    // 2500 ms is shown, with the part below a second cut off.
    if (const Clock::duration stall = r.Run.CurrentStall(); stall > Clock::duration::zero())
        fields.push_back("stalled for " + seconds(stall));
    else if (stalled > std::chrono::milliseconds(r.IntervalMs.load()))
        fields.push_back("no progress for " + seconds(stalled));
    if (const int64_t stalls = r.Run.Stalls(); stalls > 0)
        fields.push_back(Format(terse ? "stalls %lld (%s)" : "%lld stalls (%s in all)",
                                (long long)stalls, seconds(r.Run.StallTime()).c_str()));
    if (sequential)
        VerdictFields(*sequential, tests, charged, terse, fields);
    if (r.Stopping.load())
        fields.push_back("stopping");
    return fields;
}

std::string Joined(const std::vector<std::string> &fields, const char *separator) {
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i)
        text += (i == 0 ? "" : separator) + fields[i];
    return text;
}

} // namespace

void ShowProgress(const TOptions &o, const TPlan &plan, Clock::time_point started,
                  const std::optional<TSequentialTest> &sequential) {
    const auto now = Clock::now();
    const auto elapsed = now - started;
    const std::string left = LeftText(o, plan, now);
    if (Out.Terminal()) {
        std::vector<std::vector<std::string>> lines;
        lines.push_back({Seconds(elapsed) + (left.empty() ? "" : " ")});
        if (!left.empty())
            lines.back().push_back(left);
        for (const auto &run : Runs) {
            lines.push_back(DeviceFigures(*run, elapsed, true, sequential));
            // The index is put into the first field, not added as one of its own, so it cannot be
            // parted from the test count. DeviceFigures returns at least one field in every case,
            // which front() needs.
            lines.back().front() = Format("%2u: ", run->Device.Index) + lines.back().front();
        }
        Out.Progress(lines);
        return;
    }
    for (const auto &run : Runs)
        Out.Line(Seconds(elapsed) + " " + run->Label() + ": " +
                 Joined(DeviceFigures(*run, elapsed, false, sequential), ", ") +
                 (left.empty() ? "" : ", " + left));
}
