/*
 * Turns the text of a run log into per-rate counts of tests and resets, stopping at the first
 * breach of the format, and shortens a set of log names for display. ReadRunLog fetches the bytes
 * and hands them to ParseRunLog, which clears the table, runs one TParser over them and clears the
 * table again on failure. Parse splits the lines, Record checks a line against those before it,
 * and Resets turns its quotient back into a count. Position, last rate, pending marker and
 * separator carry over between lines, so a parser serves one log. ShortLogNames shares no state
 * with the parsing.
 */
#include "LogReader.h"

#include "FileOps.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view Header = "Hz\tTests\tResets/100";
// One byte, so an ellipsis in UTF-8 (three bytes) does not match and is refused as a line without
// tabs.
constexpr std::string_view GapMarker = "\x85"; // "…" in Windows-1252
// Table entries hold 32-bit counts, while ParseCount lets ten digits through, up to 9 999 999 999;
// both counts are held against this bound before they are narrowed.
constexpr int32_t MaxCount = std::numeric_limits<int32_t>::max();
// Longest field worth quoting in a message; the rest of it is left out.
constexpr size_t QuoteLength = 24;

// A field of the file as it may appear in a message: printable ASCII as it is, every other byte
// as \xNN, cut at QuoteLength bytes.
std::string Quote(std::string_view field) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < field.size() && i < QuoteLength; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and index before the start
        // of Hex; the unsigned value keeps both nibbles within 0 to 15.
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    out += field.size() > QuoteLength ? "\"..." : "\"";
    return out;
}

// False for an empty field too, which is how a missing count or a quotient such as "1." is
// refused.
bool AllDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal count as the log writes it: digits only, at most 10 of them, so it fits 64 bits.
bool ParseCount(std::string_view s, int64_t &value) {
    if (!AllDigits(s) || s.size() > 10)
        return false;
    value = 0;
    for (char c : s)
        value = value * 10 + (c - '0');
    return true;
}

// Fails by filling Error and returning false up the call chain. Entries stored before the failing
// line stay in Table; clearing them is left to the caller, who learns from LastWritten how far
// they reach.
class TParser {
public:
    TParser(TRateStats &table, TLogError &error) : Table(table), Error(error) {}

    bool Parse(std::string_view bytes, TLogInfo &info) {
        if (bytes.size() > MaxLogBytes)
            return TooLarge(bytes.size());
        if (bytes.empty())
            return Fail(0, "the file is empty, not a run log");
        for (;;) {
            const size_t end = bytes.find('\n', Pos);
            if (end == std::string_view::npos) {
                // Reached when the last line had its LF. A header with no data lines therefore
                // parses successfully, with zero rates.
                if (Pos == bytes.size())
                    break;
                // A file of other bytes may hold no line end at all: say first that it is no log.
                if (Line == 0 && bytes.substr(0, bytes.size() - (bytes.back() == '\r')) != Header)
                    return NotALog(bytes);
                return Fail(Line + 1, "the file ends in the middle of this line (cut off?)");
            }
            ++Line;
            std::string_view text = bytes.substr(Pos, end - Pos);
            Pos = end + 1;
            // One CR at most is taken off. A second one stays in the text and makes the header or
            // the last field fail.
            const bool cr = !text.empty() && text.back() == '\r';
            if (cr)
                text.remove_suffix(1);
            if (Line == 1) {
                // The header settles the line end for the whole file; each later line is compared
                // with it.
                info.CrLf = cr;
                if (text != Header)
                    return NotALog(text);
                continue;
            }
            if (cr != info.CrLf)
                return Fail(Line, info.CrLf ? "the line ends with LF alone, the header with CR LF"
                                            : "the line ends with CR LF, the header with LF alone");
            if (!Record(text))
                return false;
        }
        // A marker is cleared by the data line after it, so one still pending here has nothing to
        // announce. The error names the marker's line, not the last one read.
        if (MarkerLine != 0)
            return Fail(MarkerLine, "a gap marker ends the log; it only ever stands before a rate");
        info.Rates = Rates;
        info.Separator = Separator;
        return true;
    }

    int32_t LastWritten() const { return LastIndex; }

private:
    bool Fail(int64_t line, std::string reason) {
        Error.Line = line;
        Error.Reason = std::move(reason);
        return false;
    }

    bool NotALog(std::string_view first) {
        return Fail(1, "not a run log: the first line is " + Quote(first) +
                           ", not the header \"Hz\\tTests\\tResets/100\"");
    }

    bool TooLarge(uintmax_t size) {
        return Fail(0, "the file is " + std::to_string(size) +
                           " bytes, larger than any run log (at most " +
                           std::to_string(MaxLogBytes) + " bytes)");
    }

