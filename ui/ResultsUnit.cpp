// Each series is a bar set of resets per test, one bar per band on the left-hand axis, with the
// tests of each band as a light step line on the right-hand axis; compared series stand side by
// side within each band. A live refresh gives new heights only to the bars and table rows whose
// figures changed; axes move only when their rounded maximum does, so the chart is not laid out
// again. (Tests are a line, not bars: Qt Charts sets separate bar series side by side, and a
// filled area the size of the plot costs more to paint than everything else.)
#include "ResultsUnit.h"

#include "LogReader.h"

#include <QAbstractTableModel>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QImageWriter>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QSvgGenerator>
#include <QTableView>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>

namespace {

constexpr double HzPerMHz = 1e6;
// Share of a band's width its bars take, together when series are compared.
constexpr double BarWidth = 0.84;
// The plot always shows the whole range of rates, whatever the band width.
constexpr double PlotLeftHz = 0;
constexpr double PlotRightHz = 4.5e6;
// Below this band width bars would be narrower than a pixel; the view goes no finer.
constexpr int32_t MinViewBandWidthHz = 5000;
constexpr int SortRole = Qt::UserRole;

// Hues that stay apart for colour-blind eyes too (Okabe and Ito), for the series in order.
const QColor Palette[] = {QColor(0, 114, 178),   QColor(213, 94, 0),  QColor(0, 158, 115),
                          QColor(204, 121, 167), QColor(230, 159, 0), QColor(86, 180, 233),
                          QColor(0, 0, 0),       QColor(240, 228, 66)};

QColor SeriesColor(size_t i) {
    return Palette[i % std::size(Palette)];
}

// The series' colour washed towards white by percent, for its tests: there, but behind the bars.
QColor Washed(size_t i, int percent) {
    const QColor c = SeriesColor(i);
    auto mix = [percent](int v) { return v + (255 - v) * percent / 100; };
    return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
}

// An axis from 0 to the next of 1, 2, 2.5, 5 x 10^n at or above value, with ticks at round
// steps: ends and labels that read well.
struct TNiceAxis {
    double Top;
    int Ticks;
};

TNiceAxis NiceAxis(double value) {
    if (!(value > 0))
        return {1.0, 6};
    const double scale = std::pow(10.0, std::floor(std::log10(value)));
    const TNiceAxis steps[] = {{1.0, 6}, {2.0, 5}, {2.5, 6}, {5.0, 6}, {10.0, 6}};
    for (const TNiceAxis &step : steps)
        if (value <= step.Top * scale * (1 + 1e-12))
            return {step.Top * scale, step.Ticks};
    return {10.0 * scale, 6};
}

QString Kilohertz(int32_t hz) {
    return QString::number(hz / 1000.0, 'f', 1);
}

QString BandRange(const TBand &band) {
    return Kilohertz(band.FirstHz) + QStringLiteral(" – ") + Kilohertz(band.LastHz) +
           QStringLiteral(" kHz");
}

// Shortest text that reads back as the same double, with a point whatever the locale.
QString ExactNumber(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, result.ptr - text);
}

