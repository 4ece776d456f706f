// Current directory and path resolution.
#pragma once

#include <string>

namespace tnl::platform {

// The current directory, or an empty string when it cannot be read.
std::string currentDirectory();

// A path that begins with '/' is full; any other is joined to the current
// directory with one '/'.  Nothing else is rewritten (there are no drive
// letters and no short names on this platform).
std::string resolvePath(const std::string& path);

// Joins a directory and a name as written in dictionaries and INI files,
// which may come from Windows: a backslash counts as a separator.
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace tnl::platform
