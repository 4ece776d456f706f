// Storing the upper key bound and the filter conditions of a File.
#pragma once

#include <cstdint>

#include "frame/file.h"
#include "tnlio.h"

namespace tnl {

// Stores the upper bound: at most 256 bytes are kept.  A key whose first byte
// is 0 and whose second is not 0xFF (a one-byte key of 0 included) means "no
// bound" and is stored as all 0xFF.
void storeMaxKey(File* f, const void* key, int32_t length);

// Stores one condition in slot 0 to 49 (the caller checked the index).  The
// value buffer holds max(32, value length) + 1 bytes; a negative value length
// counts as 0.  A numeric value that does not parse is kept as NaN, which
// makes every record fail the condition.  Raises 8 when memory runs out.
void storeCondition(File* f, int32_t slot, const ZDRestrictInfo& info);

// Clears the conditions of slots `from` to 49 (their value length becomes 0,
// which ends an evaluation there); with `from` 0 the File has no conditions
// any more.
void clearConditions(File* f, int32_t from);

}  // namespace tnl