// "1 test", "2 tests".
QString Count(int64_t n, const char *one, const char *many) {
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

QString Native(const QString &path) {
    return QDir::toNativeSeparators(path);
}

// A field of the CSV, quoted when it holds a separator, a quote or a line end.
QString CsvField(const QString &text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

// The bands of every series as rows: series, band, tests, resets, resets per test. Sorting goes
// by the numbers behind the texts (SortRole); a band without tests sorts below every figure.
class TBandTableModel : public QAbstractTableModel {
public:
    enum TColumn { bcSeries, bcBand, bcTests, bcResets, bcPerTest, bcCount };

    TBandTableModel(const std::vector<std::unique_ptr<TResultsForm::TSeries>> &series,
                    QObject *parent)
        : QAbstractTableModel(parent), FSeries(series) {}

    // The series or their bands change in number: call Begin before the series change, so that
    // no view asks for a row meanwhile, and End after.
    void Begin() { beginResetModel(); }
    void End() {
        FFirstRow.clear();
        int row = 0;
        for (const auto &series : FSeries) {
            FFirstRow.push_back(row);
            row += static_cast<int>(series->Bands.size());
        }
        FRows = row;
        endResetModel();
    }

    // Only the figures of these bands of one series changed: only their rows are told, so the
    // view repaints just them, and only if they are in sight.
    void Refresh(size_t series, const std::vector<int32_t> &bands) {
        for (int32_t band : bands) {
            const int row = FFirstRow[series] + band;
            emit dataChanged(index(row, bcTests), index(row, bcPerTest));
        }
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : FRows;
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : bcCount;
    }

    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid() || index.row() >= FRows)
            return {};
        const auto seriesAt = std::upper_bound(FFirstRow.begin(), FFirstRow.end(), index.row());
        const auto s = static_cast<size_t>(seriesAt - FFirstRow.begin() - 1);
        const TResultsForm::TSeries &series = *FSeries[s];
        const TBand &band = series.Bands[static_cast<size_t>(index.row() - FFirstRow[s])];
        const bool tested = band.Tests > 0;
        if (role == Qt::TextAlignmentRole)
            return index.column() >= bcTests ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                             : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        if (role == SortRole) {
            switch (index.column()) {
            case bcSeries:
                return static_cast<qulonglong>(s);
            case bcBand:
                return band.FirstHz;
            case bcTests:
                return static_cast<qlonglong>(band.Tests);
            case bcResets:
                return static_cast<qlonglong>(band.Resets);
            case bcPerTest:
                return tested ? band.ResetsPerTest() : -1.0;
            default:
                return {};
            }
        }
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
            return {};
        switch (index.column()) {
        case bcSeries:
            return series.Name;
        case bcBand:
            return BandRange(band);
        case bcTests:
            return QString::number(band.Tests);
        case bcResets:
            return QString::number(band.Resets);
        case bcPerTest:
            return tested ? QString::number(band.ResetsPerTest(), 'g', 4) : QStringLiteral("–");
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return QAbstractTableModel::headerData(section, orientation, role);
        static const char *const Titles[bcCount] = {"Series", "Band", "Tests", "Resets",
                                                    "Resets per test"};
        return section >= 0 && section < bcCount ? QString(Titles[section]) : QString();
    }

private:
    const std::vector<std::unique_ptr<TResultsForm::TSeries>> &FSeries;
    std::vector<int> FFirstRow; // first row of each series
    int FRows = 0;
};

// Paints a cell as one line of text on the row's background, from a cache of laid-out texts: the
// style's item painting lays out and elides every cell at every repaint, which made a live
// refresh that moved a row in sight cost more than the whole plot.
class TBandDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        const QPalette &palette = option.palette;
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette::ColorGroup group =
            option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        if (selected)
            painter->fillRect(option.rect, palette.brush(group, QPalette::Highlight));
        else if (option.features & QStyleOptionViewItem::Alternate)
            painter->fillRect(option.rect, palette.brush(group, QPalette::AlternateBase));
        else
            painter->fillRect(option.rect, palette.brush(group, QPalette::Base));

        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty())
            return;
        if (FCache.size() > 4096)
            FCache.clear();
        auto found = FCache.find(text);
        if (found == FCache.end()) {
            QStaticText laid(text);
            laid.setTextFormat(Qt::PlainText);
            laid.prepare(QTransform(), option.font);
            found = FCache.insert(text, laid);
        }
        const QSizeF size = found->size();
        const QRect area = option.rect.adjusted(4, 0, -4, 0);
        const bool right = index.data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight;
        const double x = right ? area.right() + 1 - size.width() : area.left();
        const double y = area.top() + (area.height() - size.height()) / 2;
        painter->save();
        painter->setClipRect(area);
        painter->setFont(option.font);
        painter->setPen(
            palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawStaticText(QPointF(x, y), *found);
        painter->restore();
    }

private:
    mutable QHash<QString, QStaticText> FCache;
};

TResultsChartView::TResultsChartView(QChart *chart, QWidget *parent) : QChartView(chart, parent) {
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
}

double TResultsChartView::RateAt(QPointF viewPoint) const {
    const QPointF point = chart()->mapFromScene(mapToScene(viewPoint.toPoint()));
    const QRectF plot = chart()->plotArea();
    if (!plot.contains(point) || RateAxis == nullptr || plot.width() <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const double mhz = RateAxis->min() + (point.x() - plot.left()) / plot.width() *
                                             (RateAxis->max() - RateAxis->min());
    return mhz * HzPerMHz;
}

void TResultsChartView::mouseMoveEvent(QMouseEvent *event) {
    QChartView::mouseMoveEvent(event);
    const double rate = RateAt(event->position());
    const QString text = ToolTipAt && !std::isnan(rate) ? ToolTipAt(rate) : QString();
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPosition().toPoint(), text, this);
}

void TResultsChartView::leaveEvent(QEvent *event) {
    QToolTip::hideText();
    QChartView::leaveEvent(event);
}

