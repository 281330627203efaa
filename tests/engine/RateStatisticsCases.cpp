// Evaluates a table of statistics cases for rate_statistics_scipy.py, which checks the answers
// against SciPy. Reads a JSON array of cases on standard input and writes one JSON object per case
// to standard output, in the same order. Non-finite numbers are written as the strings "inf",
// "-inf" and "nan", which JSON has no numbers for.
//
//   {"kind": "rate", "resets": k, "tests": n, "level": l} -> {"rate", "lower", "upper"}
//   {"kind": "ratio", "cr": k, "ct": n, "br": k, "bt": n, "level": l}
//       -> {"ratio", "lower", "upper", "p_worse", "p_better"}
//   {"kind": "above", "cr": k, "ct": n, "br": k, "bt": n, "ratio": r} -> {"p"}
//   {"kind": "bh", "p": [...]} -> {"q": [...]}
#include "RateStatistics.h"

#include <cmath>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

json Number(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return value;
}

json Evaluate(const json &c) {
    const std::string kind = c.at("kind");
    if (kind == "rate") {
        const TRateEstimate e = EstimateRate(c.at("resets"), c.at("tests"), c.at("level"));
        return {{"rate", Number(e.Rate)},
                {"lower", Number(e.Interval.Lower)},
                {"upper", Number(e.Interval.Upper)}};
    }
    if (kind == "ratio") {
        const TRatioEstimate r =
            CompareRates(c.at("cr"), c.at("ct"), c.at("br"), c.at("bt"), c.at("level"));
        return {{"ratio", Number(r.Ratio)},
                {"lower", Number(r.Interval.Lower)},
                {"upper", Number(r.Interval.Upper)},
                {"p_worse", Number(r.PWorse)},
                {"p_better", Number(r.PBetter)}};
    }
    if (kind == "above")
        return {{"p", Number(PRatioAbove(c.at("cr"), c.at("ct"), c.at("br"), c.at("bt"),
                                         c.at("ratio")))}};
    if (kind == "bh") {
        const std::vector<double> p = c.at("p");
        json q = json::array();
        for (double v : AdjustBenjaminiHochberg(p))
            q.push_back(Number(v));
        return {{"q", q}};
    }
    return {{"error", "unknown kind " + kind}};
}

} // namespace

int main() {
    const std::string input{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    const json cases = json::parse(input, nullptr, false);
    if (!cases.is_array()) {
        std::cerr << "expected a JSON array of cases on standard input\n";
        return 2;
    }
    json out = json::array();
    for (const json &c : cases)
        out.push_back(Evaluate(c));
    std::cout << out.dump() << "\n";
    return 0;
}
