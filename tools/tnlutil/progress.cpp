/*
 * Draws one self-overwriting status line on standard error for long work. Updates are throttled:
 * nothing is drawn before the delay, and after that at most one redraw per interval. The newest
 * Progress becomes the active one, so clearActive clears its line before an error line is written.
 * Its destructor clears the line and resets the active pointer only if it still points to itself.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "command_line.h"

namespace tnlutil {

namespace {

// Work shorter than this shows no progress at all.
constexpr std::chrono::milliseconds kDefaultDelay{3000};
// Least time between two redraws.
constexpr std::chrono::milliseconds kRedrawInterval{250};

// TNLUTIL_PROGRESS_DELAY_MS overrides the delay (0 shows progress at once).
std::chrono::milliseconds delay() {
    // Negative or unparsable values fall back to the 3000 ms default.
    if (const char* v = std::getenv("TNLUTIL_PROGRESS_DELAY_MS")) {
        if (auto ms = parseInteger(v); ms && *ms >= 0) return std::chrono::milliseconds(*ms);
    }
    return kDefaultDelay;
}

}  // namespace

Progress* Progress::active_ = nullptr;

Progress::Progress(const char* command, const char* unit)
    : command_(command), unit_(unit), enabled_(::isatty(STDERR_FILENO) == 1) {
    start_ = Clock::now();
    next_ = start_ + delay();
    // A newer Progress replaces an older one as active, so the older one's destructor leaves
    // active_ unchanged.
    active_ = this;
}

Progress::~Progress() {
    clear();
    if (active_ == this) active_ = nullptr;
}

void Progress::clearActive() {
    if (active_ != nullptr) active_->clear();
}

void Progress::update(uint64_t done, uint64_t total) {
    done_ = done;
    // done_ is kept even when nothing is drawn, so step keeps counting.
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    // With the default delay, updates in the first 3 s draw nothing, and after each draw the next
    // one waits 250 ms.
    if (now < next_) return;
    next_ = now + kRedrawInterval;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    // A total of 0 means unknown and drops the "of N" form. The "\r" returns to the start of the
    // line, and "\x1b[K" erases what is left of a longer earlier line.
    if (total != 0)
        std::fprintf(stderr, "\rtnlutil %s: %llu of %llu %s (%lld s)\x1b[K", command_.c_str(),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     unit_.c_str(), static_cast<long long>(seconds));
    else
        std::fprintf(stderr, "\rtnlutil %s: %llu %s (%lld s)\x1b[K", command_.c_str(),
                     static_cast<unsigned long long>(done), unit_.c_str(),
                     static_cast<long long>(seconds));
    std::fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    // The erase is written only after a draw, so a standard error that is not a terminal never
    // receives escape codes.
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace tnlutil
