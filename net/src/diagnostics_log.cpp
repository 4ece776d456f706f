/*
 * Writes a diagnostics log file named kLogFileName in a configured directory, one formatted line
 * per log_line call, each ended with CRLF. The first line after set_log_directory opens the file
 * lazily and truncates it. log_close closes it, and a later line opens and truncates it again. One
 * mutex guards the directory and the descriptor, so lines from different threads are not
 * interleaved. A separate atomic flag holds the verbose setting.
 */
#include "net/diagnostics_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tnl::net {

namespace {

struct LogState {
    std::mutex mutex;
    std::string directory;
    int fd = -1;
};

LogState& state() {
    static LogState s;
    return s;
}

std::atomic<bool> verboseSwitch{false};

// Retries writes interrupted by a signal and continues after partial writes; any other error or a
// zero-byte write silently drops the rest of the text.
void writeAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void writeText(int fd, const std::string& text) {
    writeAll(fd, text.data(), text.size());
}

// Opens (truncating) the log under the state's lock; false when not
// configured or the file cannot be created.
bool openLocked(LogState& s) {
    // Once the file is open, a changed directory takes effect only after log_close.
    if (s.fd >= 0) return true;
    if (s.directory.empty()) return false;
    std::string path = s.directory;
    if (path.back() != '/') path += '/';
    path += kLogFileName;
    // O_NOFOLLOW refuses a symbolic link as the log file itself.
    s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (s.fd < 0) return false;
    writeText(s.fd, "\r\nOpened Log file\r\n");
    return true;
}

}  // namespace

void set_log_directory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().directory = directory;
}

std::string log_directory() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().directory;
}

void log_line(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The copy is needed because the first vsnprintf consumes args; a line longer than 511 bytes
    // is formatted again from it into a string of exactly the right size.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string line;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data(), line.size(), format, copy);
        line.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    line += "\r\n";

    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!openLocked(s)) return;
    writeText(s.fd, line);
}

void log_close() {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // On a configured log that is not open, this creates the file just to write the closing line.
    if (!openLocked(s)) return;
    writeText(s.fd, "About to close Log file\r\n");
    ::close(s.fd);
    s.fd = -1;
}

void set_verbose(bool on) {
    verboseSwitch.store(on);
}
bool verbose() {
    return verboseSwitch.load();
}

}  // namespace tnl::net
