// The batch's judgement: which exit status a set of device results gives (the first of 4, 5, 6,
// 1), with its reason, and the batch's thresholds over its devices.
#include "SoakSummary.h"

#include "SoakExit.h"

#include <gtest/gtest.h>

namespace {

// Builds a device result with one threshold of 0.1 resets per test, judged from the counts: 100
// resets in 500 tests give 0.2, which does not hold, and 1 in 500 gives 0.002, which does. The log
// counts as written until a test says otherwise.
TDeviceSummary Device(uint32_t index, TEndedBy endedBy, int64_t tests, int64_t resets) {
    TDeviceSummary d;
    d.Device.Index = index;
    d.Label = "device " + std::to_string(index);
    d.EndedBy = endedBy;
    d.Tests = tests;
    d.Resets = resets;
    d.LogWritten = true;
    TThresholdResult t;
    t.Name = "max_resets_per_test";
    t.Limit = 0.1;
    t.Where = d.Label;
    // With no tests there is no figure: the division is skipped, and the threshold is neither
    // judged nor held.
    t.Judged = tests > 0;
    t.Value = tests > 0 ? double(resets) / double(tests) : 0.0;
    t.Held = t.Judged && t.Value <= t.Limit;
    d.Thresholds.push_back(t);
    return d;
}

TEST(SoakSummary, StatusIsTheFirstOf4561) {
    TOptions limited;
    // The limit decides what an interruption means. Against 500 tests a device stopped after 5 was
    // cut short; without a limit a signal is the ordinary way to end, and the thresholds decide.
    limited.Tests = 500;
    limited.MaxResetsPerTest = 0.1;
    TOptions unlimited;
    unlimited.MaxResetsPerTest = 0.1;
    const auto notAnswering = Device(0, TEndedBy::NotAnswering, 5, 0);
    auto notWritten = Device(1, TEndedBy::Tests, 500, 0);
    notWritten.LogWritten = false;
    notWritten.LogError = "disk full";
    const auto interrupted = Device(2, TEndedBy::Interrupted, 5, 0);
    const auto exceeded = Device(3, TEndedBy::Tests, 500, 100);
    const auto fine = Device(4, TEndedBy::Tests, 500, 1);
    const auto nothing = Device(5, TEndedBy::Interrupted, 0, 0);
    struct TCase {
        const char *Name;
        std::vector<TDeviceSummary> Devices;
        const TOptions *Options;
        int Status;
        const char *Says;
    };
    // Most mixed batches put a lesser problem ahead of the deciding one, so the status has to come
    // from the ranking and not from the first device with a fault. In "interrupted before the
    // limit", device 3 exceeds its threshold and comes first, yet device 2's interruption wins.
    const TCase cases[] = {
        {"all fine", {fine}, &limited, exOk, ""},
        {"threshold", {fine, exceeded}, &limited, exThreshold, "0.2 at device 3"},
        {"interrupted before the limit",
         {exceeded, interrupted},
         &limited,
         exInterrupted,
         "device 2 was interrupted by a signal after 5 tests"},
        {"interrupted without a limit", {interrupted}, &unlimited, exOk, ""},
        {"interrupted without a limit or a test",
         {nothing},
         &unlimited,
         exThreshold,
         "nothing to judge"},
        {"log not written",
         {interrupted, notWritten, exceeded},
         &limited,
         exLogNotWritten,
         "disk full"},
        {"not answering",
         {notWritten, notAnswering, interrupted},
         &limited,
         exNotAnswering,
         "device 0 stopped answering"},
    };
    for (const TCase &c : cases) {
        TSummary s;
        s.Devices = c.Devices;
        SummarizeBatch(s, *c.Options);
        EXPECT_EQ(s.ExitStatus, c.Status) << c.Name;
        EXPECT_NE(s.Reason.find(c.Says), std::string::npos) << c.Name << ": " << s.Reason;
        // A reason is given exactly when the status is not exOk.
        EXPECT_EQ(s.Reason.empty(), c.Status == exOk) << c.Name;
    }
}

TEST(SoakSummary, SequentialVerdictsDecide) {
    TOptions o;
    o.Sequential = true;
    o.MaxResetsPerTest = 0.1;
    // Rejected although its plain figure holds, and a device left undecided at the limit with a
    // plain figure that holds: the batch fails on the verdict, naming it.
    auto rejected = Device(0, TEndedBy::Verdict, 40, 3);
    // 3 resets in 40 tests are 0.075, within 0.1, so Device marked the threshold as held. It is
    // cleared by hand to agree with the Reject verdict set next.
    rejected.Thresholds[0].Held = false;
    rejected.Sequential = TSequentialResult{TVerdict::Reject, true, 40, 3, 0, 2.9};
    auto undecided = Device(1, TEndedBy::Tests, 30, 1);
    undecided.Sequential = TSequentialResult{TVerdict::Undecided, false, 30, 1, -1, 3};
    TSummary s;
    // The undecided device goes first, so the reason must pick out the rejected one by its
    // verdict, not by its place.
    s.Devices = {undecided, rejected};
    SummarizeBatch(s, o);
    EXPECT_EQ(s.ExitStatus, exThreshold);
    EXPECT_NE(s.Reason.find("device 0: the sequential test rejected it"), std::string::npos)
        << s.Reason;
    ASSERT_EQ(s.Thresholds.size(), 1u);
    EXPECT_FALSE(s.Thresholds[0].Held);

    // Interrupted before its verdict without a limit: no pass either.
    auto cut = Device(2, TEndedBy::Interrupted, 10, 0);
    cut.Sequential = TSequentialResult{TVerdict::Undecided, false, 10, 0, -1, 3};
    TSummary t;
    t.Devices = {cut};
    SummarizeBatch(t, o);
    EXPECT_EQ(t.ExitStatus, exInterrupted);
    EXPECT_NE(t.Reason.find("before its sequential verdict"), std::string::npos) << t.Reason;
}

TEST(SoakSummary, BatchThresholdNamesTheWorstDevice) {
    TOptions o;
    o.MaxResetsPerTest = 0.1;
    TSummary s;
    // The figures are 0.05, 0.3 and 0.2. The worst stands in the middle, so taking the first or
    // the last device, or the average, would fail here.
    s.Devices = {Device(0, TEndedBy::Tests, 100, 5), Device(1, TEndedBy::Tests, 100, 30),
                 Device(2, TEndedBy::Tests, 100, 20)};
    SummarizeBatch(s, o);
    // Three devices with the same threshold give one batch entry. The assertion stops the test
    // before the entry is indexed.
    ASSERT_EQ(s.Thresholds.size(), 1u);
    const TThresholdResult &t = s.Thresholds[0];
    EXPECT_FALSE(t.Held);
    EXPECT_TRUE(t.Judged);
    EXPECT_DOUBLE_EQ(t.Value, 0.3);
    EXPECT_EQ(t.Where, "device 1");
}

} // namespace

