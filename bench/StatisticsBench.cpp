// Comparing two nights' logs as tolvane-soak compare and the results view do: 100 bands, each
// side's resets per test with its exact interval, the ratio's exact interval, the one-sided
// p-values and the false-discovery step across the bands. Timed from the tables alone
// (BM_CompareNights) and from the two logs' bytes, parsed first (BM_CompareNightLogs).
#include "LogReader.h"
#include "NightLog.h"
#include "RateStatistics.h"
#include "RunReport.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace {

std::unique_ptr<TRateTotals> TotalsOf(const TRateStats &table) {
    auto totals = std::make_unique<TRateTotals>();
    AddTable(*totals, table);
    return totals;
}

void BM_CompareNights(benchmark::State &state) {
    const auto baseline = TotalsOf(*bench::NightTable(1));
    const auto candidate = TotalsOf(*bench::NightTable(2));
    TRunComparison result;
    for (auto _ : state) {
        CompareTables(*baseline, *candidate, {}, result);
        benchmark::DoNotOptimize(result.Bands.data());
    }
    state.counters["bands"] = static_cast<double>(result.Bands.size());
    state.counters["judged"] = result.Judged;
    state.counters["baseline_tests"] = static_cast<double>(result.Overall.Baseline.Tests);
}
BENCHMARK(BM_CompareNights)->Unit(benchmark::kMillisecond)->Repetitions(10);

void BM_CompareNightLogs(benchmark::State &state) {
    const std::string base = ReportBytes(*bench::NightTable(1), '.');
    const std::string cand = ReportBytes(*bench::NightTable(2), '.');
    auto table = std::make_unique<TRateStats>();
    TRunComparison result;
    for (auto _ : state) {
        auto baseline = std::make_unique<TRateTotals>();
        auto candidate = std::make_unique<TRateTotals>();
        TLogError error;
        if (!ParseRunLog(base, *table, error)) {
            state.SkipWithError(error.Reason.c_str());
            return;
        }
        AddTable(*baseline, *table);
        if (!ParseRunLog(cand, *table, error)) {
            state.SkipWithError(error.Reason.c_str());
            return;
        }
        AddTable(*candidate, *table);
        CompareTables(*baseline, *candidate, {}, result);
        benchmark::DoNotOptimize(result.Bands.data());
    }
    state.counters["log_bytes"] = static_cast<double>(base.size() + cand.size());
}
BENCHMARK(BM_CompareNightLogs)->Unit(benchmark::kMillisecond)->Repetitions(10);

} // namespace

BENCHMARK_MAIN();
