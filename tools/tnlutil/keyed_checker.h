// Structure check of classic keyed files, done on the file's bytes with the
// engine's layout definitions: block addresses and types, index trees (order,
// end markers, depth), every record reachable once from key 0, alternate keys
// consistent with the records, the record count, space maps (blocked storage)
// or the deleted-slot and free-block chains (direct storage), and the
// dictionary list.
#pragma once

#include <cstdint>
#include <vector>

#include "check_result.h"
#include "progress.h"

namespace tnlutil {

// Checks the bytes of a whole classic keyed file (main file only).  Each
// block and direct-storage record examined is counted in `progress`.
CheckResult checkKeyedImage(const std::vector<uint8_t>& file, Progress* progress = nullptr);

}  // namespace tnlutil
