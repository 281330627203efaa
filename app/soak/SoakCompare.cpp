/*
 * Turns two sets of run logs into one verdict with an exit status. CompareMain takes the options,
 * adds each side's logs up into one total, has the engine compare the two totals and judges the
 * result; the text table, the JUnit report and the JSON summary are then all made from the same
 * TCompareSummary. The order matters: JudgeComparison must run before the table and the reports,
 * which are given its status and reason, and the JSON comes last, after a failed JUnit report has
 * changed them.
 */
#include "SoakCompare.h"

#include "Console.h"
#include "LogReader.h"
#include "SoakExit.h"
#include "SoakJUnit.h"
#include "SoakJson.h"
#include "SoakOptions.h"
#include "SoakOutput.h"
#include "SoakReportFile.h"
#include "SoakSummary.h"
#include "SoakText.h"
#include "TolvaneVersion.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// "3.2" for a ratio, "inf" when it is unbounded, "-" when there is none.
std::string RatioText(double value) {
    // Only finite values may reach Ratio. The sign of an infinity is not shown.
    if (std::isnan(value))
        return "-";
    if (std::isinf(value))
        return "inf";
    return Ratio(value);
}

std::string IntervalText(const TInterval &i) {
    return RatioText(i.Lower) + " to " + RatioText(i.Upper);
}

// "2 logs, 500 tests, 50 resets (0.1 per test, 95% interval 0.0742 to 0.132)"
std::string SideText(const std::vector<std::string> &logs, const TRateEstimate &rate,
                     double level) {
    // The sizes and counts are cast to long long to match %lld whatever their own types. Only
    // "log" has a singular: one log with one reset reads "1 log, ... 1 resets".
    std::string text =
        Format("%lld log%s, %lld tests, %lld resets", (long long)logs.size(),
               logs.size() == 1 ? "" : "s", (long long)rate.Tests, (long long)rate.Resets);
    // Without a known rate the bracket is left out and the bare counts stand alone.
    if (rate.Known())
        text += " (" + RateText(rate, level) + ")";
    return text;
}

// Exceeds by itself adds nothing: a band that exceeds the limit under another verdict shows that
// verdict's name only.
std::string VerdictText(const TBandComparison &band) {
    std::string text = BandVerdictName(band.Verdict);
    if (band.Exceeds && band.Verdict == TBandVerdict::bvWorse)
        text += ", beyond the allowed";
    return text;
}

// One line of the band table. The c_str() pointers come from temporaries, which live until the end
// of the whole return expression and so outlast the Format calls that read them.
std::string BandRow(const TBandComparison &b) {
    const auto side = [](const TRateEstimate &r) {
        return Format("%7lld %6lld %9s", (long long)r.Tests, (long long)r.Resets,
                      r.Known() ? Ratio(r.Rate).c_str() : "-");
    };
    return Format("%7d-%-7d ", b.FirstHz, b.LastHz) + side(b.Baseline) + "  " + side(b.Candidate) +
           Format("  %8s %21s %10s %10s  ", RatioText(b.Ratio.Ratio).c_str(),
                  IntervalText(b.Ratio.Interval).c_str(), Format("%.3g", b.Ratio.PWorse).c_str(),
                  Format("%.3g", b.QWorse).c_str()) +
           VerdictText(b);
}

// Reads the logs of one side into sums; false with the message given.
bool ReadSide(const char *option, const std::vector<std::string> &paths, TRateTotals &sum) {
    // One table serves every path and is added whole to sum after each read, so the total is right
    // only if ReadRunLog starts the table afresh each time. A path given twice counts twice.
    auto table = std::make_unique<TRateStats>();
    for (const std::string &path : paths) {
        TLogError error;
        if (!ReadRunLog(path, *table, error)) {
            // The first unreadable log ends the side. The sum then holds the logs before it, so
            // the caller must not use it after false.
            Out.Message(std::string(option) + ": " + ValidUtf8(LogErrorText(path, error)));
            return false;
        }
        AddTable(sum, *table);
    }
    return true;
}

// Writes to stderr directly because Out is set up only after the options have been taken. It
// always returns exUsage, so a check can refuse and leave in one statement.
std::optional<int> Refuse(const std::string &option, const std::string &message) {
    std::fprintf(stderr, "%s: %s\nRun with compare --help for more information.\n", option.c_str(),
                 message.c_str());
    return exUsage;
}

