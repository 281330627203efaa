// The report's page, laid out from the figures it is given.
#include "HtmlReport.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Sized for reading on a screen or a printed page without zooming.
const char *const Style = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 16px; line-height: 1.45;
       color: #1b1b1b; background: #ffffff; margin: 24px auto; max-width: 1100px; padding: 0 16px; }
h1 { font-size: 28px; margin: 0 0 4px 0; }
h2 { font-size: 21px; margin: 28px 0 8px 0; border-bottom: 2px solid #d0d7de; padding-bottom: 4px; }
p.generated { color: #555555; margin-top: 0; }
table { border-collapse: collapse; margin: 8px 0 16px 0; }
th, td { border: 1px solid #c8ced6; padding: 5px 10px; text-align: left; vertical-align: top; }
th { background: #eef1f5; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.worse td { background: #fde2e1; }
tr.better td { background: #e2f5e4; }
.figure { border: 1px solid #d0d7de; margin: 8px 0 16px 0; }
.figure svg { display: block; width: 100%; height: auto; }
.note { color: #555555; }
)";

// The format must take exactly one double. snprintf cuts the text at 63 characters, so the buffer
// can't overflow.
std::string Format(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Four significant figures, never exponent notation for the range a rate takes.
std::string Rate(double value) {
    // Positive infinity, such as an upper bound without a limit, is shown as a sign; NaN and
    // negative infinity both become a dash. They must leave here, as must 0 below, because the
    // logarithm further down has no usable value for them.
    if (!std::isfinite(value))
        return value > 0 ? "∞" : "–";
    if (value == 0)
        return "0";
    if (std::fabs(value) >= 1000)
        return Format("%.0f", value);
    // The digit count follows from the power of ten: 12.34 has power 1 and gets 2 decimals, and
    // 0.01234 has power -2 and gets 5. The cap of 9 means that below 0.000001 fewer than four
    // significant figures are left.
    const int digits = std::max(0, 3 - static_cast<int>(std::floor(std::log10(std::fabs(value)))));
    return Format(("%." + std::to_string(std::min(digits, 9)) + "f").c_str(), value);
}

// 4 410 000 with thin spaces, as the program shows rates.
std::string Hz(int64_t hz) {
    std::string digits = std::to_string(hz);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in wherever the digits still to come are a multiple of three. In 4410000
        // that is before index 1, with 6 left, and before index 4, with 3 left; i > 0 keeps one
        // from leading the number.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += "\u2009";
        out += digits[i];
    }
    return out;
}

std::string Duration(double seconds) {
    // Written as a negation so that NaN, for which every comparison is false, gets the dash along
    // with negative values.
    if (!(seconds >= 0))
        return "–";
    // The unit changes at two of the next one, so 90 is "90.0 s", 300 is "5.0 min" and 9000 is
    // "2.50 h".
    if (seconds < 120)
        return Format("%.1f s", seconds);
    if (seconds < 7200)
        return Format("%.1f min", seconds / 60);
    return Format("%.2f h", seconds / 3600);
}

// Escapes text itself, so callers pass it raw; text escaped beforehand would show its entities on
// the page. field goes into the attribute unchanged and must stay a fixed name without quotes. An
// empty field leaves the attribute out.
std::string Cell(const std::string &text, const std::string &field = {}, bool number = false) {
    std::string out = "<td";
    if (number)
        out += " class=\"num\"";
    if (!field.empty())
        out += " data-field=\"" + field + "\"";
    return out + ">" + HtmlEscape(text) + "</td>";
}

// Without tests there is nothing to bound, so the stored limits aren't shown. The result still
// goes through Cell like any other text.
std::string Interval(const TReportRate &r) {
    if (r.Tests <= 0)
        return "–";
    return Rate(r.Lower) + " – " + Rate(r.Upper);
}

// One row per run, with ten columns. The order of the cells must match the header, as nothing else
// ties them together.
void RunsSection(std::ostringstream &out, const TReportInput &in) {
    out << "<h2>Runs</h2>\n<table id=\"runs\"><tr><th>Log</th><th>Program</th><th>Host</th>"
           "<th>Device</th><th>Library</th><th>Labels</th><th>Seed</th><th>Start (UTC)</th>"
           "<th>Stop (UTC)</th><th>Why it stopped</th></tr>\n";
    for (const TReportRun &run : in.Runs) {
        const TRunFacts &f = run.Facts;
        std::string labels;
        // Labels become one cell, such as "a=1, b=2"; the comma is added only once something is
        // there.
        for (const auto &[key, value] : f.Labels)
            labels += (labels.empty() ? "" : ", ") + key + "=" + value;
        std::string device = f.DeviceName;
        if (!f.Device.empty()) {
            // Appended piece by piece: GCC 12 for mingw-w64 warns (-Wrestrict) on the sum.
            if (!device.empty())
                device += ' ';
            // A name "X" with index 3 and product P reads "X (index 3) P"; without a name the cell
            // begins at the bracket.
            device += "(index " + f.Device + ")";
        }
        if (!f.ProductId.empty())
            device += " " + f.ProductId;
        out << "<tr>" << Cell(run.Name, "log");
        // Such a run keeps its row with only the log's name. The note spans the nine columns after
        // it, so the span must change whenever a column is added or removed.
        if (!run.HasFacts) {
            out << "<td colspan=\"9\" class=\"note\">No events file beside this log.</td></tr>\n";
            continue;
        }
        out << Cell(f.Program) << Cell(f.Host) << Cell(device) << Cell(f.Library, "library")
            << Cell(labels, "labels") << Cell(f.Seed) << Cell(f.StartUtc)
            << Cell(f.HasStop ? f.StopUtc : "(no stop recorded)")
            << Cell(f.HasStop ? f.StopWhy : "(still running, or ended without a stop)", "why")
            << "</tr>\n";
    }
    out << "</table>\n";
}

// Level is a fraction and is shown as a percentage: 0.95 gives "95 % interval".
void SummarySection(std::ostringstream &out, const TReportInput &in) {
    out << "<h2>Summary</h2>\n<table id=\"summary\"><tr><th>Series</th><th>Tests</th>"
           "<th>Resets</th><th>Resets per test</th><th>"
        << Format("%.4g", in.Level * 100) << " % interval</th></tr>\n";
    for (const auto &[name, r] : in.Summary)
        out << "<tr>" << Cell(name, "series") << Cell(std::to_string(r.Tests), "tests", true)
            << Cell(std::to_string(r.Resets), "resets", true)
            << Cell(r.Tests > 0 ? Rate(r.Rate) : "–", "rate", true)
            << Cell(Interval(r), "interval", true) << "</tr>\n";
    out << "</table>\n<p class=\"note\">Intervals are exact (Garwood) Poisson intervals for the "
           "resets per test.</p>\n";
}

// The SVG is written as markup, since escaping it would show its source as text; title and caption
// aren't escaped either, and the calls below pass literals. The caption appears only in place of a
// missing plot, and the id is then left out too.
void Figure(std::ostringstream &out, const char *id, const char *title, const std::string &svg,
            const char *caption) {
    out << "<h2>" << title << "</h2>\n";
    if (svg.empty()) {
        out << "<p class=\"note\">" << caption << "</p>\n";
        return;
    }
    out << "<div class=\"figure\" id=\"" << id << "\">" << svg << "</div>\n";
}

void WorstSection(std::ostringstream &out, const TReportInput &in) {
    out << "<h2>Worst bands</h2>\n<p class=\"note\">Surely worst first: by the lower bound of the "
           "interval.</p>\n<table id=\"worst-bands\"><tr><th>Series</th><th>First Hz</th>"
           "<th>Last Hz</th><th>Tests</th><th>Resets</th><th>Resets per test</th><th>Interval</th>"
           "</tr>\n";
    // The rows keep the order they are given in: the note above promises worst first, so the
    // caller must have sorted them by lower bound.
    for (const TReportBand &b : in.WorstBands)
        out << "<tr>" << Cell(b.Series) << Cell(Hz(b.FirstHz), "first_hz", true)
            << Cell(Hz(b.LastHz), "last_hz", true)
            << Cell(std::to_string(b.Figures.Tests), "tests", true)
            << Cell(std::to_string(b.Figures.Resets), "resets", true)
            << Cell(Rate(b.Figures.Rate), "rate", true) << Cell(Interval(b.Figures), "", true)
            << "</tr>\n";
    out << "</table>\n";
}

void PerHourSection(std::ostringstream &out, const TReportInput &in) {
    out << "<h2>Resets and stalls per hour</h2>\n<table id=\"per-hour\"><tr><th>Log</th>"
           "<th>Hour</th><th>Resets</th><th>Stalls</th></tr>\n";
    for (const TReportRun &run : in.Runs) {
        const TRunFacts &f = run.Facts;
        // The two counts may cover different numbers of hours. With 3 hours of resets and 5 of
        // stalls there are 5 rows, and the last two show 0 resets; the longer list decides, so no
        // hour is dropped. A run with both lists empty adds no row.
        const size_t hours = std::max(f.ResetsPerHour.size(), f.StallsPerHour.size());
        for (size_t h = 0; h < hours; ++h) {
            const int64_t resets = h < f.ResetsPerHour.size() ? f.ResetsPerHour[h] : 0;
            const int64_t stalls = h < f.StallsPerHour.size() ? f.StallsPerHour[h] : 0;
            // Hours are counted from 1 on the page but from 0 in the lists.
            out << "<tr>" << Cell(run.Name) << Cell(std::to_string(h + 1), "", true)
                << Cell(std::to_string(resets), "resets", true)
                << Cell(std::to_string(stalls), "stalls", true) << "</tr>\n";
        }
    }
    out << "</table>\n<h2>Longest stalls and the host's lateness</h2>\n"
           "<table id=\"stalls\"><tr><th>Log</th><th>Stalls</th><th>Stalled in all</th>"
           "<th>Longest (from the start)</th><th>Host late</th></tr>\n";
    for (const TReportRun &run : in.Runs) {
        const TRunFacts &f = run.Facts;
        std::string longest;
        // Each stall gives its length and then when it began, as in "12.0 s at 5.0 min; 3.0 s at
        // 2.00 h (not ended)". They come in the order given, without sorting here.
        for (const TStallFact &s : f.LongestStalls)
            longest += (longest.empty() ? "" : "; ") + Duration(s.LengthS) + " at " +
                       Duration(s.StartS) + (s.Ended ? "" : " (not ended)");
        out << "<tr>" << Cell(run.Name) << Cell(std::to_string(f.Stalls), "stalls", true)
            << Cell(Duration(f.StallSeconds), "", true) << Cell(longest.empty() ? "–" : longest)
            << Cell(std::to_string(f.HostLate), "host_late", true) << "</tr>\n";
    }
    out << "</table>\n";
}

void ComparisonSection(std::ostringstream &out, const TReportInput &in) {
    // Without rows the whole section goes, its ratio plot and closing note included, so a report
    // on runs alone has no empty comparison.
    if (in.Comparison.empty())
        return;
    out << "<h2>Candidate against baseline</h2>\n<p class=\"note\">Rate ratio candidate / "
           "baseline with its exact interval; one-sided p-value that the candidate is worse; "
           "bands found worse or better at a false-discovery rate of "
        << Format("%.4g", in.FalseDiscoveryRate) << ".</p>\n";
    if (!in.RatioPlotSvg.empty())
        out << "<div class=\"figure\" id=\"ratio-plot\">" << in.RatioPlotSvg << "</div>\n";
    out << "<table id=\"comparison\"><tr><th>Band</th><th>Baseline tests</th>"
           "<th>Baseline resets</th><th>Candidate tests</th><th>Candidate resets</th>"
           "<th>Ratio</th><th>Interval</th><th>p (worse)</th><th>Found</th></tr>\n";
    for (const TReportComparisonRow &row : in.Comparison) {
        // The verdict doubles as the row's class: "worse" and "better" are the ones the style
        // sheet colours, so renaming either means changing both places. It goes into the attribute
        // unescaped and must be a plain word.
        out << "<tr" << (row.Verdict.empty() ? "" : " class=\"" + row.Verdict + "\"") << ">"
            << Cell(row.What, "band") << Cell(std::to_string(row.Baseline.Tests), "", true)
            << Cell(std::to_string(row.Baseline.Resets), "", true)
            << Cell(std::to_string(row.Candidate.Tests), "", true)
            << Cell(std::to_string(row.Candidate.Resets), "", true);
        // A band that wasn't judged still shows its counts, but the reason takes the place of
        // ratio, interval, p and finding. The span of 4 must match those columns.
        if (!row.Judged) {
            out << "<td colspan=\"4\" class=\"note\">" << HtmlEscape(row.Why) << "</td></tr>\n";
            continue;
        }
        out << Cell(Rate(row.Ratio), "ratio", true)
            << Cell(Rate(row.Lower) + " – " + Rate(row.Upper), "", true)
            << Cell(Format("%.3g", row.PWorse), "p", true)
            << Cell(row.Verdict.empty() ? row.Why
                                        : row.Verdict + (row.Why.empty() ? "" : "; ") + row.Why,
                    "verdict")
            << "</tr>\n";
    }
    out << "</table>\n";
    // The note is escaped as text, unlike the plots.
    if (!in.ComparisonNote.empty())
        out << "<p class=\"note\" id=\"comparison-note\">" << HtmlEscape(in.ComparisonNote)
            << "</p>\n";
}

} // namespace

// Works in one pass over the input, so the ampersands it puts in are never escaped again. Both
// kinds of quotes are replaced, which lets the result stand inside an attribute as well as between
// tags. Bytes of multi-byte UTF-8 characters never equal these five ASCII ones, so such text
// passes unchanged.
std::string HtmlEscape(const std::string &s) {
    std::string out;
    // Only a lower bound: each replacement is longer than the character it stands for.
    out.reserve(s.size());
    for (const char c : s) {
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
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Builds the page in one stream, in reading order. Each section closes the tags it opens and reads
// nothing but the input, so sections can be moved without touching the others. Numbers are turned
// into text before they reach the stream, so its locale can't group their digits.
std::string ReportHtml(const TReportInput &in) {
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>"
        << HtmlEscape(in.Title) << "</title>\n<style>" << Style << "</style></head>\n<body>\n<h1>"
        << HtmlEscape(in.Title) << "</h1>\n<p class=\"generated\">" << HtmlEscape(in.Generated)
        << "</p>\n";
    RunsSection(out, in);
    SummarySection(out, in);
    // An empty plot still keeps its heading, with the last argument as the explanation below it.
    Figure(out, "band-plot", "Resets per test by band", in.BandPlotSvg, "No bands to plot.");
    Figure(out, "timeline", "Timeline", in.TimelineSvg, "No events file: no timeline.");
    WorstSection(out, in);
    PerHourSection(out, in);
    ComparisonSection(out, in);
    out << "</body></html>\n";
    return out.str();
}
