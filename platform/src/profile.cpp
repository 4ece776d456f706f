/*
 * Reads an INI-style text file into named sections of key/value pairs and answers name-based
 * lookups from them, ignoring case. load reads the whole file and hands the text to parse, which
 * rebuilds sections_ from scratch. find, value, sections and keys all read that list.
 * getPrivateProfileString builds a fresh ProfileFile on every call. It then copies into the
 * caller's buffer either a NUL-separated list of section or key names, or one value, falling back
 * to the default.
 */
#include "platform/profile.h"

#include <strings.h>
#include <fstream>
#include <sstream>

#include <cstring>

namespace tnl::platform {

namespace {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    // An all-blank line gives b == e, so the result is empty and parse skips it.
    return s.substr(b, e - b);
}

// The default value loses its trailing blanks only, as the system call does.
std::string trimTrailing(const std::string& s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(0, e);
}

bool equalNoCase(const std::string& a, const std::string& b) {
    // Equal lengths are checked first, so "Key" and "Keys" never match even though strncasecmp
    // only compares a.size() bytes.
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Copies a list of names as NUL-separated entries with a final extra NUL,
// truncated to the buffer as the system call does.
uint32_t copyList(const std::vector<std::string>& names, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    uint32_t pos = 0;
    for (const auto& n : names) {
        for (char c : n) {
            // Two bytes are always kept free for the closing pair of NULs. With size 5 and names
            // {"ab","c"}, "ab" and its NUL fill positions 0 to 2. At 'c' the check 3 + 2 >= 5
            // holds, so bytes 3 and 4 become NUL and 3 is returned.
            if (pos + 2 >= size) {
                buffer[size - 2] = '\0';
                buffer[size - 1] = '\0';
                return size - 2;
            }
            buffer[pos++] = c;
        }
        // Unlike the check above, this one allows pos + 2 == size: the name's NUL then takes size
        // - 2 and the final NUL at pos lands on size - 1.
        if (pos + 2 > size) {
            buffer[size - 2] = '\0';
            buffer[size - 1] = '\0';
            return size - 2;
        }
        buffer[pos++] = '\0';
    }
    buffer[pos] = '\0';
    if (pos == 0) buffer[1] = '\0';  // an empty list is two NULs
    return pos;
}

uint32_t copyValue(const std::string& v, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    // The value is cut to size - 1 bytes so the NUL fits. For example, "hello" with size 4 gives
    // "hel" and returns 3.
    size_t n = v.size() < size - 1 ? v.size() : size - 1;
    std::memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

}  // namespace

bool ProfileFile::load(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    parse(ss.str());
    return true;
}

void ProfileFile::parse(const std::string& text) {
    sections_.clear();
    std::istringstream in(text);
    std::string line;
    Section* current = nullptr;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        // A header missing its ']' takes the rest of the line as the name. A header whose name
        // matches an earlier section, ignoring case, adds its entries to that section instead of
        // making a new one.
        if (t[0] == '[') {
            auto close = t.find(']');
            std::string name =
                trim(t.substr(1, close == std::string::npos ? t.size() - 1 : close - 1));
            current = nullptr;
            for (auto& s : sections_)
                if (equalNoCase(s.name, name)) current = &s;
            if (current == nullptr) {
                sections_.push_back({name, {}});
                current = &sections_.back();
            }
            continue;
        }
        // Entry lines before the first section header are dropped.
        if (current == nullptr) continue;
        auto eq = t.find('=');
        // A line without '=' becomes a key with an empty value.
        std::string key = trim(eq == std::string::npos ? t : t.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(t.substr(eq + 1));
        // Only one matching pair of outer quotes is removed, so "'x'" stays quoted on the inside
        // and a lone quote is kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        current->entries.emplace_back(key, value);
    }
}

const ProfileFile::Section* ProfileFile::find(const std::string& section) const {
    for (const auto& s : sections_)
        if (equalNoCase(s.name, section)) return &s;
    return nullptr;
}

std::optional<std::string> ProfileFile::value(const std::string& section,
                                              const std::string& key) const {
    const Section* s = find(section);
    if (s == nullptr) return std::nullopt;
    for (const auto& [k, v] : s->entries)
        if (equalNoCase(k, key)) return v;
    return std::nullopt;
}

std::vector<std::string> ProfileFile::sections() const {
    std::vector<std::string> out;
    for (const auto& s : sections_) out.push_back(s.name);
    return out;
}

std::vector<std::string> ProfileFile::keys(const std::string& section) const {
    std::vector<std::string> out;
    if (const Section* s = find(section))
        for (const auto& e : s->entries) out.push_back(e.first);
    return out;
}

uint32_t getPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const char* fileName) {
    ProfileFile file;
    // A null or unreadable file name leaves loaded false. List queries then write an empty list,
    // and value queries fall back to the default.
    bool loaded = fileName != nullptr && file.load(fileName);
    if (section == nullptr)
        return copyList(loaded ? file.sections() : std::vector<std::string>{}, buffer, size);
    if (key == nullptr)
        return copyList(loaded ? file.keys(section) : std::vector<std::string>{}, buffer, size);
    std::optional<std::string> v;
    if (loaded) v = file.value(section, key);
    // A null default counts as empty.
    if (!v) v = trimTrailing(defaultValue != nullptr ? defaultValue : "");
    return copyValue(*v, buffer, size);
}

}  // namespace tnl::platform
