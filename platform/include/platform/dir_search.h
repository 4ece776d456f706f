// Directory search with a wildcard pattern (find first / next / close).
#pragma once

#include <memory>
#include <string>

namespace tnl::platform {

class DirSearch {
  public:
    // `pattern` is a path whose last component may hold '*' and '?'.
    static std::unique_ptr<DirSearch> first(const std::string& pattern, std::string& nameOut);
    bool next(std::string& nameOut);
    ~DirSearch();
    DirSearch(const DirSearch&) = delete;
    DirSearch& operator=(const DirSearch&) = delete;

  private:
    DirSearch() = default;
    void* dir_ = nullptr;
    std::string pattern_;
};

}  // namespace tnl::platform