// Checks the values given as text and takes them into o; an exit status when refused.
std::optional<int> TakeValues(CLI::App &app, const std::vector<std::string> &text,
                              TCompareOptions &o) {
    // The position ties three places together: names[i], the string text[i] that ParseCompare
    // binds to that option, and case i below. "--fdr" is 4 in all three, so an option added or
    // moved must change in each.
    const char *names[] = {"--max-regression", "--band-width", "--min-band-tests",
                           "--confidence",     "--fdr",        "--json",
                           "--junit"};
    for (size_t i = 0; i < std::size(names); ++i) {
        // An option not given keeps the default that o already holds.
        if (app.get_option(names[i])->count() == 0)
            continue;
        const std::string &value = text[i];
        // Refused here because an empty Json or JUnit later means that the option was not given.
        if (value.empty())
            return Refuse(names[i], "needs a value; it was given empty");
        // Both readings are tried for every option, file names included; a failed one matters only
        // in the cases that look at it.
        const auto real = DecimalReal(value);
        const auto whole = DecimalInteger(value);
        const std::string quoted = "Value " + value + " ";
        switch (i) {
        case 0:
            // Written as !(x > 0) rather than x <= 0 so that a NaN is refused too.
            if (!real || !(*real > 0))
                return Refuse(names[i], quoted + "is not a ratio above 0");
            // Kept twice: MaxRegression tells JudgeComparison that there is a gate and what to
            // call it, MaxRatio takes the same limit to the engine.
            o.MaxRegression = *real;
            o.Settings.MaxRatio = *real;
            break;
        case 1:
            // The range is checked on the unsigned 64-bit value, before the cast to 32 bits could
            // cut a large one down to a width that looks valid.
            if (!whole || *whole < uint64_t{MinBandWidthHz} || *whole > uint64_t{MaxBandWidthHz})
                return Refuse(names[i], quoted + Format("is not a width from %d to %d Hz",
                                                        MinBandWidthHz, MaxBandWidthHz));
            o.Settings.BandWidthHz = static_cast<int32_t>(*whole);
            break;
        case 2:
            // The upper bound is 2^40, or 1099511627776, which keeps the cast to int64_t exact.
            if (!whole || *whole < 1 || *whole > (uint64_t{1} << 40))
                return Refuse(names[i], quoted + "is not a whole number of 1 or more");
            o.Settings.MinTests = static_cast<int64_t>(*whole);
            break;
        case 3:
            if (!ConfidenceLevelOf(value))
                return Refuse(names[i], quoted + "is not a level above 0 and below 1");
            o.Settings.Level = *ConfidenceLevelOf(value);
            break;
        case 4:
            // Both ends are excluded, so 0 and 1 are refused, and a NaN fails both comparisons.
            if (!real || !(*real > 0) || !(*real < 1))
                return Refuse(names[i], quoted + "is not a rate above 0 and below 1");
            o.Settings.Fdr = *real;
            break;
        case 5:
            o.Json = value;
            break;
        case 6:
            // Only the JSON may go to standard output; "-" is no file name for the JUnit report.
            if (value == "-")
                return Refuse(names[i], "needs a file name");
            o.JUnit = value;
            break;
        }
    }
    return std::nullopt;
}

// Returns a status when the program is to end now, which includes exOk after the help, and nullopt
// when the comparison is to go on.
std::optional<int> ParseCompare(int argc, char **argv, TCompareOptions &o) {
    CLI::App app("tolvane-soak compare", "tolvane-soak compare");
    // Called without a name, this removes CLI11's own help flag, so that -h and --help can be a
    // plain flag answered with CompareHelpText.
    app.set_help_flag();
    bool help = false;
    // Sized before the options are bound: CLI11 keeps references to the elements, which a later
    // growth of the vector would leave dangling.
    std::vector<std::string> text(7);
    app.add_flag("-h,--help", help);
    // From one value to no upper limit, so several logs can follow a single --baseline. Neither
    // side is marked as required; that is checked after the help, which needs no logs.
    app.add_option("--baseline", o.Baseline)->expected(1, -1);
    app.add_option("--candidate", o.Candidate)->expected(1, -1);
    // Bound as text, not as numbers, so that TakeValues can tell an empty value from a wrong one
    // and word the refusal itself.
    app.add_option("--max-regression", text[0]);
    app.add_option("--band-width", text[1]);
    app.add_option("--min-band-tests", text[2]);
    app.add_option("--confidence", text[3]);
    app.add_option("--fdr", text[4]);
    app.add_option("--json", text[5]);
    app.add_option("--junit", text[6]);
    app.add_flag("--quiet", o.Quiet);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s\nRun with compare --help for more information.\n", e.what());
        return exUsage;
    }
    // Comes before the values are checked: "--help --fdr 7" prints the help and returns exOk,
    // although 7 is no valid rate.
    if (help) {
        std::fputs(CompareHelpText().c_str(), stdout);
        return exOk;
    }
    if (const auto refused = TakeValues(app, text, o))
        return refused;
    for (const auto &[name, logs] :
         {std::pair{"--baseline", &o.Baseline}, std::pair{"--candidate", &o.Candidate}}) {
        if (logs->empty())
            return Refuse(name, "needs one log or more");
        for (const std::string &log : *logs)
            if (log.empty())
                return Refuse(name, "needs a value; it was given empty");
    }
    return std::nullopt;
}

} // namespace

