// Record storage: direct slots with the deleted chain, and blocked storage
// with data blocks, space maps and continuation parts; record compression.
#include <algorithm>
#include <cstring>

#include "engines/keyed/keyed_file.h"
#include "engines/keyed/record_codec.h"
#include "engines/keyed/slot_block.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/record_locks.h"

namespace tnl::keyed {

// Blocked records lock a fixed span; direct records lock their whole slot.
int32_t recordLockLength(const KeyedControl* c) {
    return c->blocked ? kBlockedRecordLockLength : c->recordSize;
}

// The buffer is zero-filled first, so bytes the key value leaves unwritten are zero. For keys
// other than 0, an empty value returns 0 instead of a length. Key 0 with duplicates appends the
// auto number after the value, other keys append the record address, and key 0 without duplicates
// stores the value alone.
int buildStoredKey(KeyedFile* f, int key, const Record& r, int64_t address, uint32_t autoNumber,
                   uint8_t* out) {
    KeyedControl* c = f->ctl();
    const KeyInfo& k = c->table.keys[key];
    std::memset(out, 0, static_cast<size_t>(k.length));
    const int value = buildKeyValue(c->table, c->format, key, r.view(), out);
    if (value == 0 && key != 0) return 0;
    if (key == 0 && k.duplicates)
        putU32(out + k.valueLength, autoNumber);
    else if (key != 0)  // key-only files have no record address to append
        putU32(out + k.valueLength, c->keyOnly ? 0u : static_cast<uint32_t>(address));
    return k.length;
}

namespace {

// One byte for the external length and the continuation mark, the external key padded to its fixed
// length, and a 16-bit length word.
int partHeaderSize(const KeyedControl* c) {
    return 1 + c->extKeyLength + 2;
}

// The biggest stored part a block can take (one slot in an empty block).
int maxPartSize(const KeyedControl* c) {
    return c->blockSize - kSlotBase - 2 - 2;
}

// Parses the part at `at` in block b; returns its size, or 0 when damaged.
int partSize(const KeyedControl* c, const uint8_t* b, int at, int& dataLength, bool& continued) {
    const int head = partHeaderSize(c);
    if (at < kSlotBase + 2 || at + head > c->blockSize) return 0;
    const uint16_t word = getU16(b + at + 1 + c->extKeyLength);
    continued = (word & kContinuedBit) != 0;
    dataLength = word & 0x7FFF;
    const int size = head + dataLength + (continued ? 4 : 0);
    if (at + size > c->blockSize) return 0;
    return size;
}

// Appends rather than replaces, so readBlocked can concatenate parts into one buffer. Compressed
// parts are decoded within `limit`; a decode failure fails the file.
void decodePart(KeyedFile* f, const uint8_t* stored, int length, std::vector<uint8_t>& out,
                size_t limit) {
    KeyedControl* c = f->ctl();
    if (!c->compressed) {
        out.insert(out.end(), stored, stored + length);
        return;
    }
    std::vector<uint8_t> decoded;
    if (!decodeRecordData(c->zlib, stored, length, limit, decoded)) fail(f, 30);
    out.insert(out.end(), decoded.begin(), decoded.end());
}

std::vector<uint8_t> encodePart(KeyedFile* f, const uint8_t* data, int length) {
    KeyedControl* c = f->ctl();
    if (!c->compressed) return std::vector<uint8_t>(data, data + length);
    std::vector<uint8_t> out;
    if (!encodeRecordData(c->zlib, data, static_cast<size_t>(length), out)) fail(f, 30);
    return out;
}

// The slot must start at or after the prefix and end within the end-of-file. Its first byte is
// either the deleted mark or the external length. Uncompressed lengths are checked against maxData
// before decoding, compressed ones after.
void readDirect(KeyedFile* f, int64_t address, Record& out) {
    KeyedControl* c = f->ctl();
    const int32_t slot = c->recordSize;
    if (address < kPrefixSize || address + slot > int64_t{headerU32(c, kHdrEndOfFile)}) fail(f, 32);
    std::vector<uint8_t> buf(static_cast<size_t>(slot));
    if (!readSlot(f, address, buf.data(), slot)) fail(f, 16);
    if (buf[0] == kDeletedMark) fail(f, 11);
    if (buf[0] > c->extKeyLength) fail(f, 12);
    const int head = partHeaderSize(c);
    const int length = getU16(buf.data() + 1 + c->extKeyLength);
    if (!c->compressed && length > c->maxData) fail(f, 13);
    if (head + length > slot) fail(f, 27);
    out.extLength = buf[0];
    out.extKey.assign(buf.begin() + 1, buf.begin() + 1 + c->extKeyLength);
    out.data.clear();
    decodePart(f, buf.data() + head, length, out.data, static_cast<size_t>(c->maxData));
    if (static_cast<int>(out.data.size()) > c->maxData) fail(f, 13);
}

// An address carries the block address in its upper bits and the slot number in its low byte. The
// walk follows next-part addresses until one is 0.
void readBlocked(KeyedFile* f, int64_t address, Record& out) {
    KeyedControl* c = f->ctl();
    const int64_t limit = static_cast<int64_t>(std::max(c->maxData, c->blockSize));
    out.data.clear();
    int64_t part = address;
    for (int n = 0; part != 0; ++n) {
        // Fails after 0x10001 parts, so a chain that loops back on itself cannot run forever.
        if (n > 0x10000) fail(f, 20);
        const int s = static_cast<int>(part & 0xFF);
        if (s == 0) fail(f, n == 0 ? 3 : 20);
        CachedBlock* b = readBlock(f, part & ~int64_t{0xFF}, kBlockData);
        const uint8_t* d = b->data.data();
        if (s > slots::count(d)) fail(f, n == 0 ? 3 : 20);
        const int at = slots::recordOffset(d, s);
        if (at == 0) fail(f, n == 0 ? 3 : 20);
        int length = 0;
        bool continued = false;
        const int size = partSize(c, d, at, length, continued);
        if (size == 0) fail(f, 9);
        const bool isContinuation = (d[at] & kContinuationMark) != 0;
        // Only the head part lacks the continuation mark, so an address pointing into the middle
        // of a record is rejected here.
        if (isContinuation != (n > 0)) fail(f, n == 0 ? 3 : 20);
        if (n == 0) {
            if ((d[at] & 0x7F) > c->extKeyLength) fail(f, 12);
            out.extLength = d[at] & 0x7F;
            out.extKey.assign(d + at + 1, d + at + 1 + c->extKeyLength);
            if (!c->compressed && length > c->recordSize) fail(f, 13);
        }
        const uint8_t* stored = d + at + partHeaderSize(c);
        // The next-part address sits right after the stored bytes, so it is read before they are
        // decoded.
        const int64_t next = continued ? getU32(stored + length) : 0;
        decodePart(f, stored, length, out.data, static_cast<size_t>(limit));
        // Unless long records are enabled, the concatenated data may not exceed maxData.
        if (!(c->flags & kCtlLongRecords) && static_cast<int>(out.data.size()) > c->maxData)
            fail(f, 13);
        part = next;
    }
}

// Marks a data block full or with room in its space map.
void updateMap(KeyedFile* f, CachedBlock* b) {
    KeyedControl* c = f->ctl();
    const uint8_t* d = b->data.data();
    const int threshold = c->prefix[kHdrFillThreshold];
    // Full: 255 slot-table entries (even when some are empty again), or free
    // bytes below the fill threshold.
    const bool full = slots::count(d) >= kMaxSlots ||
                      int64_t{slots::freeBytes(d)} * 100 < int64_t{threshold} * c->payload;
    setMapEntry(f, b->address, full ? kBlockDataFull : kBlockData);
    if (!full)
        c->dataHint = b->address;
    else if (c->dataHint == b->address)
        c->dataHint = 0;
}

// A data block with room for `size` bytes.
CachedBlock* dataBlockWithRoom(KeyedFile* f, int size) {
    // The hinted block is tried first. Then the space maps are scanned from the header's map hint;
    // after 8 blocks marked as having room turn out too small for `size`, the scan gives up and a
    // fresh, initialised data block is allocated.
    KeyedControl* c = f->ctl();
    if (c->dataHint != 0) {
        CachedBlock* b = readBlock(f, c->dataHint, -1);
        if (b->data[kBlkType] == kBlockData && slots::hasRoom(b->data.data(), size)) return b;
    }
    const int32_t bs = c->blockSize;
    const int64_t eof = headerU32(c, kHdrEndOfFile);
    int64_t map = headerU32(c, kHdrDataMapHint);
    if (map < kPrefixSize) map = kPrefixSize;
    int tooFull = 0;
    for (; addressOrder(map, bs) < addressOrder(eof, bs) && tooFull < 8 &&
           segmentIndexOf(map, bs) <= highestSegmentIndex(c);
         map = nextMapAddress(c, map)) {
        // Scan the map's bytes for data blocks with room.  The map is fetched
        // again after each candidate: reading the candidate may have reused
        // the map's cache buffer.
        for (int i = 1; i < c->payload && tooFull < 8; ++i) {
            const uint8_t* body = readBlock(f, map, kBlockSpaceMap)->data.data() + kBlkBody;
            const void* hit =
                std::memchr(body + i, kBlockData, static_cast<size_t>(c->payload - i));
            if (hit == nullptr) break;
            // Jumps i to the match; the loop's ++i then moves past it for the next search.
            i = static_cast<int>(static_cast<const uint8_t*>(hit) - body);
            const int64_t address = map + int64_t{i} * bs;
            if (addressOrder(address, bs) >= addressOrder(eof, bs)) break;
            CachedBlock* b = readBlock(f, address, kBlockData);
            if (slots::hasRoom(b->data.data(), size)) return b;
            ++tooFull;
        }
    }
    CachedBlock* b = allocateBlock(f, kBlockData);
    slots::initialize(b->data.data(), c->blockSize);
    return b;
}

// Stores one part in blocked storage; returns its address.
int64_t storePart(KeyedFile* f, const std::vector<uint8_t>& part, int64_t preferBlock,
                  int preferSlot) {
    KeyedControl* c = f->ctl();
    CachedBlock* b = nullptr;
    // The preferred block is kept if it has room for a new slot, or if the preferred slot exists,
    // is empty and the block's free bytes suffice to reuse that slot entry.
    if (preferBlock != 0) {
        b = readBlock(f, preferBlock, kBlockData);
        if (!slots::hasRoom(b->data.data(), static_cast<int>(part.size())) &&
            !(preferSlot != 0 && preferSlot <= slots::count(b->data.data()) &&
              slots::position(b->data.data(), preferSlot) == 0 &&
              slots::freeBytes(b->data.data()) >= static_cast<int>(part.size())))
            b = nullptr;
    }
    if (!b) {
        preferSlot = 0;
        b = dataBlockWithRoom(f, static_cast<int>(part.size()));
    }
    markDirty(f, b);
    int s = slots::add(b->data.data(), c->blockSize, part.data(), static_cast<int>(part.size()),
                       preferSlot);
    // If the preferred slot cannot take the part, any slot is tried before failing.
    if (s == 0 && preferSlot != 0)
        s = slots::add(b->data.data(), c->blockSize, part.data(), static_cast<int>(part.size()));
    if (s == 0) fail(f, 24);
    updateMap(f, b);
    // ORing works because block addresses have a zero low byte, which then holds the slot number.
    return b->address | s;
}

std::vector<uint8_t> buildPart(const KeyedControl* c, const Record& r, bool continuation,
                               const std::vector<uint8_t>& stored, int64_t next) {
    std::vector<uint8_t> part;
    part.reserve(static_cast<size_t>(partHeaderSize(c)) + stored.size() + 4);
    part.push_back(static_cast<uint8_t>(r.extLength | (continuation ? kContinuationMark : 0)));
    part.insert(part.end(), r.extKey.begin(), r.extKey.end());
    // Pads the external key with zeros, or truncates it, to exactly extKeyLength bytes.
    part.resize(static_cast<size_t>(1 + c->extKeyLength), 0);
    const uint32_t word = static_cast<uint32_t>(stored.size()) | (next ? kContinuedBit : 0);
    part.push_back(static_cast<uint8_t>(word >> 8));
    part.push_back(static_cast<uint8_t>(word));
    part.insert(part.end(), stored.begin(), stored.end());
    if (next) {
        uint8_t a[4];
        putU32(a, static_cast<uint32_t>(next));
        part.insert(part.end(), a, a + 4);
    }
    return part;
}

// Splits the data into raw chunks that each fit one part.
std::vector<std::pair<size_t, size_t>> chunks(const KeyedControl* c, const Record& r) {
    // room leaves space for the header, the 4-byte next address and one more byte. Even empty data
    // yields one (0, 0) chunk. Example: room 1000, maxData 500 and 1800 bytes give (0,500),
    // (500,1000), (1500,300).
    const size_t room = static_cast<size_t>(maxPartSize(c) - partHeaderSize(c) - 4 - 1);
    std::vector<std::pair<size_t, size_t>> out;
    size_t at = 0;
    const size_t total = r.data.size();
    size_t first = std::min({total, room, static_cast<size_t>(c->maxData)});
    out.emplace_back(0, first);
    at = first;
    while (at < total) {
        const size_t n = std::min(room, total - at);
        out.emplace_back(at, n);
        at += n;
    }
    return out;
}

int64_t storeBlocked(KeyedFile* f, const Record& r, int64_t preferBlock, int preferSlot) {
    KeyedControl* c = f->ctl();
    auto pieces = chunks(c, r);
    int64_t next = 0;
    // Tail chunks are stored last-first, so each part already knows its successor's address. The
    // head part goes last and its address becomes the record address. Each chunk is compressed on
    // its own.
    for (size_t i = pieces.size(); i-- > 1;) {
        auto stored =
            encodePart(f, r.data.data() + pieces[i].first, static_cast<int>(pieces[i].second));
        next = storePart(f, buildPart(c, r, true, stored, next), 0, 0);
    }
    auto stored = encodePart(f, r.data.data(), static_cast<int>(pieces[0].second));
    return storePart(f, buildPart(c, r, false, stored, next), preferBlock, preferSlot);
}

// The image is always a full zero-filled slot; encoded data that does not fit after the header
// fails the file.
std::vector<uint8_t> directImage(KeyedFile* f, const Record& r) {
    KeyedControl* c = f->ctl();
    auto stored = encodePart(f, r.data.data(), static_cast<int>(r.data.size()));
    std::vector<uint8_t> image(static_cast<size_t>(c->recordSize), 0);
    const size_t head = static_cast<size_t>(partHeaderSize(c));
    if (head + stored.size() > image.size()) fail(f, 13);
    image[0] = r.extLength;
    const size_t keyBytes = std::min(r.extKey.size(), static_cast<size_t>(c->extKeyLength));
    if (keyBytes > 0) std::memcpy(image.data() + 1, r.extKey.data(), keyBytes);
    putU16(image.data() + 1 + c->extKeyLength, static_cast<uint32_t>(stored.size()));
    if (!stored.empty()) std::memcpy(image.data() + head, stored.data(), stored.size());
    return image;
}

// Frees the parts of a blocked record; `headToo` false keeps the head part.
void freeBlockedParts(KeyedFile* f, int64_t address, bool headToo) {
    KeyedControl* c = f->ctl();
    int64_t part = address;
    for (int n = 0; part != 0; ++n) {
        if (n > 0x10000) fail(f, 20);
        const int s = static_cast<int>(part & 0xFF);
        CachedBlock* b = readBlock(f, part & ~int64_t{0xFF}, kBlockData);
        uint8_t* d = b->data.data();
        const int at = s == 0 || s > slots::count(d) ? 0 : slots::recordOffset(d, s);
        if (at == 0) fail(f, n == 0 ? 3 : 20);
        int length = 0;
        bool continued = false;
        const int size = partSize(c, d, at, length, continued);
        if (size == 0) fail(f, 9);
        const int64_t next = continued ? getU32(d + at + partHeaderSize(c) + length) : 0;
        if (n > 0 || headToo) {
            markDirty(f, b);
            slots::remove(d, c->blockSize, s, size);
            if (slots::isEmpty(d))
                freeBlock(f, b->address);
            else
                updateMap(f, b);
        }
        part = next;
    }
}

}  // namespace

// The stored key is turned back into its external form and copied into extKey, and trailing zeros
// are trimmed to set extLength. For example, an external value "AB" padded with zeros gives
// extLength 2. The data stays empty.
void recordFromKey(KeyedFile* f, int key, const uint8_t* stored, Record& out) {
    KeyedControl* c = f->ctl();
    const KeyInfo& k = c->table.keys[key];
    std::vector<uint8_t> external(static_cast<size_t>(k.valueLength) + 1, 0);
    storedToExternal(c->table, key, stored, external.data());
    out.extKey.assign(static_cast<size_t>(c->extKeyLength), 0);
    const size_t n = std::min(out.extKey.size(), static_cast<size_t>(k.valueLength));
    std::memcpy(out.extKey.data(), external.data(), n);
    size_t length = out.extKey.size();
    while (length > 0 && out.extKey[length - 1] == 0) --length;
    out.extLength = static_cast<uint8_t>(length);
    out.data.clear();
}

namespace {

// Here the address names an index block, with the entry index in its low byte. Each entry is the
// key length plus overhead bytes, and its stored key starts 5 bytes in. Entries with a positive
// pointer, or that are end entries, are rejected.
void readKeyOnly(KeyedFile* f, int64_t address, Record& out) {
    KeyedControl* c = f->ctl();
    const int key = f->curKey;
    const KeyInfo& k = c->table.keys[key];
    CachedBlock* b = readBlock(f, address & ~int64_t{0xFF}, kBlockIndex);
    const int index = static_cast<int>(address & 0xFF);
    const int size = k.length + kEntryOverhead;
    if (index >= nodeCount(b) || kBlkBody + (index + 1) * size > c->blockSize) fail(f, 3);
    const uint8_t* e = b->data.data() + kBlkBody + index * size;
    const int32_t pointer = getI32(e);
    if (pointer > 0 || isEndEntry(c, pointer, e + 5, k.length)) fail(f, 3);
    const std::vector<uint8_t> stored(e + 5, e + 5 + k.length);
    recordFromKey(f, key, stored.data(), out);
}

}  // namespace

void readRecord(KeyedFile* f, int64_t address, Record& out) {
    if (f->ctl()->keyOnly)
        readKeyOnly(f, address, out);
    else if (f->ctl()->blocked)
        readBlocked(f, address, out);
    else
        readDirect(f, address, out);
}

int64_t storeRecord(KeyedFile* f, const Record& r) {
    KeyedControl* c = f->ctl();
    if (c->keyOnly) return 0;  // the index entries are the whole content
    if (c->blocked) return storeBlocked(f, r, 0, 0);
    auto image = directImage(f, r);
    // A deleted slot holds the deleted mark and the negated address of the next deleted slot. The
    // chain's head is reused and the header advances to the next one; 0 ends the chain.
    int64_t address = headerU32(c, kHdrFirstDeleted);
    if (address != 0) {
        uint8_t mark[5];
        if (address < kPrefixSize || !readSlot(f, address, mark, 5)) fail(f, 21);
        const int32_t link = getI32(mark + 1);
        if (mark[0] != kDeletedMark || link > 0) fail(f, 21);
        setHeaderU32(f, kHdrFirstDeleted, static_cast<uint32_t>(-link));
    } else {
        const int64_t eof = headerU32(c, kHdrEndOfFile);
        const int64_t grid = kPrefixSize + c->blockSize;
        const int64_t from = std::max(eof, grid);
        // Rounds up onto the record grid that starts after the prefix and first block. Example:
        // recordSize 100 and end-of-file 250 bytes past the grid start give an address 300 bytes
        // past it, and the end-of-file moves to 400.
        address = grid + (from - grid + c->recordSize - 1) / c->recordSize * c->recordSize;
        if (address + c->recordSize > kDirectAddressLimit) fail(f, 24);
        setHeaderU32(f, kHdrEndOfFile, static_cast<uint32_t>(address + c->recordSize));
    }
    // The new slot is locked before its image is written.
    lockRecordChecked(f, address, c->recordSize);
    writeSlot(f, address, image.data(), static_cast<int32_t>(image.size()));
    return address;
}

int64_t replaceRecord(KeyedFile* f, int64_t address, const Record& r) {
    KeyedControl* c = f->ctl();
    if (c->keyOnly) return address;
    if (!c->blocked) {
        auto image = directImage(f, r);
        writeSlot(f, address, image.data(), static_cast<int32_t>(image.size()));
        return address;
    }
    // Blocked: free the old parts and store anew, in the old slot when it fits.
    freeBlockedParts(f, address, true);
    const int64_t block = address & ~int64_t{0xFF};
    int64_t preferBlock = 0;
    // With long records enabled no block is preferred; otherwise the old block is preferred only
    // if it is still a data block.
    if (!(c->flags & kCtlLongRecords)) {
        CachedBlock* b = readBlock(f, block, -1);
        if (b->data[kBlkType] == kBlockData) preferBlock = block;
    }
    const int64_t stored = storeBlocked(f, r, preferBlock, static_cast<int>(address & 0xFF));
    // When the record moved and its lock was being kept, that lock is released and taken again at
    // the new address.
    if (stored != address && tnl::isKept(c, address)) {
        tnl::releaseKeptLocks(f, address, 0);
        tnl::lockRecordChecked(f, stored, recordLockLength(c));
        tnl::keepRecordLock(f);
    }
    return stored;
}

void freeRecord(KeyedFile* f, int64_t address) {
    KeyedControl* c = f->ctl();
    if (c->keyOnly) return;
    if (c->blocked) {
        freeBlockedParts(f, address, true);
        return;
    }
    // Pushes the slot onto the deleted chain, storing the old head negated so that storeRecord's
    // check on the link holds.
    std::vector<uint8_t> image(static_cast<size_t>(c->recordSize), 0);
    image[0] = kDeletedMark;
    const int64_t next = headerU32(c, kHdrFirstDeleted);
    putU32(image.data() + 1, static_cast<uint32_t>(-static_cast<int32_t>(next)));
    writeSlot(f, address, image.data(), static_cast<int32_t>(image.size()));
    setHeaderU32(f, kHdrFirstDeleted, static_cast<uint32_t>(address));
}

// Walks the blocks in address order from the remembered block and slot, skipping non-data blocks,
// empty slots and continuation parts, so only head-part record addresses are returned. Going
// backward from the start returns false. A backward step into a block starts at its last slot, via
// n + 1.
bool physicalNext(KeyedFile* f, int direction, int64_t& address) {
    KeyedControl* c = f->ctl();
    const int64_t eof = headerU32(c, kHdrEndOfFile);
    int64_t block = f->physBlock;
    int slot = f->physSlot;
    if (block == 0) {
        if (direction < 0) return false;
        block = kPrefixSize;
        slot = 0;
    }
    while (block >= kPrefixSize &&
           addressOrder(block, c->blockSize) < addressOrder(eof, c->blockSize)) {
        CachedBlock* b = readBlock(f, block, -1);
        const uint8_t* d = b->data.data();
        if (d[kBlkType] == kBlockData) {
            const int n = slots::count(d);
            if (direction < 0 && slot == 0) slot = n + 1;
            for (int s = slot + direction; s >= 1 && s <= n; s += direction) {
                const int at = slots::recordOffset(d, s);
                if (at >= c->blockSize) fail(f, 9);  // a slot position from a damaged file
                if (at == 0 || (d[at] & kContinuationMark)) continue;
                f->physBlock = block;
                f->physSlot = s;
                address = block | s;
                return true;
            }
        }
        block = direction > 0 ? nextBlockAddress(c, block) : previousBlockAddress(c, block);
        slot = 0;
    }
    return false;
}

}  // namespace tnl::keyed
