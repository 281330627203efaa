// The metrics file: its text against hand-written expectations and Prometheus' own checker, its
// replacement on disk, and the progress watch that says when a stream last moved.
#include "SoakMetrics.h"

#include "TestFiles.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using TestFiles::Entries;
using TestFiles::ReadAll;
using TestFiles::TTempDir;

// Takes whole seconds since the clock's epoch, so the number given here is the one the expected
// text shows.
TWallClock::time_point At(int64_t seconds) {
    return TWallClock::time_point(std::chrono::seconds(seconds));
}

// Two devices: one in the middle of a run, with host-lateness counted and tests done, its name
// holding every character the format escapes; one that has ended before any test completed.
TRunMetrics TwoDevices() {
    TRunMetrics run;
    run.Version = "1.2.3";
    run.Updated = At(1700000100);
    TDeviceMetrics busy;
    busy.Index = 3;
    // Two leading zeros and a letter digit: the text must show 0x00A1, padded to four digits and
    // in upper case.
    busy.ProductId = 0x00A1;
    // In memory this holds bare quotes, one backslash and a real line break. The expected text
    // shows each of them as two characters, which keeps a sample on one line.
    busy.Name = "Bench \"A\"\\left\nrack";
    busy.Tests = 120;
    busy.ChargedResets = 7;
    busy.StopResets = 0;
    busy.FailedTests = 1;
    busy.HostLateEvents = 4;
    busy.Stalls = 2;
    // 3.25 and 1.5 are exact in binary, so the text can be compared without rounding.
    busy.StallTotalSeconds = 3.25;
    busy.RateHz = 2205000;
    busy.StalledSeconds = 1.5;
    busy.Running = true;
    busy.Start = At(1700000000);
    busy.LastTest = At(1700000090);
    // Fields not set on this device keep their defaults, and the expected text shows them: 0
    // tests, 0 stalls, running 0. HostLateEvents and LastTest stay empty, so this device has no
    // line at all under those two metrics.
    TDeviceMetrics ended;
    ended.Index = 12;
    ended.ProductId = 0xBEEF;
    ended.Name = "DAC board";
    ended.StopResets = 2;
    ended.RateHz = 44100;
    ended.Start = At(1700000050);
    // The order here is the order of the samples under each metric and of the list in
    // devices="3,12".
    run.Devices = {busy, ended};
    return run;
}

// A raw literal: each backslash below is a character of the output, not a C++ escape. The
// comparison is exact, so the order of the metrics, their HELP wording and the final line break
// all count. A metric added to the renderer or reworded there needs the same change here.
const char *const TwoDevicesText =
    R"(# HELP tolvane_soak_tests_total Tests completed.
