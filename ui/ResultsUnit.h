// The "Results" window: how often each band of clock rates needed a chip reset, from run logs
// (added up, or side by side to compare them) and from a running soak test. It owns the logs it
// opened and the live tables it was handed, draws resets per test and the tests behind each
// figure by band, lists the bands worst first, and exports the plot (PNG, SVG) and the bands
// (CSV). Reading and banding are the engine's (LogReader, RateBands, RunFiles); the plot, the
// timeline, the table and the exports are modules of their own (BandChart, TimelineChart,
// BandTable, ResultsExport). This one holds the window and what it has open.
#pragma once

#include "BandChart.h"
#include "ResultsSeries.h"

#include <QChartView>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QChart;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSortFilterProxyModel;
class QSplitter;
class QLayout;
class QTableView;
class TBandChart;
class TBandTableModel;
class TRatioChart;
class TTimelineChart;
struct TRunComparison;

class TResultsForm : public QWidget {
    Q_OBJECT

public:
    explicit TResultsForm(QWidget *owner = nullptr);
    ~TResultsForm() override;

    // One figure of the plot and the table: a sum of logs, one log, or a live table.
    using TSeries = TResultsSeries;
    // One line pair of the timeline.
    using TTimelineShown = ::TTimelineShown;

    enum TOpenMode { omAddUp = 0, omCompare = 1, omBaseline = 2 };

    QPushButton *OpenButton;
    QComboBox *ModeCombo; // "Add up logs" / "Compare logs" / "Baseline vs candidate"
    QPushButton *ClearButton;
    QDoubleSpinBox *BandWidthSpin; // kHz
    QDoubleSpinBox *LevelSpin;     // confidence level of every interval, in percent
    QPushButton *ExportPngButton;
    QPushButton *ExportSvgButton;
    QPushButton *ExportCsvButton;
    QPushButton *ExportReportButton;
    QLabel *SummaryLabel;
    QChart *Chart;
    TResultsChartView *ChartView;
    QTableView *BandTable;
    // Resets and host lateness over the runs' time, from the events files of the open logs.
    QChart *TimelineChart;
    QChartView *TimelineView;
    // "Baseline vs candidate": the open logs, the candidate's ticked, and the ratio per band.
    QListWidget *SidesList;
    QChart *RatioChart;
    QChartView *RatioView;

    // Reads the logs and shows them, added up or each as its own series as ModeCombo says. Logs
    // that cannot be read, or that are already open, are named with the reason in one message box
    // (object name "ReadErrorBox"); the others are shown. True when every one was read.
    bool OpenLogs(const QStringList &paths);
    // Shows a running soak test's table as the series called name, replacing that series' figures
    // if it is there already. Cheap enough to call on every snapshot; call it on the UI thread.
    void ShowLive(const TRateStats &table, const QString &name);
    // The run shown live as name has ended and its log is at logPath: the log takes the live
    // series' place, with its events file in the timeline. Should the log not open (the message
    // box says why), the live series stays. True when the log opened.
    bool EndLive(const QString &name, const QString &logPath);
    // Band width in Hz, clamped to 5 kHz (bars of about a pixel) .. one band of every rate.
    void SetBandWidth(int32_t widthHz);
    int32_t BandWidth() const { return FBandWidth; }
    // The confidence level of every interval, clamped to 50 % .. 99.9 %.
    void SetLevel(double level);
    double Level() const { return FLevel; }
    // Puts the open log at index (in the order opened) on the candidate's side or the
    // baseline's. Until one is put there, the last log opened is the candidate.
    void SetCandidate(size_t log, bool candidate);
    // The comparison shown in "Baseline vs candidate" with logs on both sides; null otherwise.
    const TRunComparison *Comparison() const;

    // The plot at the view's size; the bands as CSV (UTF-8, a header row, one row per series and
    // band in rate order). False with *error naming the file and the reason.
    bool ExportPng(const QString &path, QString *error = nullptr);
    bool ExportSvg(const QString &path, QString *error = nullptr);
    bool ExportCsv(const QString &path, QString *error = nullptr);
    // The report of what the view shows, as one self-contained HTML file.
    bool ExportReport(const QString &path, QString *error = nullptr);

    const std::vector<std::unique_ptr<TSeries>> &Series() const { return FSeries; }
    const std::vector<TTimelineShown> &Timelines() const { return FTimelines; }
    // The logs open, as they were given, in the order they were opened.
    QStringList LogPaths() const;
    // The tool tip for band b: its range, and per series its tests, resets and resets per test.
    QString BandToolTip(int32_t band) const;

    void OpenButtonClick();
    void ModeComboChange();
    void ClearButtonClick();
    void BandWidthSpinChange();
    void LevelSpinChange();
    void ExportPngButtonClick();
    void ExportSvgButtonClick();
    void ExportCsvButtonClick();
    void ExportReportButtonClick();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    struct TLog {
        QString Path;      // as opened, for messages
        QString Canonical; // to notice a log opened twice
        QString Name;      // file name
        std::unique_ptr<TRateStats> Table;
        std::unique_ptr<TEventCounts> Events; // from the events file beside it; null without one
        bool Candidate = false;               // its side in "Baseline vs candidate"
        QString Labels; // the run's labels, "firmware=2.3.1-rc2, serial=PEL0042"
        // The name shown for the log, its labels after it.
        QString Shown(const QString &name) const {
            return Labels.isEmpty() ? name : name + " [" + Labels + "]";
        }
    };

    QLayout *MakeToolBar();
    void MakeTable();
    void Rebuild();         // RebuildSeries, then RebuildTimeline
    void RebuildSeries();   // series from the logs, the mode and the live tables, and the plot
    void RebuildChart();    // bars and steps for every TSeries at the current band width
    void RebuildTimeline(); // the timeline's lines from the logs' events and the mode
    void UpdateSummary();
    void AddSideSeries(const std::function<TSeries *(const QString &)> &logSeries);
    void UpdateSides();      // the list of logs and their sides, and what the mode shows
    void UpdateComparison(); // the comparison of the two sides' bands, and its plot
    QString ComparisonSummary() const;
    void ShowReadErrors(const QStringList &problems, const QStringList &notes, int tried);
    void AskExport(const QString &title, const QString &filter, const QString &suffix,
                   bool (TResultsForm::*exporter)(const QString &, QString *));

    std::vector<TLog> FLogs;
    std::vector<std::unique_ptr<TSeries>> FSeries;
    std::vector<TTimelineShown> FTimelines;
    int32_t FBandWidth = DefaultBandWidthHz;
    std::unique_ptr<TBandChart> FBandChart;
    std::unique_ptr<TTimelineChart> FTimeline;
    std::unique_ptr<TRatioChart> FRatio;
    std::unique_ptr<TRunComparison> FComparison;
    double FLevel = DefaultConfidenceLevel;
    QSplitter *FSplit;
    TBandTableModel *FModel;
    QSortFilterProxyModel *FSorted;
    QString FLastDir;
};