// The first cause found gives the reason, in this order: overall not judged, overall above the
// limit, then the first band above it. Further bands are not named.
void JudgeComparison(TCompareSummary &s) {
    s.ExitStatus = exOk;
    s.Reason.clear();
    if (!s.MaxRegression)
        return;
    const TRunComparison &c = s.Comparison;
    const TBandComparison &o = c.Overall;
    const std::string allowed = Ratio(*s.MaxRegression);
    // Too little data fails the gate instead of passing it, since a limit that could not be tested
    // has not been shown to hold.
    if (o.Verdict == TBandVerdict::bvNotJudged) {
        s.ExitStatus = exThreshold;
        s.Reason = Format("the regression of at most %s could not be judged: a side has fewer "
                          "than %lld tests",
                          allowed.c_str(), (long long)c.Settings.MinTests);
        return;
    }
    if (o.Exceeds) {
        s.ExitStatus = exThreshold;
        s.Reason = "the candidate's resets per test are above " + allowed +
                   " times the baseline's overall: ratio " + RatioText(o.Ratio.Ratio) + ", " +
                   LevelText(c.Settings.Level) + " interval " + IntervalText(o.Ratio.Interval);
        return;
    }
    // A regression in one band can vanish in the overall ratio. With 5 against 20 resets in 100
    // tests a side the band's ratio is 4, but 90 more resets on each side in 900 other tests make
    // the overall one 110 / 95, about 1.16, which is below a limit of 1.2.
    for (const TBandComparison &b : c.Bands)
        if (b.Exceeds) {
            s.ExitStatus = exThreshold;
            s.Reason = Format("the candidate's resets per test are above %s times the "
                              "baseline's at %d to %d Hz: ratio ",
                              allowed.c_str(), b.FirstHz, b.LastHz) +
                       RatioText(b.Ratio.Ratio) + ", " + LevelText(c.Settings.Level) +
                       " interval " + IntervalText(b.Ratio.Interval) +
                       Format(", adjusted p %.3g", b.QAboveMax);
            return;
        }
}

std::vector<std::string> CompareText(const TCompareSummary &s) {
    const TRunComparison &c = s.Comparison;
    const double level = c.Settings.Level;
    std::vector<std::string> lines;
    lines.push_back("baseline:  " + SideText(s.BaselineLogs, c.Overall.Baseline, level));
    lines.push_back("candidate: " + SideText(s.CandidateLogs, c.Overall.Candidate, level));
    // The widths must follow those of BandRow: its first and last Hz take 7 + 1 + 7 characters,
    // the 15 of the first column here.
    lines.push_back(Format("%-15s %7s %6s %9s  %7s %6s %9s  %8s %21s %10s %10s  %s", "band (Hz)",
                           "tests", "resets", "per test", "tests", "resets", "per test", "ratio",
                           (LevelText(level) + " interval").c_str(), "p worse", "q worse",
                           "verdict"));
    // A band tested on one side only is still listed; one without tests on either side is dropped.
    for (const TBandComparison &b : c.Bands)
        if (b.Baseline.Tests > 0 || b.Candidate.Tests > 0)
            lines.push_back(BandRow(b));
    const TBandComparison &o = c.Overall;
    lines.push_back("overall: ratio " + RatioText(o.Ratio.Ratio) + ", " + LevelText(level) +
                    " interval " + IntervalText(o.Ratio.Interval) +
                    Format(", p worse %.3g: ", o.Ratio.PWorse) + BandVerdictName(o.Verdict) +
                    Format("; bands: %d judged, %d worse, %d better, %d with too few resets to "
                           "tell (false-discovery rate %s, at least %lld tests a side)",
                           c.Judged, c.Worse, c.Better, c.TooFewResets,
                           Ratio(c.Settings.Fdr).c_str(), (long long)c.Settings.MinTests));
    // Reads the gate's result from ExitStatus, which works only while JudgeComparison alone has
    // set it. After a failed report the status would say "not held" for a limit that was kept.
    if (s.MaxRegression)
        lines.push_back(
            Format("regression of at most %s times: ", Ratio(*s.MaxRegression).c_str()) +
            (s.ExitStatus == exOk ? "held" : "not held: " + s.Reason));
    return lines;
}

