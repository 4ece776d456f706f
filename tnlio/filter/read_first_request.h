// The packed request of ZDK_read_FIRST: big-endian, a 16-bit condition count;
// per condition six 16-bit values (field number, offset, maximum length,
// operator and flags, decimals, value length) and the value bytes; then a
// 16-bit start key length (0 or negative = empty key), a 16-bit key number and
// the start key bytes.
#pragma once

#include <cstdint>

#include "frame/file.h"
#include "tnlio.h"

namespace tnl {

struct ReadFirstRequest {
    int32_t count = 0;
    ZDRestrictInfo conditions[kRestrictSlots] = {};  // values point into the request
    const uint8_t* startKey = nullptr;
    int32_t startKeyLength = -1;  // -1 = empty key
    int32_t keyNumber = 0;
};

// Decodes and checks the request against the `length` bytes given: a count
// above 50, or any value or key that runs past the end, is refused (false)
// and nothing is read beyond `length`.  Bytes after the start key are ignored.
bool parseReadFirstRequest(const void* data, int32_t length, ReadFirstRequest& out);

}  // namespace tnl
