// Builds packed ZDK_read_FIRST requests for tests, byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnl::test {

// Appends fields in the order the request decoder reads them. Every number is written as two
// bytes, high byte first.
class PackedRequest {
  public:
    // Only the low 16 bits of v are written, so 0xFFFF becomes FF FF, which the decoder widens
    // with its sign to -1.
    PackedRequest& u16(int32_t v) {
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
        return *this;
    }
    PackedRequest& raw(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // One condition with its value.
    PackedRequest& condition(int32_t field, int32_t opFlags, const std::string& value,
                             int32_t maxLength = 100, int32_t offset = 0, int32_t decimals = 0) {
        u16(field).u16(offset).u16(maxLength).u16(opFlags).u16(decimals);
        u16(static_cast<int32_t>(value.size()));
        return raw(value);
    }
    PackedRequest& startKey(const std::string& key, int32_t keyNumber = 0) {
        // An empty key writes length 0 and no key bytes, and the decoder then reports no start
        // key.
        u16(key.empty() ? 0 : static_cast<int32_t>(key.size())).u16(keyNumber);
        return raw(key);
    }

    std::vector<uint8_t> bytes;
};

}  // namespace tnl::test
