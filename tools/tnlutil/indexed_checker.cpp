/*
 * Checks an indexed file held whole in memory. The header must fit and carry one of the two
 * magics, or the check stops there. After that, the decoded header's flags, record count and
 * record length are compared with each other and with the file's length. Problems and notes are
 * gathered without stopping, and the result reports the header's record count.
 */
#include "indexed_checker.h"

#include <cstring>

#include "engines/indexed/indexed_header.h"

namespace tnlutil {

CheckResult checkIndexedImage(const std::vector<uint8_t>& file) {
    namespace ix = tnl::indexed;
    CheckResult r;
    if (file.size() < static_cast<size_t>(ix::kHeaderBytes)) {
        r.problem("the file is shorter than its 20 header bytes");
        return r;
    }
    if (std::memcmp(file.data(), ix::kMagicZedind, 8) != 0 &&
        std::memcmp(file.data(), ix::kMagicRezido, 8) != 0) {
        r.problem("the magic is neither \"[Zedind]\" nor \"[Rezido]\"");
        return r;
    }
    const ix::Header h = ix::decodeHeader(file.data());
    // The separator byte and typed fields exclude each other; either one alone passes.
    if ((h.flags & ix::kFlagSeparatorByte) && (h.flags & ix::kFlagTypedFields))
        r.problem("flags byte 18 sets both a separator byte and typed fields");
    if (h.flags & ~(ix::kFlagSeparatorByte | ix::kFlagTypedFields))
        r.note("flags byte 18 has bits the library does not use: " + std::to_string(h.flags));
    // A maximum of 0 puts no limit on the record count.
    if (h.maxRecords != 0 && h.recordCount > h.maxRecords)
        r.problem("record count " + std::to_string(h.recordCount) + " exceeds the maximum " +
                  std::to_string(h.maxRecords));
    if (h.recordLength == 0 && h.recordCount != 0)
        r.problem("records of length 0 cannot be stored");
    // This is the offset just past the last counted record; below it is compared with the file's
    // size in both directions.
    const int64_t end = ix::recordOffset(h.recordCount, h.recordLength);
    const auto size = static_cast<int64_t>(file.size());
    if (h.recordCount > 0 && size < end)
        r.problem("the file holds " + std::to_string(size) + " bytes, but " +
                  std::to_string(h.recordCount) + " records of " + std::to_string(h.recordLength) +
                  " bytes end at " + std::to_string(end));
    // Trailing bytes past both the last record and the data start are only noted. With zero
    // records, bytes up to the data start are not counted as extra.
    if (size > end && size > ix::kDataStart)
        r.note("the file has " + std::to_string(size - std::max<int64_t>(end, ix::kDataStart)) +
               " bytes after the last counted record");
    r.records = h.recordCount;
    return r;
}

}  // namespace tnlutil
