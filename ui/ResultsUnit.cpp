// The window's controls and what it has open: the logs read (with their events files), the
// series made of them and of live tables, and the wiring between the plot, the timeline, the
// table and the exports.
#include "ResultsUnit.h"

#include "BandChart.h"
#include "BandTable.h"
#include "EventsReading.h"
#include "LogReader.h"
#include "RatioChart.h"
#include "RunFiles.h"
#include "TimelineChart.h"

#include <QChart>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

namespace {

// Below this band width bars would be narrower than a pixel; the view goes no finer.
constexpr int32_t MinViewBandWidthHz = 5000;

// What is said of an events file that was read with lines skipped; empty when none was.
QString EventsNote(const QString &name, const TEventCounts &events) {
    const std::string skipped = SkippedLinesText(events);
    return skipped.empty() ? QString() : name + ": " + QString::fromStdString(skipped);
}

} // namespace

// The controls get their first values before any signal is connected, because the handlers use the
// table model and the charts, which are made further down. The Rebuild at the end then fills plot,
// table, timeline and summary once for the empty state.
TResultsForm::TResultsForm(QWidget *owner) : QWidget(owner, Qt::Window) {
    setObjectName("ResultsForm");
    setWindowTitle("Results");
    setAcceptDrops(true);

    OpenButton = new QPushButton("&Open logs…", this);
    OpenButton->setObjectName("OpenButton");
    OpenButton->setToolTip("Open one or more run logs (or drop them on this window)");
    ModeCombo = new QComboBox(this);
    ModeCombo->setObjectName("ModeCombo");
    // The mode is read back as currentIndex() and compared with omAddUp, omCompare and omBaseline,
    // so the items have to stand in the order of those constants.
    ModeCombo->addItem("Add up logs");
    ModeCombo->addItem("Compare logs");
    ModeCombo->addItem("Baseline vs candidate");
    ModeCombo->setToolTip("Add up: logs of one device give one series, their sum.\n"
                          "Compare: each log is its own series, side by side.\n"
                          "Baseline vs candidate: the ticked logs against the others, band by "
                          "band,\nwith the candidate's resets per test over the baseline's.");
    ClearButton = new QPushButton("&Clear", this);
    ClearButton->setObjectName("ClearButton");
    BandWidthSpin = new QDoubleSpinBox(this);
    BandWidthSpin->setObjectName("BandWidthSpin");
    BandWidthSpin->setDecimals(2);
    BandWidthSpin->setRange(MinViewBandWidthHz / 1000.0, MaxBandWidthHz / 1000.0);
    BandWidthSpin->setSingleStep(1.0);
    BandWidthSpin->setSuffix(" kHz");
    BandWidthSpin->setValue(DefaultBandWidthHz / 1000.0);
    // Without keyboard tracking the value changes once typing is finished, so entering 44.1 does
    // not recompute all bands for 44 on the way.
    BandWidthSpin->setKeyboardTracking(false);
    ExportPngButton = new QPushButton("Export &PNG…", this);
    ExportPngButton->setObjectName("ExportPngButton");
    ExportSvgButton = new QPushButton("Export &SVG…", this);
    ExportSvgButton->setObjectName("ExportSvgButton");
    ExportCsvButton = new QPushButton("Export C&SV…", this);
    ExportCsvButton->setObjectName("ExportCsvButton");
    ExportReportButton = new QPushButton("Export &report…", this);
    ExportReportButton->setObjectName("ExportReportButton");
    SummaryLabel = new QLabel(this);
    SummaryLabel->setObjectName("SummaryLabel");
    // Names of logs and live series go into this label; as plain text they show as written, even
    // with characters that would otherwise be taken for markup.
    SummaryLabel->setTextFormat(Qt::PlainText);

    FBandChart = std::make_unique<TBandChart>(this);
    Chart = FBandChart->Chart;
    ChartView = FBandChart->View;
    ChartView->ToolTipAt = [this](double rateHz) -> QString {
        // Band b's bars stand over the rates it holds by definition, MinRateHz + b x width on.
        const double band = std::floor((rateHz - MinRateHz) / FBandWidth);
        // The range is checked while band is still a double, so the cast below gets only values
        // that fit. The negated comparison turns away NaN as well as rates below MinRateHz. At a
        // width of 5000 Hz, a rate 12000 Hz above MinRateHz gives floor(2.4), band 2.
        if (FSeries.empty() || !(band >= 0) || band >= BandCount(FBandWidth))
            return {};
        return BandToolTip(static_cast<int32_t>(band));
    };
    MakeTable();
    FTimeline = std::make_unique<TTimelineChart>(this);
    TimelineChart = FTimeline->Chart;
    TimelineView = FTimeline->View;
    FRatio = std::make_unique<TRatioChart>(this);
    RatioChart = FRatio->Chart;
    RatioView = FRatio->View;
    // UpdateSides takes this plot's visibility as the record of which layout is on, so plot and
    // side list must both start hidden, to agree with the first mode.
    RatioView->hide();
    SidesList = new QListWidget(this);
    SidesList->setObjectName("SidesList");
    SidesList->setToolTip("Ticked logs are the candidate; the others are the baseline");
    SidesList->hide();

    FSplit = new QSplitter(Qt::Vertical, this);
    FSplit->setObjectName("ResultsSplitter");
    FSplit->addWidget(ChartView);
    FSplit->addWidget(TimelineView);
    FSplit->addWidget(RatioView);
    FSplit->addWidget(BandTable);
    FSplit->setChildrenCollapsible(false);
    // One height per widget in the order they were added: band plot, timeline, ratio plot, table.
    // UpdateSides gives its sizes in the same order, so a widget put in between changes both
    // places.
    FSplit->setSizes({300, 190, 0, 170});
    auto *all = new QVBoxLayout(this);
    all->addLayout(MakeToolBar());
    all->addWidget(SidesList);
    all->addWidget(FSplit, 1);

    connect(OpenButton, &QPushButton::clicked, this, &TResultsForm::OpenButtonClick);
    connect(ModeCombo, &QComboBox::currentIndexChanged, this, &TResultsForm::ModeComboChange);
    connect(ClearButton, &QPushButton::clicked, this, &TResultsForm::ClearButtonClick);
    connect(BandWidthSpin, &QDoubleSpinBox::valueChanged, this, &TResultsForm::BandWidthSpinChange);
    connect(LevelSpin, &QDoubleSpinBox::valueChanged, this, &TResultsForm::LevelSpinChange);
    // A row of the list is the index of its log in FLogs, because UpdateSides adds the items in
    // that order.
    connect(SidesList, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        SetCandidate(static_cast<size_t>(SidesList->row(item)), item->checkState() == Qt::Checked);
    });
    connect(ExportPngButton, &QPushButton::clicked, this, &TResultsForm::ExportPngButtonClick);
    connect(ExportSvgButton, &QPushButton::clicked, this, &TResultsForm::ExportSvgButtonClick);
    connect(ExportCsvButton, &QPushButton::clicked, this, &TResultsForm::ExportCsvButtonClick);
    connect(ExportReportButton, &QPushButton::clicked, this,
            &TResultsForm::ExportReportButtonClick);

    resize(960, 720);
    Rebuild();
}

