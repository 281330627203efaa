#include "SoakProgress.h"

#include "SoakOutput.h"
#include "SoakText.h"

#include <algorithm>

namespace {

std::string Seconds(Clock::duration d) {
    return Clock3(std::chrono::duration_cast<std::chrono::seconds>(d));
}

double PerMinute(int64_t tests, Clock::duration elapsed) {
    const double minutes = std::chrono::duration<double>(elapsed).count() / 60.0;
    return minutes > 0 ? static_cast<double>(tests) / minutes : 0.0;
}

// What is left of a limit, or empty without one.
std::string LeftText(const TOptions &o, const TPlan &plan, Clock::time_point now) {
    std::string left;
    if (plan.Deadline != Clock::time_point::max())
        left = Seconds(std::max(Clock::duration::zero(), plan.Deadline - now)) + " left";
    if (o.Tests > 0) {
        int64_t fewest = o.Tests;
        for (const auto &run : Runs)
            fewest = std::min(fewest, run->Run.Stats().Tests.load());
        left +=
            (left.empty() ? "" : ", ") + Format("%lld tests left", (long long)(o.Tests - fewest));
    }
    return left;
}

// How far the verdicts are: more tests without a reset to accept, more resets to reject.
std::string VerdictText(const TSequentialTest &test, int64_t tests, int64_t resets, bool terse) {
    const TVerdict verdict = test.Judge(tests, resets);
    if (verdict != TVerdict::Undecided)
        return terse ? Format(" %s", VerdictName(verdict))
                     : Format(", verdict: %s", VerdictName(verdict));
    const long long accept = test.TestsToAccept(tests, resets);
    const long long reject = test.ResetsToReject(tests, resets);
    return Format(terse ? " accept in %lld clean tests, reject at +%lld resets"
                        : ", sequential test: accept after %lld more tests without a reset, "
                          "reject after %lld more resets",
                  accept, reject);
}

std::string DeviceFigures(const TDeviceRun &r, Clock::duration elapsed, bool terse,
                          const std::optional<TSequentialTest> &sequential) {
    const TRunStats &stats = r.Run.Stats();
    const int64_t tests = stats.Tests.load();
    const int64_t charged = stats.ChargedResets.load();
    const int32_t pending = stats.Resets.load();
    if (r.Finished.load())
        return Format("%lld tests, %lld resets, ended (%s)", (long long)tests, (long long)charged,
                      EndedByText(r.EndedBy));
    std::string text =
        Format(terse ? "%lld tests %.1f/min %d Hz resets %lld"
                     : "%lld tests (%.1f/min), rate %d Hz, %lld resets charged",
               (long long)tests, PerMinute(tests, elapsed), r.Rate.load(), (long long)charged);
    if (pending > 0)
        text += Format(" (+%d in this test)", pending);
    text += Format(terse ? " frames %d/%d" : ", frames %d/%d", r.Reps.load(), FramesPerTest);
    const int64_t failed = stats.FailedTests.load();
    if (failed > 0)
        text += Format(terse ? " failed %lld" : ", %lld failed tests", (long long)failed);
    const int64_t late = stats.HostLate.load();
    if (late > 0)
        text += Format(terse ? " host late %lld" : ", host late %lld times", (long long)late);
    const auto stalled = std::chrono::milliseconds(r.StalledMs.load());
    if (stalled > std::chrono::milliseconds(r.IntervalMs.load()))
        text += (terse ? " no progress for " : ", no progress for ") +
                ShortDuration(std::chrono::duration_cast<std::chrono::seconds>(stalled));
    if (sequential)
        text += VerdictText(*sequential, tests, charged, terse);
    if (r.Stopping.load())
        text += terse ? " stopping" : ", stopping";
    return text;
}

} // namespace

void ShowProgress(const TOptions &o, const TPlan &plan, Clock::time_point started,
                  const std::optional<TSequentialTest> &sequential) {
    const auto now = Clock::now();
    const auto elapsed = now - started;
    const std::string left = LeftText(o, plan, now);
    if (Out.Terminal()) {
        std::vector<std::string> lines;
        lines.push_back(Seconds(elapsed) + (left.empty() ? "" : "  " + left));
        for (const auto &run : Runs)
            lines.push_back(Format("%2u: ", run->Device.Index) +
                            DeviceFigures(*run, elapsed, true, sequential));
        Out.Progress(lines);
        return;
    }
    for (const auto &run : Runs)
        Out.Line(Seconds(elapsed) + " " + run->Label() + ": " +
                 DeviceFigures(*run, elapsed, false, sequential) +
                 (left.empty() ? "" : ", " + left));
}
