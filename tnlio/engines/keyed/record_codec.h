// Compression of a stored record's data part: run-length codes or zlib, with
// the raw form (0xF1 then the data unchanged) whenever the encoding would be
// longer than the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tnl::keyed {

// Encodes `n` bytes.  False when zlib is needed but cannot be loaded.
bool encodeRecordData(bool zlib, const uint8_t* data, size_t n, std::vector<uint8_t>& out);
// Decodes `m` stored bytes into at most `limit` bytes.  False when the codes
// are invalid, the result exceeds the limit, or zlib is needed but missing.
bool decodeRecordData(bool zlib, const uint8_t* stored, size_t m, size_t limit,
                      std::vector<uint8_t>& out);

}  // namespace tnl::keyed
