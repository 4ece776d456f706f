// Creates indexed files: the 512-byte header and, when asked, zero-filled
// records.  Used by the tools and by tests.
#pragma once

#include <cstdint>
#include <string>

namespace tnl::indexed {

struct IndexedFileLayout {
    uint16_t recordLength = 0;
    uint32_t maxRecords = 0;   // 0 = no limit
    uint32_t recordCount = 0;  // records present at creation (zero-filled)
    bool rezidoMagic = false;  // "[Rezido]" instead of "[Zedind]"
    // Field separator: 0x8A by default; another byte is stored in byte 19
    // with flag 0x08; typedFields sets flag 0x10 (no separator).
    int32_t separator = 0x8A;
    bool typedFields = false;
};

// Creates the file (replacing an existing one only with `replace`).  Returns
// 0, or an error number: 7 for a record count above the maximum, 1 when the
// file cannot be created, 19 when writing fails.
int32_t createIndexedFile(const std::string& path, const IndexedFileLayout& layout, bool replace);

}  // namespace tnl::indexed
