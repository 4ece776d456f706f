// Slot layout shared by data blocks (type 128) and dictionary blocks (type
// 251): bytes 6..7 hold the free bytes, bytes 6 + 2s and 7 + 2s the position
// of slot s (1..255) relative to byte 6 (0 = empty), and the records are
// packed from the end of the block towards the slot table.  The block's
// count byte (5) is the number of slot table entries.  Blocks are kept
// compact: removing a record closes its gap.
#pragma once

#include <cstdint>
#include <cstring>

#include "engines/keyed/keyed_format.h"

namespace tnl::keyed::slots {

inline int count(const uint8_t* b) {
    return b[kBlkCount];
}
inline int freeBytes(const uint8_t* b) {
    return getU16(b + kSlotFree);
}
inline int position(const uint8_t* b, int s) {
    return getU16(b + kSlotBase + 2 * s);
}
// Absolute offset of slot s's record in the block, or 0 when empty.
inline int recordOffset(const uint8_t* b, int s) {
    const int p = position(b, s);
    return p == 0 ? 0 : kSlotBase + p;
}

inline void initialize(uint8_t* b, int blockSize) {
    b[kBlkCount] = 0;
    putU16(b + kSlotFree, static_cast<uint32_t>(blockSize - kSlotBase - 2));
}

// Bytes of the block used by records.
inline int usedBytes(const uint8_t* b, int blockSize) {
    return blockSize - kSlotBase - 2 - 2 * count(b) - freeBytes(b);
}

inline int emptySlot(const uint8_t* b) {
    for (int s = 1; s <= count(b); ++s)
        if (position(b, s) == 0) return s;
    return 0;
}

// True when a record of `size` bytes fits (with a new slot entry if needed).
inline bool hasRoom(const uint8_t* b, int size) {
    if (emptySlot(b) != 0) return freeBytes(b) >= size;
    return count(b) < kMaxSlots && freeBytes(b) >= size + 2;
}

// Places a record (`size` bytes copied from `record`) in slot `wanted` when
// it is empty (0 = any slot).  Returns the slot, or 0 when it does not fit.
inline int add(uint8_t* b, int blockSize, const uint8_t* record, int size, int wanted = 0) {
    int s = wanted;
    if (s == 0) s = emptySlot(b);
    int extra = 0;
    if (s == 0) s = count(b) + 1;
    if (s > kMaxSlots) return 0;
    if (s > count(b))
        extra = 2 * (s - count(b));
    else if (position(b, s) != 0)
        return 0;
    if (freeBytes(b) < size + extra) return 0;
    const int used = usedBytes(b, blockSize);
    const int at = blockSize - used - size;
    if (extra) {
        for (int k = count(b) + 1; k <= s; ++k) putU16(b + kSlotBase + 2 * k, 0);
        b[kBlkCount] = static_cast<uint8_t>(s);
    }
    std::memcpy(b + at, record, static_cast<size_t>(size));
    putU16(b + kSlotBase + 2 * s, static_cast<uint32_t>(at - kSlotBase));
    putU16(b + kSlotFree, static_cast<uint32_t>(freeBytes(b) - size - extra));
    return s;
}

// Removes slot s's record of `size` bytes and closes the gap; trailing empty
// slot entries are given back.
inline void remove(uint8_t* b, int blockSize, int s, int size) {
    const int at = recordOffset(b, s);
    if (at == 0) return;
    const int low = blockSize - usedBytes(b, blockSize);
    std::memmove(b + low + size, b + low, static_cast<size_t>(at - low));
    std::memset(b + low, 0, static_cast<size_t>(size));
    for (int k = 1; k <= count(b); ++k) {
        const int p = position(b, k);
        if (p != 0 && p + kSlotBase < at)
            putU16(b + kSlotBase + 2 * k, static_cast<uint32_t>(p + size));
    }
    putU16(b + kSlotBase + 2 * s, 0);
    int freed = size;
    int n = count(b);
    while (n > 0 && position(b, n) == 0) {
        --n;
        freed += 2;
    }
    b[kBlkCount] = static_cast<uint8_t>(n);
    putU16(b + kSlotFree, static_cast<uint32_t>(freeBytes(b) + freed));
}

inline bool isEmpty(const uint8_t* b) {
    return count(b) == 0;
}

}  // namespace tnl::keyed::slots
