// The results view on the offscreen platform: bands and sums of logs written by the report,
// comparison side by side and baseline against candidate, the band width and the level, the
// reader's refusals in a message box, opening by dialog and by drag and drop, exports that read
// back to the same numbers, the band tool tip and numeric sorting.
#include "RateStatistics.h"
#include "ResultsTestSupport.h"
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

using namespace results_test;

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

    // "Export report…" writes the view's report: its series' figures, its charts as inline
    // SVG, and in "Baseline vs candidate" the comparison.
    void exportReportButtonWritesTheViewsReport() {
        TResultsForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.ModeCombo->setCurrentIndex(TResultsForm::omBaseline);
        QVERIFY(form.OpenLogs({WriteLog(*Dir, "a.log", *A), WriteLog(*Dir, "b.log", *B)}));
        QVERIFY(form.Comparison() != nullptr);
        QTest::mouseClick(form.ExportReportButton, Qt::LeftButton);
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = form.findChild<QFileDialog *>("ExportDialog")) != nullptr);
        dialog->selectFile(Dir->filePath("night"));
        static_cast<QDialog *>(dialog)->accept();
        QFile page(Dir->filePath("night.html"));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        QVERIFY(html.contains("id=\"band-plot\"><svg"));
        QVERIFY(html.contains("id=\"ratio-plot\"><svg"));
        QVERIFY(html.contains("<table id=\"comparison\">"));
        for (const auto &series : form.Series())
            QVERIFY2(html.contains(QStringLiteral("data-field=\"tests\">%1<").arg(series->Tests)),
                     qPrintable(series->Name));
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
};

QTEST_MAIN(ResultsFormTest)
#include "ResultsFormTest.moc"