// Members such as FSeries are destroyed before the QWidget base deletes the child widgets. Left to
// the base, the table view would for a while outlive the series whose data it shows.
TResultsForm::~TResultsForm() {
    // The view and the model refer to the series; let them go first.
    delete BandTable;
    BandTable = nullptr;
    Chart->removeAllSeries();
}

// The controls placed here must exist already, except LevelSpin, which is made in this method. The
// constructor therefore calls it before connecting LevelSpin's signal.
QLayout *TResultsForm::MakeToolBar() {
    auto *widthLabel = new QLabel("&Band width:", this);
    widthLabel->setBuddy(BandWidthSpin);
    auto *bar = new QHBoxLayout;
    bar->addWidget(OpenButton);
    bar->addWidget(ModeCombo);
    bar->addWidget(ClearButton);
    bar->addSpacing(12);
    bar->addWidget(widthLabel);
    bar->addWidget(BandWidthSpin);
    LevelSpin = new QDoubleSpinBox(this);
    LevelSpin->setObjectName("LevelSpin");
    LevelSpin->setDecimals(1);
    // The same bounds as the clamp in SetLevel, in percent instead of as a fraction. They have to
    // change together, or a level set by code could be one that this box cannot show.
    LevelSpin->setRange(50, 99.9);
    LevelSpin->setSingleStep(1);
    LevelSpin->setSuffix(" %");
    LevelSpin->setValue(DefaultConfidenceLevel * 100);
    LevelSpin->setKeyboardTracking(false);
    LevelSpin->setToolTip(
        "Confidence level of the intervals: the error bars, the table's lower and "
        "upper bounds, the ratios'");
    auto *levelLabel = new QLabel("&Level:", this);
    levelLabel->setBuddy(LevelSpin);
    bar->addWidget(levelLabel);
    bar->addWidget(LevelSpin);
    bar->addStretch(1);
    // The exports on the summary's line, so that both rows fit the window's default width.
    auto *second = new QHBoxLayout;
    SummaryLabel->setWordWrap(true);
    second->addWidget(SummaryLabel, 1);
    second->addWidget(ExportPngButton, 0, Qt::AlignTop);
    second->addWidget(ExportSvgButton, 0, Qt::AlignTop);
    second->addWidget(ExportCsvButton, 0, Qt::AlignTop);
    second->addWidget(ExportReportButton, 0, Qt::AlignTop);
    auto *rows = new QVBoxLayout;
    rows->addLayout(bar);
    rows->addLayout(second);
    return rows;
}

