// The report of what the results view shows, as one self-contained HTML file: the runs' facts
// from their events files, the series' figures with their intervals, the band plot and the
// timeline as inline SVG drawn by the view's own charts, the worst bands, resets and stalls per
// hour, and with two sides the comparison of candidate and baseline. The page itself is laid out
// by the engine's HtmlReport; this module gathers what goes on it.
#pragma once

#include <QByteArray>
#include <QString>

class TResultsForm;

// The page for what form shows: its logs, its series at its band width and confidence level, its
// charts drawn at the form's current size, and in "Baseline vs candidate" its comparison.
QByteArray ResultsReportHtml(const TResultsForm &form);
// ResultsReportHtml, written to path through a temporary file; false with *error naming the
// file and the reason.
bool WriteResultsReport(const TResultsForm &form, const QString &path, QString *error = nullptr);
