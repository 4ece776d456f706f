/*
 * Builds the initial image of a keyed file in memory from a schema and writes it to disk in one
 * go. buildKeyedFileImage validates the schema, fills the prefix with the header fields and the
 * encoded key table, and parses that table back to check it. It then appends a space-map block for
 * blocked files and a dictionary block when there are entries or a password, and finally records
 * the end-of-file offset. createKeyedFile writes the image at offset 0 and syncs it. Errors are 7
 * for a bad schema, 13 when the dictionary does not fit, 42 on EMFILE, and 1 for other I/O
 * failures.
 */
#include "engines/keyed/keyed_creator.h"

#include <cerrno>
#include <ctime>

#include "engines/keyed/key_table.h"
#include "engines/keyed/keyed_protection.h"
#include "engines/keyed/slot_block.h"
#include "platform/file_io.h"

namespace tnl::keyed {

namespace {

// Each field becomes one length byte followed by its bytes, so {"EXT", {}} gives 3, 'E', 'X', 'T',
// 0.
std::vector<uint8_t> fieldsOf(const std::vector<std::vector<uint8_t>>& fields) {
    std::vector<uint8_t> out;
    for (const auto& f : fields) {
        out.push_back(static_cast<uint8_t>(f.size()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

}  // namespace

int32_t buildKeyedFileImage(const KeyedSchema& s, std::vector<uint8_t>& image) {
    const int32_t bs = s.blockSize;
    // Block sizes run from 1 KiB to 128 KiB in steps of 1024 and are stored as bs / 1024 - 1, so
    // 4096 is stored as 3.
    if (bs < 1024 || bs % 1024 != 0 || bs > 128 * 1024) return 7;
    if (s.extKeyLength < 0 || s.extKeyLength > kMaxExtKeyLength) return 7;
    if (s.maxDataLength < 0 || s.maxDataLength > kMaxDataLength) return 7;
    if (s.longRecords && !s.blocked) return 7;
    if (s.fillThreshold < 0 || s.fillThreshold > 100) return 7;
    // A negative separator means none, and typed fields may not have one.
    if (s.separator > 255 || (s.typedFields && s.separator >= 0)) return 7;
    // Without segments, key 0 falls back to the external key, which must then have a length.
    if (s.segments.empty() && s.extKeyLength == 0) return 7;
    if (!s.password.empty() && (s.protectionMode < 0 || s.protectionMode > 255)) return 7;

    image.assign(kPrefixSize, 0);
    uint8_t* h = image.data();
    std::memcpy(h, kMagic, 8);
    putU16(h + kHdrMaxDataLength, static_cast<uint32_t>(s.maxDataLength));
    putU32(h + kHdrMaxRecords, s.maxRecords);
    putU16(h + kHdrExtKeyLength, static_cast<uint32_t>(s.extKeyLength));
    uint32_t serial = s.serial;
    // A zero serial is replaced by the current time.
    if (serial == 0) serial = static_cast<uint32_t>(std::time(nullptr));
    putU32(h + kHdrSerial, serial);
    h[kHdrBlockSizeCode] = static_cast<uint8_t>(bs / 1024 - 1);
    uint8_t flagsA = kFlagCounterCheck;
    if (s.blocked) flagsA |= kFlagBlocked;
    if (s.paddedKeys) flagsA |= kFlagPaddedKeys;
    if (s.typedFields) flagsA |= kFlagTypedFields;
    if (s.separator >= 0) {
        flagsA |= kFlagSeparatorByte;
        h[kHdrSeparator] = static_cast<uint8_t>(s.separator);
    }
    uint8_t flagsB = 0;
    if (s.compression == Compression::RunLength) flagsB |= kFlagRunLength;
    if (s.compression == Compression::Zlib) flagsB |= kFlagZlib;
    if (s.longRecords) flagsB |= kFlagLongRecords;
    h[kHdrFlagsB] = flagsB;
    h[kHdrFillThreshold] = static_cast<uint8_t>(s.fillThreshold);

    // Key description table: 32 entries in the header, 64 more at 256.
    std::vector<KeySegment> segments;
    for (const SegmentSchema& g : s.segments) {
        if (g.key < 0 || g.key >= kMaxKeys || g.length < 1 || g.length > 127 || g.offset < 0 ||
            g.offset > 0xFFF || g.field < 0 || g.field > 255)
            return 7;
        KeySegment k;
        k.key = static_cast<uint8_t>(g.key);
        k.field = static_cast<uint8_t>(g.field);
        k.offset = static_cast<uint16_t>(g.offset);
        k.length = static_cast<uint8_t>(g.length);
        k.descending = g.descending;
        k.options = g.options;
        k.fill = g.fill;
        segments.push_back(k);
    }
    uint8_t table[4 * (kHdrKeyTableEntries + kKeyTableContinuationEntries)] = {};
    std::vector<bool> unique(kMaxKeys, false);
    for (int k : s.uniqueKeys) {
        // Only keys 1..15 can be marked unique; key 0's uniqueness follows from the duplicates
        // setting.
        if (k < 1 || k >= kMaxKeys) return 7;
        unique[static_cast<size_t>(k)] = true;
    }
    if (!segments.empty()) {
        const int n = encodeKeyTable(segments, s.key0Duplicates, unique, table,
                                     kHdrKeyTableEntries + kKeyTableContinuationEntries);
        if (n < 0) return 7;
        std::memcpy(h + kHdrKeyTable, table, 4 * kHdrKeyTableEntries);
        if (n > kHdrKeyTableEntries) {
            h[kHdrFlagsA] |= kFlagKeyTableContinues;
            // The flag must also go into flagsA, because the header byte is overwritten from
            // flagsA below.
            flagsA |= kFlagKeyTableContinues;
            std::memcpy(h + kKeyTableContinuation, table + 4 * kHdrKeyTableEntries,
                        4 * kKeyTableContinuationEntries);
        }
    } else {
        // With no segments, entry 0 stays all zero, which parseKeyTable reads as "external key
        // only", and entry 1 ends the table.
        h[kHdrKeyTable + 4] = kEntryEnd;
    }
    h[kHdrFlagsA] = flagsA;
    KeyTable parsed;
    // Parsing the table back catches bad combinations such as split keys or over-long keys.
    if (parseKeyTable(h, parsed) != 0) return 7;
    // A block must hold at least two of the largest entries plus the block header.
    if (2 * parsed.maxEntrySize + kBlockHeaderSize > bs) return 7;
    setCounterCheck(h);

    int64_t eof = kPrefixSize;
    // In a blocked file, a space-map block follows the prefix directly and records its own address
    // and its own type in the first body byte.
    if (s.blocked) {
        std::vector<uint8_t> map(static_cast<size_t>(bs), 0);
        map[kBlkType] = kBlockSpaceMap;
        putU32(map.data() + kBlkOwnAddress, kPrefixSize);
        map[kBlkBody] = kBlockSpaceMap;
        image.insert(image.end(), map.begin(), map.end());
        eof += bs;
    }

    // Dictionary entries, with "EXT" after them (never as entry 0).
    std::vector<std::vector<uint8_t>> entries = s.dictionary;
    if (!s.password.empty()) {
        // The "EXT" entry must not be entry 0, so an entry holding a single zero byte is inserted
        // first when the dictionary is empty.
        if (entries.empty()) entries.push_back({0});
        std::vector<uint8_t> field3 =
            buildPasswordField(reinterpret_cast<const uint8_t*>(s.password.data()),
                               static_cast<int>(s.password.size()), s.protectionMode);
        if (field3.size() > 255) return 7;
        uint8_t check[2];
        // The check value is derived from the password field and the header's serial bytes, which
        // were written above.
        putU16(check, passwordCheckValue(field3.data(), static_cast<int>(field3.size()),
                                         image.data() + kHdrSerial));
        entries.push_back(fieldsOf({{'E', 'X', 'T'}, {}, field3, {check[0], check[1]}}));
    }
    if (!entries.empty()) {
        const int64_t block = eof;
        std::vector<uint8_t> d(static_cast<size_t>(bs), 0);
        d[kBlkType] = kBlockDictionary;
        putU32(d.data() + kBlkOwnAddress, static_cast<uint32_t>(block));
        slots::initialize(d.data(), bs);
        const size_t n = entries.size();
        if (n > kMaxSlots) return 13;
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> e(kDictContent + entries[i].size());
            // Entry addresses are the block offset ORed with a 1-based slot number, so entry i
            // sits in slot i + 1. Entries are chained both ways, with 0 ending the chain at each
            // end.
            const int64_t next = i + 1 < n ? block | static_cast<int64_t>(i + 2) : 0;
            const int64_t previous = i > 0 ? block | static_cast<int64_t>(i) : 0;
            putU32(e.data() + kDictNext, static_cast<uint32_t>(next));
            putU32(e.data() + kDictPrevious, static_cast<uint32_t>(previous));
            putU16(e.data() + kDictLength, static_cast<uint32_t>(e.size()));
            std::copy(entries[i].begin(), entries[i].end(), e.begin() + kDictContent);
            // Entries must land in slots in order, or the computed chain addresses would be wrong.
            if (slots::add(d.data(), bs, e.data(), static_cast<int>(e.size())) !=
                static_cast<int>(i + 1))
                return 13;
        }
        // The header points to the first dictionary entry, slot 1.
        putU32(image.data() + kHdrDictionary, static_cast<uint32_t>(block | 1));
        // The second body byte of the space map marks the dictionary block.
        if (s.blocked) image[kPrefixSize + kBlkBody + 1] = kBlockDictionary;
        image.insert(image.end(), d.begin(), d.end());
        eof += bs;
    }
    putU32(image.data() + kHdrEndOfFile, static_cast<uint32_t>(eof));
    return 0;
}

int32_t createKeyedFile(const std::string& path, const KeyedSchema& schema, bool overwrite) {
    std::vector<uint8_t> image;
    if (int32_t e = buildKeyedFileImage(schema, image)) return e;
    platform::OpenedFile o = platform::createFile(path, overwrite);
    // Running out of descriptors is reported as 42, and any other create failure as 1.
    if (o.result != platform::OpenResult::Ok) return o.sysErrno == EMFILE ? 42 : 1;
    const bool ok =
        platform::writeAt(o.fd, image.data(), image.size(), 0) && platform::syncFile(o.fd);
    // The descriptor is closed whether or not the write and sync succeeded.
    platform::closeFile(o.fd);
    return ok ? 0 : 1;
}

}  // namespace tnl::keyed
