/*
 * Implements wildcard directory search. `first` splits the pattern at its last '/' into a folder
 * and a name pattern: "*.ini" gives ".", "/x.dat" gives "/", and "data/" gives "data" with the
 * pattern "*". It then opens the folder and reports the first match. `next` continues reading the
 * same open stream, and the destructor closes it.
 */
#include "platform/dir_search.h"

#include <dirent.h>
#include <fnmatch.h>

namespace tnl::platform {

std::unique_ptr<DirSearch> DirSearch::first(const std::string& pattern, std::string& nameOut) {
    std::string dir = ".";
    std::string pat = pattern;
    auto slash = pattern.find_last_of('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : pattern.substr(0, slash);
        pat = pattern.substr(slash + 1);
    }
    if (pat.empty()) pat = "*";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return nullptr;
    std::unique_ptr<DirSearch> s(new DirSearch());
    s->dir_ = d;
    s->pattern_ = pat;
    // With no match, the search is destroyed here (closing the directory) and null is returned.
    if (!s->next(nameOut)) return nullptr;
    return s;
}

bool DirSearch::next(std::string& nameOut) {
    auto* d = static_cast<DIR*>(dir_);
    while (struct dirent* e = ::readdir(d)) {
        // FNM_PERIOD makes a leading dot match only a literal dot, so "*" skips hidden names, "."
        // and "..".
        if (::fnmatch(pattern_.c_str(), e->d_name, FNM_PERIOD) == 0) {
            nameOut = e->d_name;
            return true;
        }
    }
    return false;
}

DirSearch::~DirSearch() {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

}  // namespace tnl::platform