TResultsForm::TResultsForm(QWidget *owner) : QWidget(owner, Qt::Window) {
    setObjectName("ResultsForm");
    setWindowTitle("Results");
    setAcceptDrops(true);

    OpenButton = new QPushButton("&Open logs…", this);
    OpenButton->setObjectName("OpenButton");
    OpenButton->setToolTip("Open one or more run logs (or drop them on this window)");
    ModeCombo = new QComboBox(this);
    ModeCombo->setObjectName("ModeCombo");
    ModeCombo->addItem("Add up logs");
    ModeCombo->addItem("Compare logs");
    ModeCombo->setToolTip("Add up: logs of one device give one series, their sum.\n"
                          "Compare: each log is its own series, side by side.");
    ClearButton = new QPushButton("&Clear", this);
    ClearButton->setObjectName("ClearButton");
    auto *widthLabel = new QLabel("&Band width:", this);
    BandWidthSpin = new QDoubleSpinBox(this);
    BandWidthSpin->setObjectName("BandWidthSpin");
    BandWidthSpin->setDecimals(2);
    BandWidthSpin->setRange(MinViewBandWidthHz / 1000.0, MaxBandWidthHz / 1000.0);
    BandWidthSpin->setSingleStep(1.0);
    BandWidthSpin->setSuffix(" kHz");
    BandWidthSpin->setValue(DefaultBandWidthHz / 1000.0);
    BandWidthSpin->setKeyboardTracking(false);
    widthLabel->setBuddy(BandWidthSpin);
    ExportPngButton = new QPushButton("Export &PNG…", this);
    ExportPngButton->setObjectName("ExportPngButton");
    ExportSvgButton = new QPushButton("Export &SVG…", this);
    ExportSvgButton->setObjectName("ExportSvgButton");
    ExportCsvButton = new QPushButton("Export C&SV…", this);
    ExportCsvButton->setObjectName("ExportCsvButton");
    SummaryLabel = new QLabel(this);
    SummaryLabel->setObjectName("SummaryLabel");
    SummaryLabel->setTextFormat(Qt::PlainText);

    Chart = new QChart;
    Chart->setObjectName("Chart");
    Chart->setAnimationOptions(QChart::NoAnimation);
    Chart->legend()->setAlignment(Qt::AlignBottom);
    Chart->setMargins(QMargins(4, 4, 4, 4));
    Chart->setBackgroundRoundness(0);
    FRateAxis = new QValueAxis(Chart);
    FRateAxis->setTitleText("Clock rate (MHz)");
    FRateAxis->setRange(PlotLeftHz / HzPerMHz, PlotRightHz / HzPerMHz);
    FRateAxis->setTickCount(10);
    FRateAxis->setLabelFormat("%.1f");
    FResetsAxis = new QValueAxis(Chart);
    FResetsAxis->setTitleText("Resets per test");
    FResetsAxis->setRange(0.0, 1.0);
    FResetsAxis->setLabelFormat("%g");
    FTestsAxis = new QValueAxis(Chart);
    FTestsAxis->setTitleText("Tests per band (light)");
    FTestsAxis->setRange(0.0, 1.0);
    FTestsAxis->setLabelFormat("%.0f");
    FTestsAxis->setGridLineVisible(false);
    FTestsAxis->setLabelsColor(QColor(110, 110, 110));
    FTestsAxis->setTitleBrush(QColor(110, 110, 110));
    FBandAxis = new QValueAxis(Chart);
    FBandAxis->setVisible(false);
    Chart->addAxis(FRateAxis, Qt::AlignBottom);
    Chart->addAxis(FBandAxis, Qt::AlignBottom);
    Chart->addAxis(FResetsAxis, Qt::AlignLeft);
    Chart->addAxis(FTestsAxis, Qt::AlignRight);
    // Cosmetic pens (width 0) for every axis line, tick and grid line: with a wider pen the scene
    // strokes each line's outline whenever it repaints the plot. Set after the chart's theme.
    for (QValueAxis *axis : {FRateAxis, FResetsAxis, FTestsAxis}) {
        axis->setGridLinePen(QPen(QColor(222, 222, 222), 0));
        axis->setLinePen(QPen(QColor(150, 150, 150), 0));
    }
    ChartView = new TResultsChartView(Chart, this);
    ChartView->setObjectName("ChartView");
    // Bars and steps are upright rectangles: without antialiasing they look the same and paint
    // several times faster, which a live refresh needs. Text keeps its own antialiasing.
    ChartView->setRenderHint(QPainter::Antialiasing, false);
    ChartView->setMinimumHeight(240);
    ChartView->RateAxis = FRateAxis;
    ChartView->ToolTipAt = [this](double rateHz) -> QString {
        // Band b's bars stand over the rates it holds by definition, MinRateHz + b x width on.
        const double band = std::floor((rateHz - MinRateHz) / FBandWidth);
        if (FSeries.empty() || !(band >= 0) || band >= BandCount(FBandWidth))
            return {};
        return BandToolTip(static_cast<int32_t>(band));
    };

    FModel = new TBandTableModel(FSeries, this);
    FSorted = new QSortFilterProxyModel(this);
    FSorted->setSourceModel(FModel);
    FSorted->setSortRole(SortRole);
    BandTable = new QTableView(this);
    BandTable->setObjectName("BandTable");
    BandTable->setModel(FSorted);
    BandTable->setItemDelegate(new TBandDelegate(BandTable));
    BandTable->setSortingEnabled(true);
    BandTable->sortByColumn(TBandTableModel::bcPerTest, Qt::DescendingOrder);
    BandTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    BandTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    BandTable->setAlternatingRowColors(true);
    BandTable->verticalHeader()->hide();
    BandTable->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    // Fixed widths: sizing columns to their contents would measure every row at each refresh.
    const QFontMetrics metrics = BandTable->fontMetrics();
    QHeaderView *header = BandTable->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(TBandTableModel::bcSeries, QHeaderView::Interactive);
    header->setMinimumSectionSize(metrics.horizontalAdvance("Resets per test") + 24);
    BandTable->setColumnHidden(TBandTableModel::bcSeries, true);

    auto *bar = new QHBoxLayout;
    bar->addWidget(OpenButton);
    bar->addWidget(ModeCombo);
    bar->addWidget(ClearButton);
    bar->addSpacing(12);
    bar->addWidget(widthLabel);
    bar->addWidget(BandWidthSpin);
    bar->addStretch(1);
    bar->addWidget(ExportPngButton);
    bar->addWidget(ExportSvgButton);
    bar->addWidget(ExportCsvButton);
    TimelineChart = new QChart;
    TimelineChart->setObjectName("TimelineChart");
    TimelineChart->setAnimationOptions(QChart::NoAnimation);
    TimelineChart->legend()->setAlignment(Qt::AlignBottom);
    TimelineChart->setMargins(QMargins(4, 4, 4, 4));
    TimelineChart->setBackgroundRoundness(0);
    FTimeAxis = new QValueAxis(TimelineChart);
    FTimeAxis->setTitleText("Hours since the start");
    FTimeAxis->setLabelFormat("%g");
    FEventsAxis = new QValueAxis(TimelineChart);
    FEventsAxis->setLabelFormat("%.0f");
    TimelineChart->addAxis(FTimeAxis, Qt::AlignBottom);
    TimelineChart->addAxis(FEventsAxis, Qt::AlignLeft);
    for (QValueAxis *axis : {FTimeAxis, FEventsAxis}) {
        axis->setGridLinePen(QPen(QColor(222, 222, 222), 0));
        axis->setLinePen(QPen(QColor(150, 150, 150), 0));
    }
    TimelineView = new QChartView(TimelineChart, this);
    TimelineView->setObjectName("TimelineView");
    TimelineView->setRenderHint(QPainter::Antialiasing, false);
    TimelineView->setMinimumHeight(160);

    auto *split = new QSplitter(Qt::Vertical, this);
    split->setObjectName("ResultsSplitter");
    split->addWidget(ChartView);
    split->addWidget(TimelineView);
    split->addWidget(BandTable);
    split->setChildrenCollapsible(false);
    split->setSizes({400, 200, 200});
    auto *all = new QVBoxLayout(this);
    all->addLayout(bar);
    all->addWidget(SummaryLabel);
    all->addWidget(split, 1);

    connect(OpenButton, &QPushButton::clicked, this, &TResultsForm::OpenButtonClick);
    connect(ModeCombo, &QComboBox::currentIndexChanged, this, &TResultsForm::ModeComboChange);
    connect(ClearButton, &QPushButton::clicked, this, &TResultsForm::ClearButtonClick);
    connect(BandWidthSpin, &QDoubleSpinBox::valueChanged, this, &TResultsForm::BandWidthSpinChange);
    connect(ExportPngButton, &QPushButton::clicked, this, &TResultsForm::ExportPngButtonClick);
    connect(ExportSvgButton, &QPushButton::clicked, this, &TResultsForm::ExportSvgButtonClick);
    connect(ExportCsvButton, &QPushButton::clicked, this, &TResultsForm::ExportCsvButtonClick);

    resize(960, 720);
    Rebuild();
}

