// The Prometheus text exposition of a run; see SoakMetrics.h.
#include "SoakMetrics.h"

#include "OutputFile.h"

#include <cinttypes>
#include <cstdio>
#include <functional>

namespace {

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string Escaped(const std::string &value) {
    std::string text;
    // A raw quote would end the value early and a raw line feed would end the sample. The
    // backslash is doubled so that a reader can tell it from these escapes.
    for (const char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '"')
            text += "\\\"";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

// Seventeen significant digits bring any double back exactly, at the price of 0.1 showing as
// 0.10000000000000001. The longest result has 24 characters, so the buffer suffices.
std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Counts use this overload and are written in full, without rounding or exponent. Passing a plain
// int would be ambiguous between the two overloads, hence the int64_t in some rows of the table.
std::string Number(int64_t value) {
    return std::to_string(value);
}

// A floating-point duration keeps the fraction of a second that a cast to whole seconds would
// drop.
double UnixSeconds(TWallClock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The product is padded to at least four hex digits, so 0x1A shows as 0x001A. Only the name can
// hold characters that need escaping.
std::string DeviceLabels(const TDeviceMetrics &d) {
    char product[16];
    std::snprintf(product, sizeof product, "0x%04" PRIX32, d.ProductId);
    return "device=\"" + std::to_string(d.Index) + "\",product_id=\"" + product + "\",name=\"" +
           Escaped(d.Name) + "\"";
}

// The run's own series carry the devices it drives: with one file per run in a collector's
// directory (a service instance per device), the series of two files never coincide.
std::string RunLabel(const TRunMetrics &run) {
    // Devices 0 and 2 give devices="0,2".
    std::string devices;
    for (const TDeviceMetrics &d : run.Devices) {
        if (!devices.empty())
            devices += ',';
        devices += std::to_string(d.Index);
    }
    return "devices=\"" + devices + "\"";
}

// One row of the table below. Value returns finished text, so that each row picks the integer or
// the floating-point form of Number itself.
struct TMetric {
    const char *Name;
    const char *Type;
    const char *Help;
    // The sample's value for a device, or nullopt to leave that device out.
    std::function<std::optional<std::string>(const TDeviceMetrics &)> Value;
};

// RenderMetrics writes the rows in this order. A new metric per device needs only a new row; its
// getter returns nullopt where the device has no such figure.
const TMetric DeviceMetrics[] = {
    {"tolvane_soak_tests_total", "counter", "Tests completed.",
     [](const TDeviceMetrics &d) { return Number(d.Tests); }},
    {"tolvane_soak_resets_charged_total", "counter",
     "Chip resets charged to completed tests (the log's resets).",
     [](const TDeviceMetrics &d) { return Number(d.ChargedResets); }},
    {"tolvane_soak_stop_resets_total", "counter",
     "Chip resets issued while stopping, to release a stuck stream.",
     [](const TDeviceMetrics &d) { return Number(static_cast<int64_t>(d.StopResets)); }},
    {"tolvane_soak_cut_test_resets_total", "counter",
     "Chip resets of the test the stop cut short, which the log leaves out.",
     [](const TDeviceMetrics &d) { return Number(d.CutTestResets); }},
    {"tolvane_soak_failed_tests_total", "counter",
     "Tests that failed because the device did not answer.",
     [](const TDeviceMetrics &d) { return Number(d.FailedTests); }},
    {"tolvane_soak_host_late_events_total", "counter",
     "Times the host was late to feed the stream.",
     [](const TDeviceMetrics &d) -> std::optional<std::string> {
         // No sample at all, because a 0 would claim that lateness was counted and did not occur.
         if (!d.HostLateEvents)
             return std::nullopt;
         return Number(*d.HostLateEvents);
     }},
    {"tolvane_soak_stalls_total", "counter",
     "Stalls: the stream did not move for a stall-check interval, with or without resets.",
     [](const TDeviceMetrics &d) { return Number(d.Stalls); }},
    {"tolvane_soak_stall_seconds_total", "counter",
     "Time the stream stood in stalls, the one under way included.",
     [](const TDeviceMetrics &d) { return Number(d.StallTotalSeconds); }},
    {"tolvane_soak_rate_hz", "gauge", "Clock rate of the test under way.",
     [](const TDeviceMetrics &d) { return Number(d.RateHz); }},
    {"tolvane_soak_stalled_seconds", "gauge",
     "How long the stream has not moved; 0 while it moves.",
     [](const TDeviceMetrics &d) { return Number(d.StalledSeconds); }},
    {"tolvane_soak_running", "gauge", "1 while the device's run is going, 0 once it has ended.",
     [](const TDeviceMetrics &d) { return Number(int64_t{d.Running ? 1 : 0}); }},
    {"tolvane_soak_start_time_seconds", "gauge", "Start of the run, in seconds since the epoch.",
     [](const TDeviceMetrics &d) { return Number(UnixSeconds(d.Start)); }},
    {"tolvane_soak_last_test_time_seconds", "gauge",
     "End of the latest completed test, in seconds since the epoch.",
     [](const TDeviceMetrics &d) -> std::optional<std::string> {
         // Before the first completed test there is no time to give, and 0 would read as the epoch
         // itself.
         if (!d.LastTest)
             return std::nullopt;
         return Number(UnixSeconds(*d.LastTest));
     }},
};

// The format wants these lines ahead of the metric's samples, and once per metric, so callers add
// the samples after this call.
void Header(std::string &text, const char *name, const char *type, const char *help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

// Loops over metrics outside and devices inside, because the format wants all samples of one
// metric together.
std::string RenderMetrics(const TRunMetrics &run) {
    std::string text;
    for (const TMetric &metric : DeviceMetrics) {
        // Gathered apart from the text, since the header may be written only once it is known that
        // there is a sample.
        std::string samples;
        for (const TDeviceMetrics &d : run.Devices)
            if (const auto value = metric.Value(d))
                samples += std::string(metric.Name) + "{" + DeviceLabels(d) + "} " + *value + "\n";
        // A metric no device gives is left out whole: a TYPE without samples says nothing.
        if (samples.empty())
            continue;
        Header(text, metric.Name, metric.Type, metric.Help);
        text += samples;
    }
    const std::string runLabel = RunLabel(run);
    Header(text, "tolvane_soak_build_info", "gauge", "The program's version; always 1.");
    // Each label brings its own leading comma, as it follows the version; no labels leave the
    // braces well formed.
    std::string labels;
    for (const auto &[key, value] : run.Labels)
        labels += "," + key + "=\"" + Escaped(value) + "\"";
    text += "tolvane_soak_build_info{" + runLabel + ",version=\"" + Escaped(run.Version) + "\"" +
            labels + "} 1\n";
    Header(text, "tolvane_soak_last_update_time_seconds", "gauge",
           "When this file was written, in seconds since the epoch.");
    text += "tolvane_soak_last_update_time_seconds{" + runLabel + "} " +
            Number(UnixSeconds(run.Updated)) + "\n";
    // The verdict is in the label and the value is just 1, so before there is a verdict the series
    // is absent.
    if (run.Verdict) {
        Header(text, "tolvane_soak_verdict", "gauge",
               "The run's verdict once it has one; always 1.");
        text +=
            "tolvane_soak_verdict{" + runLabel + ",verdict=\"" + Escaped(*run.Verdict) + "\"} 1\n";
    }
    return text;
}

bool WriteMetricsFile(const std::filesystem::path &file, const std::string &text,
                      std::string &reason) {
    return ReplaceOutputFile(file, text, reason);
}

// Compares a reading with the previous one of the same device and fills in LastTest and
// StalledSeconds, which RenderMetrics then writes, so it has to run first. Progress unchanged at
// 500 from second 10 shows 3 at second 13 and 5 at second 15; a change at second 16 sets it back
// to 0.
void TProgressWatch::Observe(TDeviceMetrics &device, int64_t progress, TWallClock::time_point now) {
    // A reference, so what is stored below is what the next reading is compared with. Devices are
    // told apart by index.
    TSeen &seen = FSeen[device.Index];
    // The first reading counts as movement: a run starts moving.
    const bool moved = progress != seen.Progress || device.Tests != seen.Tests;
    // Moved keeps the time of the last change, not of the last reading; setting it each time would
    // measure the gap between readings instead of the stall.
    if (moved) {
        seen.Moved = now;
        seen.Progress = progress;
    }
    // A test completed since the previous reading ends between the two; the newer one is as near
    // as readings can place it.
    if (device.Tests != seen.Tests && device.Tests > 0)
        seen.LastTest = now;
    // Updated after both comparisons with the old count; earlier, a completed test would go
    // unnoticed.
    seen.Tests = device.Tests;
    // Carried over on each reading, so the time stays known while no further test ends.
    device.LastTest = seen.LastTest;
    // A device that has ended shows 0, since its standing still is no stall.
    device.StalledSeconds =
        device.Running && !moved ? std::chrono::duration<double>(now - seen.Moved).count() : 0.0;
}
