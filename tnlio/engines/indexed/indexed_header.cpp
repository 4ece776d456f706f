/*
 * Converts between Header and its big-endian bytes 8-19, and picks the field separator from the
 * flags. get32 and put32 are exact inverses, so encoding and then decoding gives back the same
 * values; the magic in bytes 0-7 is left to the caller.
 */
#include "engines/indexed/indexed_header.h"

namespace tnl::indexed {

namespace {

uint32_t get32(const uint8_t* p) {
    // For example, bytes 00 00 01 2C decode to 300.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

Header decodeHeader(const uint8_t bytes[kHeaderBytes]) {
    Header h;
    h.recordLength = static_cast<uint16_t>((bytes[8] << 8) | bytes[9]);
    h.maxRecords = get32(bytes + 10);
    h.recordCount = get32(bytes + 14);
    h.flags = bytes[18];
    h.separatorByte = bytes[19];
    return h;
}

void encodeHeader(const Header& h, uint8_t bytes[kHeaderBytes]) {
    bytes[8] = static_cast<uint8_t>(h.recordLength >> 8);
    bytes[9] = static_cast<uint8_t>(h.recordLength);
    put32(bytes + 10, h.maxRecords);
    put32(bytes + 14, h.recordCount);
    bytes[18] = h.flags;
    bytes[19] = h.separatorByte;
}

int32_t separatorOf(const Header& h) {
    // The typed-fields flag wins when both flags are set, so byte 19 is then ignored.
    if (h.flags & kFlagTypedFields) return kNoSeparator;
    if (h.flags & kFlagSeparatorByte) return h.separatorByte;
    return kDefaultSeparator;
}

}  // namespace tnl::indexed