// The data goes from the model through the sorting proxy to the view. Sorting thus changes only
// the order of the rows shown, while the model goes on counting series and bands as FSeries holds
// them.
void TResultsForm::MakeTable() {
    FModel = new TBandTableModel(FSeries, this);
    FSorted = new QSortFilterProxyModel(this);
    FSorted->setSourceModel(FModel);
    // Sorting by the shown texts would put "10" before "9"; this role gives the numbers behind
    // them.
    FSorted->setSortRole(SortRole);
    BandTable = new QTableView(this);
    BandTable->setObjectName("BandTable");
    BandTable->setModel(FSorted);
    BandTable->setItemDelegate(new TBandDelegate(BandTable));
    BandTable->setSortingEnabled(true);
    // Surely worst first: by the lower bound, so that a band of few tests that was unlucky does
    // not stand above one whose many tests leave no doubt.
    BandTable->sortByColumn(TBandTableModel::bcLower, Qt::DescendingOrder);
    BandTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    BandTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    BandTable->setAlternatingRowColors(true);
    BandTable->verticalHeader()->hide();
    BandTable->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    // Fixed widths: sizing columns to their contents would measure every row at each refresh.
    const QFontMetrics metrics = BandTable->fontMetrics();
    QHeaderView *header = BandTable->horizontalHeader();
    // This sets every column, so it has to come before the calls that make the series and band
    // columns Interactive; after them it would undo both.
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(TBandTableModel::bcSeries, QHeaderView::Interactive);
    header->setMinimumSectionSize(metrics.horizontalAdvance("Resets per test") + 16);
    BandTable->setColumnWidth(TBandTableModel::bcBand,
                              metrics.horizontalAdvance("4366.5 – 4410.0 kHz") + 16);
    header->setSectionResizeMode(TBandTableModel::bcBand, QHeaderView::Interactive);
    BandTable->setColumnHidden(TBandTableModel::bcSeries, true);
}