TResultsForm::~TResultsForm() {
    // The view and the model refer to the series; let them go first.
    delete BandTable;
    BandTable = nullptr;
    Chart->removeAllSeries();
}

bool TResultsForm::OpenLogs(const QStringList &paths) {
    QStringList problems;
    int opened = 0;
    for (const QString &given : paths) {
        // An events file opened itself brings its log, when that is beside it.
        QString path = given;
        QString eventsPath;
        const QString eventsTail = QString::fromUtf8(EventsNameOf("").c_str());
        if (given.endsWith(eventsTail)) {
            eventsPath = given;
            path = given.left(given.size() - eventsTail.size()) + ".log";
        } else {
            const QFileInfo log(given);
            eventsPath = log.dir().filePath(
                QString::fromStdString(EventsNameOf(log.fileName().toStdString())));
        }
        const bool logBeside = eventsPath == given ? QFileInfo::exists(path) : true;
        const QFileInfo info(logBeside ? path : given);
        const QString canonical = info.canonicalFilePath();
        const bool open = !canonical.isEmpty() &&
                          std::any_of(FLogs.begin(), FLogs.end(),
                                      [&](const TLog &log) { return log.Canonical == canonical; });
        if (open) {
            problems << Native(given) + ": it is open already; not read again";
            continue;
        }
        auto table = std::make_unique<TRateStats>();
        table->fill(TRateStat{0, 0});
        if (logBeside) {
            // Anything but a regular file (a FIFO, a device, a directory) is refused without
            // being opened in a way that could wait.
            TLogError error;
            if (!ReadRunLog(QFile::encodeName(path).toStdString(), *table, error)) {
                problems << QString::fromStdString(LogErrorText(Native(path).toStdString(), error));
                continue;
            }
        }
        std::unique_ptr<TEventsRead> events;
        if (QFileInfo::exists(eventsPath) || !logBeside) {
            events = std::make_unique<TEventsRead>();
            std::string why;
            if (!ReadEvents(std::filesystem::path(eventsPath.toStdU16String()), *events, why)) {
                events.reset();
                // Only an events file opened itself is a problem; one beside a log is extra.
                if (!logBeside) {
                    problems << Native(given) + ": " + QString::fromStdString(why);
                    continue;
                }
            }
        }
        FLogs.push_back(
            TLog{given, canonical, info.fileName(), std::move(table), std::move(events)});
        FLastDir = info.absolutePath();
        ++opened;
    }
    if (opened > 0)
        Rebuild();
    if (!problems.isEmpty())
        ShowReadErrors(problems, static_cast<int>(paths.size()));
    return problems.isEmpty();
}

