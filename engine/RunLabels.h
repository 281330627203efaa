// What a run says it was: labels KEY=VALUE given on the command line (the firmware under test, a
// board's serial), kept in the order given and written into the run's events file, summaries,
// reports and metrics. A key is a name that every one of those formats takes as it is (a
// Prometheus label name); the value is text of the line. Free of Qt.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TRunLabels = std::vector<std::pair<std::string, std::string>>;

// The longest key and value taken.
constexpr size_t MaxLabelKey = 64;
constexpr size_t MaxLabelValue = 256;

// Parses "KEY=VALUE" and appends it to labels; false with why otherwise. KEY: a letter or '_'
// first, then letters, digits and '_' (ASCII), not starting with "__", not one of the names the
// programs' own fields use (version, devices, device, verdict, product_id, name), and not given
// before. VALUE: UTF-8 without control characters; it may be empty.
bool ParseRunLabel(std::string_view text, TRunLabels &labels, std::string &why);