# TYPE tolvane_soak_tests_total counter
tolvane_soak_tests_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 120
tolvane_soak_tests_total{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_resets_charged_total Chip resets charged to completed tests (the log's resets).
# TYPE tolvane_soak_resets_charged_total counter
tolvane_soak_resets_charged_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 7
tolvane_soak_resets_charged_total{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_stop_resets_total Chip resets issued while stopping, to release a stuck stream.
# TYPE tolvane_soak_stop_resets_total counter
tolvane_soak_stop_resets_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 0
tolvane_soak_stop_resets_total{device="12",product_id="0xBEEF",name="DAC board"} 2
# HELP tolvane_soak_cut_test_resets_total Chip resets of the test the stop cut short, which the log leaves out.
# TYPE tolvane_soak_cut_test_resets_total counter
tolvane_soak_cut_test_resets_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 0
tolvane_soak_cut_test_resets_total{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_failed_tests_total Tests that failed because the device did not answer.
# TYPE tolvane_soak_failed_tests_total counter
tolvane_soak_failed_tests_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 1
tolvane_soak_failed_tests_total{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_host_late_events_total Times the host was late to feed the stream.
# TYPE tolvane_soak_host_late_events_total counter
tolvane_soak_host_late_events_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 4
# HELP tolvane_soak_stalls_total Stalls: the stream did not move for a stall-check interval, with or without resets.
# TYPE tolvane_soak_stalls_total counter
tolvane_soak_stalls_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 2
tolvane_soak_stalls_total{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_stall_seconds_total Time the stream stood in stalls, the one under way included.
# TYPE tolvane_soak_stall_seconds_total counter
tolvane_soak_stall_seconds_total{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 3.25
tolvane_soak_stall_seconds_total{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_rate_hz Clock rate of the test under way.
# TYPE tolvane_soak_rate_hz gauge
tolvane_soak_rate_hz{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 2205000
tolvane_soak_rate_hz{device="12",product_id="0xBEEF",name="DAC board"} 44100
# HELP tolvane_soak_stalled_seconds How long the stream has not moved; 0 while it moves.
# TYPE tolvane_soak_stalled_seconds gauge
tolvane_soak_stalled_seconds{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 1.5
tolvane_soak_stalled_seconds{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_running 1 while the device's run is going, 0 once it has ended.
# TYPE tolvane_soak_running gauge
tolvane_soak_running{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 1
tolvane_soak_running{device="12",product_id="0xBEEF",name="DAC board"} 0
# HELP tolvane_soak_start_time_seconds Start of the run, in seconds since the epoch.
# TYPE tolvane_soak_start_time_seconds gauge
tolvane_soak_start_time_seconds{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 1700000000
tolvane_soak_start_time_seconds{device="12",product_id="0xBEEF",name="DAC board"} 1700000050
# HELP tolvane_soak_last_test_time_seconds End of the latest completed test, in seconds since the epoch.
# TYPE tolvane_soak_last_test_time_seconds gauge
tolvane_soak_last_test_time_seconds{device="3",product_id="0x00A1",name="Bench \"A\"\\left\nrack"} 1700000090
# HELP tolvane_soak_build_info The program's version; always 1.
# TYPE tolvane_soak_build_info gauge
tolvane_soak_build_info{devices="3,12",version="1.2.3"} 1
# HELP tolvane_soak_last_update_time_seconds When this file was written, in seconds since the epoch.
# TYPE tolvane_soak_last_update_time_seconds gauge
tolvane_soak_last_update_time_seconds{devices="3,12"} 1700000100
)";

// Device 12 must be missing from the host-late and last-test metrics, while its plain counters
// appear as 0. An absent sample says "not known", which a 0 would hide.
TEST(SoakMetrics, RendersEveryDeviceWithOptionalSeriesLeftOut) {
    EXPECT_EQ(RenderMetrics(TwoDevices()), TwoDevicesText);
}

TEST(SoakMetrics, VerdictAndUncountedLatenessAsTheRunHasThem) {
    TRunMetrics run = TwoDevices();
    // Device 3 was the only one with a count, so after this no device has one.
    run.Devices[0].HostLateEvents.reset();
    run.Verdict = "threshold_exceeded";
    const std::string text = RenderMetrics(run);
    // No device counts lateness: the metric is gone whole, its HELP and TYPE too.
    EXPECT_EQ(text.find("host_late"), std::string::npos);
    const std::string verdict = "# HELP tolvane_soak_verdict The run's verdict once it has one; "
                                "always 1.\n# TYPE tolvane_soak_verdict gauge\n"
                                "tolvane_soak_verdict{devices=\"3,12\",verdict="
                                "\"threshold_exceeded\"} 1\n";
    // Checked first because the sizes are unsigned: with a shorter text the subtraction below
    // would wrap to a huge offset and substr would throw.
    ASSERT_GE(text.size(), verdict.size());
    // Compares the tail of the text, so the verdict must come after all the other metrics, the
    // last-update time included.
    EXPECT_EQ(text.substr(text.size() - verdict.size()), verdict);
}

// Prometheus' own checker, on the richest text: escaping, both kinds, optional series, verdict.
TEST(SoakMetrics, PromtoolAcceptsTheText) {
    // The shell returns non-zero when it cannot find promtool, and the test is then skipped rather
    // than failed.
    if (std::system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh "
                        "installs it)";
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    TRunMetrics run = TwoDevices();
    run.Verdict = "pass";
    const auto file = dir.Path() / "soak.prom";
    const auto report = dir.Path() / "promtool.txt";
    std::string reason;
    ASSERT_TRUE(WriteMetricsFile(file, RenderMetrics(run), reason)) << reason;
    // The text goes in on standard input. Standard output is sent to the report first and 2>&1
    // then follows it there, so findings and errors both land in one file. The single quotes keep
    // a path with spaces in one piece.
    const std::string command =
        "promtool check metrics <'" + file.string() + "' >'" + report.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(report);
    // Lint findings are printed without failing on some versions: none may be there.
    EXPECT_EQ(ReadAll(report), "");
}

TEST(SoakMetrics, FileIsReplacedWholeAndNothingElseStays) {
    TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    const auto file = dir.Path() / "soak.prom";
    std::string reason;
    // The first text is longer on purpose: writing the second over it without cutting the file
    // would leave the old tail behind "new 2", and the read below would show it.
    ASSERT_TRUE(WriteMetricsFile(file, "old 1\nlonger than the new text\n", reason)) << reason;
    ASSERT_TRUE(WriteMetricsFile(file, "new 2\n", reason)) << reason;
    EXPECT_EQ(ReadAll(file), "new 2\n");
    // The directory listing catches a temporary file left beside the target, which reading
    // soak.prom alone would miss.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"soak.prom"});

    // A directory that is not there: the reason is given and nothing is made.
    EXPECT_FALSE(WriteMetricsFile(dir.Path() / "gone" / "soak.prom", "x 1\n", reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"soak.prom"});
}

TEST(SoakMetrics, ProgressWatchTellsStallsAndTheLastTest) {
    struct TReading {
        int64_t Seconds;
        int64_t Tests;
        int64_t Progress;
        bool Running;
        double Stalled;                  // expected
        std::optional<int64_t> LastTest; // expected, in seconds
    };
    // The rows go through one watch in order, so each expectation depends on the rows before it.
    // At 110 the stall is 9 s, counted from 101 when progress last changed, not from the reading
    // at 103. At 115 the test count has gone from 1 to 3, and the last test takes the time of that
    // reading. At 130 progress has stood for 15 s, yet 0 is expected because Running is false.
    const TReading readings[] = {
        {100, 0, 0, true, 0, std::nullopt},  // the first reading: the run has just started
        {101, 0, 40, true, 0, std::nullopt}, // frames move, no test done yet
        {103, 0, 40, true, 2, std::nullopt}, // no movement since 101
        {110, 0, 40, true, 9, std::nullopt}, // still none
        {111, 1, 140, true, 0, 111},         // released: the first test completed
        {112, 1, 170, true, 0, 111},         // moving inside the next test
        {115, 3, 300, true, 0, 115},         // two more tests
        {130, 3, 300, false, 0, 115},        // ended: an ended run is not stalled
    };
    // Lives across the whole loop: it holds the history that the readings are judged against.
    TProgressWatch watch;
    for (const TReading &r : readings) {
        // Made anew for each reading, so a stall time or last-test time found in it after Observe
        // can only come from what the watch remembers for index 5.
        TDeviceMetrics d;
        d.Index = 5;
        d.Tests = r.Tests;
        d.Running = r.Running;
        // Progress and the time of the reading are passed in beside the metrics; Observe fills in
        // StalledSeconds and LastTest.
        watch.Observe(d, r.Progress, At(r.Seconds));
        SCOPED_TRACE("at " + std::to_string(r.Seconds));
        EXPECT_DOUBLE_EQ(d.StalledSeconds, r.Stalled);
        EXPECT_EQ(d.LastTest.has_value(), r.LastTest.has_value());
        // The line above has already reported a mismatch without stopping the test, so both are
        // checked again before either is dereferenced.
        if (r.LastTest && d.LastTest) {
            EXPECT_EQ(*d.LastTest, At(*r.LastTest));
        }
    }
    // Another device has a history of its own.
    TDeviceMetrics other;
    other.Index = 6;
    other.Running = true;
    // With device 5's history this reading would carry the last test at 115. A first reading must
    // give neither a stall nor a last test, even at progress 0.
    watch.Observe(other, 0, At(200));
    EXPECT_EQ(other.StalledSeconds, 0);
    EXPECT_FALSE(other.LastTest.has_value());
}

} // namespace
