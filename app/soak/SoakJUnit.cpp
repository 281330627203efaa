/*
 * Turns a batch summary or a comparison of runs into JUnit XML text and returns it as one string;
 * no file is written here. Both reports take the same path: results become a flat list of TCase
 * values, the suite's counts are taken from that list, and CaseXml prints the same list, so counts
 * and cases agree. Names, messages, paths and labels stay raw until they pass through Xml on their
 * way into the document. The functions share no state, so the two reports can be built in any
 * order.
 */
#include "SoakJUnit.h"

#include "SoakDevices.h"
#include "SoakText.h"

namespace {

// Text for an attribute or element: valid UTF-8, the five special characters escaped, and the
// control characters XML 1.0 does not allow shown as \xHH.
std::string Xml(const std::string &raw) {
    // Made valid first, because the loop then copies byte by byte: the bytes of a multi-byte
    // character are 0x80 or above and pass through the default branch unchanged.
    const std::string text = ValidUtf8(raw);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would compare below
        // 0x20, so the range test needs the unsigned value.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Tab, line feed and carriage return are the control characters XML 1.0 allows.
            // Another one, such as 0x1B, becomes the four visible characters \x1B.
            if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += Format("\\x%02X", byte);
            else
                out += c;
        }
    }
    return out;
}

// Three decimals, rounded: 12.3456 gives 12.346.
std::string Seconds(double s) {
    return Format("%.3f", s);
}

// One test case before it is XML. The strings are unescaped, since CaseXml escapes them; escaping
// them earlier would turn & into &amp;amp;. Kind is both the name of the child element and the
// word the counters compare, so another spelling would go uncounted.
struct TCase {
    std::string Name;
    std::string Kind;    // "failure", "error", "skipped" or empty for a pass
    std::string Message; // of the failure, error or skip
    std::string Type;
};

// The time comes as an argument because TCase carries none; the caller decides which case gets the
// suite's duration.
std::string CaseXml(const std::string &suite, const TCase &c, double seconds) {
    std::string xml = "    <testcase classname=\"" + Xml(suite) + "\" name=\"" + Xml(c.Name) +
                      "\" time=\"" + Seconds(seconds) + "\"";
    // A pass has no child element. Returning here also keeps an empty Kind from being written as
    // an element name.
    if (c.Kind.empty())
        return xml + "/>\n";
    // Kind goes in unescaped, as an element name must; the closing tag below repeats it.
    xml += ">\n      <" + c.Kind + " message=\"" + Xml(c.Message) + "\"";
    if (!c.Type.empty())
        xml += " type=\"" + Xml(c.Type) + '"';
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + temporary.
    xml += '>';
    // The message is written twice, as an attribute and as the element's text. An XML parser turns
    // a raw line break in an attribute into a space but keeps it in the text.
    xml += Xml(c.Message);
    xml += "</";
    xml += c.Kind;
    xml += ">\n    </testcase>\n";
    return xml;
}

// Resets per test and its interval, where there were tests.
std::string RateProperties(const TRateEstimate &rate, double level) {
    // An empty string adds nothing to the properties, so a device without tests lacks all four
    // instead of showing a rate of 0.
    if (!rate.Known())
        return "";
    std::string xml;
    // The names are literals and the values numbers, so they are formatted without a pass through
    // Xml.
    const std::pair<const char *, double> properties[] = {
        {"resets_per_test", rate.Rate},
        {"resets_per_test_lower", rate.Interval.Lower},
        {"resets_per_test_upper", rate.Interval.Upper},
        {"confidence_level", level},
    };
    for (const auto &[name, value] : properties)
        xml += Format("      <property name=\"%s\" value=\"%.9g\"/>\n", name, value);
    return xml;
}

