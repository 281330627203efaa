/*
 * Turns series positions into colours, data maxima into readable axis ends, and rates, bands,
 * levels and counts into short texts. Nothing here keeps state, so calls may come in any order.
 * The washed colour starts from the series' own colour, and both axis functions scale a small set
 * of factors by a power of ten.
 */
#include "ResultsSeries.h"

#include <QDir>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Hues that stay apart for colour-blind eyes too (Okabe and Ito), for the series in order.
const QColor Palette[] = {QColor(0, 114, 178),   QColor(213, 94, 0),  QColor(0, 158, 115),
                          QColor(204, 121, 167), QColor(230, 159, 0), QColor(86, 180, 233),
                          QColor(0, 0, 0),       QColor(240, 228, 66)};

QString Kilohertz(int32_t hz) {
    return QString::number(hz / 1000.0, 'f', 1);
}

} // namespace

QColor SeriesColor(size_t i) {
    // Colours repeat after the palette's end: position 8 gets the colour of position 0 again.
    return Palette[i % std::size(Palette)];
}

QColor Washed(size_t i, int percent) {
    const QColor c = SeriesColor(i);
    // Red 0 at 60 percent becomes 0 + 255 * 60 / 100 = 153; 100 percent gives white.
    auto mix = [percent](int v) { return v + (255 - v) * percent / 100; };
    return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
}

TNiceAxis NiceAxis(double value) {
    // Negated so that NaN ends here with zero and negative values; the logarithm below needs a
    // positive number.
    if (!(value > 0))
        return {1.0, 6};
    const double scale = std::pow(10.0, std::floor(std::log10(value)));
    const TNiceAxis steps[] = {{1.0, 6}, {2.0, 5}, {2.5, 6}, {5.0, 6}, {10.0, 6}};
    // For 0.034 the scale is 0.01 and the factor 5 is the first to reach it: top 0.05, 6 ticks.
    for (const TNiceAxis &step : steps)
        if (value <= step.Top * scale * (1 + 1e-12))
            return {step.Top * scale, step.Ticks};
    return {10.0 * scale, 6};
}

TNiceAxis WholeAxis(double value, int maxSteps) {
    // The least step of 1, 2 or 5 x 10^n that reaches value within maxSteps.
    const double rough = std::max(1.0, value / maxSteps);
    const double scale = std::pow(10.0, std::floor(std::log10(rough)));
    double step = 10 * scale;
    for (double factor : {1.0, 2.0, 5.0})
        if (rough <= factor * scale * (1 + 1e-12)) {
            step = factor * scale;
            break;
        }
    // For 23 in at most 5 steps the step is 5: ceil(4.6) = 5 steps, top 25, 6 ticks.
    const double steps = std::max(1.0, std::ceil(value / step - 1e-9));
    return {steps * step, static_cast<int>(steps) + 1};
}

QString BandRange(const TBand &band) {
    return Kilohertz(band.FirstHz) + QStringLiteral(" – ") + Kilohertz(band.LastHz) +
           QStringLiteral(" kHz");
}

QString RateWithInterval(const TRateEstimate &estimate) {
    if (!estimate.Known())
        return QStringLiteral("–");
    return QStringLiteral("%1 (%2 – %3)")
        .arg(QString::number(estimate.Rate, 'g', 4),
             QString::number(estimate.Interval.Lower, 'g', 3),
             QString::number(estimate.Interval.Upper, 'g', 3));
}

QString LevelText(double level) {
    return QString::number(level * 100, 'g', 4) + QStringLiteral("\u00a0%"); // kept together
}

QString Count(int64_t n, const char *one, const char *many) {
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

QString Native(const QString &path) {
    return QDir::toNativeSeparators(path);
}
