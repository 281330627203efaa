// The batch's metrics file: when it is written (a test completed since the last write, or the
// period passed) and what goes in it, read from the runs as they go. Main thread only.
#pragma once

#include "RunLabels.h"
#include "SoakDevices.h"
#include "SoakDrive.h"

#include <filesystem>
#include <vector>

// Takes the file (empty: none) and writes it once, so that a file that cannot be written is found
// before any run starts; false, with the message told, when it cannot.
// labels go into the build info series.
bool StartMetrics(const std::filesystem::path &file, const std::vector<TChosenDevice> &devices,
                  const TRunLabels &labels = {});
// Writes the file when a test has completed since the last write or when it is due.
void KeepMetrics(const std::vector<TChosenDevice> &devices);
// How long the main thread may sleep before KeepMetrics has work; Clock::duration::max() when
// there is no file.
Clock::duration MetricsWait();
// The last write, with the verdict of the batch's exit status; false when it failed.
bool FinishMetrics(const std::vector<TChosenDevice> &devices, int exitStatus);