    // Takes one line after the header, its line end removed. The table and LastIndex change only
    // after every check has passed, so a refused line leaves no entry of its own.
    bool Record(std::string_view text) {
        if (text == GapMarker) {
            if (MarkerLine != 0)
                return Fail(Line, "a second gap marker follows the one on line " +
                                      std::to_string(MarkerLine));
            MarkerLine = Line;
            return true;
        }
        const size_t tab1 = text.find('\t');
        // Without a first tab this is npos as well, so the test below covers both missing tabs;
        // its second half refuses a third tab.
        const size_t tab2 = tab1 == std::string_view::npos ? tab1 : text.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos || text.find('\t', tab2 + 1) != std::string_view::npos)
            return Fail(Line, "expected rate, tests and resets per test separated by tabs, found " +
                                  Quote(text));
        const std::string_view rateText = text.substr(0, tab1);
        const std::string_view testsText = text.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view quotientText = text.substr(tab2 + 1);

        int64_t rate = 0;
        if (!ParseCount(rateText, rate))
            return Fail(Line, "the rate " + Quote(rateText) + " is not a whole number of hertz");
        // Done on the 64-bit value, before the division and the cast to a 32-bit table index.
        if (rate < MinRateIndex * 100 || rate > MaxRateIndex * 100)
            return Fail(Line, "the rate " + std::to_string(rate) + " Hz is outside " +
                                  std::to_string(MinRateIndex * 100) + " to " +
                                  std::to_string(MaxRateIndex * 100) + " Hz");
        if (rate % 100 != 0)
            return Fail(Line,
                        "the rate " + std::to_string(rate) + " Hz is not a multiple of 100 Hz");
        const auto index = static_cast<int32_t>(rate / 100);
        // Refuses duplicates as well as steps back. The strict increase is also what lets
        // LastIndex bound all entries written so far.
        if (index <= LastIndex)
            return Fail(Line, "the rate " + std::to_string(rate) + " Hz does not come after " +
                                  std::to_string(LastIndex * 100) + " Hz (rates increase)");

        // A marker stands before exactly those lines that follow rates without tests.
        const bool gap = LastIndex == 0 ? index > MinRateIndex : index > LastIndex + 1;
        // After 1 000 000 Hz, a line for 1 000 100 Hz must come without a marker and one for 1 000
        // 200 Hz must have one. Before the first data line, the comparison is with the lowest rate
        // instead.
        if (gap && MarkerLine == 0)
            return Fail(Line, "no gap marker before " + std::to_string(rate) +
                                  " Hz, although the rates before it have no line");
        if (!gap && MarkerLine != 0)
            return Fail(MarkerLine, "a gap marker stands before " + std::to_string(rate) +
                                        " Hz, which follows without a gap");
        MarkerLine = 0;

        int64_t tests = 0;
        // ParseCount would refuse the sign anyway; this merely gives a clearer reason. Resets does
        // the same for the quotient.
        if (!testsText.empty() && testsText.front() == '-')
            return Fail(Line, "the count of tests " + Quote(testsText) + " is negative");
        if (!ParseCount(testsText, tests))
            return Fail(Line, "the count of tests " + Quote(testsText) + " is not a whole number");
        if (tests == 0)
            return Fail(Line, "no tests at " + std::to_string(rate) +
                                  " Hz; a log lists only rates with completed tests");
        if (tests > MaxCount)
            return Fail(Line, "the count of tests " + std::to_string(tests) +
                                  " is larger than a run can count");

        int64_t resets = 0;
        if (!Resets(quotientText, tests, resets))
            return false;

