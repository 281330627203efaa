/*
 * Builds strings with a printf-style core that the duration, quotient and time helpers here share.
 * Text from outside takes another path: a validator measures one UTF-8 sequence at a time, and
 * whatever it rejects becomes visible escapes, which is also how paths are rendered. Field fitting
 * counts characters rather than bytes. The time helpers turn a time_t into ISO 8601 text and parse
 * log stamps back into one. The functions keep no changing state between calls, so they need no
 * particular order.
 */
#include "SoakText.h"

#include "FileOps.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

std::string Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy, taken before the
    // first vsnprintf.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative n, vsnprintf's error result, gives an empty string. Otherwise n leaves out the
    // terminator, hence size() + 1 below: the final null lands on the string's own.
    std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string Clock3(std::chrono::seconds time) {
    // Negative times show as zero; 90061 s gives 25:01:01.
    const long long s = std::max<long long>(0, time.count());
    return Format("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

std::string ShortDuration(std::chrono::seconds time) {
    const long long s = std::max<long long>(0, time.count());
    // Only the two largest units are kept: 3725 s gives 1h02m, dropping 5 s.
    if (s >= 3600)
        return Format("%lldh%02lldm", s / 3600, s / 60 % 60);
    if (s >= 60)
        return Format("%lldm%02llds", s / 60, s % 60);
    return Format("%llds", s);
}

std::string Ratio(double value) {
    return Format("%.6g", value);
}

namespace {

// The length of the UTF-8 sequence at text[i], 0 when it is not one (overlong forms, surrogates
// and values above U+10FFFF included).
size_t Utf8Length(std::string_view text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80)
        return 1;
    size_t n = 0;
    // These bounds apply to the second byte only. ED A0 80 would encode the surrogate U+D800, so
    // ED stops at 9F; F4 90 would pass U+10FFFF, so F4 stops at 8F.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            low = 0xA0;
        if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90;
        if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads below, as at() does no bounds check; a sequence cut off by the end of
    // the text is invalid.
    if (i + n > text.size())
        return 0;
    if (at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return n;
}

} // namespace

namespace {

// Columns of UTF-8 text: its bytes but continuation bytes.
size_t Columns(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace

std::string FitFields(const std::vector<std::string> &fields, size_t width) {
    static const std::string More = " \u2026";
    std::string line;
    size_t used = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const size_t add = (i == 0 ? 0 : 1) + Columns(fields[i]);
        // Room for the field, and for the mark after it unless it is the last.
        const size_t need = add + (i + 1 < fields.size() ? Columns(More) : 0);
        // A lone first field that fits, but without room for the mark, also comes here: 10 columns
        // in a width of 11 need 12, and the loop then copies it whole, unmarked.
        if (used + need > width) {
            if (i == 0) {
                // Cut by characters, never inside one.
                for (size_t at = 0, shown = 0; at < fields[0].size() && shown < width; ++shown) {
                    size_t next = at + 1;
                    while (next < fields[0].size() &&
                           (static_cast<unsigned char>(fields[0][next]) & 0xC0) == 0x80)
                        ++next;
                    line.append(fields[0], at, next - at);
                    at = next;
                }
                return line;
            }
            // The mark fits because the previous field was accepted only with its two columns
            // reserved.
            return line + More;
        }
        line += (i == 0 ? "" : " ") + fields[i];
        used += add;
    }
    return line;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        if (n == 0) {
            // Only one byte is escaped before trying again, so valid text after a broken sequence
            // survives: E2 82 41 becomes \xE2\x82A.
            out += Format("\\x%02X", static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string PathText(const std::filesystem::path &path) {
    // On Windows u8string converts from UTF-16; on POSIX it is the bytes as they are.
    const std::u8string text = path.u8string();
    return ValidUtf8(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()));
}

namespace {

using namespace std::chrono;

// Seconds since the epoch of a broken-down time taken as UTC.
long long AsUtcSeconds(const std::tm &tm) {
    const sys_days day =
        year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    return day.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL +
           tm.tm_sec;
}

std::string DateTime(const std::tm &tm) {
    return Format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

} // namespace

std::string IsoUtc(std::time_t t) {
    const sys_seconds at{seconds{static_cast<long long>(t)}};
    // floor, not truncation, keeps the time of day non-negative before 1970: -1 gives
    // 1969-12-31T23:59:59Z.
    const sys_days day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{at - day};
    return Format("%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
}

std::string IsoLocal(std::time_t t) {
    const std::tm local = FileOps::LocalTime(t);
    // Reading the local fields as UTC leaves exactly the zone's offset, daylight saving included:
    // 10:30 local for 09:30 UTC gives 3600, so +01:00.
    const long long offset = AsUtcSeconds(local) - static_cast<long long>(t);
    const long long minutes = (offset < 0 ? -offset : offset) / 60;
    return DateTime(local) +
           Format("%c%02lld:%02lld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

bool StampTime(const std::string &stamp, std::time_t &t) {
    std::tm tm{};
    char rest = 0;
    // Checked first because sscanf's %d would also take signs and leading spaces.
    for (size_t i = 0; i < stamp.size(); ++i)
        if (i == 8 ? stamp[i] != ' ' : (stamp[i] < '0' || stamp[i] > '9'))
            return false;
    if (stamp.size() != 15 ||
        std::sscanf(stamp.c_str(), "%4d%2d%2d %2d%2d%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) != 6)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Lets mktime decide whether daylight saving applies at that date.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
    return t != static_cast<std::time_t>(-1);
}
