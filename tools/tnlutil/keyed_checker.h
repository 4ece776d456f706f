// Structure check of classic keyed files, done on the file's bytes with the
// engine's layout definitions: block addresses and types, index trees (order,
// end markers, depth), every record reachable once from key 0, alternate keys
// consistent with the records, the record count, space maps (blocked storage)
// or the deleted-slot and free-block chains (direct storage), and the
// dictionary list.  Segment files (and the extended form of one large file)
// are followed as the engine addresses them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check_result.h"
#include "keyed_file_bytes.h"
#include "progress.h"

namespace tnlutil {

// Checks a classic keyed file from its bytes and those of its segment
// files.  Each block and direct-storage record examined is counted in
// `progress`.
CheckResult checkKeyedBytes(KeyedFileBytes& bytes, Progress* progress = nullptr);

// Checks an in-memory image of a main file; segment files it has are
// reported as not available.
CheckResult checkKeyedImage(const std::vector<uint8_t>& file, Progress* progress = nullptr);

}  // namespace tnlutil
