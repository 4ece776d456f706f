/*
 * Computes a CRC-16 four bits at a time from a 16-entry table built at compile time from the
 * reflected polynomial 0xA001. The caller chains blocks by passing the previous result as the
 * start value.
 */
#include "frame/crc16.h"

#include <array>

namespace tnl {

namespace {

constexpr std::array<uint16_t, 16> makeTable() {
    std::array<uint16_t, 16> t{};
    for (uint16_t i = 0; i < 16; ++i) {
        uint16_t c = i;
        for (int b = 0; b < 4; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kTable = makeTable();

}  // namespace

uint16_t crc16(uint16_t start, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t crc = start;
    for (size_t i = 0; i < length; ++i) {
        // Each byte is folded in low nibble first, then high nibble; each table lookup stands for
        // four single-bit shift-and-xor steps.
        crc = static_cast<uint16_t>((crc >> 4) ^ kTable[(crc ^ p[i]) & 0xF]);
        crc = static_cast<uint16_t>((crc >> 4) ^ kTable[(crc ^ (p[i] >> 4)) & 0xF]);
    }
    return crc;
}

}  // namespace tnl