        TRateStat &entry = Table[static_cast<size_t>(index)];
        entry.Tests = static_cast<int32_t>(tests);
        entry.Resets = static_cast<int32_t>(resets);
        LastIndex = index;
        ++Rates;
        return true;
    }

    // The quotient in the report's general format: digits, an optional fraction after the
    // separator, an optional "E" exponent. Resets = quotient x tests, which must be whole.
    bool Resets(std::string_view text, int64_t tests, int64_t &resets) {
        if (!text.empty() && text.front() == '-')
            return Fail(Line, "resets per test " + Quote(text) + " is negative");
        const std::string_view notQuotient = " is not a number of resets per test";
        // Only a capital E splits off an exponent. A small e stays in the mantissa and fails the
        // digit check.
        const size_t e = text.find('E');
        const std::string_view mantissa = text.substr(0, e);
        const std::string_view exponent =
            e == std::string_view::npos ? std::string_view() : text.substr(e + 1);
        const size_t sep = mantissa.find_first_of(".,");
        const std::string_view whole = mantissa.substr(0, sep);
        const std::string_view fraction =
            sep == std::string_view::npos ? std::string_view() : mantissa.substr(sep + 1);
        const std::string_view exponentDigits =
            !exponent.empty() && exponent.front() == '-' ? exponent.substr(1) : exponent;
        // Stricter than from_chars, which would also take "inf", "nan", ".5" or "1.". An exponent
        // may carry a minus but no plus sign, and the length limit bounds what gets parsed.
        if (!AllDigits(whole) || (sep != std::string_view::npos && !AllDigits(fraction)) ||
            (e != std::string_view::npos && !AllDigits(exponentDigits)) || text.size() > 32)
            return Fail(Line, "the value " + Quote(text) + std::string(notQuotient));
        if (sep != std::string_view::npos) {
            // The first quotient with a separator fixes it for the rest of the log. Whole
            // quotients such as "0" leave it open.
            if (Separator == 0) {
                Separator = mantissa[sep];
                SeparatorLine = Line;
            } else if (mantissa[sep] != Separator) {
                return Fail(Line, std::string("the decimal separator '") + mantissa[sep] +
                                      "' differs from the '" + Separator + "' of line " +
                                      std::to_string(SeparatorLine));
            }
        }

        // A copy, because the view points into the caller's bytes; from_chars accepts only '.'
        // whatever the locale.
        std::string number(text);
        if (sep != std::string_view::npos)
            number[sep] = '.';
        double quotient = 0;
        const auto result = std::from_chars(number.data(), number.data() + number.size(), quotient);
        // An exponent too large for a double comes back as an error code here, not as infinity.
        if (result.ec != std::errc() || result.ptr != number.data() + number.size() ||
            !std::isfinite(quotient))
            return Fail(Line, "the value " + Quote(text) + std::string(notQuotient));

        // The report rounds the quotient to 15 significant digits, so the product is off a whole
        // number by at most 5.3E-15 of itself (and the parse); a real log's tolerance is tiny.
        const double product = quotient * static_cast<double>(tests);
        // Comes before the rounding so that the casts stay in range. A product of exactly MaxCount
        // + 0.5 gets past this line but is half a unit off a whole number, so the tolerance check
        // refuses it.
        if (product > MaxCount + 0.5)
            return Fail(Line, "resets per test " + Quote(text) + " times " + std::to_string(tests) +
                                  " tests is more resets than a run " + "can count");
        const double rounded = std::nearbyint(product);
        // 1 reset in 3 tests is written 0.333333333333333; times 3 that is 1E-15 short of 1 and
        // passes. 0.3333 times 3 is 1E-4 short and is refused. The relative part outweighs the
        // fixed 1E-9 above 100 000 resets.
        if (std::fabs(product - rounded) > 1e-9 + 1e-14 * rounded)
            return Fail(Line, "resets per test " + Quote(text) + " times " + std::to_string(tests) +
                                  " tests is not a whole number of resets");
        resets = static_cast<int64_t>(rounded);
        return true;
    }

    TRateStats &Table;
    TLogError &Error;
    size_t Pos = 0;
    int64_t Line = 0;
    // Zero doubles as "nothing written" for the gap check and for LastWritten.
    int32_t LastIndex = 0;  // rate index of the last data line, 0 before the first
    int64_t MarkerLine = 0; // line of a gap marker still waiting for its data line
    char Separator = 0;
    int64_t SeparatorLine = 0;
    int32_t Rates = 0;
};

} // namespace

bool ParseRunLog(std::string_view bytes, TRateStats &table, TLogError &error, TLogInfo *info) {
    table.fill(TRateStat{0, 0});
    error = TLogError{};
    // Parse fills this local copy, so the caller's info stays untouched when the log is refused.
    TLogInfo seen;
    TParser parser(table, error);
    if (!parser.Parse(bytes, seen)) {
        // Entries are written in increasing order, so only those up to the last one need clearing.
        if (parser.LastWritten() > 0)
            std::fill(table.begin() + MinRateIndex, table.begin() + parser.LastWritten() + 1,
                      TRateStat{0, 0});
        return false;
    }
    if (info)
        *info = seen;
    return true;
}

bool ReadRunLog(const std::string &path, TRateStats &table, TLogError &error, TLogInfo *info) {
    table.fill(TRateStat{0, 0});
    error = TLogError{};
    std::string bytes;
    std::string reason;
    switch (FileOps::ReadRegularFile(std::filesystem::path(path), MaxLogBytes, bytes, reason)) {
    case FileOps::TRead::Read:
        return ParseRunLog(bytes, table, error, info);
    case FileOps::TRead::NotRegular:
        error.Reason = "it is " + reason + ", not a run log";
        return false;
    case FileOps::TRead::TooLarge: {
        std::error_code ec;
        // Asked for the message alone. The query may fail, or the file may have shrunk since the
        // read, in which case the text says "more than" the limit instead of a size that
        // contradicts it.
        const uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
        error.Reason =
            (ec || size <= MaxLogBytes ? "the file is more than " + std::to_string(MaxLogBytes)
                                       : "the file is " + std::to_string(size)) +
            " bytes, larger than any run log (at most " + std::to_string(MaxLogBytes) + " bytes)";
        return false;
    }
    case FileOps::TRead::Failed:
        break;
    }
    error.Reason = "cannot be read: " + reason;
    return false;
}

