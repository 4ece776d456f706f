/*
 * Holds one process-wide percentage that shrinks design time limits and repeat counts. It is first
 * read from TNL_WAIT_SCALE_PERCENT; an unset, unparsable or out-of-range value means 100, and
 * later settings are clamped to 1..100.
 */
#include "platform/wait_limits.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tnl::platform {

namespace {

int initialScale() {
    const char* v = std::getenv("TNL_WAIT_SCALE_PERCENT");
    if (v == nullptr) return 100;
    int p = std::atoi(v);
    return p >= 1 && p <= 100 ? p : 100;
}

std::atomic<int>& scale() {
    // A function-local static reads the environment once, on first use.
    static std::atomic<int> s{initialScale()};
    return s;
}

}  // namespace

void setWaitScalePercent(int percent) {
    scale() = percent < 1 ? 1 : (percent > 100 ? 100 : percent);
}

int waitScalePercent() {
    return scale();
}

std::chrono::milliseconds scaledLimit(std::chrono::milliseconds designLimit) {
    // For example, 250 ms at 30 percent gives 75 ms. 2 ms at 10 percent gives 0, which is raised
    // to the floor of 1 ms.
    auto ms = designLimit.count() * scale() / 100;
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

int64_t scaledCount(int64_t designCount) {
    int64_t n = designCount * scale() / 100;
    return n < 1 ? 1 : n;
}

void sleepMs(int64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tnl::platform
