// Reading a run log back into a per-rate table. A log on disk is input from outside: anything
// that is not exactly what RunReport writes (header, increasing rates in 100 Hz steps within the
// slider's range, gap markers where rates are missing, whole counts) is refused with the line it
// failed on and why, and the table is left empty rather than half-read. Free of Qt, so the fuzzer
// and the Qt-free tests use it directly.
#pragma once

#include "StreamThreads.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The largest log there can be is about 1.71 MiB: the header and 43660 lines of the longest
// rate, count and quotient ("4410000", 10 digits, 20 characters) with CR LF. A file above this
// is refused unread.
constexpr size_t MaxLogBytes = 2 * 1024 * 1024;

struct TLogError {
    int64_t Line = 0;   // 1-based line the fault was found on; 0 when it concerns the whole file
    std::string Reason; // one clause of plain ASCII, the file's bytes quoted with \xNN escapes
};

// What a successful read saw besides the table.
struct TLogInfo {
    int32_t Rates = 0;  // data lines
    char Separator = 0; // decimal separator of the quotients ('.' or ','), 0 when none had one
    bool CrLf = true;   // line ends are CR LF (false: LF alone)
};

// Parses the bytes of a log into table: every entry is set, to the log's counts for the rates it
// lists and to 0 elsewhere. Resets are the quotient times the tests, which must come out whole
// (within the rounding of a 15-digit quotient). Line ends are CR LF as written, or LF alone
// throughout (a log that passed through a tool that converts line ends); a mixture is refused.
// Quotients take '.' or ',' as the decimal separator, the same one throughout. On failure table is
// all zero and error says where and why.
bool ParseRunLog(std::string_view bytes, TRateStats &table, TLogError &error,
                 TLogInfo *info = nullptr);

// Reads the file at path (in the file system's own encoding) and parses it as above. A file that
// cannot be read, is a directory or is larger than MaxLogBytes is an error of line 0.
bool ReadRunLog(const std::string &path, TRateStats &table, TLogError &error,
                TLogInfo *info = nullptr);

// "<file>, line <n>: <reason>", or "<file>: <reason>" for line 0.
std::string LogErrorText(std::string_view file, const TLogError &error);

// Names that tell logs apart in a legend: the words all the names share at their start or end
// give way to "…", and a device suffix (" device <N>") is always kept, so that the logs of one
// batch read "device 0", "device 1". A single name, or names with nothing in common, stay as they
// are; so does a name that would come out empty.
std::vector<std::string> ShortLogNames(const std::vector<std::string> &fileNames);
