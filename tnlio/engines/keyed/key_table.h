// The key description table of a classic keyed file, decoded into per-key
// segment lists and the sizes derived from them.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/keyed/keyed_format.h"

namespace tnl::keyed {

struct KeySegment {
    uint8_t key = 0;      // key number 0..15
    uint8_t field = 0;    // 0xFF external key, 0 whole data, n the n-th field
    uint16_t offset = 0;  // 12 bits
    uint8_t length = 0;   // 1..127
    bool descending = false;
    uint16_t options = 0;  // option word (0 without an option entry)
    uint8_t fill = 0;      // fill value; decimals of numeric-text segments
};

struct KeyInfo {
    int firstSegment = 0;
    int segmentCount = 0;
    int valueLength = 0;  // sum of the segment lengths
    int length = 0;       // stored key length: value + 4-byte suffix when present
    bool hasSuffix = false;
    bool duplicates = false;  // key 0 with duplicates (automatic-number suffix)
    bool unique = false;      // a value may exist only once
};

struct KeyTable {
    std::vector<KeySegment> segments;
    KeyInfo keys[kMaxKeys];
    int keyCount = 0;
    int maxEntrySize = 0;  // largest key length + 5
};

// Decodes the table of a 512-byte prefix.  Returns 0, or 11 when the table
// has no end, a bad entry or a key longer than 250 bytes.
int32_t parseKeyTable(const uint8_t* prefix, KeyTable& out);

// Encodes segment and option entries (with the end entry) for the creator.
// Returns the number of 4-byte entries written, or -1 when more than
// `capacity` entries would be needed.
int encodeKeyTable(const std::vector<KeySegment>& segments, bool key0Duplicates,
                   const std::vector<bool>& uniqueKeys, uint8_t* out, int capacity);

}  // namespace tnl::keyed