// Each path is handled by itself: one that fails is put in problems and the others still open. The
// result is true only when problems stays empty, and a log that was open already counts as a
// problem. Notes about events files are shown in the same box but do not change the result.
bool TResultsForm::OpenLogs(const QStringList &paths) {
    QStringList problems;
    // About files that opened, one per path at most, said in the order of the paths.
    std::vector<QString> notes(static_cast<size_t>(paths.size()));
    // The events files beside logs, read while the logs are read and the plot is built.
    struct TPending {
        // An index and not a pointer, since FLogs grows while the loop runs and may move its
        // elements.
        size_t Log;   // in FLogs
        size_t Given; // in paths
        QString Name; // for messages
        TEventsReading Reading;
    };
    std::vector<TPending> pending;
    int opened = 0;
    for (size_t at = 0; at < static_cast<size_t>(paths.size()); ++at) {
        const QString &given = paths[static_cast<qsizetype>(at)];
        // An events file opened itself brings its log, when that is beside it.
        const TRunFiles files = PairRunFiles(std::filesystem::path(given.toStdU16String()));
        // Paths go between Qt and std::filesystem as UTF-16, so that characters outside the local
        // 8-bit encoding survive.
        const bool logBeside = !files.Log.empty();
        const QString path = logBeside ? QString::fromStdU16String(files.Log.u16string()) : given;
        const QFileInfo info(logBeside ? path : given);
        // The canonical path resolves links and relative parts, so one file reached in two ways is
        // found to be the same. It is empty for a file that does not exist; such a path skips the
        // test for open logs and is left to the reading below to report. A file given twice in one
        // call is caught too, because the first is in FLogs by then.
        const QString canonical = info.canonicalFilePath();
        const bool open = !canonical.isEmpty() &&
                          std::any_of(FLogs.begin(), FLogs.end(),
                                      [&](const TLog &log) { return log.Canonical == canonical; });
        if (open) {
            problems << Native(given) + ": it is open already; not read again";
            continue;
        }
        // An events file beside the log is read meanwhile, until the timeline needs it.
        std::optional<TEventsReading> reading;
        if (files.ReadEvents && !files.EventsOnly)
            reading.emplace(files.Events);
        auto table = std::make_unique<TRateStats>();
        // When there is no log to read, the table stays at zero and the run adds no tests to any
        // series; its events can still go into the timeline.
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
        const QString eventsName = Native(QString::fromStdU16String(files.Events.u16string()));
        std::unique_ptr<TEventCounts> events;
        if (files.ReadEvents && files.EventsOnly) {
            // An events file opened itself is the run: whether it opens depends on its reading.
            std::string why;
            events = std::make_unique<TEventCounts>();
            if (!ReadEventCounts(files.Events, *events, why)) {
                problems << Native(given) + ": " + QString::fromStdString(why);
                continue;
            }
            notes[at] = EventsNote(eventsName, *events);
        } else if (reading) {
            // FLogs.size() is the index this log gets from the push_back that follows. Leaving the
            // loop between the two would tie the reading to the wrong log.
            pending.push_back({FLogs.size(), at, eventsName, std::move(*reading)});
        }
        FLogs.push_back(TLog{given, canonical, info.fileName(), std::move(table), std::move(events),
                             false, QString()});
        if (files.ReadEvents)
            FLogs.back().Labels = QString::fromStdString(LabelsText(ReadRunLabels(files.Events)));
        // The next file dialog starts in the folder of the log opened last.
        FLastDir = info.absolutePath();
        ++opened;
    }
    if (opened > 0) {
        // The band plot needs only the tables, so it is built before the events are collected. The
        // timeline reads each log's Events and so has to wait until Take has been called for all
        // pending readings. When no path opened, neither is rebuilt.
        RebuildSeries();
        for (TPending &one : pending) {
            // One beside a log is extra: said, but not keeping the log from opening.
            std::string why;
            // A failed reading leaves Events null and its reason in why. The log itself stays
            // open, and RebuildTimeline passes the null on.
            FLogs[one.Log].Events = one.Reading.Take(why);
            notes[one.Given] =
                FLogs[one.Log].Events
                    ? EventsNote(one.Name, *FLogs[one.Log].Events)
                    : one.Name + ": not shown in the timeline: " + QString::fromStdString(why);
        }
        RebuildTimeline();
    }
    QStringList said;
    for (const QString &note : notes)
        if (!note.isEmpty())
            said << note;
    if (!problems.isEmpty() || !said.isEmpty())
        ShowReadErrors(problems, said, static_cast<int>(paths.size()));
    return problems.isEmpty();
}

// Logs without events are passed along with a null pointer, so the runs match FLogs position by
// position. The pointers are borrowed from FLogs, and the list that holds them lasts only for this
// call.
void TResultsForm::RebuildTimeline() {
    std::vector<TTimelineRun> runs;
    for (const TLog &log : FLogs)
        runs.push_back({log.Name, log.Events.get()});
    FTimeline->Rebuild(runs, ModeCombo->currentIndex() == omAddUp, FTimelines);
}

