// The indexed engine's File and FileControl: fixed-length records addressed by
// record number, the number doubling as an 8-digit key.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/indexed/indexed_header.h"
#include "frame/file.h"

namespace tnl::indexed {

// Not shared: every open of an indexed file gets its own.
struct IndexedControl : FileControl {
    uint16_t recordLength = 0;     // R: maximum data length and record size
    int32_t recordBufferSize = 0;  // R + 9
    uint32_t maxRecords = 0;
    uint32_t recordCount = 0;
    int32_t separator = kDefaultSeparator;
    uint8_t header[kHeaderBytes] = {};
};

struct IndexedFile : File {
    int32_t position = 0;  // current record number
    // Byte 0: the key length (8); bytes 1-8: the current record number as
    // eight digits; bytes 9 onwards: the record.
    std::vector<uint8_t> recordBuffer;
    uint8_t keyBuffers[4][kKeyEntrySize] = {};

    IndexedControl* ctl() { return static_cast<IndexedControl*>(control); }
};

const FileOps& indexedOps();

}  // namespace tnl::indexed
