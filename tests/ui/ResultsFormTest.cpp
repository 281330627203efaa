// The results view on the offscreen platform: bands and sums of logs written by the report,
// comparison side by side, the band width, the reader's refusals in a message box, opening by
// dialog and by drag and drop, exports that read back to the same numbers, the band tool tip,
// numeric sorting and the live refresh.
#include "RateStatistics.h"
#include "ResultsUnit.h"
#include "RunReport.h"
#include "TestPlatform.h"

#include <QBarSet>
#include <QChart>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolTip>
#include <QValueAxis>
#include <QtTest>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

namespace {

struct TEntry {
    int32_t Index;
    int32_t Resets;
    int32_t Tests;
};

std::unique_ptr<TRateStats> MakeTable(std::initializer_list<TEntry> entries) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    for (const TEntry &e : entries)
        (*table)[static_cast<size_t>(e.Index)] = TRateStat{e.Resets, e.Tests};
    return table;
}

// A table with tests at many rates and a few bad spots, deterministic.
std::unique_ptr<TRateStats> PatternTable(int32_t salt) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    for (int32_t k = MinRateIndex; k <= MaxRateIndex; k += 7 + (k + salt) % 5) {
        const int32_t tests = 1 + (k * 13 + salt) % 9;
        const int32_t resets = (k > 20000 && k < 22000) ? tests * 3 : (k * 7 + salt) % 3;
        (*table)[static_cast<size_t>(k)] = TRateStat{resets, tests};
    }
    return table;
}

// Bands by the definition, computed rate by rate with a division: (tests, resets) per band.
std::vector<std::pair<int64_t, int64_t>>
ExpectedBands(std::initializer_list<const TRateStats *> tables, int32_t width) {
    std::vector<std::pair<int64_t, int64_t>> bands(
        static_cast<size_t>((MaxRateIndex * 100 - MinRateIndex * 100) / width + 1));
    for (const TRateStats *table : tables)
        for (int32_t k = MinRateIndex; k <= MaxRateIndex; ++k) {
            auto &band = bands[static_cast<size_t>((k * 100 - MinRateIndex * 100) / width)];
            band.first += (*table)[static_cast<size_t>(k)].Tests;
            band.second += (*table)[static_cast<size_t>(k)].Resets;
        }
    return bands;
}

bool BandsAre(const TResultsForm::TSeries &series,
              const std::vector<std::pair<int64_t, int64_t>> &expected) {
    if (series.Bands.size() != expected.size())
        return false;
    for (size_t b = 0; b < expected.size(); ++b)
        if (series.Bands[b].Tests != expected[b].first ||
            series.Bands[b].Resets != expected[b].second)
            return false;
    return true;
}

QString WriteLog(const QTemporaryDir &dir, const QString &name, const TRateStats &table,
                 char point = '.') {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    const std::string bytes = ReportBytes(table, point);
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return path;
}

QString WriteBytes(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(bytes);
    return path;
}

QMessageBox *ReadErrorBox(TResultsForm &form) {
    for (auto *box : form.findChildren<QMessageBox *>("ReadErrorBox"))
        if (box->isVisible())
            return box;
    return nullptr;
}

// The table as shown, row by row, each row its column texts.
QList<QStringList> ShownRows(const TResultsForm &form) {
    const QAbstractItemModel *model = form.BandTable->model();
    QList<QStringList> rows;
    for (int r = 0; r < model->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < model->columnCount(); ++c)
            row << model->index(r, c).data().toString();
        rows << row;
    }
    return rows;
}

enum { cSeries, cBand, cTests, cResets, cPerTest, cLower, cUpper };

} // namespace

class ResultsFormTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> Dir;
    std::unique_ptr<TRateStats> A = PatternTable(1);
    std::unique_ptr<TRateStats> B = PatternTable(4);

