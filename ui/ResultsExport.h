// What the results view writes out: the plot as PNG (a picture of the view) or SVG (the scene as
// vectors), and the bands of every series as CSV. Each is written to a temporary file that takes
// the name only when complete; a failure names the file and the reason.
#pragma once

#include "ResultsSeries.h"

#include <QByteArray>
#include <QString>

class QChartView;

// The view as it is on the screen, at its size.
bool WriteChartPng(QChartView *view, const QString &path, QString *error = nullptr);
// The view's scene as vectors, as an SVG document (empty when the painter did not start); title
// and description go into its head.
QByteArray ChartSvg(QChartView *view, const QString &title, const QString &description);
// The view's scene as vectors; title and description go into the SVG's head.
bool WriteChartSvg(QChartView *view, const QString &title, const QString &description,
                   const QString &path, QString *error = nullptr);
// UTF-8, a header row, one row per series and band in rate order, CR LF line ends; the interval's
// bounds at the view's level in the last two columns, empty (as resets per test) without tests.
QByteArray BandsCsv(const TResultsSeriesList &series);
bool WriteBytes(const QByteArray &bytes, const QString &path, QString *error = nullptr);
