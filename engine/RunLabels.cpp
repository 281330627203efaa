/*
 * Turns one KEY=VALUE text into a pair in the caller's list. The key's shape is checked first,
 * then reserved and repeated keys, then the value; the first check that fails sets why and
 * returns, so labels changes only on success. Key characters are compared as ASCII ranges, so the
 * locale has no effect.
 */
#include "RunLabels.h"

#include <algorithm>
#include <array>

namespace {

bool KeyStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool KeyChar(char c) {
    return KeyStart(c) || (c >= '0' && c <= '9');
}

// Well-formed UTF-8 with no control character (C0, DEL, C1).
bool PlainUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Zero marks a byte that cannot lead a sequence: a stray continuation byte, or 0xC0 and
        // 0xC1, which could only encode ASCII overlong.
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || i + length > text.size())
            return false;
        // Keeps the lead byte's payload bits: for 0xC3 0xA9 the mask is 0x1F, leaving 3, and the
        // loop makes it (3 << 6) | 0x29 = 0xE9.
        uint32_t code = c & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point that needs each length; 0xE0 0x80 0x80 decodes to 0, below
        // 0x800, and is refused.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            (code >= 0x80 && code < 0xA0))
            return false;
        i += length;
    }
    return true;
}

} // namespace

bool ParseRunLabel(std::string_view text, TRunLabels &labels, std::string &why) {
    static const std::array<std::string_view, 6> Reserved = {"version", "devices",    "device",
                                                             "verdict", "product_id", "name"};
    // Only the first '=' splits: "a=b=c" gives key a and value b=c.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        why = "is not KEY=VALUE";
        return false;
    }
    const std::string_view key = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    // The empty test comes first because key[0] is read after it.
    if (key.empty() || key.size() > MaxLabelKey || !KeyStart(key[0]) ||
        !std::all_of(key.begin(), key.end(), KeyChar) || key.substr(0, 2) == "__") {
        why = "has no key of letters, digits and _ (a letter or _ first, at most 64, not __...)";
        return false;
    }
    if (std::find(Reserved.begin(), Reserved.end(), key) != Reserved.end()) {
        why = "uses the key " + std::string(key) + ", which the programs' own fields use";
        return false;
    }
    if (std::any_of(labels.begin(), labels.end(), [&](const auto &l) { return l.first == key; })) {
        why = "gives the key " + std::string(key) + " a second time";
        return false;
    }
    if (value.size() > MaxLabelValue || !PlainUtf8(value)) {
        why = "has a value that is not UTF-8 text of at most 256 bytes without control characters";
        return false;
    }
    labels.emplace_back(key, value);
    return true;
}
