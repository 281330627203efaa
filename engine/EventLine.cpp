#include "EventLine.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

// The bytes of word that end a run of plain string characters, by their high bits: a quote, a
// backslash, a control character, or a byte of a UTF-8 sequence (0x80 and above). The lowest
// bit set is exact (a subtraction's borrow reaches only bytes above one that matches).
uint64_t SpecialBytes(uint64_t word) {
    constexpr uint64_t Ones = 0x0101010101010101u;
    constexpr uint64_t Highs = 0x8080808080808080u;
    const uint64_t quote = word ^ (Ones * '"');
    const uint64_t backslash = word ^ (Ones * '\\');
    const uint64_t zero = ((quote - Ones) & ~quote) | ((backslash - Ones) & ~backslash);
    const uint64_t control = (word - Ones * 0x20) & ~word;
    return (zero | control | word) & Highs;
}

// 10^k for k up to 22, all exact as doubles.
constexpr double Tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number of the JSON grammar in [from, end) without an exponent and of at most 15 digits, as
// the nearest double: digits and a power of ten both exact, their quotient is rounded once, as
// from_chars rounds. False for any other number.
bool ShortDecimal(const char *from, const char *end, double &value) {
    const bool negative = from < end && *from == '-';
    uint64_t digits = 0;
    int count = 0;
    int decimals = 0;
    bool point = false;
    for (const char *at = from + (negative ? 1 : 0); at < end; ++at) {
        if (*at == '.') {
            point = true;
            continue;
        }
        if (*at < '0' || *at > '9' || ++count > 15)
            return false;
        digits = digits * 10 + static_cast<uint64_t>(*at - '0');
        decimals += point ? 1 : 0;
    }
    value = static_cast<double>(digits) / Tens[decimals];
    if (negative)
        value = -value;
    return true;
}

class TScanner {
public:
    explicit TScanner(std::string_view text) : FAt(text.data()), FEnd(text.data() + text.size()) {}

    TEventLine Scan() {
        TEventLine line;
        Blanks();
        line.Object = FAt < FEnd && *FAt == '{';
        const bool value = line.Object ? Object(line) : Value(0);
        Blanks();
        line.Json = value && FAt == FEnd;
        if (!line.Json)
            line = TEventLine{};
        return line;
    }

private:
    void Blanks() {
        while (FAt < FEnd && (*FAt == ' ' || *FAt == '\t' || *FAt == '\n' || *FAt == '\r'))
            ++FAt;
    }
    bool Take(char c) {
        Blanks();
        if (FAt < FEnd && *FAt == c) {
            ++FAt;
            return true;
        }
        return false;
    }

    // The top-level object, whose "event" and "t" are taken (the last of each, as a parser's
    // object keeps them).
    bool Object(TEventLine &line) {
        ++FAt; // '{'
        if (Take('}'))
            return true;
        do {
            Blanks();
            const char *keyAt = FAt;
            bool escaped = false;
            if (!String(escaped))
                return false;
            const std::string_view key(keyAt + 1, static_cast<size_t>(FAt - keyAt - 2));
            if (!Take(':'))
                return false;
            Blanks();
            const char *valueAt = FAt;
            const bool isEvent = !escaped && key == "event";
            const bool isT = !escaped && key == "t";
            if (isEvent && FAt < FEnd && *FAt == '"') {
                bool valueEscaped = false;
                if (!String(valueEscaped))
                    return false;
                const std::string_view raw(valueAt, static_cast<size_t>(FAt - valueAt));
                line.HasEvent = true;
                if (!valueEscaped) {
                    line.Event = std::string(raw.substr(1, raw.size() - 2));
                } else {
                    const auto decoded = nlohmann::json::parse(raw, nullptr, false);
                    line.HasEvent = decoded.is_string();
                    if (line.HasEvent)
                        line.Event = decoded.get<std::string>();
                }
            } else if (isT && FAt < FEnd && (*FAt == '-' || (*FAt >= '0' && *FAt <= '9'))) {
                if (!Number())
                    return false;
                line.HasT = true;
                if (!ShortDecimal(valueAt, FAt, line.T)) {
                    const auto result = std::from_chars(valueAt, FAt, line.T);
                    line.HasT = result.ec == std::errc();
                    if (result.ec == std::errc::result_out_of_range) {
                        line.T = valueAt[0] == '-' ? -1 : 1e308; // beyond any run either way
                        line.HasT = true;
                    }
                }
            } else {
                if (!Value(1))
                    return false;
                if (isEvent)
                    line.HasEvent = false;
                if (isT)
                    line.HasT = false;
            }
        } while (Take(','));
        return Take('}');
    }

