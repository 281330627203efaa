// The report to hand on: one self-contained HTML file (inline style and pictures, no script, no
// outside reference) that says what ran, its figures with their uncertainty, the band plot and the
// timeline, the worst bands, resets and stalls per hour, the longest stalls, the host's lateness,
// and for two sides the comparison of candidate and baseline. This module only lays the page out
// from figures others computed; every text from a file is escaped. Free of Qt.
#pragma once

#include "RunFacts.h"

#include <cstdint>
#include <string>
#include <vector>

// A rate with its confidence interval.
struct TReportRate {
    int64_t Tests = 0;
    int64_t Resets = 0;
    double Rate = 0; // resets per test; meaningless without tests
    double Lower = 0;
    double Upper = 0;
};

struct TReportRun {
    std::string Name;      // the log's name, or the series' name
    bool HasFacts = false; // false: no events file beside the log
    TRunFacts Facts;
};

struct TReportBand {
    std::string Series;
    int32_t FirstHz = 0;
    int32_t LastHz = 0;
    TReportRate Figures;
};

// One band, or the whole, of a candidate against a baseline.
struct TReportComparisonRow {
    std::string What; // "4 410 000 Hz to ..." or "overall"
    TReportRate Baseline;
    TReportRate Candidate;
    bool Judged = false;
    std::string Why; // why not judged, or a note (too few resets to tell)
    double Ratio = 0, Lower = 0, Upper = 0;
    double PWorse = 1;
    std::string Verdict; // "worse", "better" or empty
};

struct TReportInput {
    std::string Title;     // "Tolvane soak report"
    std::string Generated; // the program and the time it wrote the report
    double Level = 0.95;   // of every interval
    std::vector<TReportRun> Runs;
    // The figures added up, per series: one row for "Add up", one per series for "Compare".
    std::vector<std::pair<std::string, TReportRate>> Summary;
    std::string BandPlotSvg; // an <svg> element
    std::string TimelineSvg; // an <svg> element, or empty without events
    std::vector<TReportBand> WorstBands;
    // For two sides; empty otherwise.
    std::vector<TReportComparisonRow> Comparison;
    std::string RatioPlotSvg;   // an <svg> element of the ratio per band, with the comparison
    std::string ComparisonNote; // what the rows leave out
    double FalseDiscoveryRate = 0.05;
};

// The page. Numbers are written as the program shows them: rates in Hz with thin grouping,
// resets per test to four significant figures.
std::string ReportHtml(const TReportInput &input);
// s with &, <, >, " and ' written as character references.
std::string HtmlEscape(const std::string &s);
