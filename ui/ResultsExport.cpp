/*
 * Turns the results view's plot into PNG or SVG and its bands into CSV, and runs the save dialog
 * for these and for the HTML report. A button handler passes AskExport() a member function taking
 * a path and an error text; once the operator picks a file, that function builds the content and
 * writes it through a QSaveFile. SVG, CSV and the report go through WriteBytes(), while PNG is
 * encoded straight into its own save file. A failure comes back as false with a message, which
 * AskExport() shows in a box.
 */
#include "ResultsExport.h"

#include "ResultsReport.h"
#include "ResultsUnit.h"

#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QFileDialog>
#include <QImageWriter>
#include <QMessageBox>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <charconv>

namespace {

// Shortest text that reads back as the same double, with a point whatever the locale.
QString ExactNumber(double value) {
    // The shortest form of a double takes at most 24 characters, so 32 suffice. to_chars() writes
    // no terminating zero, hence the explicit length below.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, result.ptr - text);
}

// A field of the CSV, quoted when it holds a separator, a quote or a line end.
QString CsvField(const QString &text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    // Inner quotes are doubled before the outer pair is added, so the outer pair stays single: a
    // "b", c becomes "a ""b"", c".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString CannotWrite(const QString &path, const QString &reason) {
    return QStringLiteral("Cannot write \"%1\": %2").arg(Native(path), reason);
}

} // namespace

bool WriteChartPng(QChartView *view, const QString &path, QString *error) {
    QSaveFile file(path);
    QImageWriter writer(&file, "png");
    // The order matters: commit() is reached only after the image was encoded in full, and without
    // it the save file discards its temporary file and leaves an existing target as it was.
    if (file.open(QIODevice::WriteOnly) && writer.write(view->grab().toImage()) && file.commit())
        return true;
    // The file's own error comes first; when it has none, the encoder failed and the writer holds
    // the reason.
    if (error)
        *error = CannotWrite(path, file.error() != QFileDevice::NoError ? file.errorString()
                                                                        : writer.errorString());
    return false;
}

QByteArray ChartSvg(QChartView *view, const QString &title, const QString &description) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const QRect area = view->viewport()->rect();
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    // Size and view box must be set before the painter begins on the generator. Both equal the
    // viewport, and source and target are the same rectangle below, so the scene is drawn at scale
    // 1.
    svg.setSize(area.size());
    svg.setViewBox(area);
    svg.setTitle(title);
    svg.setDescription(description);
    QPainter painter;
    if (!painter.begin(&svg))
        return {};
    // The scene as vectors, not a picture of the screen.
    view->QGraphicsView::render(&painter, QRectF(area), area);
    // The generator completes the document only when painting ends, so the buffer must not be read
    // before this.
    painter.end();
    return buffer.data();
}

bool WriteChartSvg(QChartView *view, const QString &title, const QString &description,
                   const QString &path, QString *error) {
    const QByteArray svg = ChartSvg(view, title, description);
    // An empty array is ChartSvg()'s only sign of failure, so it is caught here before an empty
    // file could replace a good one.
    if (svg.isEmpty()) {
        if (error)
            *error = CannotWrite(path, "the SVG painter did not start");
        return false;
    }
    return WriteBytes(svg, path, error);
}

QByteArray BandsCsv(const TResultsSeriesList &series) {
    QByteArray text = "Series,First Hz,Last Hz,Tests,Resets,Resets per test,Lower,Upper\r\n";
    for (const auto &s : series)
        for (size_t b = 0; b < s->Bands.size(); ++b) {
            // Estimates may be shorter than Bands; a band past its end gets a default estimate.
            const TBand &band = s->Bands[b];
            const TRateEstimate estimate =
                b < s->Estimates.size() ? s->Estimates[b] : TRateEstimate{};
            // Unknown figures become empty fields, not zeros, so the row keeps its eight columns:
            // a band without tests ends in "0,0,,,".
            const bool bounded = band.Tests > 0 && estimate.Known();
            const QString row =
                CsvField(s->Name) + QLatin1Char(',') + QString::number(band.FirstHz) +
                QLatin1Char(',') + QString::number(band.LastHz) + QLatin1Char(',') +
                QString::number(band.Tests) + QLatin1Char(',') + QString::number(band.Resets) +
                QLatin1Char(',') +
                (band.Tests > 0 ? ExactNumber(band.ResetsPerTest()) : QString()) +
                QLatin1Char(',') + (bounded ? ExactNumber(estimate.Interval.Lower) : QString()) +
                QLatin1Char(',') + (bounded ? ExactNumber(estimate.Interval.Upper) : QString()) +
                QStringLiteral("\r\n");
            text += row.toUtf8();
        }
    return text;
}

bool WriteBytes(const QByteArray &bytes, const QString &path, QString *error) {
    QSaveFile file(path);
    // A short write counts as a failure, and commit() also reports errors that surface only when
    // buffered data reaches the disk.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = CannotWrite(path, file.errorString());
    return false;
}

// ----- the view's export buttons -----

bool TResultsForm::ExportPng(const QString &path, QString *error) {
    return WriteChartPng(ChartView, path, error);
}

bool TResultsForm::ExportSvg(const QString &path, QString *error) {
    return WriteChartSvg(ChartView, windowTitle(), Chart->title(), path, error);
}

bool TResultsForm::ExportCsv(const QString &path, QString *error) {
    return WriteBytes(BandsCsv(FSeries), path, error);
}

// Returns at once: open() does not wait, so the export happens later, in the fileSelected handler,
// and a cancelled dialog exports nothing. With this form as context, the handler is dropped if the
// form goes first.
void TResultsForm::AskExport(const QString &title, const QString &filter, const QString &suffix,
                             bool (TResultsForm::*exporter)(const QString &, QString *)) {
    auto *dialog =
        new QFileDialog(this, title, FLastDir.isEmpty() ? QDir::currentPath() : FLastDir, filter);
    dialog->setObjectName("ExportDialog");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // Added when the operator types a name without a suffix: "plot" is saved as "plot.png".
    dialog->setDefaultSuffix(suffix);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this, exporter](const QString &path) {
        QString error;
        if ((this->*exporter)(path, &error))
            return;
        auto *box = new QMessageBox(QMessageBox::Warning, "Results", error, QMessageBox::Ok, this);
        box->setObjectName("ExportErrorBox");
        // The message holds a path, which could otherwise be taken for rich text.
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    dialog->open();
}

void TResultsForm::ExportPngButtonClick() {
    AskExport("Export the plot as PNG", "PNG images (*.png)", "png", &TResultsForm::ExportPng);
}

void TResultsForm::ExportSvgButtonClick() {
    AskExport("Export the plot as SVG", "SVG drawings (*.svg)", "svg", &TResultsForm::ExportSvg);
}

bool TResultsForm::ExportReport(const QString &path, QString *error) {
    return WriteResultsReport(*this, path, error);
}

// In the order of FLogs; the report lists its runs in this order.
QStringList TResultsForm::LogPaths() const {
    QStringList paths;
    for (const TLog &log : FLogs)
        paths << log.Path;
    return paths;
}

void TResultsForm::ExportReportButtonClick() {
    AskExport("Export a report", "HTML pages (*.html)", "html", &TResultsForm::ExportReport);
}

void TResultsForm::ExportCsvButtonClick() {
    AskExport("Export the bands as CSV", "CSV tables (*.csv)", "csv", &TResultsForm::ExportCsv);
}
