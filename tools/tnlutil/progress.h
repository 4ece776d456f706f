// Progress of long work (loading, dumping, checking) on standard error.  It
// shows only when standard error is a terminal and the work has run for a few
// seconds, is redrawn in place a few times a second, and is cleared when the
// work ends, so that it never mixes with standard output or with error lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tnlutil {

class Progress {
  public:
    // `command` names the subcommand, `unit` what is counted ("records").
    Progress(const char* command, const char* unit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Reports that `done` units are finished (of `total`, 0 when unknown).
    void update(uint64_t done, uint64_t total = 0);
    // Counts one more unit.
    void step() { update(++done_); }
    // Removes the progress line (before an error line, and at the end).
    void clear();
    // Removes the line of the Progress that is running, if any: error
    // reports call it so that an error line starts on a clean line.
    static void clearActive();

  private:
    using Clock = std::chrono::steady_clock;
    std::string command_;
    std::string unit_;
    bool enabled_ = false;
    bool shown_ = false;
    uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point next_;
    static Progress* active_;
};

}  // namespace tnlutil