// With 1 problem in 3 paths the text begins "1 of 3 logs were not opened:"; the singular form is
// kept for a single path that failed. Notes follow after a blank line, or stand alone when
// everything opened.
void TResultsForm::ShowReadErrors(const QStringList &problems, const QStringList &notes,
                                  int tried) {
    // A box still open from an earlier call is closed first, so that they do not pile up.
    if (auto *old = findChild<QMessageBox *>("ReadErrorBox"))
        old->close();
    QString text;
    if (!problems.isEmpty())
        text =
            (problems.size() == 1 && tried == 1 ? QStringLiteral("This log was not opened:")
                                                : QStringLiteral("%1 of %2 logs were not opened:")
                                                      .arg(problems.size())
                                                      .arg(tried)) +
            "\n\n" + problems.join('\n');
    if (!notes.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                QStringLiteral("Opened, but not all of it was read:\n\n") + notes.join('\n');
    auto *box = new QMessageBox(QMessageBox::Warning, "Results", text, QMessageBox::Ok, this);
    box->setObjectName("ReadErrorBox");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, unlike exec(), so OpenLogs gives its result while the message is
    // still on the screen. The box deletes itself when closed.
    box->open();
}

// The name identifies a live series. The first call with a name appends the series and rebuilds
// the chart; later calls copy the new counts into it and refresh only the bands that UpdateSeries
// reports as changed, which keeps frequent updates cheap.
void TResultsForm::ShowLive(const TRateStats &table, const QString &name) {
    for (size_t i = 0; i < FSeries.size(); ++i) {
        TSeries &series = *FSeries[i];
        if (series.Live && series.Name == name) {
            *series.Table = table;
            std::vector<int32_t> changed;
            FBandChart->UpdateSeries(series, FBandWidth, &changed);
            FModel->Refresh(i, changed);
            FBandChart->UpdateAxes(FSeries, FBandWidth);
            UpdateSummary();
            return;
        }
    }
    auto series = std::make_unique<TSeries>();
    series->Name = name;
    series->Live = true;
    series->Table = std::make_unique<TRateStats>(table);
    // The model refers to FSeries, so a change in its length has to happen between Begin and End.
    // The chart is rebuilt inside that frame too, so that the new series is complete before the
    // table reads it.
    FModel->Begin();
    FSeries.push_back(std::move(series));
    RebuildChart();
    FModel->End();
    FBandChart->UpdateAxes(FSeries, FBandWidth);
    UpdateSummary();
}

// The log is opened first, and the live series goes only if that worked, so a failure leaves the
// live figures on view. A log that is open already makes OpenLogs return false as well. OpenLogs
// has built the chart with both the log and the live series, hence the second rebuild.
bool TResultsForm::EndLive(const QString &name, const QString &logPath) {
    if (!OpenLogs({logPath}))
        return false;
    FModel->Begin();
    std::erase_if(FSeries,
                  [&](const auto &series) { return series->Live && series->Name == name; });
    FModel->End();
    Rebuild();
    return true;
}

void TResultsForm::SetBandWidth(int32_t widthHz) {
    const int32_t width = std::clamp(widthHz, MinViewBandWidthHz, MaxBandWidthHz);
    // The box holds kHz with two decimals, so it cannot show every width: 44123 Hz appears as
    // 44.12 while FBandWidth keeps 44123. With signals on, setting the box would call this method
    // again with 44120 and build everything twice.
    if (std::lround(BandWidthSpin->value() * 1000) != width) {
        const QSignalBlocker quiet(BandWidthSpin);
        BandWidthSpin->setValue(width / 1000.0);
    }
    if (width == FBandWidth)
        return;
    // Only the division into bands changes. The series keep their per-rate counts, and the
    // timeline does not depend on the band width, so neither is built again.
    FBandWidth = width;
    FModel->Begin();
    RebuildChart();
    FModel->End();
    FBandChart->UpdateAxes(FSeries, FBandWidth);
    UpdateSummary();
}

void TResultsForm::Rebuild() {
    RebuildSeries();
    RebuildTimeline();
}

// Log series are made afresh from FLogs according to the mode. Live series are carried over, since
// their counts are held nowhere else in the form.
void TResultsForm::RebuildSeries() {
    FModel->Begin();
    std::vector<std::unique_ptr<TSeries>> live;
    for (auto &series : FSeries)
        if (series->Live)
            live.push_back(std::move(series));
    // The live entries are null by now, moved out by the loop above, so nothing may look into
    // FSeries before this clear.
    FSeries.clear();

    // The pointer returned stays good while FSeries grows: it points to the series itself, which
    // the unique_ptr owns, and not to a place in the vector.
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
                logSeries(FLogs.size() == 1 ? FLogs.front().Shown(FLogs.front().Name)
                                            : QStringLiteral("Sum of %1 logs").arg(FLogs.size()));
            for (const TLog &log : FLogs)
                AddTable(*sum->Totals, *log.Table);
        }
    } else if (ModeCombo->currentIndex() == omBaseline) {
        AddSideSeries(logSeries);
    } else {
        // Names apart in a legend: a batch's logs by their devices, the common part shortened.
        std::vector<std::string> names;
        for (const TLog &log : FLogs)
            names.push_back(log.Name.toStdString());
        const std::vector<std::string> shortNames = ShortLogNames(names);
        for (size_t i = 0; i < FLogs.size(); ++i) {
            const TLog &log = FLogs[i];
            const QString base = log.Shown(QString::fromStdString(shortNames[i]));
            // Logs of the same name from different folders still need names apart.
            QString name = base;
            // Three logs that all shorten to "run" become "run", "run (2)" and "run (3)": the
            // third finds the first two names taken and counts on. Live series are set aside at
            // this point, so only log series are compared.
            for (int copy = 2; std::any_of(FSeries.begin(), FSeries.end(),
                                           [&](const auto &s) { return s->Name == name; });
                 ++copy)
                name = QStringLiteral("%1 (%2)").arg(base).arg(copy);
            AddTable(*logSeries(name)->Totals, *log.Table);
        }
    }
    // Live series go behind those of the logs, because UpdateComparison expects the two sides at
    // positions 0 and 1.
    for (auto &series : live)
        FSeries.push_back(std::move(series));

    RebuildChart();
    FModel->End();
    FBandChart->UpdateAxes(FSeries, FBandWidth);
    UpdateSides();
    // Comes after RebuildChart, since the text includes the comparison that is worked out there.
    UpdateSummary();
}