// A device is not answering for one of two reasons, and each is told as it happened: a give-up
// after resets that did not release it has no failed test or library status to name.
TEST(SoakSummary, NotAnsweringSaysWhy) {
    // Each text starts with a space because the batch's reason puts the device's label straight
    // before it.
    const struct {
        bool GaveUp;
        const char *Says;
        const char *Never;
    } cases[] = {
        {true, " stopped answering: 1000 watchdog or stop resets in a row did not release it",
         "tests in a row failed"},
        {false, " stopped answering: 3 tests in a row failed (the library's status 55)", "resets"},
    };
    for (const auto &c : cases) {
        TDeviceSummary d;
        d.EndedBy = TEndedBy::NotAnswering;
        // Set in both cases, so the give-up text is shown to leave the status out even when one is
        // there. GaveUp alone chooses the wording.
        d.LastFailureStatus = 55;
        d.GaveUp = c.GaveUp;
        const std::string text = NotAnsweringText(d);
        EXPECT_EQ(text, c.Says);
        EXPECT_EQ(text.find(c.Never), std::string::npos) << text;
        TSummary s;
        d.Label = "device 0";
        s.Devices = {d};
        // Default options are enough: a device that does not answer decides the status with no
        // limit or threshold set.
        SummarizeBatch(s, TOptions{});
        EXPECT_EQ(s.ExitStatus, exNotAnswering);
        EXPECT_EQ(s.Reason, std::string("device 0") + c.Says);
    }
}
