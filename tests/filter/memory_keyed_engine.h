// A tiny keyed engine over an in-memory record list, for testing the shared
// filtered read without a file: sorted keys, an external key of fixed length
// in front of the data, a stored key form (upper case) that keyAdjust
// produces, and the fileMode answers the filtered read uses.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/file.h"

namespace tnl::test {

struct MemoryRecord {
    std::string key;  // stored form (upper case), externalKeyLength bytes at most
    std::string data;
};

struct MemoryKeyedFile : File {
    std::vector<MemoryRecord> records;  // sorted by key
    int32_t externalKeyLength = 4;
    int32_t separator = 0x8A;
    int32_t index = -1;             // current record, -1 = none
    bool afterMiss = false;         // the last seek found no exact key
    int32_t reads = 0;              // read slot calls
    int32_t keyAdjusts = 0;         // keyAdjust slot calls
    int32_t failReadsWith = 0;      // raise this number from every read
    int32_t failKeyAdjustWith = 0;  // raise this number from keyAdjust
    std::string currentKey;         // stored key of the current record
};

struct MemoryFileDeleter {
    void operator()(MemoryKeyedFile* f) const;
};
using MemoryFilePtr = std::unique_ptr<MemoryKeyedFile, MemoryFileDeleter>;

MemoryFilePtr makeMemoryFile(std::vector<MemoryRecord> records, int32_t externalKeyLength = 4,
                             int32_t separator = 0x8A);

}  // namespace tnl::test