private slots:
    void init() {
        Dir = std::make_unique<QTemporaryDir>();
        QVERIFY(Dir->isValid());
    }

    void controls() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.isWindow());
        QCOMPARE(form.windowTitle(), QString("Results"));
        for (const char *name :
             {"OpenButton", "ClearButton", "ExportPngButton", "ExportSvgButton", "ExportCsvButton"})
            QVERIFY2(form.findChild<QPushButton *>(name), name);
        QVERIFY(form.findChild<QComboBox *>("ModeCombo"));
        QVERIFY(form.findChild<QLabel *>("SummaryLabel"));
        QVERIFY(form.findChild<QTableView *>("BandTable"));
        QVERIFY(form.findChild<QChartView *>("ChartView"));
        auto *spin = form.findChild<QDoubleSpinBox *>("BandWidthSpin");
        QVERIFY(spin);
        QCOMPARE(spin->value(), 43.66);
        QCOMPARE(form.BandWidth(), 43660);
        QVERIFY(form.Series().empty());
        QCOMPARE(form.BandTable->model()->rowCount(), 0);
        QVERIFY(form.BandToolTip(0).isEmpty());
    }

    // One log, written by the report with the comma: 100 bands that add up as the definition
    // says, named by the file, listed worst first.
    void bandsOfOneLog() {
        const QString path = WriteLog(*Dir, "night.log", *A, ',');
        TResultsForm form;
        form.show();
        QVERIFY(form.OpenLogs({path}));
        QVERIFY(!ReadErrorBox(form));
        QCOMPARE(form.Series().size(), size_t(1));
        const TResultsForm::TSeries &series = *form.Series()[0];
        QCOMPARE(series.Name, QString("night.log"));
        QVERIFY(BandsAre(series, ExpectedBands({A.get()}, 43660)));

        const QList<QStringList> rows = ShownRows(form);
        QCOMPARE(rows.size(), 100);
        QVERIFY(form.BandTable->isColumnHidden(cSeries));
        // Surely worst first, by the lower bound: the hot spot 2 000 100 .. 2 199 900 Hz has 3
        // resets per test; each row's bounds hold its resets per test.
        QCOMPARE(rows[0][cPerTest], QString("3"));
        QVERIFY2(rows[0][cBand].startsWith("20"), qPrintable(rows[0][cBand]));
        QCOMPARE(form.BandTable->horizontalHeader()->sortIndicatorSection(), int(cLower));
        QCOMPARE(form.BandTable->model()->headerData(cLower, Qt::Horizontal).toString(),
                 QString::fromUtf8("Lower (95\u00a0%)"));
        double previous = 1e9;
        for (const QStringList &row : rows) {
            const double value = row[cLower] == "–" ? -1 : row[cLower].toDouble();
            QVERIFY2(value <= previous, qPrintable(row.join(' ')));
            if (row[cLower] != "–")
                QVERIFY2(value <= row[cPerTest].toDouble() &&
                             row[cPerTest].toDouble() <= row[cUpper].toDouble(),
                         qPrintable(row.join(' ')));
            previous = value;
        }
        QVERIFY2(form.SummaryLabel->text().startsWith(
                     QString("1 log: %1 tests, %2 resets").arg(series.Tests).arg(series.Resets)),
                 qPrintable(form.SummaryLabel->text()));
    }

    // Logs of one device add up, whatever separator each was written with; "Compare" shows each
    // as its own series, bars side by side; back to "Add up" sums them again.
    void addUpAndCompare() {
        const QString a = WriteLog(*Dir, "a.log", *A, '.');
        const QString b = WriteLog(*Dir, "b.log", *B, ',');
        TResultsForm form;
        form.show();
        QVERIFY(form.OpenLogs({a, b}));
        QCOMPARE(form.Series().size(), size_t(1));
        QCOMPARE(form.Series()[0]->Name, QString("Sum of 2 logs"));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get(), B.get()}, 43660)));
        QVERIFY(form.SummaryLabel->text().startsWith("2 logs added up"));

        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[0]->Name, QString("a.log"));
        QCOMPARE(form.Series()[1]->Name, QString("b.log"));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 43660)));
        QVERIFY(BandsAre(*form.Series()[1], ExpectedBands({B.get()}, 43660)));
        QVERIFY(form.SummaryLabel->text().startsWith("2 logs compared"));
        QVERIFY(!form.BandTable->isColumnHidden(cSeries));
        QCOMPARE(form.BandTable->model()->rowCount(), 200);

        // Each series has its resets per test as bars and its tests as steps over each band.
        for (size_t i = 0; i < 2; ++i) {
            const TResultsForm::TSeries &series = *form.Series()[i];
            QVERIFY(series.ResetsSet && series.TestsLine);
            QCOMPARE(series.ResetsSet->label(), series.Name);
            QCOMPARE(series.ResetsSet->count(), 100);
            const QList<QPointF> steps = series.TestsLine->points();
            QCOMPARE(steps.size(), 2 + 2 * 100);
            for (int b = 0; b < 100; ++b) {
                const TBand &band = series.Bands[static_cast<size_t>(b)];
                QCOMPARE(series.ResetsSet->at(b), band.ResetsPerTest());
                const double left = (44100 + b * 43660) / 1e6;
                QCOMPARE(steps[1 + 2 * b], QPointF(left, static_cast<qreal>(band.Tests)));
                QCOMPARE(steps[2 + 2 * b], QPointF(left + 0.04366, static_cast<qreal>(band.Tests)));
            }
        }
        // Side by side: the plot shows both series' colours, neither hides the other.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QImage plot = form.ChartView->grab().toImage();
        int blue = 0;
        int orange = 0;
        for (int y = 0; y < plot.height(); ++y)
            for (int x = 0; x < plot.width(); ++x) {
                const QColor c = plot.pixelColor(x, y);
                blue += c == QColor(0, 114, 178);
                orange += c == QColor(213, 94, 0);
            }
        QVERIFY2(blue > 200 && orange > 200 && blue < 4 * orange && orange < 4 * blue,
                 qPrintable(QString("%1 blue, %2 orange pixels").arg(blue).arg(orange)));
        QStringList legend;
        // Markers show once the legend has been laid out.
        QCoreApplication::processEvents();
        for (QLegendMarker *marker : form.Chart->legend()->markers())
            if (marker->isVisible())
                legend << marker->label();
        QCOMPARE(legend, (QStringList{"a.log", "b.log"}));

        form.ModeCombo->setCurrentIndex(TResultsForm::omAddUp);
        QCOMPARE(form.Series().size(), size_t(1));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get(), B.get()}, 43660)));
        QVERIFY(form.BandTable->isColumnHidden(cSeries));

        form.ClearButton->click();
        QVERIFY(form.Series().empty());
        QCOMPARE(form.BandTable->model()->rowCount(), 0);
    }

    // Typing a band width regroups every series; the sums stay whole.
    void bandWidth() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *A)}));
        QLineEdit *edit = form.BandWidthSpin->findChild<QLineEdit *>();
        QVERIFY(edit);
        edit->selectAll();
        QTest::keyClicks(edit, "250");
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(form.BandWidth(), 250000);
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 250000)));
        QCOMPARE(form.BandTable->model()->rowCount(), 18);

        form.SetBandWidth(100); // the view goes no finer than 5 kHz, bars of about a pixel
        QCOMPARE(form.BandWidthSpin->value(), 5.0);
        QCOMPARE(form.Series()[0]->Bands.size(), size_t(874));
        QCOMPARE(form.Series()[0]->ResetsSet->count(), 874);
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 5000)));
        form.SetBandWidth(1 << 30);
        QCOMPARE(form.Series()[0]->Bands.size(), size_t(1));
        QCOMPARE(form.BandWidth(), MaxBandWidthHz);
    }

    // Files that are not logs are named with the line and the reason in one box; the others open,
    // and a log already open is not added a second time.
    void readErrorsAreShown() {
        const QString good = WriteLog(*Dir, "good.log", *A);
        const QString odd = WriteBytes(*Dir, "odd.log",
                                       "Hz\tTests\tResets/100\r\n44100\t1\t0\r\n\x85\r\n"
                                       "44150\t1\t0\r\n");
        const QString binary =
            WriteBytes(*Dir, "picture.png", QByteArray("\x89PNG\r\n\x1A\n\0\0", 10));
        const QString missing = Dir->filePath("missing.log");
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!form.OpenLogs({good, odd, binary, missing}));
        QMessageBox *box = ReadErrorBox(form);
        QVERIFY(box);
        const QString text = box->text();
        QVERIFY2(text.startsWith("3 of 4 logs were not opened:"), qPrintable(text));
        // Paths as the system writes them (backslashes on Windows), reasons in its words.
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        QVERIFY2(
            text.contains(native(odd) + ", line 4: the rate 44150 Hz is not a multiple of 100 Hz"),
            qPrintable(text));
        QVERIFY2(text.contains(native(binary) + ", line 1: not a run log"), qPrintable(text));
        QVERIFY2(text.contains(native(missing) +
                               ": cannot be read: " + QString::fromStdString(MissingFileReason())),
                 qPrintable(text));
        QCOMPARE(form.Series().size(), size_t(1));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 43660)));

        // A second box replaces the first.
        QVERIFY(!form.OpenLogs({good}));
        QTRY_VERIFY(form.findChildren<QMessageBox *>("ReadErrorBox").size() == 1);
        box = ReadErrorBox(form);
        QVERIFY(box);
        QCOMPARE(box->text(), "This log was not opened:\n\n" + native(good) +
                                  ": it is open already; not read again");
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 43660)));
        box->accept();
        QTRY_VERIFY(form.findChildren<QMessageBox *>("ReadErrorBox").isEmpty());
    }

    void dropOpensLogs() {
        const QString a = WriteLog(*Dir, "a.log", *A);
        const QString b = WriteLog(*Dir, "b.log", *B);
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&form, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(form.Series().size(), size_t(1));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get(), B.get()}, 43660)));

        QMimeData text;
        text.setText("not a file");
        QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton,
                                Qt::NoModifier);
        refused.ignore();
        QApplication::sendEvent(&form, &refused);
        QVERIFY(!refused.isAccepted());
    }

    // "Open logs…" asks with a file dialog that takes several files at once.
    void openDialogTakesSeveralLogs() {
        const QString a = WriteLog(*Dir, "a.log", *A);
        const QString b = WriteLog(*Dir, "b.log", *B);
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QTest::mouseClick(form.OpenButton, Qt::LeftButton);
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = form.findChild<QFileDialog *>("OpenLogDialog")) != nullptr);
        dialog->setDirectory(Dir->path());
        dialog->selectFile("\"a.log\" \"b.log\"");
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, as its button does
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[0]->Name, QString("a.log"));
        QCOMPARE(form.Series()[1]->Name, QString("b.log"));
    }

    // The CSV reads back as the bands; the PNG is the plot at its size; the SVG is a drawing with
    // the series and the axes named. A file that cannot be written is named with the reason.
    void exportsReadBack() {
        TResultsForm form;
        form.resize(900, 700);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        // A name that the CSV quotes; Windows allows no '"' in a file name, so there only the
        // comma calls for the quotes.
        const QString nameA = QuotesInFileNames() ? "a, \"first\".log" : "a, first.log";
        const QString fieldA =
            QuotesInFileNames() ? "\"a, \"\"first\"\".log\"" : "\"a, first.log\"";
        QVERIFY(form.OpenLogs({WriteLog(*Dir, nameA, *A), WriteLog(*Dir, "b.log", *B)}));

        const QString csv = Dir->filePath("bands.csv");
        QString error;
        QVERIFY2(form.ExportCsv(csv, &error), qPrintable(error));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n");
        QCOMPARE(lines.front(),
                 QString("Series,First Hz,Last Hz,Tests,Resets,Resets per test,Lower,Upper"));
        QCOMPARE(lines.size(), 1 + 200 + 1);
        QCOMPARE(lines.back(), QString());
        const auto expectedA = ExpectedBands({A.get()}, 43660);
        const auto expectedB = ExpectedBands({B.get()}, 43660);
        for (int i = 1; i <= 200; ++i) {
            QString line = lines[i];
            const bool first = i <= 100;
            const QString name = first ? fieldA : "b.log";
            QVERIFY2(line.startsWith(name + ","), qPrintable(line));
            const QStringList fields = line.mid(name.size() + 1).split(',');
            QCOMPARE(fields.size(), 7);
            const auto b = static_cast<size_t>((i - 1) % 100);
            const auto &expected = first ? expectedA[b] : expectedB[b];
            const TBand &band = form.Series()[first ? 0 : 1]->Bands[b];
            QCOMPARE(fields[0].toInt(), band.FirstHz);
            QCOMPARE(fields[1].toInt(), band.LastHz);
            QCOMPARE(fields[2].toLongLong(), qlonglong(expected.first));
            QCOMPARE(fields[3].toLongLong(), qlonglong(expected.second));
            if (expected.first == 0)
                QCOMPARE(fields[4], QString());
            else
                QCOMPARE(fields[4].toDouble(),
                         static_cast<double>(expected.second) / expected.first);
            // The bounds as the view has them, to the last digit, around resets per test.
            const TRateEstimate &estimate = form.Series()[first ? 0 : 1]->Estimates[b];
            QCOMPARE(fields[5].isEmpty(), expected.first == 0);
            QCOMPARE(fields[6].isEmpty(), expected.first == 0);
            if (expected.first > 0) {
                QCOMPARE(fields[5].toDouble(), estimate.Interval.Lower);
                QCOMPARE(fields[6].toDouble(), estimate.Interval.Upper);
                QVERIFY(fields[5].toDouble() <= fields[4].toDouble());
                QVERIFY(fields[4].toDouble() < fields[6].toDouble());
            }
        }

        const QString png = Dir->filePath("plot.png");
        QVERIFY2(form.ExportPng(png, &error), qPrintable(error));
        QImage image(png);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), form.ChartView->size() * form.ChartView->devicePixelRatio());
        // The first series' colour is in the picture: the bars were drawn.
        bool blue = false;
        for (int y = 0; y < image.height() && !blue; ++y)
            for (int x = 0; x < image.width() && !blue; ++x)
                blue = image.pixelColor(x, y) == QColor(0, 114, 178);
        QVERIFY(blue);

        const QString svg = Dir->filePath("plot.svg");
        QVERIFY2(form.ExportSvg(svg, &error), qPrintable(error));
        QSvgRenderer renderer(svg);
        QVERIFY(renderer.isValid());
        QFile drawing(svg);
        QVERIFY(drawing.open(QIODevice::ReadOnly));
        const QByteArray content = drawing.readAll();
        for (const char *text : {"Resets per test", "Clock rate (MHz)", "b.log"})
            QVERIFY2(content.contains(text), text);

        const QString nowhere = Dir->filePath("no/such/dir/bands.csv");
        QVERIFY(!form.ExportCsv(nowhere, &error));
        QVERIFY2(error.startsWith("Cannot write \"" + QDir::toNativeSeparators(nowhere) + "\": "),
                 qPrintable(error));
        QVERIFY(!form.ExportPng(Dir->filePath("no/such/dir/plot.png"), &error));
        QVERIFY2(error.contains(QDir::toNativeSeparators("no/such/dir/plot.png")),
                 qPrintable(error));
        QVERIFY(!form.ExportSvg(Dir->filePath("no/such/dir/plot.svg"), &error));
        QVERIFY2(error.contains(QDir::toNativeSeparators("no/such/dir/plot.svg")),
                 qPrintable(error));
    }

    // The export buttons ask for a file name and write there.
    void exportButtonAsks() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *A)}));
        QTest::mouseClick(form.ExportCsvButton, Qt::LeftButton);
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = form.findChild<QFileDialog *>("ExportDialog")) != nullptr);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        dialog->selectFile(Dir->filePath("asked"));
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, as its button does
        QVERIFY(QFile::exists(Dir->filePath("asked.csv")));
    }

    // The level setting: every interval follows it (the table's bounds and their headers, the
    // tool tip), and the plot draws each band's interval as an error bar in the series' colour.
    void levelAndErrorBars() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const auto a = MakeTable({{441, 1, 2}, {500, 2, 4}, {20000, 30, 100}});
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *a)}));
        QCOMPARE(form.Level(), 0.95);
        // Garwood at 95 %: chi-squared quantiles 1.237344 (6 df, 0.025) and 17.534546 (8 df,
        // 0.975), halved, over 6 tests.
        const TRateEstimate &at95 = form.Series()[0]->Estimates[0];
        QVERIFY(std::abs(at95.Interval.Lower - 1.237344 / 12) < 1e-6);
        QVERIFY(std::abs(at95.Interval.Upper - 17.534546 / 12) < 1e-6);
        form.LevelSpin->setValue(90);
        QCOMPARE(form.Level(), 0.9);
        // At 90 %: 1.635383 (6 df, 0.05) and 15.507313 (8 df, 0.95).
        const TRateEstimate &at90 = form.Series()[0]->Estimates[0];
        QVERIFY(std::abs(at90.Interval.Lower - 1.635383 / 12) < 1e-6);
        QVERIFY(std::abs(at90.Interval.Upper - 15.507313 / 12) < 1e-6);
        QCOMPARE(form.BandTable->model()->headerData(cUpper, Qt::Horizontal).toString(),
                 QString::fromUtf8("Upper (90\u00a0%)"));
        QVERIFY2(form.BandToolTip(0).contains("0.5 (0.136 – 1.29)"),
                 qPrintable(form.BandToolTip(0)));

        // The error bars' colour is in the picture of the plot, and gone without the bars' data.
        const QRgb bar = QColor(0, 114, 178).darker(220).rgb();
        auto hasColour = [&bar](const QImage &image) {
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) == bar)
                        return true;
            return false;
        };
        QVERIFY(hasColour(form.ChartView->grab().toImage()));
        form.ClearButton->click();
        QVERIFY(!hasColour(form.ChartView->grab().toImage()));
    }

    // "Baseline vs candidate": the last log opened is the candidate until the list says
    // otherwise; the two sides are two series, each band's ratio and verdict are in the
    // comparison, its plot and the band's tool tip, and the summary gives the overall ratio.
    void baselineVersusCandidate() {
        // 250 tests in every band on each side, 25 resets; the candidate 75 in band 40.
        auto base = MakeTable({});
        auto cand = MakeTable({});
        for (int32_t b = 0; b < 100; ++b) {
            const auto k = static_cast<size_t>(441 + 437 * b);
            (*base)[k] = TRateStat{25, 250};
            (*cand)[k] = TRateStat{b == 40 ? 75 : 25, 250};
        }
        const QString lastWeek = WriteLog(*Dir, "last week.log", *base);
        const QString tonight = WriteLog(*Dir, "tonight.log", *cand);
        TResultsForm form;
        form.show();
        form.ModeCombo->setCurrentIndex(TResultsForm::omBaseline);
        QVERIFY(form.SidesList->isVisible());
        QVERIFY(form.RatioView->isVisible());
        QVERIFY(!form.TimelineView->isVisible());
        QVERIFY(form.OpenLogs({lastWeek, tonight}));
        QCOMPARE(form.SidesList->count(), 2);
        QCOMPARE(form.SidesList->item(0)->checkState(), Qt::Unchecked);
        QCOMPARE(form.SidesList->item(1)->checkState(), Qt::Checked);
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[0]->Name, QString("Baseline: last week.log"));
        QCOMPARE(form.Series()[1]->Name, QString("Candidate: tonight.log"));
        const TRunComparison *comparison = form.Comparison();
        QVERIFY(comparison);
        QCOMPARE(comparison->Bands.size(), size_t(100));
        QCOMPARE(comparison->Worse, 1);
        QCOMPARE(comparison->Bands[40].Verdict, TBandVerdict::bvWorse);
        QCOMPARE(comparison->Bands[40].Ratio.Ratio, 3.0);
        QCOMPARE(comparison->Bands[41].Verdict, TBandVerdict::bvNoChange);
        QCOMPARE(comparison->Overall.Ratio.Ratio, 2550.0 / 2500.0);
        QVERIFY2(form.BandToolTip(40).contains("Candidate / baseline 3 ("),
                 qPrintable(form.BandToolTip(40)));
        QVERIFY2(form.BandToolTip(40).endsWith(": worse"), qPrintable(form.BandToolTip(40)));
        const QString summary = form.SummaryLabel->text();
        QVERIFY2(summary.contains("candidate / baseline 1.02 (") &&
                     summary.contains("bands 1 worse, 0 better"),
                 qPrintable(summary));
        // The plot: the ratio 1 line and a point per verdict, the worse one at band 40.
        const QList<QAbstractSeries *> plotted = form.RatioChart->series();
        QCOMPARE(plotted.size(), 5);
        auto *worse = qobject_cast<QXYSeries *>(plotted[1]);
        QVERIFY(worse);
        QCOMPARE(worse->name(), QString("worse"));
        QCOMPARE(worse->count(), 1);
        QCOMPARE(worse->at(0).y(), 3.0);
        QVERIFY(form.RatioChart->title().contains("overall 1.02 ("));

        // The sides swapped: the same band is now found better.
        form.SidesList->item(0)->setCheckState(Qt::Checked);
        form.SidesList->item(1)->setCheckState(Qt::Unchecked);
        QCOMPARE(form.Series()[0]->Name, QString("Baseline: tonight.log"));
        QVERIFY(form.Comparison());
        QCOMPARE(form.Comparison()->Bands[40].Verdict, TBandVerdict::bvBetter);
        QCOMPARE(form.Comparison()->Better, 1);

        // A band with too few tests on a side is not judged, and the view says so.
        auto thin = MakeTable({{441, 1, 3}});
        TResultsForm few;
        few.show();
        few.ModeCombo->setCurrentIndex(TResultsForm::omBaseline);
        QVERIFY(few.OpenLogs({lastWeek, WriteLog(*Dir, "thin.log", *thin)}));
        QVERIFY(few.Comparison());
        QCOMPARE(few.Comparison()->Bands[0].Verdict, TBandVerdict::bvNotJudged);
        QVERIFY2(few.BandToolTip(0).endsWith("Not judged: fewer than 10 tests on a side"),
                 qPrintable(few.BandToolTip(0)));
        QVERIFY2(few.SummaryLabel->text().contains("not judged (fewer than 10 tests on a side)"),
                 qPrintable(few.SummaryLabel->text()));
        few.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QVERIFY(!few.Comparison());
        QVERIFY(few.TimelineView->isVisible());
    }

    // Hovering a band shows its range and each series' figures.
    void toolTipOfABand() {
        TResultsForm form;
        form.resize(900, 700);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        const auto a = MakeTable({{441, 1, 2}, {500, 2, 4}});
        const auto b = MakeTable({{44100, 3, 1}});
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *a), WriteLog(*Dir, "b.log", *b)}));
        QCOMPARE(form.BandToolTip(0), QString("44.1 – 87.7 kHz (band 1 of 100)\n"
                                              "a.log: 6 tests, 3 resets, 0.5 (0.103 – 1.46) "
                                              "resets per test\n"
                                              "b.log: no tests"));
        QCOMPARE(form.BandToolTip(99), QString("4366.5 – 4410.0 kHz (band 100 of 100)\n"
                                               "a.log: no tests\n"
                                               "b.log: 1 test, 3 resets, 3 (0.619 – 8.77) "
                                               "resets per test"));
        QVERIFY(form.BandToolTip(100).isEmpty());

        // The mouse over 66 kHz in the plot (the rate axis runs from 0 to 4.5 MHz).
        const QRectF plot = form.Chart->plotArea();
        const QPointF inChart(plot.left() + plot.width() * 0.066 / 4.5, plot.center().y());
        const QPoint inView = form.ChartView->mapFromScene(form.Chart->mapToScene(inChart));
        QTest::mouseMove(form.ChartView->viewport(), inView);
        QTRY_COMPARE(QToolTip::text(), form.BandToolTip(0));
        // Back from the pixel: within a pixel's worth of rates (about 5 kHz here).
        QVERIFY(std::abs(form.ChartView->RateAt(inView) - 66000) < 10000);
    }

    // Columns sort by their numbers, not their text.
    void sortsNumerically() {
        const auto table = MakeTable({{441, 0, 9}, {1000, 0, 10}, {2000, 0, 100}, {3000, 0, 2}});
        TResultsForm form;
        form.show();
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *table)}));
        QHeaderView *header = form.BandTable->horizontalHeader();
        form.BandTable->sortByColumn(cTests, Qt::DescendingOrder);
        QStringList tests;
        for (const QStringList &row : ShownRows(form).mid(0, 4))
            tests << row[cTests];
        QCOMPARE(tests, (QStringList{"100", "10", "9", "2"}));
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(cBand) + 5, 5));
        QCOMPARE(header->sortIndicatorSection(), int(cBand));
        const QList<QStringList> rows = ShownRows(form);
        const bool ascending = header->sortIndicatorOrder() == Qt::AscendingOrder;
        QCOMPARE(rows.front()[cBand],
                 QString(ascending ? "44.1 – 87.7 kHz" : "4366.5 – 4410.0 kHz"));
    }

    // A live table shows as its own series next to the logs; refreshing it changes only its
    // figures, and another name adds another series.
    void liveRefresh() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *A)}));
        auto live = MakeTable({{441, 0, 1}});
        form.ShowLive(*live, "Current run");
        QCOMPARE(form.Series().size(), size_t(2));
        const TResultsForm::TSeries &current = *form.Series()[1];
        QVERIFY(current.Live);
        QCOMPARE(current.Name, QString("Current run"));
        QCOMPARE(current.Bands[0].Tests, int64_t(1));
        QVERIFY2(form.SummaryLabel->text().contains("Current run (live): 1 test, 0 resets"),
                 qPrintable(form.SummaryLabel->text()));

        (*live)[441] = TRateStat{5, 2};
        (*live)[44100] = TRateStat{40, 4};
        form.ShowLive(*live, "Current run");
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[1].get(), &current);
        QVERIFY(BandsAre(current, ExpectedBands({live.get()}, 43660)));
        QVERIFY(BandsAre(*form.Series()[0], ExpectedBands({A.get()}, 43660)));
        QVERIFY2(form.SummaryLabel->text().contains("Current run (live): 6 tests, 45 resets"),
                 qPrintable(form.SummaryLabel->text()));
        // Worst first, in the table too: 40 resets in 4 tests at the top rate.
        const QList<QStringList> rows = ShownRows(form);
        QCOMPARE(rows.front(),
                 (QStringList{"Current run", "4366.5 – 4410.0 kHz", "4", "40", "10",
                              QString::number(current.Estimates[99].Interval.Lower, 'g', 4),
                              QString::number(current.Estimates[99].Interval.Upper, 'g', 4)}));
        QVERIFY(current.Estimates[99].Interval.Lower > 7 &&
                current.Estimates[99].Interval.Lower < 7.3);
        // Its bars changed height.
        QCOMPARE(current.ResetsSet->at(0), 2.5);
        QCOMPARE(current.ResetsSet->at(99), 10.0);
        QCOMPARE(current.TestsLine->at(1 + 2 * 99).y(), 4.0);
        QCOMPARE(current.TestsLine->at(1 + 2 * 50).y(), 0.0);

        form.ShowLive(*MakeTable({}), "Other run");
        QCOMPARE(form.Series().size(), size_t(3));
        // Comparing keeps the live series after the logs.
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QCOMPARE(form.Series().size(), size_t(3));
        QCOMPARE(form.Series()[1]->Name, QString("Current run"));
        QVERIFY(BandsAre(*form.Series()[1], ExpectedBands({live.get()}, 43660)));

        // Clear takes everything away; the next refresh brings the live series back.
        form.ClearButton->click();
        QVERIFY(form.Series().empty());
        form.ShowLive(*live, "Current run");
        QCOMPARE(form.Series().size(), size_t(1));
    }

    // The logs of a batch with their events files: compared, each is a series named by its
    // device, and the timeline has one pair of lines per log counting its resets and host
    // lateness per bucket; added up, one sum. An events file opened itself brings its log.
    void timelineFromEventsFiles() {
        const QString stem = "20261215 133759 to 20261215 183000 device ";
        const QString a = WriteLog(*Dir, stem + "0.log", *A, '.');
        const QString b = WriteLog(*Dir, stem + "1.log", *B, '.');
        // Device 0: two resets in the first minute, one after four hours; device 1: a host
        // lateness in the second minute, an unknown event, and a last line cut short.
        QVERIFY(!WriteBytes(*Dir, stem + "0.events.jsonl",
                            "{\"event\":\"start\",\"utc\":\"2026-12-15T13:37:59.000Z\",\"t\":0}\n"
                            "{\"event\":\"reset\",\"t\":5.5,\"by\":\"watchdog\"}\n"
                            "{\"event\":\"reset\",\"t\":50}\n"
                            "{\"event\":\"reset\",\"t\":14460}\n"
                            "{\"event\":\"stop\",\"t\":18000}\n")
                     .isEmpty());
        QVERIFY(!WriteBytes(*Dir, stem + "1.events.jsonl",
                            "{\"event\":\"start\",\"t\":0}\n"
                            "{\"event\":\"host_late\",\"t\":61,\"waited_s\":0.2}\n"
                            "{\"event\":\"sunspot\",\"t\":62}\n"
                            "{\"event\":\"reset\",\"t\":7")
                     .isEmpty());
        TResultsForm form;
        form.show();
        form.ModeCombo->setCurrentIndex(TResultsForm::omCompare);
        QVERIFY(form.OpenLogs({a, b}));
        QCOMPARE(form.Series().size(), size_t(2));
        QCOMPARE(form.Series()[0]->Name, QString("device 0"));
        QCOMPARE(form.Series()[1]->Name, QString("device 1"));
        QCOMPARE(form.Timelines().size(), size_t(2));
        const TTimeline &first = form.Timelines()[0].Timeline;
        const TTimeline &second = form.Timelines()[1].Timeline;
        QCOMPARE(form.Timelines()[0].Name, QString("device 0"));
        // Five hours in buckets of five minutes.
        QCOMPARE(first.BucketS, 300.0);
        QCOMPARE(first.Resets.size(), size_t(61));
        QCOMPARE(first.Resets[0], int64_t(2));
        QCOMPARE(first.Resets[48], int64_t(1));
        QCOMPARE(std::accumulate(first.Resets.begin(), first.Resets.end(), int64_t(0)), 3);
        QCOMPARE(std::accumulate(second.Resets.begin(), second.Resets.end(), int64_t(0)), 0);
        QCOMPARE(second.HostLate.at(0), int64_t(1));
        QCOMPARE(form.TimelineChart->series().size(), 4);
        QCOMPARE(form.TimelineChart->series()[0]->name(), QString("device 0: resets"));

        form.ModeCombo->setCurrentIndex(TResultsForm::omAddUp);
        QCOMPARE(form.Timelines().size(), size_t(1));
        QCOMPARE(form.Timelines()[0].Name, QString("Sum of 2 runs"));
        QCOMPARE(form.Timelines()[0].Timeline.HostLate.at(0), int64_t(1));
        QCOMPARE(form.Timelines()[0].Timeline.Resets.at(0), int64_t(2));

        // The runs' labels, from their start events, follow their names in the series and the
        // band's tool tip.
        QVERIFY(
            !WriteBytes(*Dir, "labelled.events.jsonl",
                        "{\"event\":\"start\",\"t\":0,\"labels\":{\"firmware\":\"2.3.1-rc2\"}}\n")
                 .isEmpty());
        TResultsForm labelled;
        labelled.show();
        QVERIFY(labelled.OpenLogs({WriteLog(*Dir, "labelled.log", *A, '.')}));
        QCOMPARE(labelled.Series()[0]->Name, QString("labelled.log [firmware=2.3.1-rc2]"));
        QVERIFY(labelled.BandToolTip(0).contains("labelled.log [firmware=2.3.1-rc2]: "));

        TResultsForm alone;
        alone.show();
        QVERIFY(alone.OpenLogs({Dir->filePath(stem + "0.events.jsonl")}));
        QCOMPARE(alone.Series().size(), size_t(1));
        QVERIFY(BandsAre(*alone.Series()[0], ExpectedBands({A.get()}, 43660)));
        QCOMPARE(alone.Timelines().size(), size_t(1));
    }

    // Events files opened themselves that are none (a program, a log's text, an empty file) are
    // refused, each with its line and reason, and add nothing; beside a log, one with lines that
    // are no events says how many it skipped, one that is no events file is said, and both logs
    // open.
    void refusesWhatIsNotAnEventsFile() {
        const QString program = WriteBytes(*Dir, "ls.events.jsonl",
                                           QByteArray("\x7f"
                                                      "ELF\x02\x01\x01\0\0\0\n{}\n",
                                                      14));
        const QString text = WriteBytes(*Dir, "notes.events.jsonl", "Hz\tTests\r\n44100\t1\r\n");
        const QString empty = WriteBytes(*Dir, "empty.events.jsonl", "");
        TResultsForm form;
        form.show();
        QVERIFY(!form.OpenLogs({program, text, empty}));
        QVERIFY(form.Series().empty());
        QMessageBox *box = ReadErrorBox(form);
        QVERIFY(box);
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        QCOMPARE(box->text(), "3 of 3 logs were not opened:\n\n" + native(program) +
                                  ": line 1: not JSON, so not an events file\n" + native(text) +
                                  ": line 1: not JSON, so not an events file\n" + native(empty) +
                                  ": it is empty, not an events file");
        box->accept();

        const QString a = WriteLog(*Dir, "night a.log", *A, '.');
        const QString b = WriteLog(*Dir, "night b.log", *B, '.');
        const QString skipping = WriteBytes(*Dir, "night a.events.jsonl",
                                            "{\"event\":\"start\",\"t\":0}\n"
                                            "{\"event\":\"reset\",\"t\":1}\n"
                                            "garbage\n"
                                            "{\"event\":\"reset\"}\n"
                                            "{\"event\":\"reset\",\"t\":2}\n");
        const QString none = WriteBytes(*Dir, "night b.events.jsonl", "no events here\n");
        TResultsForm beside;
        beside.show();
        QVERIFY(beside.OpenLogs({a, b}));
        QCOMPARE(beside.Series().size(), size_t(1));
        QCOMPARE(beside.Timelines().size(), size_t(1));
        const std::vector<int64_t> &besideResets = beside.Timelines()[0].Timeline.Resets;
        QCOMPARE(std::accumulate(besideResets.begin(), besideResets.end(), int64_t(0)), 2);
        box = ReadErrorBox(beside);
        QVERIFY(box);
        QCOMPARE(box->text(),
                 "Opened, but not all of it was read:\n\n" + native(skipping) +
                     ": 2 lines that are not events were skipped (the first: line 3, not JSON)\n" +
                     native(none) +
                     ": not shown in the timeline: line 1: not JSON, so not an events file");
    }

    // The timeline's time axis in the unit that suits the run's length, from 0 to the run's
    // end with ticks at whole numbers of it, at least 30 buckets across the run, and counts on
    // whole-number ticks; the plot's tests axis too, also with nothing open.
    void timelineAxesFitTheRun() {
        const struct {
            double StopS;
            QString Title;
            double End; // in the unit
        } cases[] = {
            {90.05, "Seconds since the start", 90.05},
            {12.0, "Seconds since the start", 12.0},
            {3600.0, "Minutes since the start", 60.0},
            {8 * 3600.0 + 30, "Hours since the start", 8 + 30 / 3600.0},
            {3 * 86400.0, "Hours since the start", 72.0},
        };
        auto valueAxis = [](QChart *chart, Qt::Orientation orientation) {
            const QList<QAbstractAxis *> axes = chart->axes(orientation);
            return axes.isEmpty() ? nullptr : qobject_cast<QValueAxis *>(axes.first());
        };
        auto wholeTicks = [](QValueAxis *axis) {
            const double step = (axis->max() - axis->min()) / (axis->tickCount() - 1);
            return axis->min() == 0 && step >= 1 && step == std::round(step);
        };
        {
            TResultsForm empty;
            empty.show();
            for (QAbstractAxis *axis : empty.Chart->axes(Qt::Vertical))
                if (auto *tests = qobject_cast<QValueAxis *>(axis);
                    tests && tests->titleText().startsWith("Tests"))
                    QVERIFY2(wholeTicks(tests), qPrintable(QString::number(tests->tickCount())));
            QVERIFY(wholeTicks(valueAxis(empty.TimelineChart, Qt::Vertical)));
        }
        int n = 0;
        for (const auto &c : cases) {
            const QString stem = QStringLiteral("run %1").arg(++n);
            const QString log = WriteLog(*Dir, stem + ".log", *A, '.');
            QByteArray events = "{\"event\":\"start\",\"t\":0}\n";
            for (int i = 0; i < 7; ++i)
                events += QStringLiteral("{\"event\":\"reset\",\"t\":%1}\n")
                              .arg(c.StopS * i / 7)
                              .toUtf8();
            events += QStringLiteral("{\"event\":\"stop\",\"t\":%1}\n").arg(c.StopS).toUtf8();
            QVERIFY(!WriteBytes(*Dir, stem + ".events.jsonl", events).isEmpty());
            TResultsForm form;
            form.show();
            QVERIFY(form.OpenLogs({log}));
            QCOMPARE(form.Timelines().size(), size_t(1));
            const TTimeline &timeline = form.Timelines()[0].Timeline;
            QVERIFY2(c.StopS / timeline.BucketS >= 30, qPrintable(stem));
            QValueAxis *time = valueAxis(form.TimelineChart, Qt::Horizontal);
            QVERIFY(time);
            QCOMPARE(time->titleText(), c.Title);
            QCOMPARE(time->min(), 0.0);
            QVERIFY2(std::abs(time->max() - c.End) < 1e-9 * c.End, qPrintable(stem));
            QCOMPARE(time->tickType(), QValueAxis::TicksDynamic);
            QCOMPARE(time->tickAnchor(), 0.0);
            QVERIFY(time->tickInterval() >= 1 &&
                    time->tickInterval() == std::round(time->tickInterval()));
            QVERIFY(time->max() / time->tickInterval() <= 10);
            QValueAxis *counts = valueAxis(form.TimelineChart, Qt::Vertical);
            QVERIFY(wholeTicks(counts));
            QVERIFY(counts->max() >= 1);
        }
    }

    // A FIFO with no writer, opened as a log or as an events file, is refused at once with a
    // message; the window would otherwise wait for a writer that never comes. A directory too
    // (the only one of them on Windows, which has no FIFOs).
    void refusesWhatIsNotARegularFile() {
        const QString fifo = Dir->filePath("pipe.log");
        const QString events = Dir->filePath("other.events.jsonl");
        const bool fifos = MakeFifo(fifo.toStdString());
        QVERIFY(!fifos || MakeFifo(events.toStdString()));
        TResultsForm form;
        form.show();
        QVERIFY(!form.OpenLogs(fifos ? QStringList{fifo, events, Dir->path()}
                                     : QStringList{Dir->path()}));
        QVERIFY(form.Series().empty());
        QMessageBox *box = ReadErrorBox(form);
        QVERIFY(box);
        if (fifos) {
            QVERIFY2(box->text().contains("pipe.log: it is a FIFO, not a run log"),
                     qPrintable(box->text()));
            QVERIFY2(box->text().contains("other.events.jsonl: it is a FIFO, not an events file"),
                     qPrintable(box->text()));
        }
        QVERIFY2(box->text().contains("it is a directory, not a run log"), qPrintable(box->text()));
    }
};

QTEST_MAIN(ResultsFormTest)
#include "ResultsFormTest.moc"