void TResultsForm::RebuildTimeline() {
    TimelineChart->removeAllSeries();
    FTimelines.clear();
    double span = 0;
    for (const TLog &log : FLogs)
        if (log.Events)
            for (const TReadEvent &event : log.Events->Events)
                if (std::isfinite(event.T))
                    span = std::max(span, event.T);
    // Buckets of a round length, at most about a hundred over the longest run.
    double bucket = 60;
    for (double length : {60.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 21600.0, 86400.0}) {
        bucket = length;
        if (span / length <= 100)
            break;
    }
    const bool addUp = ModeCombo->currentIndex() == omAddUp;
    std::vector<std::string> names;
    for (const TLog &log : FLogs)
        names.push_back(log.Name.toStdString());
    const std::vector<std::string> shortNames = ShortLogNames(names);
    for (size_t i = 0; i < FLogs.size(); ++i) {
        const TLog &log = FLogs[i];
        if (!log.Events)
            continue;
        TTimeline timeline = BucketEvents(*log.Events, bucket);
        if (addUp && !FTimelines.empty()) {
            TTimeline &sum = FTimelines.front().Timeline;
            const size_t n = std::max(sum.Resets.size(), timeline.Resets.size());
            sum.Resets.resize(n, 0);
            sum.HostLate.resize(n, 0);
            for (size_t b = 0; b < timeline.Resets.size(); ++b) {
                sum.Resets[b] += timeline.Resets[b];
                sum.HostLate[b] += timeline.HostLate[b];
            }
            continue;
        }
        FTimelines.push_back(
            {addUp ? log.Name : QString::fromStdString(shortNames[i]), std::move(timeline)});
    }
    if (addUp && !FTimelines.empty()) {
        const auto withEvents = std::count_if(
            FLogs.begin(), FLogs.end(), [](const TLog &log) { return log.Events != nullptr; });
        if (withEvents > 1)
            FTimelines.front().Name = QStringLiteral("Sum of %1 runs").arg(withEvents);
    }

    const double minutes = bucket / 60;
    FEventsAxis->setTitleText(minutes < 60 ? QStringLiteral("Events per %1 min").arg(minutes)
                                           : QStringLiteral("Events per %1 h").arg(minutes / 60));
    int64_t most = 1;
    size_t buckets = 1;
    for (size_t i = 0; i < FTimelines.size(); ++i) {
        const TTimelineShown &shown = FTimelines[i];
        buckets = std::max(buckets, shown.Timeline.Resets.size());
        auto steps = [&](const std::vector<int64_t> &counts) {
            QList<QPointF> points;
            points << QPointF(0, 0);
            for (size_t b = 0; b < counts.size(); ++b) {
                const double x0 = static_cast<double>(b) * bucket / 3600;
                const double x1 = static_cast<double>(b + 1) * bucket / 3600;
                points << QPointF(x0, static_cast<double>(counts[b]))
                       << QPointF(x1, static_cast<double>(counts[b]));
                most = std::max(most, counts[b]);
            }
            points << QPointF(points.back().x(), 0);
            return points;
        };
        auto *resets = new QLineSeries;
        resets->setName(shown.Name + ": resets");
        resets->setPen(QPen(SeriesColor(i), 0));
        resets->replace(steps(shown.Timeline.Resets));
        auto *late = new QLineSeries;
        late->setName(shown.Name + ": host late");
        late->setPen(QPen(Washed(i, 45), 0, Qt::DashLine));
        late->replace(steps(shown.Timeline.HostLate));
        for (QLineSeries *line : {resets, late}) {
            TimelineChart->addSeries(line);
            line->attachAxis(FTimeAxis);
            line->attachAxis(FEventsAxis);
        }
    }
    FTimeAxis->setRange(0, std::max(1.0, static_cast<double>(buckets)) * bucket / 3600);
    FEventsAxis->setRange(0, static_cast<double>(most) * 1.1);
    TimelineChart->setTitle(FTimelines.empty() && !FLogs.empty()
                                ? QStringLiteral("No events file beside the open logs")
                                : QString());
}