// Lists a device's cases in a fixed order: the run, the sequential test if there was one, then the
// thresholds. The argument limited tells whether the batch had a duration or test limit, which
// decides how an interruption counts.
std::vector<TCase> CasesOf(const TDeviceSummary &d, bool limited) {
    std::vector<TCase> cases;
    // Starts as a pass and is replaced by the first condition that applies. A device that stopped
    // answering and also lost its log is reported as not answering alone, so a device gives at
    // most one error.
    TCase run{"run", "", "", ""};
    if (d.EndedBy == TEndedBy::NotAnswering) {
        run = {"run", "error", d.Label + NotAnsweringText(d), "not answering"};
    } else if (!d.LogWritten) {
        run = {"run", "error", d.Label + ": the log could not be written: " + d.LogError,
               "log not written"};
    } else if (d.EndedBy == TEndedBy::Interrupted &&
               (limited || (d.Sequential && d.Sequential->Verdict == TVerdict::Undecided))) {
        // A signal is an error only if it left something open: a limit was set, or the sequential
        // test had not decided. With no limit and no sequential test, a run ended by a signal
        // stays a pass.
        run = {"run", "error",
               d.Label +
                   Format(" was interrupted by a signal after %lld tests", (long long)d.Tests),
               "interrupted"};
    }
    // Added whatever the outcome, so a suite has at least one case.
    cases.push_back(run);
    if (d.Sequential) {
        const TSequentialResult &q = *d.Sequential;
        // Worded once for both the rejected and the undecided message; an accepted test carries no
        // message.
        const std::string figures =
            Format("%lld resets in %lld tests (accept at or below %s, reject at or above %s)",
                   (long long)q.Resets, (long long)q.Tests, Ratio(q.AcceptLine).c_str(),
                   Ratio(q.RejectLine).c_str());
        // An undecided test is skipped, not failed, because the plain threshold then judges the
        // device.
        if (q.Verdict == TVerdict::Reject)
            cases.push_back({"sequential test", "failure",
                             "rejected: " + figures + " at " + d.Label, "verdict"});
        else if (q.Verdict == TVerdict::Undecided)
            cases.push_back({"sequential test", "skipped",
                             "did not decide: " + figures + "; judged by the plain threshold", ""});
        else
            cases.push_back({"sequential test", "", "", ""});
    }
    for (const TThresholdResult &t : d.Thresholds) {
        // The limit is part of the case's name, so a report with another limit shows a differently
        // named case. The < is escaped later, in CaseXml.
        const std::string name = t.Name + " <= " + Ratio(t.Limit);
        // Held is asked before Judged: a threshold marked held passes even when it was not judged.
        // One that is neither held nor judged is a failure, so a lack of data does not pass, and
        // its Value and Where stay out of the message.
        if (t.Held)
            cases.push_back({name, "", "", ""});
        else if (!t.Judged)
            cases.push_back({name, "failure",
                             "not held: nothing to judge (no completed test, or no band with "
                             "enough tests) at " +
                                 d.Label,
                             "threshold"});
        else
            cases.push_back({name, "failure",
                             "exceeded: " + Ratio(t.Value) + " at " + t.Where + " (limit " +
                                 Ratio(t.Limit) + ")",
                             "threshold"});
    }
    return cases;
}

} // namespace