std::string LogErrorText(std::string_view file, const TLogError &error) {
    std::string text(file);
    if (error.Line > 0)
        text += ", line " + std::to_string(error.Line);
    return text + ": " + error.Reason;
}

namespace {

bool Digits(std::string_view word, size_t count) {
    return word.size() == count && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// The words of a name, a time stamp ("20261215 133759") counting as one: names that share a day
// are told apart by their whole stamps, not by a time without its date.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    size_t at = 0;
    // With <=, empty text still yields one empty word, so the result is never empty. Double spaces
    // yield empty words too, which Joined turns back into the same spaces.
    while (at <= text.size()) {
        const size_t space = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, space - at);
        // Eight digits followed by six merge. The joined word is 15 characters long, so it cannot
        // absorb a further six-digit word.
        if (!words.empty() && Digits(word, 6) && Digits(words.back(), 8))
            words.back() += " " + std::string(word);
        else
            words.emplace_back(word);
        at = space + 1;
    }
    return words;
}

// Takes the half-open range from..to; equal bounds give an empty string.
std::string Joined(const std::vector<std::string> &words, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i)
        text += (i > from ? " " : "") + words[i];
    return text;
}

} // namespace

std::vector<std::string> ShortLogNames(const std::vector<std::string> &fileNames) {
    if (fileNames.size() < 2)
        return fileNames;
    struct TName {
        std::vector<std::string> Words; // of the stem without its device suffix
        std::string Device;             // "device <N>", or empty
    };
    std::vector<TName> names;
    for (const std::string &file : fileNames) {
        std::string_view stem = file;
        // One ending at most is removed, hence the break.
        for (std::string_view tail : {".events.jsonl", ".log"})
            if (stem.ends_with(tail)) {
                stem.remove_suffix(tail.size());
                break;
            }
        TName name;
        name.Words = Words(stem);
        // "... device <N>" or "... device <N> (<copy>)": the copy stays with the other words.
        std::vector<std::string> &w = name.Words;
        auto number = [](const std::string &word) {
            return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
        };
        // Counts from the end: 2 for "run device 1", 3 for "run device 1 (2)", which leaves the
        // words "run" and "(2)". At least one word must precede "device", so removing the suffix
        // never empties the list.
        for (size_t back : {size_t{2}, size_t{3}}) {
            if (w.size() < back + 1 || w[w.size() - back] != "device" ||
                !number(w[w.size() - back + 1]) || (back == 3 && !w.back().starts_with("(")))
                continue;
            name.Device = "device " + w[w.size() - back + 1];
            const auto at = w.end() - static_cast<std::ptrdiff_t>(back);
            w.erase(at, at + 2);
            break;
        }
        names.push_back(std::move(name));
    }
    size_t shortest = names.front().Words.size();
    for (const TName &name : names)
        shortest = std::min(shortest, name.Words.size());
    // index maps a name to a word position, so one comparison serves both counting from the front
    // and, with names of different lengths, counting from the back.
    auto sameAt = [&](auto index) {
        return std::all_of(names.begin(), names.end(), [&](const TName &name) {
            return name.Words[index(name)] == names.front().Words[index(names.front())];
        });
    };
    size_t head = 0;
    while (head < shortest && sameAt([&](const TName &) { return head; }))
        ++head;
    size_t tail = 0;
    // Limited to what head left of the shortest name, so no word counts twice. For "a a" and "a a
    // a" head is 2 and tail must stay 0, or the range joined below would end before it starts.
    while (tail < shortest - head &&
           sameAt([&](const TName &name) { return name.Words.size() - 1 - tail; }))
        ++tail;
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); ++i) {
        const TName &name = names[i];
        // Nothing was shortened, so the name is returned whole, with its ending.
        if (head == 0 && tail == 0 && name.Device.empty()) {
            out.push_back(fileNames[i]);
            continue;
        }
        // "run A x.log" and "run B x.log" share one word at each end and become "…A…" and "…B…".
        // "run device 0.log" and "run device 1.log" have no middle left and show the device alone.
        std::string middle = Joined(name.Words, head, name.Words.size() - tail);
        if (!middle.empty())
            middle = (head > 0 ? "…" : "") + middle + (tail > 0 ? "…" : "");
        std::string text = middle.empty()        ? name.Device
                           : name.Device.empty() ? middle
                                                 : middle + " · " + name.Device;
        // Empty when a name consists of shared words and has no device, as with two identical
        // names; the full file name stands in.
        out.push_back(text.empty() ? fileNames[i] : text);
    }
    return out;
}
