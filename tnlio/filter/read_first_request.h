// The packed request of ZDK_read_FIRST: big-endian, a 16-bit condition count;
// per condition six 16-bit values (field number, offset, maximum length,
// operator and flags, decimals, value length) and the value bytes; then a
// 16-bit start key length (0 or negative = empty key), a 16-bit key number and
// the start key bytes.
//
// Every 16-bit value is a two's-complement number widened with its sign, as
// the start key length's "negative = empty" shows.  So a value length of
// 0x8000 or more counts as 0 (no value: the evaluation stops there and the
// record passes), and an operator word with the numeric flag 0x8000 arrives
// as 0xFFFF8xxx: the operator keeps its low bits, and the sign bits include
// 0x10000, so a numeric condition sent this way always lets an empty field
// count as equal to an all-'0' value ("n= 0" and "n<= 0" match empty fields,
// "n< 0" and "n> 0" do not).  A caller that sends the operator word without
// 0x8000 gets a text comparison and no empty-field rule.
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
