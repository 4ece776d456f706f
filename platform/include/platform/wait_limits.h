// The waits that the design fixes (record-lock limit, header retries, TLS
// handshake limit) read their limits from here, so that tests can shorten
// them in one place: set TNL_WAIT_SCALE_PERCENT in the environment (for
// example 1 = a hundredth of every limit) or call setWaitScalePercent.
#pragma once

#include <chrono>
#include <cstdint>

namespace tnl::platform {

// 100 = the design's limits unchanged.
void setWaitScalePercent(int percent);
int waitScalePercent();

// A design limit scaled by the current setting (never below 1 ms).
std::chrono::milliseconds scaledLimit(std::chrono::milliseconds designLimit);
// A retry count scaled the same way (never below 1).
int64_t scaledCount(int64_t designCount);

void sleepMs(int64_t milliseconds);

}  // namespace tnl::platform
