// The results of a batch, computed once after the runs have stopped: each device's figures (from
// its run's table, which is its log's), the thresholds judged on them, the sequential verdicts,
// and the exit status with the reason for it. The text summary, the JSON summary and the JUnit
// report all read this one struct.
#pragma once

#include "RateStatistics.h"
#include "SequentialTest.h"
#include "SoakDrive.h"
#include "SoakOptions.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct TRateFigure {
    int Hz = 0;
    int64_t Tests = 0;
    int64_t Resets = 0;
    double PerTest() const { return static_cast<double>(Resets) / static_cast<double>(Tests); }
};

// One threshold on one device, or over the batch.
struct TThresholdResult {
    std::string Name; // the option without its dashes and with underscores
    double Limit = 0;
    bool Judged = false; // something was there to judge
    double Value = 0;    // the highest figure judged
    std::string Where;   // where it was: "device 2", "device 2 at 441000 Hz", ...
    bool Held = false;   // judged and at most the limit (or accepted by the sequential test)
    // Rate thresholds: the rate; band thresholds: the band, its tests and the bands judged.
    std::optional<int> Hz;
    std::optional<int> FirstHz, LastHz;
    std::optional<int64_t> Tests;
    std::optional<int64_t> BandsJudged;
};

// A device's sequential test.
struct TSequentialResult {
    TVerdict Verdict = TVerdict::Undecided;
    bool DuringRun = false; // reached while the run went on (it ended the run)
    int64_t Tests = 0;      // the figures it was reached with, or the final ones
    int64_t Resets = 0;
    double AcceptLine = 0; // the lines at Tests
    double RejectLine = 0;
};

struct TDeviceSummary {
    TChosenDevice Device;
    std::string Label;
    std::string StartStamp, StopStamp; // the log name's stamps (local time)
    std::time_t Start = 0, Stop = 0;
    double DurationS = 0;
    TEndedBy EndedBy = TEndedBy::Running;
    int64_t Tests = 0;
    int64_t Resets = 0;
    TRateEstimate PerTest; // resets charged per completed test, with its interval
    uint32_t Seed = 0;     // of its run's rates (its own in a batch; see DeviceSeed)
    uint64_t StopResets = 0;
    // The test the stop cut short: in no log entry, but judged by every threshold and the
    // sequential test as one more test with these resets at its rate.
    int64_t CutTestResets = 0;
    double CutTestHz = 0;
    int64_t FailedTests = 0;
    int64_t ResetsOfFailedTests = 0;
    uint32_t LastFailureStatus = 0;
    // Not answering as ResetsToGiveUp resets in a row did not release it (rather than by failed
    // tests in a row).
    bool GaveUp = false;
    int RatesTested = 0;
    std::vector<TRateFigure> WorstRates; // the most resets per test first, at most 10
    std::string Log;
    bool LogWritten = false;
    std::string LogError;
    std::string ProvisionalLog;   // named when the log was not written
    bool ProvisionalKept = false; // ... and it is still on disk
    uint64_t ProvisionalFailures = 0;
    std::string ProvisionalError;
    std::string ProvisionalNotRemoved; // why the provisional log stays beside a written log
    std::vector<TThresholdResult> Thresholds;
    std::optional<TSequentialResult> Sequential;
    // Stalls (the stream did not move for an interval, with or without resets): how many, their
    // time and the longest, in seconds.
    int64_t Stalls = 0;
    double StallS = 0;
    double LongestStallS = 0;
    // The events file's failed writes, the events not in it, and the latest reason.
    uint64_t EventsFailures = 0;
    uint64_t EventsUnwritten = 0;
    std::string EventsError;
    // Filled where the run provides them.
    std::optional<std::string> Events;
    std::optional<int64_t> HostLate;
};

struct TSummary {
    std::string Version;
    std::string Library;  // the device library's file, as PathText gives it
    bool StandIn = false; // it is the stand-in that simulates devices
    std::time_t Start = 0, Stop = 0;
    double DurationS = 0;
    uint32_t Seed = 0;
    bool SameRates = true; // every device ran with Seed (one device, or --same-rates)
    int RatesLowHz = 44100, RatesHighHz = 4410000; // the random rates' range
    TRunLabels Labels;
    int StartRateHz = 0;
    double Timeout = 1.25;
    bool AutoReset = true;
    std::optional<double> LimitDurationS;
    std::optional<int64_t> LimitTests;
    std::optional<TSequentialPlan> SequentialPlan; // Lambda1 = the limit
    std::optional<double> Discrimination;
    bool Interrupted = false;
    double ConfidenceLevel = DefaultConfidenceLevel; // of every interval
    TRateEstimate PerTest;                           // every device's tests and resets together
    std::vector<TDeviceSummary> Devices;
    std::vector<TThresholdResult> Thresholds; // the batch's: the worst device per threshold
    int ExitStatus = 0;
    std::string Reason;      // why the status is not 0; empty for 0
    std::string OutputError; // the first failed write to standard output or error
};

// The sequential test's plan from the options (Lambda1 = --max-resets-per-test).
TSequentialPlan SequentialPlanOf(const TOptions &o);

// Judges one stopped run. sequential: what the device's test found during the run, if enabled.
TDeviceSummary SummarizeDevice(TDeviceRun &r, const TOptions &o,
                               const std::optional<TSequentialResult> &sequential);
// The batch: its thresholds over the devices and the exit status (statuses 4, 5, 6, 1).
void SummarizeBatch(TSummary &s, const TOptions &o);

// Why a device that ended as not answering was taken so: " stopped answering: 1000 watchdog or
// stop resets in a row did not release it", or " stopped answering: 3 tests in a row failed (the
// library's status 55)"; follows the device's label.
std::string NotAnsweringText(const TDeviceSummary &d);

// "95%" for 0.95.
std::string LevelText(double level);
// "0.1 per test, 95% interval 0.0647 to 0.148" (a rate with tests).
std::string RateText(const TRateEstimate &rate, double level);

// The lines a person reads at the end.
std::vector<std::string> SummaryText(const TSummary &s);
