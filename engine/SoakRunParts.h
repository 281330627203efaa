// What the files of the run control share among themselves (SoakRun.cpp, PlayOnce.cpp,
// SoakRunFinish.cpp); not for other modules.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace SoakRunParts {

// The second look before a stall judgment takes no progress for a stall, for an interval in ms.
std::chrono::steady_clock::duration LookFor(int intervalMs);

// A path as UTF-8 text with the platform's separators, for messages and the events file.
std::string PathText(const std::filesystem::path &path);

} // namespace SoakRunParts
