// INI (profile) files read with the semantics of GetPrivateProfileStringA:
// section and key names compare without regard to case, blanks around names
// and values are trimmed, a null section lists every section name and a null
// key every key of a section (each NUL-terminated, then one extra NUL), and
// the default is returned when the value is absent.  The result is truncated
// to the buffer: a single value to size-1 characters (result size-1), a list
// to size-2 characters plus two NULs (result size-2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tnl::platform {

uint32_t getPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const char* fileName);

// The same data as C++ values, for our own callers.
class ProfileFile {
  public:
    bool load(const std::string& fileName);
    void parse(const std::string& text);
    std::optional<std::string> value(const std::string& section, const std::string& key) const;
    std::vector<std::string> sections() const;
    std::vector<std::string> keys(const std::string& section) const;

  private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const Section* find(const std::string& section) const;
    std::vector<Section> sections_;
};

}  // namespace tnl::platform
