/*
 * Splits "host;port]path" into a RemotePath, and writes into out only after every part has passed
 * its check, so a false return leaves out as it was.
 */
#include "frame/remote_path.h"

#include <cstring>

namespace tnl {

bool parseRemotePath(const char* text, RemotePath& out) {
    const char* semi = std::strchr(text, ';');
    if (semi == nullptr) return false;
    const size_t hostLen = static_cast<size_t>(semi - text);
    if (hostLen == 0 || hostLen > 126) return false;
    const char* p = semi + 1;
    int port = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Stopping after five digits keeps port from overflowing. For example "h;8080]/d" gives
        // host "h", port 8080 and path "/d".
        if (++digits > 5) return false;
        port = port * 10 + (*p - '0');
        ++p;
    }
    if (digits == 0 || *p != ']' || port < 1 || port > 65535) return false;
    const char* path = p + 1;
    const size_t pathLen = std::strlen(path);
    if (pathLen == 0 || pathLen > 255) return false;
    out.host.assign(text, hostLen);
    out.port = port;
    out.path.assign(path, pathLen);
    return true;
}

}  // namespace tnl
