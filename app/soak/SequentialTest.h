// Wald's sequential probability ratio test for a Poisson rate: resets per test, judged after
// every test against two straight lines in the (tests, resets) plane. Above the upper line the
// rate is the unacceptable one (reject), below the lower line the acceptable one (accept), in
// between the test goes on. Pure arithmetic, so that its boundaries and its operating
// characteristic can be checked alone.
#pragma once

#include <cstdint>

enum class TVerdict { Undecided, Accept, Reject };

const char *VerdictName(TVerdict verdict); // "undecided", "accept", "reject"

struct TSequentialPlan {
    double Lambda1 = 0; // the unacceptable rate (resets per test), above Lambda0
    double Lambda0 = 0; // the acceptable rate, above 0
    double Alpha = 0.1; // the producer's risk: rejecting at Lambda0
    double Beta = 0.1;  // the consumer's risk: accepting at Lambda1
};

class TSequentialTest {
public:
    // The plan must be valid (see Valid).
    explicit TSequentialTest(const TSequentialPlan &plan);

    // Empty when the plan can be used, else why not.
    static const char *Invalid(const TSequentialPlan &plan);

    // The verdict after tests tests with resets resets in all.
    TVerdict Judge(int64_t tests, int64_t resets) const;
    // The lines: reject when resets >= RejectLine(tests), accept when resets <= AcceptLine(tests).
    double RejectLine(int64_t tests) const { return FRejectIntercept + FSlope * double(tests); }
    double AcceptLine(int64_t tests) const { return -FAcceptIntercept + FSlope * double(tests); }
    // How many more tests without a reset would accept (0 once accepted).
    int64_t TestsToAccept(int64_t tests, int64_t resets) const;
    // How many more resets in the next test would reject (0 once rejected).
    int64_t ResetsToReject(int64_t tests, int64_t resets) const;

    const TSequentialPlan &Plan() const { return FPlan; }
    double Slope() const { return FSlope; }
    double RejectIntercept() const { return FRejectIntercept; }
    double AcceptIntercept() const { return FAcceptIntercept; }

private:
    TSequentialPlan FPlan;
    double FSlope = 0;           // (Lambda1 - Lambda0) / ln(Lambda1 / Lambda0)
    double FRejectIntercept = 0; // ln((1 - Beta) / Alpha) / ln(Lambda1 / Lambda0)
    double FAcceptIntercept = 0; // ln((1 - Alpha) / Beta) / ln(Lambda1 / Lambda0)
};
