// The diagnostics log "tnlsqlsvr.log": one flushed line per message, no
// levels and no time stamps, truncated when a process first writes to it.
//
// Nothing is written until a host names the log's folder with
// set_log_directory (the server does this from its settings). Callers never
// pass a password, logon data or record bytes to log_line.
#pragma once

#include <string>

namespace tnl::net {

inline constexpr const char* kLogFileName = "tnlsqlsvr.log";

// Names the folder of the log; an empty path turns logging off. A log that
// is open stays open until log_close.
void set_log_directory(const std::string& directory);
std::string log_directory();

// Formats one line (printf conventions) and appends it with "\r\n". The
// first line of a run creates the file (truncating it) and writes "\r\n" and
// "Opened Log file\r\n" first.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes "About to close Log file" and closes the file; a later log_line
// opens (and truncates) it again.
void log_close();

// The server's verbose switch: informational lines are written only when on.
void set_verbose(bool on);
bool verbose();

}  // namespace tnl::net