void TResultsForm::ShowReadErrors(const QStringList &problems, int tried) {
    if (auto *old = findChild<QMessageBox *>("ReadErrorBox"))
        old->close();
    const QString head =
        problems.size() == 1 && tried == 1
            ? QStringLiteral("This log was not opened:")
            : QStringLiteral("%1 of %2 logs were not opened:").arg(problems.size()).arg(tried);
    auto *box = new QMessageBox(QMessageBox::Warning, "Results",
                                head + "\n\n" + problems.join('\n'), QMessageBox::Ok, this);
    box->setObjectName("ReadErrorBox");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TResultsForm::ShowLive(const TRateStats &table, const QString &name) {
    for (size_t i = 0; i < FSeries.size(); ++i) {
        TSeries &series = *FSeries[i];
        if (series.Live && series.Name == name) {
            *series.Table = table;
            std::vector<int32_t> changed;
            UpdateSeries(series, &changed);
            FModel->Refresh(i, changed);
            UpdateAxes();
            UpdateSummary();
            return;
        }
    }
    auto series = std::make_unique<TSeries>();
    series->Name = name;
    series->Live = true;
    series->Table = std::make_unique<TRateStats>(table);
    FModel->Begin();
    FSeries.push_back(std::move(series));
    RebuildChart();
    FModel->End();
    UpdateAxes();
    UpdateSummary();
}

void TResultsForm::SetBandWidth(int32_t widthHz) {
    const int32_t width = std::clamp(widthHz, MinViewBandWidthHz, MaxBandWidthHz);
    if (std::lround(BandWidthSpin->value() * 1000) != width) {
        const QSignalBlocker quiet(BandWidthSpin);
        BandWidthSpin->setValue(width / 1000.0);
    }
    if (width == FBandWidth)
        return;
    FBandWidth = width;
    FModel->Begin();
    RebuildChart();
    FModel->End();
    UpdateAxes();
    UpdateSummary();
}

void TResultsForm::Rebuild() {
    FModel->Begin();
    std::vector<std::unique_ptr<TSeries>> live;
    for (auto &series : FSeries)
        if (series->Live)
            live.push_back(std::move(series));
    FSeries.clear();

    auto logSeries = [this](const QString &name) {
        auto series = std::make_unique<TSeries>();
        series->Name = name;
        series->Totals = std::make_unique<TRateTotals>();
        FSeries.push_back(std::move(series));
        return FSeries.back().get();
    };
    if (ModeCombo->currentIndex() == omAddUp) {
        if (!FLogs.empty()) {
            TSeries *sum =
                logSeries(FLogs.size() == 1 ? FLogs.front().Name
                                            : QStringLiteral("Sum of %1 logs").arg(FLogs.size()));
            for (const TLog &log : FLogs)
                AddTable(*sum->Totals, *log.Table);
        }
    } else {
        // Names apart in a legend: a batch's logs by their devices, the common part shortened.
        std::vector<std::string> names;
        for (const TLog &log : FLogs)
            names.push_back(log.Name.toStdString());
        const std::vector<std::string> shortNames = ShortLogNames(names);
        for (size_t i = 0; i < FLogs.size(); ++i) {
            const TLog &log = FLogs[i];
            const QString base = QString::fromStdString(shortNames[i]);
            // Logs of the same name from different folders still need names apart.
            QString name = base;
            for (int copy = 2; std::any_of(FSeries.begin(), FSeries.end(),
                                           [&](const auto &s) { return s->Name == name; });
                 ++copy)
                name = QStringLiteral("%1 (%2)").arg(base).arg(copy);
            AddTable(*logSeries(name)->Totals, *log.Table);
        }
    }
    for (auto &series : live)
        FSeries.push_back(std::move(series));

    RebuildChart();
    FModel->End();
    UpdateAxes();
    UpdateSummary();
    RebuildTimeline();
}

void TResultsForm::RebuildChart() {
    Chart->removeAllSeries();
    // Band b's bars stand at b on the hidden axis, whose ends put that over the band's rates.
    const double width = FBandWidth;
    FBandAxis->setRange((PlotLeftHz - MinRateHz) / width - 0.5,
                        (PlotRightHz - MinRateHz) / width - 0.5);
    for (auto &series : FSeries)
        UpdateSeries(*series);
    BandTable->setColumnHidden(TBandTableModel::bcSeries, FSeries.size() <= 1);
    if (FSeries.empty())
        return;

    auto *resets = new QBarSeries;
    resets->setBarWidth(BarWidth);
    for (size_t i = 0; i < FSeries.size(); ++i) {
        TSeries &s = *FSeries[i];
        // Tests first, so that they lie behind the bars. Cosmetic pens (width 0) are drawn by the
        // fast line code.
        s.TestsLine = new QLineSeries;
        s.TestsLine->setName(s.Name + ": tests per band");
        s.TestsLine->setPen(QPen(Washed(i, 35), 0));
        s.TestsLine->replace(TestsSteps(s));
        Chart->addSeries(s.TestsLine);
        s.TestsLine->attachAxis(FRateAxis);
        s.TestsLine->attachAxis(FTestsAxis);
        // The light colour and the right-hand axis say what it is; the legend names series.
        for (QLegendMarker *marker : Chart->legend()->markers(s.TestsLine))
            marker->setVisible(false);

        QList<qreal> values;
        values.reserve(static_cast<qsizetype>(s.Bands.size()));
        for (const TBand &band : s.Bands)
            values << band.ResetsPerTest();
        s.ResetsSet = new QBarSet(s.Name);
        s.ResetsSet->setBrush(SeriesColor(i));
        s.ResetsSet->setPen(QPen(SeriesColor(i).darker(140), 0));
        s.ResetsSet->append(values);
        resets->append(s.ResetsSet);
    }
    Chart->addSeries(resets);
    resets->attachAxis(FBandAxis);
    resets->attachAxis(FResetsAxis);

    int nameWidth = 0;
    for (const auto &series : FSeries)
        nameWidth = std::max(nameWidth, BandTable->fontMetrics().horizontalAdvance(series->Name));
    BandTable->setColumnWidth(TBandTableModel::bcSeries, std::clamp(nameWidth + 24, 80, 420));
}

QList<QPointF> TResultsForm::TestsSteps(const TSeries &series) const {
    QList<QPointF> steps;
    steps.reserve(static_cast<qsizetype>(series.Bands.size()) * 2 + 2);
    const double width = FBandWidth;
    for (size_t b = 0; b < series.Bands.size(); ++b) {
        // The band's own stretch of rates, as its bars stand: MinRateHz + b x width on.
        const double x0 = (MinRateHz + static_cast<double>(b) * width) / HzPerMHz;
        const double x1 = x0 + width / HzPerMHz;
        const auto tests = static_cast<double>(series.Bands[b].Tests);
        if (steps.isEmpty())
            steps << QPointF(x0, 0.0);
        steps << QPointF(x0, tests) << QPointF(x1, tests);
    }
    if (!steps.isEmpty())
        steps << QPointF(steps.back().x(), 0.0);
    return steps;
}

void TResultsForm::UpdateSeries(TSeries &series, std::vector<int32_t> *changed) {
    const std::vector<TBand> before = changed ? series.Bands : std::vector<TBand>();
    if (series.Table)
        MakeBands(*series.Table, FBandWidth, series.Bands);
    else
        MakeBands(*series.Totals, FBandWidth, series.Bands);
    series.Tests = 0;
    series.Resets = 0;
    for (const TBand &band : series.Bands) {
        series.Tests += band.Tests;
        series.Resets += band.Resets;
    }
    if (!changed)
        return;
    // Only the bars that changed are given their new height.
    const bool same = before.size() == series.Bands.size();
    bool testsChanged = !same;
    for (size_t b = 0; b < series.Bands.size(); ++b) {
        const TBand &band = series.Bands[b];
        if (same && band.Tests == before[b].Tests && band.Resets == before[b].Resets)
            continue;
        changed->push_back(static_cast<int32_t>(b));
        testsChanged = testsChanged || band.Tests != before[b].Tests;
        if (series.ResetsSet && static_cast<size_t>(series.ResetsSet->count()) > b &&
            (!same || band.ResetsPerTest() != before[b].ResetsPerTest()))
            series.ResetsSet->replace(static_cast<qsizetype>(b), band.ResetsPerTest());
    }
    if (series.TestsLine && testsChanged)
        series.TestsLine->replace(TestsSteps(series));
}

void TResultsForm::UpdateAxes() {
    double perTest = 0;
    int64_t tests = 0;
    for (const auto &series : FSeries)
        for (const TBand &band : series->Bands) {
            perTest = std::max(perTest, band.ResetsPerTest());
            tests = std::max(tests, band.Tests);
        }
    // Moving an axis lays the chart out again; leave them be while the ends stay the same.
    for (auto [axis, top] : {std::pair{FResetsAxis, NiceAxis(perTest)},
                             std::pair{FTestsAxis, NiceAxis(static_cast<double>(tests))}}) {
        if (axis->max() != top.Top)
            axis->setRange(0.0, top.Top);
        if (axis->tickCount() != top.Ticks)
            axis->setTickCount(top.Ticks);
    }
    const QString title =
        QStringLiteral("Resets per test in bands of %1 kHz").arg(FBandWidth / 1000.0, 0, 'g', 7);
    if (Chart->title() != title)
        Chart->setTitle(title);
}

void TResultsForm::UpdateSummary() {
    QStringList parts;
    int64_t logTests = 0;
    int64_t logResets = 0;
    for (const auto &series : FSeries)
        if (!series->Live) {
            logTests += series->Tests;
            logResets += series->Resets;
        }
    if (!FLogs.empty()) {
        const bool addUp = ModeCombo->currentIndex() == omAddUp;
        const QString how = FLogs.size() == 1 ? "" : addUp ? " added up" : " compared";
        parts << Count(static_cast<int64_t>(FLogs.size()), "log", "logs") + how + ": " +
                     Count(logTests, "test", "tests") + ", " + Count(logResets, "reset", "resets");
    }
    for (const auto &series : FSeries)
        if (series->Live)
            parts << series->Name + " (live): " + Count(series->Tests, "test", "tests") + ", " +
                         Count(series->Resets, "reset", "resets");
    if (parts.isEmpty())
        parts << "No logs open: open run logs, or drop them here";
    parts << QStringLiteral("%1 bands").arg(BandCount(FBandWidth));
    SummaryLabel->setText(parts.join(QStringLiteral(" · ")));
}

QString TResultsForm::BandToolTip(int32_t band) const {
    if (FSeries.empty() || band < 0 || band >= BandCount(FBandWidth))
        return {};
    const TBand &range = FSeries.front()->Bands[static_cast<size_t>(band)];
    QStringList lines;
    lines << QStringLiteral("%1 (band %2 of %3)")
                 .arg(BandRange(range))
                 .arg(band + 1)
                 .arg(BandCount(FBandWidth));
    for (const auto &series : FSeries) {
        const TBand &b = series->Bands[static_cast<size_t>(band)];
        if (b.Tests == 0)
            lines << QStringLiteral("%1: no tests").arg(series->Name);
        else
            lines << series->Name + ": " + Count(b.Tests, "test", "tests") + ", " +
                         Count(b.Resets, "reset", "resets") + ", " +
                         QString::number(b.ResetsPerTest(), 'g', 4) + " resets per test";
    }
    return lines.join('\n');
}

bool TResultsForm::ExportPng(const QString &path, QString *error) {
    QSaveFile file(path);
    QImageWriter writer(&file, "png");
    if (file.open(QIODevice::WriteOnly) && writer.write(ChartView->grab().toImage()) &&
        file.commit())
        return true;
    if (error)
        *error =
            QStringLiteral("Cannot write \"%1\": %2")
                .arg(Native(path), file.error() != QFileDevice::NoError ? file.errorString()
                                                                        : writer.errorString());
    return false;
}

bool TResultsForm::ExportSvg(const QString &path, QString *error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error =
                QStringLiteral("Cannot write \"%1\": %2").arg(Native(path), file.errorString());
        return false;
    }
    const QRect area = ChartView->viewport()->rect();
    QSvgGenerator svg;
    svg.setOutputDevice(&file);
    svg.setSize(area.size());
    svg.setViewBox(area);
    svg.setTitle(windowTitle());
    svg.setDescription(Chart->title());
    QPainter painter;
    if (!painter.begin(&svg)) {
        if (error)
            *error = QStringLiteral("Cannot write \"%1\": the SVG painter did not start")
                         .arg(Native(path));
        return false;
    }
    // The scene as vectors, not a picture of the screen.
    ChartView->QGraphicsView::render(&painter, QRectF(area), area);
    painter.end();
    if (!file.commit()) {
        if (error)
            *error =
                QStringLiteral("Cannot write \"%1\": %2").arg(Native(path), file.errorString());
        return false;
    }
    return true;
}

