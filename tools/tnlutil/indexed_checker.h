// Structure check of indexed files: header values against the file's length.
#pragma once

#include <cstdint>
#include <vector>

#include "check_result.h"

namespace tnlutil {

// Checks the bytes of a whole indexed file.
CheckResult checkIndexedImage(const std::vector<uint8_t>& file);

}  // namespace tnlutil