    bool Value(int depth) {
        Blanks();
        if (FAt >= FEnd)
            return false;
        switch (*FAt) {
        case '{':
        case '[': {
            if (depth >= MaxEventLineDepth)
                return false;
            const char close = *FAt == '{' ? '}' : ']';
            ++FAt;
            if (Take(close))
                return true;
            do {
                if (close == '}') {
                    Blanks();
                    bool escaped = false;
                    if (!String(escaped) || !Take(':'))
                        return false;
                }
                if (!Value(depth + 1))
                    return false;
            } while (Take(','));
            return Take(close);
        }
        case '"': {
            bool escaped = false;
            return String(escaped);
        }
        case 't':
            return Literal("true");
        case 'f':
            return Literal("false");
        case 'n':
            return Literal("null");
        default:
            return Number();
        }
    }

    bool Literal(std::string_view word) {
        if (static_cast<size_t>(FEnd - FAt) < word.size() ||
            std::string_view(FAt, word.size()) != word)
            return false;
        FAt += word.size();
        return true;
    }

    bool Digits() {
        const char *from = FAt;
        while (FAt < FEnd && *FAt >= '0' && *FAt <= '9')
            ++FAt;
        return FAt > from;
    }

    bool Number() {
        if (FAt < FEnd && *FAt == '-')
            ++FAt;
        if (FAt < FEnd && *FAt == '0')
            ++FAt;
        else if (!(FAt < FEnd && *FAt >= '1' && *FAt <= '9') || !Digits())
            return false;
        if (FAt < FEnd && *FAt == '.') {
            ++FAt;
            if (!Digits())
                return false;
        }
        if (FAt < FEnd && (*FAt == 'e' || *FAt == 'E')) {
            ++FAt;
            if (FAt < FEnd && (*FAt == '+' || *FAt == '-'))
                ++FAt;
            if (!Digits())
                return false;
        }
        return true;
    }

    static bool Hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // The four hex digits of a \\u escape at FAt, or -1.
    int Unit() {
        if (FEnd - FAt < 4)
            return -1;
        int unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = FAt[k];
            if (!Hex(c))
                return -1;
            unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        FAt += 4;
        return unit;
    }

    // Past the plain characters of a string, eight at a time, to the next byte that is not one
    // (or to the last seven bytes, left to the byte by byte check).
    void SkipPlain() {
        if constexpr (std::endian::native != std::endian::little)
            return;
        while (FEnd - FAt >= 8) {
            uint64_t word;
            std::memcpy(&word, FAt, sizeof word);
            if (const uint64_t special = SpecialBytes(word); special != 0) {
                FAt += std::countr_zero(special) / 8;
                return;
            }
            FAt += 8;
        }
    }

    // A string at FAt (its quote), escapes and UTF-8 checked; escaped says whether it has any.
    bool String(bool &escaped) {
        if (FAt >= FEnd || *FAt != '"')
            return false;
        ++FAt;
        while (FAt < FEnd) {
            SkipPlain();
            if (FAt >= FEnd)
                break;
            const auto c = static_cast<unsigned char>(*FAt);
            if (c == '"') {
                ++FAt;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                escaped = true;
                if (++FAt >= FEnd)
                    return false;
                const char e = *FAt++;
                if (e == 'u') {
                    const int unit = Unit();
                    // A surrogate only as a pair: high, then low.
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (FEnd - FAt < 2 || FAt[0] != '\\' || FAt[1] != 'u')
                            return false;
                        FAt += 2;
                        const int low = Unit();
                        if (low < 0xDC00 || low > 0xDFFF)
                            return false;
                    }
                    if (unit < 0)
                        return false;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++FAt;
                continue;
            }
            if (!Utf8(c))
                return false;
        }
        return false;
    }

    // One UTF-8 sequence of more than one byte at FAt, led by c: no overlong form, no surrogate,
    // nothing beyond U+10FFFF.
    bool Utf8(unsigned char c) {
        size_t n = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (static_cast<size_t>(FEnd - FAt) < n)
            return false;
        const auto second = static_cast<unsigned char>(FAt[1]);
        if (second < low || second > high)
            return false;
        for (size_t k = 2; k < n; ++k) {
            const auto next = static_cast<unsigned char>(FAt[k]);
            if (next < 0x80 || next > 0xBF)
                return false;
        }
        FAt += n;
        return true;
    }

    const char *FAt;
    const char *FEnd;
};

} // namespace

TEventLine ScanEventLine(std::string_view line) {
    return TScanner(line).Scan();
}
