// The results view's table: the bands of every series as rows, sorted by the numbers behind the
// texts, and a cell painter fast enough for a live refresh.
#pragma once

#include "ResultsSeries.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <vector>

// The bands of every series as rows: series, band, tests, resets, resets per test and its
// interval's lower and upper bounds. Sorting goes by the numbers behind the texts (SortRole); a
// band without tests sorts below every figure.
class TBandTableModel : public QAbstractTableModel {
public:
    enum TColumn { bcSeries, bcBand, bcTests, bcResets, bcPerTest, bcLower, bcUpper, bcCount };

    TBandTableModel(const TResultsSeriesList &series, QObject *parent)
        : QAbstractTableModel(parent), FSeries(series) {}

    // The series or their bands change in number: call Begin before the series change, so that
    // no view asks for a row meanwhile, and End after.
    void Begin() { beginResetModel(); }
    void End();
    // Only the figures of these bands of one series changed: only their rows are told, so the
    // view repaints just them, and only if they are in sight.
    void Refresh(size_t series, const std::vector<int32_t> &bands);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : FRows;
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : bcCount;
    }
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The level the intervals' headers name.
    void SetLevel(double level);

private:
    const TResultsSeriesList &FSeries;
    std::vector<int> FFirstRow; // first row of each series
    int FRows = 0;
    double FLevel = DefaultConfidenceLevel;
};

// Paints a cell as one line of text on the row's background, from a cache of laid-out texts: the
// style's item painting lays out and elides every cell at every repaint, which made a live
// refresh that moved a row in sight cost more than the whole plot.
class TBandDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    mutable QHash<QString, QStaticText> FCache;
};
