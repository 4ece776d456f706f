// The part of a remote path after "[rmt:": host, ';', port digits, ']' and
// the path on the server.
#pragma once

#include <string>

namespace tnl {

struct RemotePath {
    std::string host;  // at most 126 characters
    int port = 0;      // 1 to 65535
    std::string path;  // at most 255 characters
};

// False when the text is malformed or a part does not fit its field.
bool parseRemotePath(const char* afterPrefix, RemotePath& out);

}  // namespace tnl
