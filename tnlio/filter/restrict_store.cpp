/*
 * Writes a File's upper key bound and its condition slots, which the filtered read consults.
 * storeCondition fills one slot, which owns its value buffer, and marks the File's conditions as
 * its own and active. clearConditions empties slots from an index; from 0 it also drops ownership
 * and activity. restrictMax is the highest slot stored since the last full clear.
 */
#include "filter/restrict_store.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "filter/condition.h"
#include "filter/number_parser.h"
#include "frame/errors.h"

namespace tnl {

void storeMaxKey(File* f, const void* key, int32_t length) {
    std::memset(f->maxKey, 0, sizeof f->maxKey);
    const int32_t kept = key == nullptr ? 0 : std::clamp(length, 0, kMaxKeyBytes);
    f->maxKeyLen = kept;
    if (kept == 0) return;
    const auto* k = static_cast<const uint8_t*>(key);
    // Example: key 00 41 means no bound and is stored as FF FF; key 00 FF is copied as given.
    const bool noBound = k[0] == 0 && (kept < 2 || k[1] != 0xFF);
    if (noBound)
        std::memset(f->maxKey, 0xFF, static_cast<size_t>(kept));
    else
        std::memcpy(f->maxKey, k, static_cast<size_t>(kept));
}

void storeCondition(File* f, int32_t slot, const ZDRestrictInfo& info) {
    RestrictEntry& e = f->restrict[slot];
    int32_t valueLength = std::max(info.valueLength, 0);
    if (info.value == nullptr) valueLength = 0;
    // Example: a 5-byte value gets 33 bytes, a 40-byte value 41; the extra zeroed byte leaves the
    // value NUL-terminated.
    const int32_t needed = std::max(32, valueLength) + 1;
    if (e.value == nullptr || e.valueCapacity < needed) {
        // The new buffer is obtained before the old one is freed, so if the allocation raises, the
        // slot keeps its previous buffer.
        char* fresh = static_cast<char*>(allocateZeroed(f, static_cast<size_t>(needed)));
        std::free(e.value);
        e.value = fresh;
        e.valueCapacity = needed;
    } else {
        std::memset(e.value, 0, static_cast<size_t>(e.valueCapacity));
    }
    e.field = info.field;
    e.offset = info.offset;
    e.maxLength = info.maxLength;
    e.opFlags = info.opFlags;
    e.decimals = info.decimals;
    e.valueLength = valueLength;
    if (valueLength > 0) std::memcpy(e.value, info.value, static_cast<size_t>(valueLength));
    e.number = 0.0;
    if (e.opFlags & kConditionNumeric) {
        double n = 0.0;
        // A value that fails to parse is kept as NaN, which evaluateCondition turns into a failed
        // record.
        e.number = parseFilterNumber(e.value, static_cast<size_t>(valueLength), n)
                       ? n
                       : std::numeric_limits<double>::quiet_NaN();
    }
    f->restrictOwner = f;
    f->restrictActive = 1;
    f->restrictMax = std::max(f->restrictMax, slot);
}

void clearConditions(File* f, int32_t from) {
    from = std::max(from, 0);
    for (int32_t slot = from; slot < kRestrictSlots; ++slot) {
        RestrictEntry& e = f->restrict[slot];
        e.valueLength = 0;
        if (e.value != nullptr) e.value[0] = 0;
    }
    if (from == 0) {
        f->restrictOwner = nullptr;
        f->restrictActive = 0;
        f->restrictMax = 0;
    } else {
        // Example: with slots up to 7 stored, clearing from 3 leaves restrictMax at 2.
        f->restrictMax = std::min(f->restrictMax, from - 1);
    }
}

}  // namespace tnl
