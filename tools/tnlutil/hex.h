// Hexadecimal text of byte strings, as tnlutil reads and prints records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tnlutil {

// Lower-case hex of `n` bytes.
std::string toHex(const uint8_t* data, size_t n);
inline std::string toHex(const std::vector<uint8_t>& v) {
    return toHex(v.data(), v.size());
}

// Decodes hex digits of either case; nullopt for an odd count or a non-digit.
std::optional<std::vector<uint8_t>> fromHex(std::string_view text);

// A key given on the command line: "0x..." is hex, anything else the text's
// bytes.  nullopt for bad hex.
std::optional<std::vector<uint8_t>> keyArgument(std::string_view text);

}  // namespace tnlutil
