/*
 * Builds a new indexed file in one pass: it checks the layout, fills a Header, writes the 512-byte
 * head region, extends the file to hold the initial zero-filled records, then syncs and closes. It
 * returns 0 or an error code, and once the file is opened, every path closes it before returning.
 */
#include "engines/indexed/indexed_creator.h"

#include <cstring>
#include <vector>

#include "engines/indexed/indexed_header.h"
#include "frame/errors.h"
#include "platform/file_io.h"

namespace tnl::indexed {

int32_t createIndexedFile(const std::string& path, const IndexedFileLayout& layout, bool replace) {
    // A maxRecords of 0 means no limit, so only a nonzero limit is compared with the starting
    // record count.
    if (layout.maxRecords != 0 && layout.recordCount > layout.maxRecords) return kErrLength;
    if (!layout.typedFields && (layout.separator < 0 || layout.separator > 0xFF)) return kErrLength;

    Header h;
    h.recordLength = layout.recordLength;
    h.maxRecords = layout.maxRecords;
    h.recordCount = layout.recordCount;
    if (layout.typedFields) {
        h.flags = kFlagTypedFields;
    } else if (layout.separator != kDefaultSeparator) {
        h.flags = kFlagSeparatorByte;
        h.separatorByte = static_cast<uint8_t>(layout.separator);
    }
    std::vector<uint8_t> head(static_cast<size_t>(kDataStart), 0);
    std::memcpy(head.data(), layout.rezidoMagic ? kMagicRezido : kMagicZedind, 8);
    encodeHeader(h, head.data());

    const platform::OpenedFile out = platform::createFile(path, replace);
    if (out.result != platform::OpenResult::Ok) return kErrCantOpen;
    bool ok = platform::writeAt(out.fd, head.data(), head.size(), 0);
    // For example, recordCount 3 and R 100 give end 812, and truncateFile grows the file with zero
    // bytes up to there; with recordCount 0, end is 512 and the head write already covers it.
    const int64_t end = recordOffset(layout.recordCount, layout.recordLength);
    if (ok && end > kDataStart) ok = platform::truncateFile(out.fd, static_cast<uint64_t>(end));
    // The sync runs even after a failed write, and either failure yields kErrWriteFailed.
    ok = platform::syncFile(out.fd) && ok;
    platform::closeFile(out.fd);
    return ok ? 0 : kErrWriteFailed;
}

}  // namespace tnl::indexed
