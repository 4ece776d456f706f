// Creation of new, empty classic keyed files from a schema.  The library
// itself never creates data files; tools and tests use this API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/keyed/keyed_format.h"

namespace tnl::keyed {

struct SegmentSchema {
    int key = 0;           // 0..15
    int field = 0xFF;      // 0xFF external key, 0 whole data, n the n-th field
    int offset = 0;        // 0..4095
    int length = 1;        // 1..127
    uint16_t options = 0;  // SEG_* bits
    uint8_t fill = 0;      // fill value; decimals of numeric-text segments
    bool descending = false;
};

enum class Compression { None, RunLength, Zlib };

struct KeyedSchema {
    int32_t blockSize = 1024;  // a multiple of 1024, at most 128 KiB
    bool blocked = true;       // blocked record storage, else direct slots
    Compression compression = Compression::None;
    bool typedFields = false;   // length-prefixed fields instead of a separator
    int separator = -1;         // -1: the default separator 0x8A
    int32_t extKeyLength = 0;   // 0..127
    int32_t maxDataLength = 0;  // 0..32767
    uint32_t maxRecords = 0;    // 0 = no limit
    bool longRecords = false;   // records may exceed the maximum (blocked only)
    bool paddedKeys = false;
    int fillThreshold = 10;               // percent
    std::vector<SegmentSchema> segments;  // empty: key 0 is the external key
    bool key0Duplicates = false;
    std::vector<int> uniqueKeys;                   // alternate keys (1..15) that refuse duplicates
    std::vector<std::vector<uint8_t>> dictionary;  // entry contents, in order
    std::string password;                          // empty: no password
    int protectionMode = 0;                        // 0..3 (with a password)
    uint32_t serial = 0;                           // 0: the creation time
};

// Writes a new file at `path` (refused when it exists unless `overwrite`).
// Returns 0, 7 for a schema the format cannot express, 13 when the
// dictionary does not fit one block, 1 when the file cannot be created or
// written, 42 when no descriptor is left.
int32_t createKeyedFile(const std::string& path, const KeyedSchema& schema, bool overwrite = false);

// The 512-byte prefix and the first blocks the creator would write, without
// touching the file system (tests and tools).
int32_t buildKeyedFileImage(const KeyedSchema& schema, std::vector<uint8_t>& image);

}  // namespace tnl::keyed