// The suites are collected first and the root element is put in front at the end, because its
// totals are known only after the last device.
std::string SummaryJUnit(const TSummary &s, const std::string &hostname) {
    std::string suites;
    int allTests = 0, allFailures = 0, allErrors = 0, allSkipped = 0;
    const bool limited = s.LimitDurationS.has_value() || s.LimitTests.has_value();
    for (const TDeviceSummary &d : s.Devices) {
        // This name becomes the classname of the cases, device2 for index 2, while the suite
        // itself is named by the readable label and product.
        const std::string suite = "tolvane-soak." + Format("device%u", d.Device.Index);
        const std::vector<TCase> cases = CasesOf(d, limited);
        int failures = 0, errors = 0, skipped = 0;
        for (const TCase &c : cases) {
            // Each comparison adds 0 or 1. Passes have an empty Kind and show only in the number
            // of tests.
            failures += c.Kind == "failure";
            errors += c.Kind == "error";
            skipped += c.Kind == "skipped";
        }
        // Two devices with three cases each, one of them failing, give 6 tests and 1 failure in
        // the root element.
        allTests += static_cast<int>(cases.size());
        allFailures += failures;
        allErrors += errors;
        allSkipped += skipped;
        suites +=
            "  <testsuite name=\"" +
            Xml(d.Label + " (" + ProductText(d.Device.ProductId) + " " + d.Device.Name + ")") +
            "\" tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
            std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" +
            std::to_string(skipped) + "\" time=\"" + Seconds(d.DurationS) + "\" timestamp=\"" +
            IsoUtc(d.Start) + "\" hostname=\"" + Xml(hostname) + "\">\n";
        suites += "    <properties>\n";
        // All values are turned into strings here, so that one loop can escape and write them.
        const std::pair<std::string, std::string> properties[] = {
            {"log", d.Log},
            {"log_written", d.LogWritten ? "true" : "false"},
            {"seed", std::to_string(d.Seed)},
            {"library", s.StandIn ? "stand-in" : "device library"},
            {"library_path", s.Library},
            {"ended_by", EndedByText(d.EndedBy)},
            {"tests", std::to_string(d.Tests)},
            {"resets_charged", std::to_string(d.Resets)},
            {"cut_test_resets", std::to_string(d.CutTestResets)},
            {"failed_tests", std::to_string(d.FailedTests)},
            {"stalls", std::to_string(d.Stalls)},
            {"stall_s", Format("%.3f", d.StallS)},
            {"longest_stall_s", Format("%.3f", d.LongestStallS)},
        };
        for (const auto &[name, value] : properties)
            suites += "      <property name=\"" + Xml(name) + "\" value=\"" + Xml(value) + "\"/>\n";
        // Without an events file the property is left out, not written empty.
        if (d.Events)
            suites += "      <property name=\"events\" value=\"" + Xml(*d.Events) + "\"/>\n";
        suites += RateProperties(d.PerTest, s.ConfidenceLevel);
        // The prefix keeps a user's label apart from the fixed properties: a label called seed
        // becomes label.seed.
        for (const auto &[key, value] : s.Labels)
            suites +=
                "      <property name=\"label." + Xml(key) + "\" value=\"" + Xml(value) + "\"/>\n";
        suites += "    </properties>\n";
        // Only the run case gets the duration, so that the times of the cases add up to the
        // suite's time.
        for (const TCase &c : cases)
            suites += CaseXml(suite, c, c.Name == "run" ? d.DurationS : 0.0);
        // The attachment line that CI servers' JUnit attachment readers pick up.
        suites += "    <system-out>";
        // The finished log is attached if it was written, else the provisional one if its path is
        // known. The events file is attached independently of both.
        if (d.LogWritten)
            suites += Xml("[[ATTACHMENT|" + d.Log + "]]") + "\n";
        else if (!d.ProvisionalLog.empty())
            suites += Xml("[[ATTACHMENT|" + d.ProvisionalLog + "]]") + "\n";
        if (d.Events)
            suites += Xml("[[ATTACHMENT|" + *d.Events + "]]") + "\n";
        suites += "</system-out>\n  </testsuite>\n";
    }
    // The root's time is the batch's own duration, not the sum over the devices.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tolvane-soak\" "
           "tests=\"" +
           std::to_string(allTests) + "\" failures=\"" + std::to_string(allFailures) +
           "\" errors=\"" + std::to_string(allErrors) + "\" skipped=\"" +
           std::to_string(allSkipped) + "\" time=\"" + Seconds(s.DurationS) + "\">\n" + suites +
           "</testsuites>\n";
}

