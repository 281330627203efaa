// Text helpers of the terminal runner: printf-style formatting, durations and quotients as
// people read them, paths as UTF-8 whatever bytes they hold, and times in ISO 8601.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// hh:mm:ss, hours going past 24.
std::string Clock3(std::chrono::seconds time);
// "1h02m", "3m05s", "12s": a short duration for a status.
std::string ShortDuration(std::chrono::seconds time);
// A quotient as people read it: up to 6 significant digits.
std::string Ratio(double value);
// The fields joined by spaces, as many whole ones from the first as fit in width columns (a
// character of UTF-8 taking one), then " …" when some were left out: a field is never cut, so
// no figure loses its digits or its word. A first field wider than width alone is cut.
std::string FitFields(const std::vector<std::string> &fields, size_t width);
// text with every byte sequence that is not UTF-8 replaced by \xHH escapes, so that it can go
// into JSON or XML; valid UTF-8 passes unchanged.
std::string ValidUtf8(std::string_view text);
// A path as UTF-8 (escaped as ValidUtf8 does where its bytes are not UTF-8).
std::string PathText(const std::filesystem::path &path);

// A time in ISO 8601: UTC ("2026-12-15T09:30:00Z") and local with its offset
// ("2026-12-15T10:30:00+01:00").
std::string IsoUtc(std::time_t t);
std::string IsoLocal(std::time_t t);
// The time of a "YYYYMMDD HHMMSS" stamp in local time (the logs' stamps); false when malformed.
bool StampTime(const std::string &stamp, std::time_t &t);
