/*
 * Reads and writes the key description table of a keyed file prefix as 4-byte entries. Segment
 * entries describe one key segment each, an option entry attaches an option word and fill byte to
 * the segment before it, and an end entry closes the table. parseKeyTable decodes the entries and
 * then derives each key's segment range, value length, suffix and uniqueness. encodeKeyTable
 * writes entries in the form parseKeyTable reads, so the creator can check its output by parsing
 * it back.
 */
#include "engines/keyed/key_table.h"

namespace tnl::keyed {

int32_t parseKeyTable(const uint8_t* prefix, KeyTable& out) {
    out = KeyTable{};
    const uint8_t flagsA = prefix[kHdrFlagsA];
    // The header holds kHdrKeyTableEntries entries, and the continuation area adds more only when
    // the flag in flags byte A is set.
    const int total = kHdrKeyTableEntries +
                      ((flagsA & kFlagKeyTableContinues) ? kKeyTableContinuationEntries : 0);
    // Maps a logical entry index to the header table or to the continuation area.
    auto entryAt = [&](int i) {
        return i < kHdrKeyTableEntries
                   ? prefix + kHdrKeyTable + 4 * i
                   : prefix + kKeyTableContinuation + 4 * (i - kHdrKeyTableEntries);
    };

    // A zero fourth byte in the first entry means no segment is described. Key 0 is then a single
    // segment over the external key, whose length is taken from the byte at kHdrExtKeyLength + 1.
    if (entryAt(0)[3] == 0) {
        // No keys described: key 0 is the external key.
        KeySegment s;
        s.field = kFieldExternalKey;
        s.length = prefix[kHdrExtKeyLength + 1];
        if (s.length == 0 || s.length > kMaxExtKeyLength) return 11;
        out.segments.push_back(s);
    } else {
        bool ended = false;
        for (int i = 0; i < total; ++i) {
            const uint8_t* e = entryAt(i);
            if (e[0] == kEntryEnd) {
                ended = true;
                break;
            }
            // An option entry belongs to the latest segment; one that appears before any segment
            // makes the table invalid.
            if (e[0] == kEntryOption) {
                if (out.segments.empty()) return 11;
                KeySegment& s = out.segments.back();
                s.options = static_cast<uint16_t>(e[1] | (e[2] << 8));
                s.fill = e[3];
                continue;
            }
            KeySegment s;
            s.key = e[0] & 0x0F;
            // The offset has 12 bits: the high nibble of byte 0 gives bits 8..11 and byte 2 gives
            // the low byte. With e[0] = 0x32 and e[2] = 0x10, the segment belongs to key 2 at
            // offset 0x310.
            s.offset = static_cast<uint16_t>(((e[0] & 0xF0) << 4) | e[2]);
            s.field = e[1];
            s.length = e[3] & kSegmentLengthMask;
            s.descending = (e[3] & kSegmentDescending) != 0;
            if (s.length == 0) return 11;
            out.segments.push_back(s);
        }
        // Reaching the last entry without an end entry is an error.
        if (!ended) return 11;
    }

    // Per-key derivations; entries of one key are consecutive.
    bool seen[kMaxKeys] = {};
    int previousKey = -1;
    for (int i = 0; i < static_cast<int>(out.segments.size()); ++i) {
        const KeySegment& s = out.segments[i];
        KeyInfo& k = out.keys[s.key];
        if (s.key != previousKey) {
            // A key whose segments are split, as in keys 0, 1, 0, is rejected.
            if (seen[s.key]) return 11;  // a key's entries are not consecutive
            seen[s.key] = true;
            k.firstSegment = i;
            previousKey = s.key;
        }
        ++k.segmentCount;
        k.valueLength += s.length;
        if (s.key == 0 && (s.options & kOptKey0Duplicates)) k.duplicates = true;
        if (s.key != 0 && (s.options & kOptUnique)) k.unique = true;
    }
    while (out.keyCount < kMaxKeys && seen[out.keyCount]) ++out.keyCount;
    if (out.keyCount == 0) return 11;
    for (int n = 0; n < out.keyCount; ++n) {
        KeyInfo& k = out.keys[n];
        // Every key except key 0 carries the 4-byte suffix, and key 0 carries it only with
        // duplicates. Key 0 without duplicates is unique.
        k.hasSuffix = n != 0 || k.duplicates;
        if (n == 0 && !k.duplicates) k.unique = true;
        k.length = k.valueLength + (k.hasSuffix ? 4 : 0);
        if (k.length > kMaxKeyLength) return 11;
        // maxEntrySize ends as the largest key length plus kEntryOverhead.
        if (k.length + kEntryOverhead > out.maxEntrySize)
            out.maxEntrySize = k.length + kEntryOverhead;
    }
    return 0;
}

int encodeKeyTable(const std::vector<KeySegment>& segments, bool key0Duplicates,
                   const std::vector<bool>& uniqueKeys, uint8_t* out, int capacity) {
    int n = 0;
    bool firstOfKey0 = true;
    int previousKey = -1;
    for (const KeySegment& s : segments) {
        const bool firstOfKey = s.key != previousKey;
        previousKey = s.key;
        uint16_t options = s.options;
        // The duplicates flag goes only on key 0's first segment, and the unique flag goes on the
        // first segment of each listed key. Since parseKeyTable ORs options per segment, one mark
        // per key is enough.
        if (s.key == 0 && key0Duplicates && firstOfKey0) options |= kOptKey0Duplicates;
        if (s.key != 0 && firstOfKey && s.key < uniqueKeys.size() && uniqueKeys[s.key])
            options |= kOptUnique;
        if (s.key == 0) firstOfKey0 = false;
        // Capacity is checked before every entry, including option entries and the end entry.
        if (n + 1 > capacity) return -1;
        uint8_t* e = out + 4 * n++;
        // The inverse of the split in parseKeyTable: offset bits 8..11 go to the high nibble of
        // byte 0 and the low byte goes to byte 2.
        e[0] = static_cast<uint8_t>((s.key & 0x0F) | ((s.offset >> 4) & 0xF0));
        e[1] = s.field;
        e[2] = static_cast<uint8_t>(s.offset);
        e[3] = static_cast<uint8_t>((s.length & kSegmentLengthMask) |
                                    (s.descending ? kSegmentDescending : 0));
        // An option entry is written only when it carries something. parseKeyTable defaults
        // options and fill to 0, so leaving it out loses nothing.
        if (options != 0 || s.fill != 0) {
            if (n + 1 > capacity) return -1;
            e = out + 4 * n++;
            e[0] = kEntryOption;
            e[1] = static_cast<uint8_t>(options);
            e[2] = static_cast<uint8_t>(options >> 8);
            e[3] = s.fill;
        }
    }
    if (n + 1 > capacity) return -1;
    uint8_t* e = out + 4 * n++;
    e[0] = kEntryEnd;
    e[1] = e[2] = e[3] = 0xFF;
    return n;
}

}  // namespace tnl::keyed