// Adds the baseline before the candidate; UpdateComparison relies on that order. A side without
// logs gets no series, so with every log ticked there is only a candidate and nothing to compare
// it with.
void TResultsForm::AddSideSeries(const std::function<TSeries *(const QString &)> &logSeries) {
    if (FLogs.empty())
        return;
    // With no log ticked, the last one becomes the candidate, unless it is the only one, which
    // then stays the baseline. Unticking the only candidate therefore ticks the last log again at
    // the next rebuild.
    if (std::none_of(FLogs.begin(), FLogs.end(), [](const TLog &log) { return log.Candidate; }))
        FLogs.back().Candidate = FLogs.size() > 1;
    for (bool candidate : {false, true}) {
        const auto count = std::count_if(FLogs.begin(), FLogs.end(), [&](const TLog &log) {
            return log.Candidate == candidate;
        });
        if (count == 0)
            continue;
        // A side of one log is named by what tells it from the other logs.
        std::vector<std::string> names;
        for (const TLog &log : FLogs)
            names.push_back(log.Name.toStdString());
        const std::vector<std::string> shortNames = ShortLogNames(names);
        QString name = candidate ? "Candidate: " : "Baseline: ";
        for (size_t i = 0; i < FLogs.size(); ++i)
            if (FLogs[i].Candidate == candidate && count == 1)
                name += FLogs[i].Shown(QString::fromStdString(shortNames[i]));
        if (count > 1)
            name += QStringLiteral("%1 logs").arg(count);
        TSeries *side = logSeries(name);
        for (const TLog &log : FLogs)
            if (log.Candidate == candidate)
                AddTable(*side->Totals, *log.Table);
    }
}

// Outside the baseline mode the tick is just remembered until that mode is chosen. The range check
// also covers a list row of -1, which becomes a huge number as size_t.
void TResultsForm::SetCandidate(size_t log, bool candidate) {
    if (log >= FLogs.size() || FLogs[log].Candidate == candidate)
        return;
    FLogs[log].Candidate = candidate;
    if (ModeCombo->currentIndex() == omBaseline)
        Rebuild();
}

