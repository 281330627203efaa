// What the results view's tests share: tables made by hand or by a pattern, the bands they must
// give, logs and other files written into a test's directory, the read box and the table as
// shown.
#pragma once

#include "ResultsUnit.h"
#include "RunReport.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <QTableView>
#include <QTemporaryDir>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace results_test {

struct TEntry {
    int32_t Index;
    int32_t Resets;
    int32_t Tests;
};

inline std::unique_ptr<TRateStats> MakeTable(std::initializer_list<TEntry> entries) {
    auto table = std::make_unique<TRateStats>();
    table->fill(TRateStat{0, 0});
    for (const TEntry &e : entries)
        (*table)[static_cast<size_t>(e.Index)] = TRateStat{e.Resets, e.Tests};
    return table;
}

// A table with tests at many rates and a few bad spots, deterministic.
inline std::unique_ptr<TRateStats> PatternTable(int32_t salt) {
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
inline std::vector<std::pair<int64_t, int64_t>>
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

inline bool BandsAre(const TResultsForm::TSeries &series,
                     const std::vector<std::pair<int64_t, int64_t>> &expected) {
    if (series.Bands.size() != expected.size())
        return false;
    for (size_t b = 0; b < expected.size(); ++b)
        if (series.Bands[b].Tests != expected[b].first ||
            series.Bands[b].Resets != expected[b].second)
            return false;
    return true;
}

inline QString WriteLog(const QTemporaryDir &dir, const QString &name, const TRateStats &table,
                        char point = '.') {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    const std::string bytes = ReportBytes(table, point);
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return path;
}

inline QString WriteBytes(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(bytes);
    return path;
}

inline QMessageBox *ReadErrorBox(TResultsForm &form) {
    for (auto *box : form.findChildren<QMessageBox *>("ReadErrorBox"))
        if (box->isVisible())
            return box;
    return nullptr;
}

// The table as shown, row by row, each row its column texts.
inline QList<QStringList> ShownRows(const TResultsForm &form) {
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

} // namespace results_test