int CompareMain(int argc, char **argv) {
    TCompareOptions o;
    if (const auto ended = ParseCompare(argc, argv, o))
        return *ended;
    // With "--json -" the text moves to stderr, so that standard output carries the JSON alone and
    // can be piped. This must precede the first Out.Message below.
    Out.Setup(o.Json == "-" ? stderr : stdout, o.Quiet);
    std::string error;
    // Tried before any log is read, so that a bad target is told at once and not after the whole
    // comparison. An empty path means no report, and "-" has no file to check.
    for (const auto &[option, path] : {std::pair{"--json", o.Json}, {"--junit", o.JUnit}}) {
        if (!path.empty() && path != "-" && !CheckReportTarget(path, error)) {
            Out.Message(std::string(option) + ": cannot write \"" + ValidUtf8(path) +
                        "\": " + error);
            return exLogNotWritten;
        }
    }
    auto baseline = std::make_unique<TRateTotals>();
    auto candidate = std::make_unique<TRateTotals>();
    // When the baseline cannot be read the candidate's logs are not tried, so one message is
    // given.
    if (!ReadSide("--baseline", o.Baseline, *baseline) ||
        !ReadSide("--candidate", o.Candidate, *candidate))
        return exLogNotRead;

    TCompareSummary s;
    s.Version = TOLVANE_VERSION;
    // The names are converted for display only after the logs were opened by their paths as given;
    // a converted name might no longer match the file.
    for (const std::string &log : o.Baseline)
        s.BaselineLogs.push_back(ValidUtf8(log));
    for (const std::string &log : o.Candidate)
        s.CandidateLogs.push_back(ValidUtf8(log));
    s.MaxRegression = o.MaxRegression;
    CompareTables(*baseline, *candidate, o.Settings, s.Comparison);
    JudgeComparison(s);
    for (const std::string &line : CompareText(s))
        Out.Line(line);
    if (s.ExitStatus != exOk)
        Out.Message(s.Reason);
    // A failed report replaces the comparison's own status, even exThreshold. As this runs before
    // the JSON is made, CompareJson is given the new status and reason.
    if (!o.JUnit.empty() && !WriteReport("--junit", o.JUnit, CompareJUnit(s, HostName()))) {
        s.ExitStatus = exLogNotWritten;
        s.Reason = "a report could not be written";
    }
    // The reason stays as it was, because the summary that would have carried it is the very
    // report that failed.
    if (!o.Json.empty() && !WriteReport("--json", o.Json, CompareJson(s)))
        s.ExitStatus = exLogNotWritten;
    Out.Line(Format("exit status %d", s.ExitStatus));
    return s.ExitStatus;
}

// The raw string prints line ends and backslashes as typed, so the example shows its trailing
// backslash. The defaults in brackets are plain text and do not follow TCompareSettings: a default
// changed there must be changed here too.
std::string CompareHelpText() {
    return std::string("tolvane-soak compare ") + TOLVANE_VERSION + R"(
Compares a candidate's run logs (a new firmware's night, say) with a baseline's: resets per test
per band of rates and overall, the ratio candidate / baseline with its exact interval, the
one-sided p-value that the candidate is worse, and across the bands the Benjamini-Hochberg step,
so that 100 bands do not yield five false alarms. Each side is one or more logs added up.

Usage: tolvane-soak compare --baseline LOG... --candidate LOG... [options]

  --baseline LOG...        The baseline's logs
  --candidate LOG...       The candidate's logs
  --max-regression R       Exit 1 when the candidate's resets per test exceed R times the
                           baseline's with significance: overall (the interval lies above R), or
                           in any band (at the false-discovery rate); also when a side has too few
                           tests to judge. R 1: any regression found
  --band-width HZ          Width of the bands (43660: 100 bands)
  --min-band-tests N       Tests a band needs on each side to be judged (10)
  --confidence L           Level of the intervals (0.95)
  --fdr Q                  False-discovery rate of the step across bands (0.05)
  --json FILE              JSON summary of the comparison (- for standard output)
  --junit FILE             JUnit XML report: a case for the overall ratio and one per band
  --quiet                  No table; a status other than 0 still says why on stderr

A band judged and not found worse or better reads "too few resets" while its interval still
allows a change of 2 times either way, and "no change" once it rules that out.

Example: is tonight's firmware worse than last week's two nights, by more than 20 %?
  tolvane-soak compare --baseline week1.log week2.log --candidate tonight.log \
                       --max-regression 1.2 --junit compare.xml

Exit status:
  0  no regression beyond --max-regression (always without it)
  1  a regression beyond --max-regression, or a side with too few tests to judge it
  2  bad usage
  5  the JSON summary or the JUnit report could not be written
  7  a log could not be read (the message names the file, the line and why)
)";
}
