// On-disk layout of classic keyed files (kind 2, magics "[Zedkey]" and
// "[Ziradu]"): the 512-byte prefix (header and key description table), the
// block layouts and every constant a reader or writer of these files needs.
// All multi-byte integers are big-endian unless a comment says otherwise.
//
// This header is meant to be included by tools (structure checker, utility,
// fuzz target) as well as by the engine itself.
#pragma once

#include <cstdint>
#include <cstring>

namespace tnl::keyed {

// ---- File prefix -----------------------------------------------------------
inline constexpr int kHeaderSize = 256;            // bytes 0..255
inline constexpr int kKeyTableContinuation = 256;  // bytes 256..511 (flag A bit 1)
inline constexpr int kPrefixSize = 512;            // the first block starts here

inline constexpr char kMagic[] = "[Zedkey]";
inline constexpr char kMagicAlternate[] = "[Ziradu]";

// Header field offsets.
inline constexpr int kHdrMagic = 0;            // 8 bytes
inline constexpr int kHdrMaxDataLength = 8;    // 2: 0..32767
inline constexpr int kHdrMaxRecords = 10;      // 4: 0 = no limit
inline constexpr int kHdrRecordCount = 14;     // 4
inline constexpr int kHdrExtKeyLength = 18;    // 2
inline constexpr int kHdrReserved20 = 20;      // 4, not used
inline constexpr int kHdrFirstDeleted = 24;    // 4: direct: first deleted slot
inline constexpr int kHdrDataMapHint = 24;     //    blocked: map to search for a data block
inline constexpr int kHdrFirstFreeBlock = 28;  // 4: direct: first free block
inline constexpr int kHdrFreeMapHint = 28;     //    blocked: map to search for a free block
inline constexpr int kHdrEndOfFile = 32;       // 4
inline constexpr int kHdrChangeCounter = 36;   // 4, LITTLE-endian int32
inline constexpr int kHdrRoots = 40;           // 16 x 4: root of key k at 40 + 4k
inline constexpr int kHdrKeyTable = 104;       // 32 entries of 4 bytes
inline constexpr int kHdrKeyTableEntries = 32;
inline constexpr int kKeyTableContinuationEntries = 64;
inline constexpr int kHdrSerial = 232;         // 4: creation time in seconds
inline constexpr int kHdrReserved236 = 236;    // 4
inline constexpr int kHdrBlockSizeCode = 240;  // 1, signed: block = (c + 1) * 1024
inline constexpr int kHdrFlagsA = 241;
inline constexpr int kHdrFillThreshold = 242;  // 1: percent of the usable bytes
inline constexpr int kHdrDictionary = 243;     // 4: first dictionary entry
inline constexpr int kHdrSeparator = 247;      // 1
inline constexpr int kHdrSegmentFiles = 248;   // 1: 0 none, 1..254 files, 255 extended
inline constexpr int kHdrAutoNumber = 249;     // 4
inline constexpr int kHdrCounterCheck = 253;   // 2: counter bytes 0^2 and 1^3
inline constexpr int kHdrFlagsB = 255;

inline constexpr int kMaxKeys = 16;

// Flags A (byte 241).
inline constexpr uint8_t kFlagBlocked = 0x01;
inline constexpr uint8_t kFlagKeyTableContinues = 0x02;
inline constexpr uint8_t kFlagPaddedKeys = 0x04;
inline constexpr uint8_t kFlagSeparatorByte = 0x08;
inline constexpr uint8_t kFlagTypedFields = 0x10;
inline constexpr uint8_t kFlagCounterCheck = 0x40;  // bytes 253/254 valid, newer search rule

// Flags B (byte 255).
inline constexpr uint8_t kFlagRunLength = 0x01;
inline constexpr uint8_t kFlagLongRecords = 0x08;
inline constexpr uint8_t kFlagCommitting = 0x20;
inline constexpr uint8_t kFlagZlib = 0x40;

inline constexpr uint8_t kDefaultSeparator = 0x8A;
inline constexpr uint8_t kSegmentFilesExtended = 255;

// ---- Key description table --------------------------------------------------
inline constexpr uint8_t kEntryOption = 0xFE;
inline constexpr uint8_t kEntryEnd = 0xFF;
inline constexpr uint8_t kFieldExternalKey = 0xFF;
inline constexpr uint8_t kFieldWholeData = 0;
inline constexpr uint8_t kSegmentLengthMask = 0x7F;
inline constexpr uint8_t kSegmentDescending = 0x80;

// Option entry byte 1 (low byte of the option word).
inline constexpr uint16_t kOptUnique = 0x0001;          // keys 1..15
inline constexpr uint16_t kOptKey0Duplicates = 0x0020;  // key 0

// Option word bits.
inline constexpr uint16_t SEG_UPPER = 0x0002;
inline constexpr uint16_t SEG_LOWER = 0x0004;
inline constexpr uint16_t SEG_FOLD = 0x0008;
inline constexpr uint16_t SEG_REVERSED = 0x0010;
inline constexpr uint16_t SEG_SKIP_NULL = 0x0040;
inline constexpr uint16_t SEG_NULL_ONE = 0x0100;
inline constexpr uint16_t SEG_AUTO_BINARY = 0x0200;
inline constexpr uint16_t SEG_STOP_AT_NUL = 0x0400;
inline constexpr uint16_t SEG_TYPE_MASK = 0x3800;
inline constexpr uint16_t SEG_TYPE_NUMERIC = 0x3800;
inline constexpr uint16_t SEG_TYPE_SIGNED = 0x2000;
inline constexpr uint16_t SEG_TYPE_AUTO_ZERO = 0x0800;   // automatic number, zero-padded text
inline constexpr uint16_t SEG_TYPE_AUTO_SPACE = 0x1000;  // automatic number, space-padded text

// Limits checked before a value read from a file sizes anything.
inline constexpr int kMaxKeyLength = 250;
inline constexpr int kMaxDataLength = 32767;
inline constexpr int kMaxTreeDepth = 16;
inline constexpr int kMaxExtKeyLength = 127;

// ---- Blocks -----------------------------------------------------------------
inline constexpr uint8_t kBlockIndex = 254;
inline constexpr uint8_t kBlockData = 128;
inline constexpr uint8_t kBlockDataFull = 129;  // space map value only
inline constexpr uint8_t kBlockDictionary = 251;
inline constexpr uint8_t kBlockSpaceMap = 252;
inline constexpr uint8_t kBlockFree = 0;

inline constexpr int kBlkType = 0;
inline constexpr int kBlkOwnAddress = 1;  // 4 bytes; byte 4 = count high byte of big nodes
inline constexpr int kBlkCount = 5;
inline constexpr int kBlkBody = 6;
inline constexpr int kBlockHeaderSize = 6;
inline constexpr int kCipherStart = 5;  // enciphered bytes: 5 .. end

// Index node entries: pointer (4) + key length byte + key bytes.
inline constexpr int kEntryOverhead = 5;
inline constexpr int kMaxNodeEntriesWritten = 255;

// Data and dictionary blocks: free bytes at 6, slot s position at 6 + 2s
// (relative to byte 6, 0 = empty); records packed from the block's end.
inline constexpr int kSlotFree = 6;
inline constexpr int kSlotBase = 6;
inline constexpr int kMaxSlots = 255;
inline constexpr uint16_t kContinuedBit = 0x8000;   // data length bit 15
inline constexpr uint8_t kContinuationMark = 0x80;  // first byte of a continuation part

// Free blocks (direct storage): next free block at bytes 6..9.
inline constexpr int kFreeNext = 6;

// Deleted record slot (direct storage): 0xFF then the negated next address.
inline constexpr uint8_t kDeletedMark = 0xFF;

// Direct storage never grows past this address.
inline constexpr int64_t kDirectAddressLimit = 0x7FFF0000;

// Segment files: ".%03d" appended to the main path.
inline constexpr int kMaxSegmentDescriptors = 32;
inline constexpr char kSegmentMagic[] = "seg]";
inline constexpr char kLinkMagic[] = "lnk]";
inline constexpr int kLinkPathOffset = 8;
inline constexpr int kLinkPathLength = 60;  // bytes 8..67
inline constexpr int64_t kExtendedStrideLimit = 0x7FFFEE00;

// ---- Record compression ------------------------------------------------------
inline constexpr uint8_t kRawRecordCode = 0xF1;  // first code: the data follows unchanged
inline constexpr int kZlibSlack = 30;            // zlib output buffer: data length + 30

// ---- Dictionary entries -------------------------------------------------------
inline constexpr int kDictNext = 0;
inline constexpr int kDictPrevious = 4;
inline constexpr int kDictLength = 8;
inline constexpr int kDictContent = 10;
inline constexpr char kProtectionEntryName[] = "EXT";

// ---- Lock offsets (added to FileControl::lockBase) ------------------------------
inline constexpr int64_t kHeaderLockOffset = 0x100;
inline constexpr int32_t kHeaderLockLength = 1;
// Length of a record lock in blocked storage (record address = block | slot);
// direct storage locks the whole slot.
inline constexpr int32_t kBlockedRecordLockLength = 1;

// ---- Byte helpers ------------------------------------------------------------------
inline uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t getU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline int32_t getI32(const uint8_t* p) {
    return static_cast<int32_t>(getU32(p));
}
inline void putU16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getLE32(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
inline void putLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Block size from the header's code byte (read as signed); 0 when invalid.
inline int32_t blockSizeFromCode(uint8_t code) {
    const int c = static_cast<int8_t>(code);
    if (c < 0) return 0;
    return (c + 1) * 1024;
}

// The change counter's check bytes (253, 254) for a header.
inline void setCounterCheck(uint8_t* header) {
    const uint8_t* c = header + kHdrChangeCounter;
    header[kHdrCounterCheck] = static_cast<uint8_t>(c[0] ^ c[2]);
    header[kHdrCounterCheck + 1] = static_cast<uint8_t>(c[1] ^ c[3]);
}
inline bool counterCheckMatches(const uint8_t* header) {
    const uint8_t* c = header + kHdrChangeCounter;
    return header[kHdrCounterCheck] == (c[0] ^ c[2]) &&
           header[kHdrCounterCheck + 1] == (c[1] ^ c[3]);
}

// ---- Addresses in segment files and the extended form ------------------------
// A block address carries a segment (or, with byte 248 = 255, a region) index
// in bits 8 and up of ((address - 512) mod block size); the rest of the
// address is the block's place inside that segment.  Every segment is laid
// out like the main file: its blocks start at 512, space maps included.
inline int segmentIndexOf(int64_t address, int32_t blockSize) {
    if (address < kPrefixSize || blockSize <= 0) return 0;
    return static_cast<int>(((address - kPrefixSize) % blockSize) >> 8);
}
inline int64_t segmentBaseOf(int64_t address, int32_t blockSize) {
    return address - (int64_t{segmentIndexOf(address, blockSize)} << 8);
}
inline int64_t withSegmentIndex(int64_t base, int index) {
    return base + (int64_t{index} << 8);
}
// Extended form: the largest multiple of (block size - 6) x block size not
// above 0x7FFFEE00, plus 512.  Region i of the file starts at i x stride and,
// like a segment file, keeps its first 512 bytes unused: an address's offset
// is its base plus index x stride.
inline int64_t extendedStride(int32_t blockSize) {
    const int64_t unit = int64_t{blockSize - kBlockHeaderSize} * blockSize;
    return (kExtendedStrideLimit / unit) * unit + kPrefixSize;
}
inline int64_t extendedOffsetOf(int64_t address, int32_t blockSize) {
    return segmentBaseOf(address, blockSize) +
           int64_t{segmentIndexOf(address, blockSize)} * extendedStride(blockSize);
}
// Order of addresses across segments (segment first, then base).
inline int64_t addressOrder(int64_t address, int32_t blockSize) {
    return (int64_t{segmentIndexOf(address, blockSize)} << 32) + segmentBaseOf(address, blockSize);
}

// Record buffer size of a file: external key length + maximum data length + 3,
// plus 4 with blocked storage, plus 1 with compression, at least 5.  This is
// also the slot size of direct storage.
inline int32_t recordBufferSize(int32_t extKeyLength, int32_t maxDataLength, bool blocked,
                                bool compressed) {
    int32_t n = extKeyLength + maxDataLength + 3 + (blocked ? 4 : 0) + (compressed ? 1 : 0);
    return n < 5 ? 5 : n;
}

}  // namespace tnl::keyed
