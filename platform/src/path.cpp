/*
 * Resolves relative paths against the process's working directory, and joins a directory and a
 * name after turning every backslash into a forward slash. After that conversion, a name with a
 * leading slash is returned without the directory.
 */
#include "platform/path.h"

#include <unistd.h>

#include <vector>

namespace tnl::platform {

std::string currentDirectory() {
    std::vector<char> buf(4096);
    // The buffer holds 4095 characters plus the NUL. A longer working directory, or any getcwd
    // failure, gives an empty string, and resolvePath then returns the path unchanged.
    if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
    return buf.data();
}

std::string resolvePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::string dir = currentDirectory();
    if (dir.empty()) return path;
    if (dir.back() != '/') dir += '/';
    return dir + path;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    std::string n = name;
    for (char& c : n)
        if (c == '\\') c = '/';
    if (!n.empty() && n[0] == '/') return n;
    if (directory.empty()) return n;
    std::string d = directory;
    for (char& c : d)
        if (c == '\\') c = '/';
    if (d.back() != '/') d += '/';
    return d + n;
}

}  // namespace tnl::platform
