/*
 * Maps the bands of several series onto one flat run of table rows and paints the cells. End
 * builds the row offsets; Refresh uses them to turn a series and band into a row, and data to turn
 * a row back into a series and band. Both therefore need End to have run since the number of
 * series or bands last changed. The figures are read from the series on request, so a change of
 * figures only has to be announced, not copied.
 */
#include "BandTable.h"

#include <QPainter>
#include <algorithm>

// Bands of 3, 0 and 2 give first rows 0, 3 and 3 and a total of 5 rows; an empty series shares its
// start with the next one.
void TBandTableModel::End() {
    FFirstRow.clear();
    int row = 0;
    for (const auto &series : FSeries) {
        FFirstRow.push_back(row);
        row += static_cast<int>(series->Bands.size());
    }
    FRows = row;
    endResetModel();
}

// The series must have been counted by the last End, since its offset is looked up unchecked. The
// series and band columns are left out because new figures do not alter them.
void TBandTableModel::Refresh(size_t series, const std::vector<int32_t> &bands) {
    for (int32_t band : bands) {
        const int row = FFirstRow[series] + band;
        emit dataChanged(index(row, bcTests), index(row, bcUpper));
    }
}

QVariant TBandTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= FRows)
        return {};
    // Finds the first series that starts after the row; the one before it owns the row. With
    // starts 0, 3, 3, row 2 is band 2 of series 0, and row 3 is band 0 of series 2, passing over
    // the empty series 1.
    const auto seriesAt = std::upper_bound(FFirstRow.begin(), FFirstRow.end(), index.row());
    const auto s = static_cast<size_t>(seriesAt - FFirstRow.begin() - 1);
    const TResultsSeries &series = *FSeries[s];
    const auto b = static_cast<size_t>(index.row() - FFirstRow[s]);
    const TBand &band = series.Bands[b];
    const bool tested = band.Tests > 0;
    // Estimates may be shorter than Bands, so the index is checked before it is read.
    const TRateEstimate estimate =
        b < series.Estimates.size() ? series.Estimates[b] : TRateEstimate{};
    const bool bounded = tested && estimate.Known();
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
            // A rate of 0 is a real figure, so a missing one sorts as -1, beneath it.
            return tested ? band.ResetsPerTest() : -1.0;
        case bcLower:
            return bounded ? estimate.Interval.Lower : -1.0;
        case bcUpper:
            return bounded ? estimate.Interval.Upper : -1.0;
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
    case bcLower:
        return bounded ? QString::number(estimate.Interval.Lower, 'g', 4) : QStringLiteral("–");
    case bcUpper:
        return bounded ? QString::number(estimate.Interval.Upper, 'g', 4) : QStringLiteral("–");
    default:
        return {};
    }
}

QVariant TBandTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char *const Titles[bcCount] = {"Series",          "Band",  "Tests", "Resets",
                                                "Resets per test", "Lower", "Upper"};
    if (section == bcLower || section == bcUpper)
        return QStringLiteral("%1 (%2)").arg(Titles[section], LevelText(FLevel));
    return section >= 0 && section < bcCount ? QString(Titles[section]) : QString();
}

// Alters only the headers; the bounds in the cells come from the series' Estimates, which are not
// recomputed here.
void TBandTableModel::SetLevel(double level) {
    FLevel = level;
    emit headerDataChanged(Qt::Horizontal, bcLower, bcUpper);
}

void TBandDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const {
    const QPalette &palette = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    // The background comes before the test for empty text, so a cell without text still shows
    // selection and striping.
    if (selected)
        painter->fillRect(option.rect, palette.brush(group, QPalette::Highlight));
    else if (option.features & QStyleOptionViewItem::Alternate)
        painter->fillRect(option.rect, palette.brush(group, QPalette::AlternateBase));
    else
        painter->fillRect(option.rect, palette.brush(group, QPalette::Base));

    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty())
        return;
    // Emptied whole once past the limit, and before the lookup, because clearing afterwards would
    // invalidate the iterator.
    if (FCache.size() > 4096)
        FCache.clear();
    auto found = FCache.find(text);
    if (found == FCache.end()) {
        QStaticText laid(text);
        // Plain text keeps a series name that contains markup from being rendered as rich text.
        laid.setTextFormat(Qt::PlainText);
        laid.prepare(QTransform(), option.font);
        found = FCache.insert(text, laid);
    }
    const QSizeF size = found->size();
    const QRect area = option.rect.adjusted(4, 0, -4, 0);
    const bool right = index.data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight;
    // QRect::right() is one pixel short of the true edge. In a cell 100 wide at 0, area runs from
    // 4 to 96 and right() is 95, so text 30 wide starts at 66.
    const double x = right ? area.right() + 1 - size.width() : area.left();
    const double y = area.top() + (area.height() - size.height()) / 2;
    painter->save();
    // Text is not elided, so the clip is what stops a long one from running into the next cell.
    painter->setClipRect(area);
    painter->setFont(option.font);
    painter->setPen(palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawStaticText(QPointF(x, y), *found);
    painter->restore();
}
