/*
 * Converts between byte strings and hex text. toHex prints two lower-case digits per byte, fromHex
 * decodes digit pairs back to bytes, and keyArgument chooses between hex and the literal bytes for
 * a key typed on the command line.
 */
#include "hex.h"

namespace tnlutil {

std::string toHex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so the byte 0xA5 prints as "a5".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

namespace {
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
    // A lone trailing digit cannot form a byte, so the whole text is refused.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digitValue(text[i]);
        const int lo = digitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::optional<std::vector<uint8_t>> keyArgument(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return fromHex(text.substr(2));
    // Without the prefix, the text's bytes are used exactly as typed.
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace tnlutil