namespace {

// The overall ratio comes first, then the bands in their given order. The lambdas hold the wording
// and the verdict, so both kinds are judged by the same code.
std::vector<TCase> CompareCases(const TCompareSummary &s) {
    const TRunComparison &c = s.Comparison;
    // A level of 0.95 is shown as 95%.
    const std::string level = Format("%.6g%%", c.Settings.Level * 100);
    const auto figures = [&](const TBandComparison &b) {
        return Format("ratio %.6g, %s interval %.6g to %.6g, p worse %.3g; baseline %lld resets "
                      "in %lld tests, candidate %lld in %lld",
                      b.Ratio.Ratio, level.c_str(), b.Ratio.Interval.Lower, b.Ratio.Interval.Upper,
                      b.Ratio.PWorse, (long long)b.Baseline.Resets, (long long)b.Baseline.Tests,
                      (long long)b.Candidate.Resets, (long long)b.Candidate.Tests);
    };
    // The band is taken by reference because its address tells whether it is the overall one;
    // handing in a copy of Overall would have it judged as a band. The checks run in order: not
    // judged, beyond the maximum, too few resets. With a maximum set, an overall ratio that could
    // not be judged fails, while a band in that state is skipped.
    const auto judge = [&](const std::string &name, const TBandComparison &b) -> TCase {
        if (b.Verdict == TBandVerdict::bvNotJudged)
            return {name, s.MaxRegression && &b == &c.Overall ? "failure" : "skipped",
                    Format("not judged: fewer than %lld tests on a side; ",
                           (long long)c.Settings.MinTests) +
                        figures(b),
                    s.MaxRegression ? "regression" : ""};
        // Asked before the check for too few resets, so a band that meets both is a failure.
        if (s.MaxRegression && b.Exceeds)
            return {name, "failure",
                    Format("beyond %.6g times the baseline: ", *s.MaxRegression) + figures(b),
                    "regression"};
        if (b.Verdict == TBandVerdict::bvTooFewResets && &b != &c.Overall)
            return {name, "skipped", "too few resets to tell: " + figures(b), ""};
        // Whatever is left passes, including a band found worse when no maximum was given, and an
        // overall ratio with too few resets.
        return {name, "", "", ""};
    };
    std::vector<TCase> cases;
    cases.push_back(judge("overall", c.Overall));
    // A band with tests on just one side is still listed; one with none on either side is dropped.
    for (const TBandComparison &b : c.Bands)
        if (b.Baseline.Tests > 0 || b.Candidate.Tests > 0)
            cases.push_back(judge(Format("%d to %d Hz", b.FirstHz, b.LastHz), b));
    return cases;
}

// The break goes between paths, so a and b give two lines with nothing after the last, and an
// empty list gives an empty string.
std::string JoinedPaths(const std::vector<std::string> &paths) {
    std::string text;
    for (const std::string &p : paths)
        text += (text.empty() ? "" : "\n") + p;
    return text;
}

} // namespace

std::string CompareJUnit(const TCompareSummary &s, const std::string &hostname) {
    const TRunComparison &c = s.Comparison;
    const std::vector<TCase> cases = CompareCases(s);
    // Errors are not counted: CompareCases makes none, which is why the text below has a literal
    // 0.
    int failures = 0, skipped = 0;
    for (const TCase &t : cases) {
        failures += t.Kind == "failure";
        skipped += t.Kind == "skipped";
    }
    // With a single suite the totals and the suite's counts are equal, so one string serves both
    // elements.
    const std::string counts = "tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(skipped) + "\" time=\"0.000\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites "
                      "name=\"tolvane-soak compare\" " +
                      counts + ">\n  <testsuite name=\"compare\" " + counts + " hostname=\"" +
                      Xml(hostname) + "\">\n    <properties>\n";
    // Nine significant digits here, for programs; the case messages use six.
    const std::pair<std::string, std::string> properties[] = {
        {"baseline_logs", JoinedPaths(s.BaselineLogs)},
        {"candidate_logs", JoinedPaths(s.CandidateLogs)},
        {"ratio", Format("%.9g", c.Overall.Ratio.Ratio)},
        {"ratio_lower", Format("%.9g", c.Overall.Ratio.Interval.Lower)},
        {"ratio_upper", Format("%.9g", c.Overall.Ratio.Interval.Upper)},
        {"confidence_level", Format("%.9g", c.Settings.Level)},
        {"false_discovery_rate", Format("%.9g", c.Settings.Fdr)},
        {"max_regression", s.MaxRegression ? Format("%.9g", *s.MaxRegression) : "none"},
        {"exit_status", std::to_string(s.ExitStatus)},
    };
    for (const auto &[name, value] : properties)
        xml += "      <property name=\"" + Xml(name) + "\" value=\"" + Xml(value) + "\"/>\n";
    xml += "    </properties>\n";
    for (const TCase &t : cases)
        xml += CaseXml("tolvane-soak.compare", t, 0.0);
    return xml + "  </testsuite>\n</testsuites>\n";
}