void TResultsForm::UpdateSides() {
    const bool sides = ModeCombo->currentIndex() == omBaseline;
    // isVisibleTo tells what would show if the form were open, so this works before the window
    // first appears, when isVisible is false for everything. The sizes are set only when the
    // layout changes, so a splitter the user has moved keeps its place through other rebuilds.
    if (sides != RatioView->isVisibleTo(this)) {
        SidesList->setVisible(sides);
        RatioView->setVisible(sides);
        TimelineView->setVisible(!sides);
        // The ratio plot in the timeline's place, given the room its axis labels need.
        FSplit->setSizes(sides ? QList<int>{250, 0, 250, 120} : QList<int>{300, 190, 0, 170});
    }
    // Filling the list changes its items, and each change would otherwise reach SetCandidate as if
    // the user had ticked or unticked a log.
    const QSignalBlocker quiet(SidesList);
    SidesList->clear();
    for (const TLog &log : FLogs) {
        auto *item = new QListWidgetItem(log.Shown(log.Name), SidesList);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(log.Candidate ? Qt::Checked : Qt::Unchecked);
    }
    // As high as its logs, up to four rows; more scroll.
    const int rows = std::clamp(SidesList->count(), 1, 4);
    // An empty list has no row to measure and gives -1; the font's height then stands in for it.
    const int row = std::max(SidesList->sizeHintForRow(0), fontMetrics().height() + 4);
    SidesList->setFixedHeight(rows * row + 2 * SidesList->frameWidth() + 2);
}

// Null unless the baseline mode has logs on both sides. The form owns the object, and its contents
// change when the level, the band width or the logs change, so callers should not hold on to it.
const TRunComparison *TResultsForm::Comparison() const {
    return FComparison.get();
}

// Needs the bands of both sides at the current width, so RebuildChart calls it after the band
// chart is rebuilt. When one side is empty, a live series can stand at position 0 or 1; the Live
// tests keep it from being taken for a side.
void TResultsForm::UpdateComparison() {
    const bool both = ModeCombo->currentIndex() == omBaseline && FSeries.size() >= 2 &&
                      !FSeries[0]->Live && !FSeries[1]->Live;
    if (!both) {
        FComparison.reset();
        FRatio->Show(nullptr);
        return;
    }
    TCompareSettings settings;
    settings.Level = FLevel;
    settings.BandWidthHz = FBandWidth;
    // The object is made once and then refilled, so the pointer handed to the ratio chart stays
    // the same as long as there are two sides.
    if (!FComparison)
        FComparison = std::make_unique<TRunComparison>();
    CompareBands(FSeries[0]->Bands, FSeries[1]->Bands, settings, *FComparison);
    FRatio->Show(FComparison.get());
}

QString TResultsForm::ComparisonSummary() const {
    if (ModeCombo->currentIndex() != omBaseline)
        return {};
    if (!FComparison)
        return FLogs.size() < 2 ? QStringLiteral("open a baseline's and a candidate's logs")
                                : QStringLiteral("tick the candidate's logs");
    const TRunComparison &c = *FComparison;
    QString text = QStringLiteral("candidate / baseline %1 at %2: %3 · bands %4 worse, %5 better")
                       .arg(RatioWithInterval(c.Overall.Ratio), LevelText(c.Settings.Level),
                            VerdictText(c.Overall.Verdict))
                       .arg(c.Worse)
                       .arg(c.Better);
    if (c.TooFewResets > 0)
        text += QStringLiteral(", %1 too few resets to tell").arg(c.TooFewResets);
    // Despite its name, this is the number of all bands compared; c.Judged counts those that got a
    // verdict. With 100 and 92 the text says that 8 were not judged.
    const auto judged = static_cast<int32_t>(c.Bands.size());
    if (judged > c.Judged)
        text += QStringLiteral(", %1 not judged (fewer than %2 tests on a side)")
                    .arg(judged - c.Judged)
                    .arg(c.Settings.MinTests);
    return text;
}

void TResultsForm::SetLevel(double level) {
    const double clamped = std::clamp(level, 0.5, 0.999);
    if (std::abs(LevelSpin->value() - clamped * 100) > 1e-9) {
        const QSignalBlocker quiet(LevelSpin);
        LevelSpin->setValue(clamped * 100);
    }
    if (clamped == FLevel)
        return;
    // The chart and the model get the level before the rebuild, so that the new intervals are made
    // at it. UpdateComparison takes it from FLevel, which is why that is set first.
    FLevel = clamped;
    FBandChart->Level = clamped;
    FModel->SetLevel(clamped);
    FModel->Begin();
    RebuildChart();
    FModel->End();
    FBandChart->UpdateAxes(FSeries, FBandWidth);
    UpdateSummary();
}

void TResultsForm::LevelSpinChange() {
    SetLevel(LevelSpin->value() / 100);
}