bool TResultsForm::ExportCsv(const QString &path, QString *error) {
    QByteArray text = "Series,First Hz,Last Hz,Tests,Resets,Resets per test\r\n";
    for (const auto &series : FSeries)
        for (const TBand &band : series->Bands) {
            const QString row = CsvField(series->Name) + QLatin1Char(',') +
                                QString::number(band.FirstHz) + QLatin1Char(',') +
                                QString::number(band.LastHz) + QLatin1Char(',') +
                                QString::number(band.Tests) + QLatin1Char(',') +
                                QString::number(band.Resets) + QLatin1Char(',') +
                                (band.Tests > 0 ? ExactNumber(band.ResetsPerTest()) : QString()) +
                                QStringLiteral("\r\n");
            text += row.toUtf8();
        }
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
        return true;
    if (error)
        *error = QStringLiteral("Cannot write \"%1\": %2").arg(Native(path), file.errorString());
    return false;
}

void TResultsForm::OpenButtonClick() {
    auto *dialog =
        new QFileDialog(this, "Open run logs", FLastDir.isEmpty() ? QDir::currentPath() : FLastDir);
    dialog->setObjectName("OpenLogDialog");
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters({"Run logs (*.log)", "Events files (*.events.jsonl)", "All files (*)"});
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::filesSelected, this, &TResultsForm::OpenLogs);
    dialog->open();
}

