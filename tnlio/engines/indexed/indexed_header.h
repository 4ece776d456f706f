// The 20 header bytes of an indexed file ("[Zedind]" / "[Rezido]"):
//
//   0-7    magic
//   8-9    record length R, big-endian
//   10-13  maximum number of records, big-endian (0 = no limit)
//   14-17  number of records (one more than the highest written), big-endian
//   18     flags: 0x08 the field separator is byte 19; 0x10 typed fields
//   19     field separator (with flag 0x08)
//   20-511 not used; record n is at 512 + n * R
#pragma once

#include <cstdint>

namespace tnl::indexed {

inline constexpr int kHeaderBytes = 20;
inline constexpr int64_t kDataStart = 512;
inline constexpr int32_t kKeyLength = 8;      // the record number as 8 decimal digits
inline constexpr int32_t kKeyEntrySize = 32;  // size of each key buffer
inline constexpr uint8_t kFlagSeparatorByte = 0x08;
inline constexpr uint8_t kFlagTypedFields = 0x10;
inline constexpr int32_t kDefaultSeparator = 0x8A;
inline constexpr int32_t kNoSeparator = -1;

inline constexpr char kMagicZedind[9] = "[Zedind]";
inline constexpr char kMagicRezido[9] = "[Rezido]";

struct Header {
    uint16_t recordLength = 0;
    uint32_t maxRecords = 0;
    uint32_t recordCount = 0;
    uint8_t flags = 0;
    uint8_t separatorByte = 0;
};

Header decodeHeader(const uint8_t bytes[kHeaderBytes]);
// Writes everything but the magic (bytes 8-19).
void encodeHeader(const Header& h, uint8_t bytes[kHeaderBytes]);
// The field separator the filtered read uses: byte 19 with flag 0x08, none (-1)
// with flag 0x10, else 0x8A.
int32_t separatorOf(const Header& h);
// File offset of record n (64-bit: n * R may exceed 32 bits).
inline int64_t recordOffset(int64_t n, uint16_t recordLength) {
    return kDataStart + n * static_cast<int64_t>(recordLength);
}

}  // namespace tnl::indexed