// Callers put this between FModel->Begin and End and call UpdateAxes afterwards. The band chart
// comes first, because the comparison works on the bands of the series. The series column is shown
// only when there is more than one name to tell apart.
void TResultsForm::RebuildChart() {
    FBandChart->Rebuild(FSeries, FBandWidth);
    BandTable->setColumnHidden(TBandTableModel::bcSeries, FSeries.size() <= 1);
    UpdateComparison();
    if (FSeries.empty())
        return;
    int nameWidth = 0;
    for (const auto &series : FSeries)
        nameWidth = std::max(nameWidth, BandTable->fontMetrics().horizontalAdvance(series->Name));
    // The longest name plus a margin, within limits: 20 pixels of text still give a column of 80,
    // and 400 pixels are cut to 280.
    BandTable->setColumnWidth(TBandTableModel::bcSeries, std::clamp(nameWidth + 24, 80, 280));
}

// The totals count log series only; live ones get a part of their own, so a running test does not
// mix into the figures of finished logs.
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
        const int mode = ModeCombo->currentIndex();
        const QString how = FLogs.size() == 1   ? ""
                            : mode == omAddUp   ? " added up"
                            : mode == omCompare ? " compared"
                                                : " on two sides";
        QString logs = Count(static_cast<int64_t>(FLogs.size()), "log", "logs") + how + ": " +
                       Count(logTests, "test", "tests") + ", " +
                       Count(logResets, "reset", "resets");
        // A common rate is given only for logs added up, where one series holds them all. Without
        // tests there is nothing to divide by, and the rate is left out. With 6 resets in 1200
        // tests it is 0.005.
        if (mode == omAddUp && logTests > 0)
            logs += ", " + RateWithInterval(EstimateRate(logResets, logTests, FLevel)) +
                    " resets per test";
        parts << logs;
        if (const QString compared = ComparisonSummary(); !compared.isEmpty())
            parts << compared;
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
    // All series are divided at the same band width, so the first one's band gives the range for
    // every line of the tip.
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
                         RateWithInterval(series->Estimates[static_cast<size_t>(band)]) +
                         " resets per test";
    }
    // The comparison exists only with two sides; in the other modes the tip ends with the lines of
    // the series.
    if (FComparison && static_cast<size_t>(band) < FComparison->Bands.size()) {
        const TBandComparison &c = FComparison->Bands[static_cast<size_t>(band)];
        if (c.Verdict == TBandVerdict::bvNotJudged)
            lines << QStringLiteral("Not judged: fewer than %1 tests on a side")
                         .arg(FComparison->Settings.MinTests);
        else
            lines << QStringLiteral("Candidate / baseline %1: %2")
                         .arg(RatioWithInterval(c.Ratio), VerdictText(c.Verdict));
    }
    return lines.join('\n');
}

void TResultsForm::OpenButtonClick() {
    auto *dialog =
        new QFileDialog(this, "Open run logs", FLastDir.isEmpty() ? QDir::currentPath() : FLastDir);
    dialog->setObjectName("OpenLogDialog");
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters({"Run logs (*.log)", "Events files (*.events.jsonl)", "All files (*)"});
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is opened without waiting, and the chosen files go straight to OpenLogs. Its
    // result is not needed here, since it shows the problems itself.
    connect(dialog, &QFileDialog::filesSelected, this, &TResultsForm::OpenLogs);
    dialog->open();
}

void TResultsForm::ModeComboChange() {
    Rebuild();
}

void TResultsForm::ClearButtonClick() {
    // This frame has to be closed before Rebuild, which opens one of its own in RebuildSeries. The
    // candidate ticks are part of the logs and go with them.
    FModel->Begin();
    FLogs.clear();
    FSeries.clear(); // live series come back with their next refresh
    FModel->End();
    Rebuild();
}

void TResultsForm::BandWidthSpinChange() {
    // Rounded and not just cast, because a product a hair below 44100 would otherwise be cut to
    // 44099.
    SetBandWidth(static_cast<int32_t>(std::lround(BandWidthSpin->value() * 1000)));
}

void TResultsForm::dragEnterEvent(QDragEnterEvent *event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // One local file among the URLs is enough to accept the drag; dropEvent then leaves out the
    // others without a message.
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); }))
        event->acceptProposedAction();
}

void TResultsForm::dropEvent(QDropEvent *event) {
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    // With no local file the drop is not accepted, and OpenLogs is not called with an empty list.
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    OpenLogs(paths);
}