void TResultsForm::ModeComboChange() {
    Rebuild();
}

void TResultsForm::ClearButtonClick() {
    FModel->Begin();
    FLogs.clear();
    FSeries.clear(); // live series come back with their next refresh
    FModel->End();
    Rebuild();
}

void TResultsForm::BandWidthSpinChange() {
    SetBandWidth(static_cast<int32_t>(std::lround(BandWidthSpin->value() * 1000)));
}

void TResultsForm::AskExport(const QString &title, const QString &filter, const QString &suffix,
                             bool (TResultsForm::*exporter)(const QString &, QString *)) {
    auto *dialog =
        new QFileDialog(this, title, FLastDir.isEmpty() ? QDir::currentPath() : FLastDir, filter);
    dialog->setObjectName("ExportDialog");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(suffix);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this, exporter](const QString &path) {
        QString error;
        if ((this->*exporter)(path, &error))
            return;
        auto *box = new QMessageBox(QMessageBox::Warning, "Results", error, QMessageBox::Ok, this);
        box->setObjectName("ExportErrorBox");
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

void TResultsForm::ExportCsvButtonClick() {
    AskExport("Export the bands as CSV", "CSV tables (*.csv)", "csv", &TResultsForm::ExportCsv);
}

void TResultsForm::dragEnterEvent(QDragEnterEvent *event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); }))
        event->acceptProposedAction();
}

void TResultsForm::dropEvent(QDropEvent *event) {
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    OpenLogs(paths);
}
