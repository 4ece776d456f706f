// Indexed files built byte by byte from the layout: 8-byte magic, record
// length (2 bytes), maximum (4), record count (4), flags, separator, zeros to
// offset 512, then the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tnlio.h"

namespace tnl::test {

inline std::string be16(uint32_t v) {
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
inline std::string be32(uint32_t v) {
    return be16(v >> 16) + be16(v & 0xFFFF);
}

inline std::string indexedHeader(uint16_t recordLength, uint32_t maxRecords, uint32_t count,
                                 uint8_t flags = 0, uint8_t separator = 0,
                                 const char* magic = "[Zedind]") {
    std::string h = std::string(magic, 8) + be16(recordLength) + be32(maxRecords) + be32(count);
    h.push_back(static_cast<char>(flags));
    h.push_back(static_cast<char>(separator));
    h.resize(512, '\0');
    return h;
}

// A whole file: header and the records, each padded with zeros to R.
inline std::string indexedFile(uint16_t recordLength, const std::vector<std::string>& records,
                               uint32_t maxRecords = 0, uint8_t flags = 0, uint8_t separator = 0,
                               const char* magic = "[Zedind]") {
    std::string out = indexedHeader(recordLength, maxRecords, static_cast<uint32_t>(records.size()),
                                    flags, separator, magic);
    for (std::string r : records) {
        r.resize(recordLength, '\0');
        out += r;
    }
    return out;
}

// Opens a path in a fresh Environment; the Environment is freed with the scope.
class Opened {
  public:
    explicit Opened(const std::string& path, uint16_t flags = 0) {
        env = ZDK_AllocEnv();
        file = ZDK_OpenExt(env, path.c_str(), nullptr, 0, flags, &err);
    }
    ~Opened() { ZDK_DeAllocEnv(env); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    bool ok() const { return file != ZD_NO_FILE && file != nullptr; }

    ZDEnv* env = nullptr;
    ZDFile* file = nullptr;
    int32_t err = 0;
};

}  // namespace tnl::test
