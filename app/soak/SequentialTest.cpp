#include "SequentialTest.h"

#include <cmath>
#include <initializer_list>
#include <limits>

const char *VerdictName(TVerdict verdict) {
    switch (verdict) {
    case TVerdict::Accept:
        return "accept";
    case TVerdict::Reject:
        return "reject";
    case TVerdict::Undecided:
        break;
    }
    return "undecided";
}

const char *TSequentialTest::Invalid(const TSequentialPlan &p) {
    if (!(p.Lambda0 > 0) || !std::isfinite(p.Lambda1))
        return "the rates must be above 0";
    if (!(p.Lambda1 > p.Lambda0))
        return "the unacceptable rate must be above the acceptable one";
    if (!(p.Alpha > 0 && p.Alpha < 1 && p.Beta > 0 && p.Beta < 1) || !(p.Alpha + p.Beta < 1))
        return "the risks must be above 0 and add up to less than 1";
    // Extreme rates or risks can underflow or overflow the lines: a rate of 0 or a line through
    // infinity would decide on nothing.
    const TSequentialTest test(p);
    for (const double figure :
         {p.Lambda0, p.Lambda1, test.Slope(), test.RejectIntercept(), test.AcceptIntercept()})
        if (!(std::isfinite(figure) && figure > 0))
            return "the rates and risks give lines that are not finite positive numbers";
    return nullptr;
}

TSequentialTest::TSequentialTest(const TSequentialPlan &plan) : FPlan(plan) {
    // log1p: exact also for rates a hair apart, where the quotient rounds next to 1 (32-bit
    // Windows' log gave 0 there).
    const double logRatio = std::log1p((plan.Lambda1 - plan.Lambda0) / plan.Lambda0);
    FSlope = (plan.Lambda1 - plan.Lambda0) / logRatio;
    FRejectIntercept = std::log((1 - plan.Beta) / plan.Alpha) / logRatio;
    FAcceptIntercept = std::log((1 - plan.Alpha) / plan.Beta) / logRatio;
}

TVerdict TSequentialTest::Judge(int64_t tests, int64_t resets) const {
    const double k = static_cast<double>(resets);
    if (k >= RejectLine(tests))
        return TVerdict::Reject;
    if (k <= AcceptLine(tests))
        return TVerdict::Accept;
    return TVerdict::Undecided;
}

namespace {

// The smallest whole number >= x, at least 0; huge values are capped rather than overflowing.
int64_t AtLeast(double x) {
    if (!(x > 0))
        return 0;
    const double up = std::ceil(x);
    if (up >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2))
        return std::numeric_limits<int64_t>::max() / 2;
    return static_cast<int64_t>(up);
}

} // namespace

int64_t TSequentialTest::TestsToAccept(int64_t tests, int64_t resets) const {
    if (Judge(tests, resets) != TVerdict::Undecided)
        return 0;
    // resets <= -h0 + s (tests + m)  <=>  m >= (resets + h0) / s - tests
    int64_t m = AtLeast((static_cast<double>(resets) + FAcceptIntercept) / FSlope -
                        static_cast<double>(tests));
    // The division may round either way; the judgement is the reference.
    while (m > 0 && Judge(tests + m - 1, resets) == TVerdict::Accept)
        --m;
    while (Judge(tests + m, resets) != TVerdict::Accept)
        ++m;
    return m;
}

int64_t TSequentialTest::ResetsToReject(int64_t tests, int64_t resets) const {
    if (Judge(tests, resets) != TVerdict::Undecided)
        return 0;
    // The next test: tests + 1 tests, resets + r resets on or above the upper line.
    int64_t r = AtLeast(RejectLine(tests + 1) - static_cast<double>(resets));
    while (r > 0 && Judge(tests + 1, resets + r - 1) == TVerdict::Reject)
        --r;
    while (Judge(tests + 1, resets + r) != TVerdict::Reject)
        ++r;
    return r;
}
