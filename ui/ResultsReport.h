// The report of what the results view shows, as one self-contained HTML file: the runs' facts
// from their events files, the series' figures with their intervals, the band plot and the
// timeline as inline SVG drawn by the view's own charts, the worst bands, resets and stalls per
// hour, and with two sides the comparison of candidate and baseline. The page itself is laid out
// by the engine's HtmlReport; this module gathers what goes on it.
#pragma once

#include <QString>
#include <QStringList>

class TResultsForm;

// Logs to compare, each side added up; empty: no comparison.
struct TReportSides {
    QStringList Baseline;
    QStringList Candidate;
    bool Given() const { return !Baseline.isEmpty() && !Candidate.isEmpty(); }
};

// The page for the logs open in form, drawn at the form's current size. Logs of a side that
// cannot be read are named in *error and give no page (empty result).
QByteArray ResultsReportHtml(const TResultsForm &form, const TReportSides &sides,
                             QString *error = nullptr);
// ResultsReportHtml, written to path through a temporary file; false with *error naming the
// file and the reason.
bool WriteResultsReport(const TResultsForm &form, const TReportSides &sides, const QString &path,
                        QString *error = nullptr);
