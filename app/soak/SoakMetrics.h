// The run's figures for a lab's monitoring: a plain snapshot per device rendered in the Prometheus
// text exposition format, for the textfile collectors of node_exporter and windows_exporter, and
// written whole by temporary file and rename so that a scrape never reads half a file. Also owns
// what the counters alone do not say: when a device last completed a test and since when its
// stream has not moved. Free of Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

using TWallClock = std::chrono::system_clock;

// One device's run at one moment.
struct TDeviceMetrics {
    uint32_t Index = 0;
    uint32_t ProductId = 0;
    std::string Name; // UTF-8
    int64_t Tests = 0;
    int64_t ChargedResets = 0;
    uint64_t StopResets = 0;   // resets issued while stopping
    int64_t CutTestResets = 0; // resets of the test the stop cut short
    int64_t FailedTests = 0;
    std::optional<int64_t> HostLateEvents; // left out of the file when not counted
    int64_t Stalls = 0;           // the stream did not move for an interval, with or without resets
    double StallTotalSeconds = 0; // their time, the one under way included
    double RateHz = 0;
    double StalledSeconds = 0; // how long the stream has not moved; 0 while it moves
    bool Running = false;
    TWallClock::time_point Start;
    std::optional<TWallClock::time_point> LastTest; // none before the first completed test
};

struct TRunMetrics {
    std::string Version;
    // What the run says it was (--label), as labels of the build info series; keys are
    // Prometheus label names none of the file's own labels use.
    std::vector<std::pair<std::string, std::string>> Labels;
    std::optional<std::string> Verdict; // once the run has one
    TWallClock::time_point Updated;     // when this snapshot was taken
    std::vector<TDeviceMetrics> Devices;
};

// The exposition text: HELP and TYPE per metric, one sample per device, ending with a newline.
std::string RenderMetrics(const TRunMetrics &run);

// Replaces file with text in one step (a temporary file in its directory, then a rename); false
// with the reason when that fails, and then nothing is left behind.
bool WriteMetricsFile(const std::filesystem::path &file, const std::string &text,
                      std::string &reason);

// Turns successive readings of a device's progress into LastTest and StalledSeconds. progress is
// any count that changes while the stream moves (completed tests with the current test's frames).
class TProgressWatch {
public:
    void Observe(TDeviceMetrics &device, int64_t progress, TWallClock::time_point now);

private:
    struct TSeen {
        int64_t Tests = -1;
        int64_t Progress = -1;
        TWallClock::time_point Moved;
        std::optional<TWallClock::time_point> LastTest;
    };
    std::map<uint32_t, TSeen> FSeen; // by device index
};
