// Header copy, header lock, change counter, block cache and block allocation
// of the classic keyed engine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engines/keyed/keyed_file.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/record_locks.h"
#include "platform/file_io.h"
#include "platform/wait_limits.h"

namespace tnl::keyed {

// Provides the classic keyed engine's disk layer: an in-memory copy of the file header, the header
// lock, a change counter, a block cache with least-recently-used replacement, buffered record-slot
// writes, and block allocation through a free chain or space maps. Reads go through readBlock into
// cache buffers, and changes go through markDirty, createBlock or writeSlot. The first change
// under a lock advances the change counter and writes the header at once, so other holders see it
// before any block reaches disk. lockHeader rereads the header and drops clean cached blocks when
// the counter differs from the one last seen. While beginChange has an operation active, undo
// images are kept, dirty blocks stay cached, and undoChange can roll everything back before
// unlockHeader flushes and releases.
KeyedControl::~KeyedControl() {
    for (int i = 1; i < kMaxSegmentDescriptors; ++i)
        if (segmentFds[i] > 0) platform::closeFile(segmentFds[i]);
}

// Shared error exit for this file; the number goes unchanged to raiseError together with the file.
void fail(KeyedFile* f, int32_t number) {
    tnl::raiseError(f, number);
}

// Reads the in-memory header copy, not the disk, so a value set through setHeaderU32 is seen at
// once, before any header write.
uint32_t headerU32(const KeyedControl* c, int offset) {
    return getU32(c->prefix + offset);
}

// Returns 0 or an error number (11, or whatever parseKeyTable returns). The size and key-table
// checks all run before anything is stored in c, so a prefix that fails them leaves the control as
// it was.
int32_t deriveFormat(KeyedControl* c, const uint8_t* prefix) {
    const int32_t bs = blockSizeFromCode(prefix[kHdrBlockSizeCode]);
    if (bs <= 0) return 11;
    const int32_t maxData = getU16(prefix + kHdrMaxDataLength);
    if (maxData > kMaxDataLength) return 11;
    const int32_t extKey = getU16(prefix + kHdrExtKeyLength);
    if (extKey > kMaxExtKeyLength) return 11;
    KeyTable table;
    if (int32_t e = parseKeyTable(prefix, table)) return e;
    // Every node must hold at least two entries of every key.
    if (2 * table.maxEntrySize + kBlockHeaderSize > bs) return 11;

    std::memcpy(c->prefix, prefix, kPrefixSize);
    c->table = std::move(table);
    c->blockSize = bs;
    // payload is both the usable bytes per block and the number of one-byte entries a space map
    // holds, as used by mapOf and allocateBlock.
    c->payload = bs - kBlockHeaderSize;
    c->maxData = maxData;
    c->extKeyLength = extKey;
    const uint8_t flagsA = prefix[kHdrFlagsA];
    const uint8_t flagsB = prefix[kHdrFlagsB];
    c->blocked = (flagsA & kFlagBlocked) != 0;
    c->zlib = (flagsB & kFlagZlib) != 0;
    // compressed covers either compression flag; zlib is set only for the zlib one.
    c->compressed = (flagsB & (kFlagZlib | kFlagRunLength)) != 0;
    c->format.typed = (flagsA & kFlagTypedFields) != 0;
    c->format.separator = (flagsA & kFlagSeparatorByte) ? prefix[kHdrSeparator] : kDefaultSeparator;
    // recordSize is also the slot width of the unblocked record grid that allocateBlock fills with
    // deleted slots.
    c->recordSize = recordBufferSize(extKey, maxData, c->blocked, c->compressed);
    c->keyOnly = maxData == 0;
    c->autoNumber = getU32(prefix + kHdrAutoNumber);
    // Long records are accepted only with blocked storage; otherwise the prefix is rejected with
    // 11.
    if (flagsB & kFlagLongRecords) {
        if (!c->blocked) return 11;
        c->flags |= kCtlLongRecords;
    }
    c->stride = extendedStride(bs);
    // Three cached blocks per key, with kMinCacheBlocks as a floor; for example, 5 keys give 15
    // unless the floor is higher.
    size_t blocks = static_cast<size_t>(3 * c->table.keyCount);
    c->cacheSize = std::max<size_t>(blocks, kMinCacheBlocks);
    return 0;
}

namespace {

// Values only kept in memory: an invalid counter check clears flag A bit 6;
// an interrupted commit takes the counter back by one.
void normalizeHeader(uint8_t* h) {
    // lockHeader copies this normalized image into the prefix, so the next header write carries
    // the cleared flags, and headerTouched advances the counter from the decremented value.
    if ((h[kHdrFlagsA] & kFlagCounterCheck) && !counterCheckMatches(h))
        h[kHdrFlagsA] &= static_cast<uint8_t>(~kFlagCounterCheck);
    if (h[kHdrFlagsB] & kFlagCommitting) {
        putLE32(h + kHdrChangeCounter, getLE32(h + kHdrChangeCounter) - 1);
        h[kHdrFlagsB] &= static_cast<uint8_t>(~kFlagCommitting);
    }
}

// Returns a buffer that is not valid and not indexed; the caller sets address, valid and the index
// entry. While an operation or transaction is active, dirty blocks cannot be written out, so the
// cache grows as long as fewer than cacheSize buffers are clean. For example, with cacheSize 15
// and 20 buffers of which 8 are dirty, 12 are clean and a 21st buffer is added. Reused buffers
// keep their old bytes; readBlock overwrites them and createBlock zero-fills them.
CachedBlock* takeBuffer(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    const bool deferring = c->opActive || f->env->inTransaction;
    const size_t clean = c->cache.size() - c->dirtyCount;
    if (c->cache.size() < c->cacheSize || (deferring && clean < c->cacheSize)) {
        c->cache.push_back(std::make_unique<CachedBlock>());
        CachedBlock* b = c->cache.back().get();
        b->data.assign(static_cast<size_t>(c->blockSize), 0);
        return b;
    }
    CachedBlock* oldest = nullptr;
    for (auto& p : c->cache) {
        CachedBlock* b = p.get();
        // An unused buffer is taken at once, with no least-recently-used search.
        if (!b->valid) {
            oldest = b;
            break;
        }
        // While deferring, dirty blocks are never victims, because writing them would publish a
        // change that undoChange may still need to roll back.
        if (deferring && b->dirty) continue;
        if (!oldest || b->stamp < oldest->stamp) oldest = b;
    }
    // Every buffer is dirty while deferring, so the cache grows past its limit; shrinkCache trims
    // it later.
    if (!oldest) {
        c->cache.push_back(std::make_unique<CachedBlock>());
        oldest = c->cache.back().get();
        oldest->data.assign(static_cast<size_t>(c->blockSize), 0);
        return oldest;
    }
    // Outside an operation, a dirty victim is written before reuse so that its change is not lost.
    if (oldest->valid && oldest->dirty) writeBlock(f, oldest);
    if (oldest->valid) c->cacheIndex.erase(oldest->address);
    oldest->valid = false;
    return oldest;
}

// Only index and data blocks go through the cipher, and only from kCipherStart on. readBlock tests
// the type byte on the raw disk image, before deciphering.
bool enciphered(const KeyedControl* c, uint8_t type) {
    return c->cipher && (type == kBlockIndex || type == kBlockData);
}

// Opens path plus a three-digit suffix (index 3 gives ".003") on first use and keeps the
// descriptor in segmentFds. A file is accepted when bytes 4 to 7 hold the segment magic. A file
// with the link magic names the real file, and only one such hop is followed, so a link to a link
// fails with 28. So does an index past the descriptor table or past the segment count in the
// header.
int openSegment(KeyedFile* f, int index) {
    KeyedControl* c = f->ctl();
    if (index >= kMaxSegmentDescriptors || index > c->prefix[kHdrSegmentFiles]) fail(f, 28);
    if (c->segmentFds[index] > 0) return c->segmentFds[index];
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", index);
    std::string name = std::string(c->path) + suffix;
    for (int hop = 0; hop < 2; ++hop) {
        platform::OpenedFile o = platform::openExisting(name, f->writable != 0, false);
        if (o.result != platform::OpenResult::Ok) fail(f, 28);
        uint8_t head[kLinkPathOffset + kLinkPathLength] = {};
        const ssize_t n = platform::readAt(o.fd, head, sizeof head, 0);
        if (n >= 8 && std::memcmp(head + 4, kSegmentMagic, 4) == 0) {
            c->segmentFds[index] = o.fd;
            return o.fd;
        }
        platform::closeFile(o.fd);
        // A link is honoured only when the whole head, including the path field, was read.
        if (hop == 0 && n >= static_cast<ssize_t>(sizeof head) &&
            std::memcmp(head + 4, kLinkMagic, 4) == 0) {
            // A link: the real segment file's path, trailing spaces dropped.
            int len = kLinkPathLength;
            while (len > 0 &&
                   (head[kLinkPathOffset + len - 1] == ' ' || head[kLinkPathOffset + len - 1] == 0))
                --len;
            if (len == 0) fail(f, 28);
            name.assign(reinterpret_cast<const char*>(head + kLinkPathOffset),
                        static_cast<size_t>(len));
            continue;
        }
        fail(f, 28);
    }
    fail(f, 28);
}

}  // namespace

// Addresses inside the prefix, or in a file without segments, map to the main file at the same
// offset, and segment index 0 is the main file itself. Extended segments stay in the main file at
// a computed offset; classic segments are separate files opened on demand.
void physicalLocation(KeyedFile* f, int64_t address, int& fd, int64_t& offset) {
    KeyedControl* c = f->ctl();
    fd = c->fd;
    offset = address;
    const uint8_t segments = c->prefix[kHdrSegmentFiles];
    if (segments == 0 || address < kPrefixSize) return;
    const int index = segmentIndexOf(address, c->blockSize);
    if (index == 0) return;
    if (segments == kSegmentFilesExtended) {
        offset = extendedOffsetOf(address, c->blockSize);
        return;
    }
    fd = openSegment(f, index);
    offset = segmentBaseOf(address, c->blockSize);
}

// For classic segment files, the segment size is the main file's size, measured only once, while
// it is still zero; regionLimit returns it.
void refreshSegmentSize(KeyedControl* c) {
    const uint8_t segments = c->prefix[kHdrSegmentFiles];
    if (segments != 0 && segments != kSegmentFilesExtended && c->segmentSize == 0)
        c->segmentSize = platform::fileSize(c->fd);
}

// Gives the byte limit within one segment: 0x7FFFFFFF without segments, the stride for extended
// segments, and the measured main-file size for classic segments.
int64_t regionLimit(const KeyedControl* c) {
    const uint8_t segments = c->prefix[kHdrSegmentFiles];
    if (segments == 0) return 0x7FFFFFFF;
    if (segments == kSegmentFilesExtended) return c->stride;
    return c->segmentSize;
}

// The index limit comes from the block size: for example, 4096 gives 4096/256-1 = 15. Classic
// segment files are also capped by the descriptor table and by 254.
int highestSegmentIndex(const KeyedControl* c) {
    const uint8_t segments = c->prefix[kHdrSegmentFiles];
    if (segments == 0) return 0;
    const int byAddress = c->blockSize / 256 - 1;
    if (segments == kSegmentFilesExtended) return byAddress;
    return std::min({byAddress, kMaxSegmentDescriptors - 1, 254});
}

// Gives the next block in the same segment if it fits under regionLimit; otherwise the first block
// after the prefix in the next segment.
int64_t nextBlockAddress(const KeyedControl* c, int64_t block) {
    const int32_t bs = c->blockSize;
    const int64_t next = block + bs;
    if (segmentBaseOf(next, bs) + bs <= regionLimit(c)) return next;
    return withSegmentIndex(kPrefixSize, segmentIndexOf(block, bs) + 1);
}

// Returns 0 at the first block of segment 0, since it has no predecessor. From the first block of
// a later segment, it returns the last whole block of the previous segment, counted with this
// file's regionLimit. For example, 10.5 blocks of room gives prefix + 9*bs.
int64_t previousBlockAddress(const KeyedControl* c, int64_t block) {
    const int32_t bs = c->blockSize;
    const int index = segmentIndexOf(block, bs);
    if (segmentBaseOf(block, bs) > kPrefixSize) return block - bs;
    if (index == 0) return 0;
    const int64_t blocks = (regionLimit(c) - kPrefixSize) / bs;
    return withSegmentIndex(kPrefixSize + (blocks - 1) * bs, index - 1);
}

// A map at M covers blocks M through M+(payload-1)*bs, with entry 0 being the map itself, so the
// next map lies payload blocks further on, or at the start of the next segment.
int64_t nextMapAddress(const KeyedControl* c, int64_t map) {
    const int32_t bs = c->blockSize;
    const int64_t next = map + int64_t{c->payload} * bs;
    if (segmentBaseOf(next, bs) + bs <= regionLimit(c)) return next;
    return withSegmentIndex(kPrefixSize, segmentIndexOf(map, bs) + 1);
}

// Reads the counter straight from disk, bypassing the prefix copy; the value means something only
// when ok is true.
uint32_t diskChangeCounter(KeyedFile* f, bool& ok) {
    uint8_t b[4];
    ok = platform::readAt(f->ctl()->fd, b, 4, kHdrChangeCounter) == 4;
    return getLE32(b);
}

// Writes the whole header copy at offset 0; a failed write is error 19.
void writeHeaderNow(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    if (!platform::writeAt(c->fd, c->prefix, kHeaderSize, 0)) fail(f, 19);
}

// The first touch after lockHeader advances the counter (for example from 41 to 42), refreshes or
// zeroes the check bytes, stores the auto-number and writes the header at once. This lets other
// holders notice the change before any block reaches disk. counterSeen follows the new value so
// that this holder does not drop its own cache on its next lockHeader. Later touches only mark the
// header changed.
void headerTouched(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    if (!c->headerWritten) {
        uint8_t* h = c->prefix;
        putLE32(h + kHdrChangeCounter, getLE32(h + kHdrChangeCounter) + 1);
        if (h[kHdrFlagsA] & kFlagCounterCheck) {
            setCounterCheck(h);
        } else {
            h[kHdrCounterCheck] = h[kHdrCounterCheck + 1] = 0;
        }
        putU32(h + kHdrAutoNumber, c->autoNumber);
        c->headerWritten = true;
        c->counterSeen = getLE32(h + kHdrChangeCounter);
        writeHeaderNow(f);
    }
    c->flags |= kCtlHeaderChanged;
}

// Touching comes first, so the written header carries the counter bump with the old field value;
// the new value reaches disk with a later header write.
void setHeaderU32(KeyedFile* f, int offset, uint32_t value) {
    headerTouched(f);
    putU32(f->ctl()->prefix + offset, value);
}

// Every path enters the file lock, including the early return, and each path of unlockHeader and
// releaseBare leaves it again. When the header is already held, the file is exclusive, or the
// header changed in a transaction, the prefix is already current, so nothing is reread.
void lockHeader(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    enterFileLock(f);
    if (c->flags & (tnl::kCtlHeaderHeld | tnl::kCtlExclusive | kCtlChangedInTx)) return;
    // Polls every 10 ms for up to scaledCount(3000) tries, then fails with 38. When mode3 has bit
    // 8 set, the first refusal fails at once.
    const int64_t tries = platform::scaledCount(3000);
    int64_t n = 0;
    while (lockRegion(f, kHeaderLockOffset, kHeaderLockLength, true) != 0) {
        if ((f->env->mode3 & 8) || ++n > tries) fail(f, 38);
        platform::sleepMs(10);
    }
    c->flags |= tnl::kCtlHeaderHeld;
    // Resetting headerWritten makes the first change under this new lock advance the counter
    // again.
    c->flags &= ~kCtlHeaderChanged;
    c->headerWritten = false;
    uint8_t h[kHeaderSize];
    const ssize_t got = platform::readAt(c->fd, h, kHeaderSize, 0);
    if (got != kHeaderSize) fail(f, 15);
    // The layout must not have changed under us; flags A bit 6 may (a
    // counter whose check bytes do not match clears it in memory).
    const auto layoutFlags = [](uint8_t a) { return a & ~kFlagCounterCheck; };
    // A different block size code, data length or layout flag means cached offsets and the key
    // table no longer fit the file, so the open fails with 11.
    if (h[kHdrBlockSizeCode] != c->prefix[kHdrBlockSizeCode] ||
        getU16(h + kHdrMaxDataLength) != c->maxData ||
        layoutFlags(h[kHdrFlagsA]) != layoutFlags(c->prefix[kHdrFlagsA]))
        fail(f, 11);
    normalizeHeader(h);
    const uint32_t counter = getLE32(h + kHdrChangeCounter);
    // A different counter means another holder changed the file, so clean cached blocks are
    // dropped; this holder's own dirty blocks and pending slots are kept.
    if (counter != c->counterSeen) dropCache(c, true);
    const bool segmentsChanged = h[kHdrSegmentFiles] != c->prefix[kHdrSegmentFiles];
    std::memcpy(c->prefix, h, kHeaderSize);
    if (segmentsChanged) refreshSegmentSize(c);
    c->autoNumber = getU32(h + kHdrAutoNumber);
    c->counterSeen = counter;
    c->activitySeen = f->env->activity.load();
}

// Invalidated buffers stay allocated for reuse, and dirtyCount is lowered for each dirty block
// dropped. Without keepDirty, unwritten slot images are discarded too.
void dropCache(KeyedControl* c, bool keepDirty) {
    for (auto& p : c->cache) {
        CachedBlock* b = p.get();
        if (!b->valid || (keepDirty && b->dirty)) continue;
        if (b->dirty) --c->dirtyCount;
        b->dirty = false;
        b->valid = false;
        c->cacheIndex.erase(b->address);
    }
    if (!keepDirty) c->pendingSlots.clear();
}

// Dirty buffers are always kept, so the result can still exceed cacheSize. For example, with
// cacheSize 2 and buffers clean, clean, dirty, clean, the first three are kept and the last is
// freed and removed from the index.
void shrinkCache(KeyedControl* c) {
    if (c->cache.size() <= c->cacheSize) return;
    std::vector<std::unique_ptr<CachedBlock>> kept;
    for (auto& p : c->cache) {
        if (p->dirty || kept.size() < c->cacheSize) {
            kept.push_back(std::move(p));
        } else if (p->valid) {
            c->cacheIndex.erase(p->address);
        }
    }
    c->cache = std::move(kept);
}

// Before writing, the block's stored own address must equal its cache address; for index blocks
// the low eight bits of that value are masked off first. A mismatch fails with 19 and nothing is
// written.
void writeBlock(KeyedFile* f, CachedBlock* b) {
    KeyedControl* c = f->ctl();
    uint8_t* d = b->data.data();
    uint32_t own = getU32(d + kBlkOwnAddress);
    if (d[kBlkType] == kBlockIndex) own &= 0xFFFFFF00u;
    if (own != static_cast<uint32_t>(b->address)) fail(f, 19);
    // The header with the advanced counter must reach disk before any block does.
    if (!c->headerWritten) headerTouched(f);
    int fd;
    int64_t offset;
    physicalLocation(f, b->address, fd, offset);
    bool ok;
    // A copy is enciphered so that the cached data stays plain.
    if (enciphered(c, d[kBlkType])) {
        std::vector<uint8_t> copy(b->data);
        c->cipher->encipher(copy.data() + kCipherStart, copy.size() - kCipherStart);
        ok = platform::writeAt(fd, copy.data(), copy.size(), static_cast<uint64_t>(offset));
    } else {
        ok = platform::writeAt(fd, d, b->data.size(), static_cast<uint64_t>(offset));
    }
    if (!ok) fail(f, 19);
    if (b->dirty) --c->dirtyCount;
    b->dirty = false;
}

// A cache hit only refreshes the stamp used for replacement. A miss takes a buffer, which may
// write out a victim, then reads exactly one block, deciphers it and checks its own address and
// type. Short reads fail with 10, mismatches with 11, and an address inside the prefix with 20. An
// expectedType below 0 accepts any type.
CachedBlock* readBlock(KeyedFile* f, int64_t address, int expectedType) {
    KeyedControl* c = f->ctl();
    if (address < kPrefixSize) fail(f, 20);
    auto it = c->cacheIndex.find(address);
    if (it != c->cacheIndex.end()) {
        CachedBlock* b = it->second;
        b->stamp = ++c->stampCounter;
        if (expectedType >= 0 && b->data[kBlkType] != expectedType) fail(f, 11);
        return b;
    }
    int fd;
    int64_t offset;
    physicalLocation(f, address, fd, offset);
    CachedBlock* b = takeBuffer(f);
    uint8_t* d = b->data.data();
    const ssize_t got = platform::readAt(fd, d, b->data.size(), static_cast<uint64_t>(offset));
    if (got != static_cast<ssize_t>(b->data.size())) fail(f, 10);
    if (enciphered(c, d[kBlkType]))
        c->cipher->decipher(d + kCipherStart, b->data.size() - kCipherStart);
    uint32_t own = getU32(d + kBlkOwnAddress);
    if (d[kBlkType] == kBlockIndex) {
        // Once set, sixteenBitCounts is never cleared in this file.
        if (d[4] != 0) c->sixteenBitCounts = true;
        own &= 0xFFFFFF00u;
    }
    if (own != static_cast<uint32_t>(address)) fail(f, 11);
    if (expectedType >= 0 && d[kBlkType] != expectedType) fail(f, 11);
    b->address = address;
    b->valid = true;
    b->dirty = false;
    b->stamp = ++c->stampCounter;
    c->cacheIndex[address] = b;
    return b;
}

// Must run before b->data is changed, since the undo image copies the current bytes. Only the
// first call per address in an operation saves the image and the earlier dirty state.
void markDirty(KeyedFile* f, CachedBlock* b) {
    KeyedControl* c = f->ctl();
    if (c->opActive && !c->undo.blocks.count(b->address))
        c->undo.blocks[b->address] = OperationUndo::BlockImage{true, b->dirty, b->data};
    headerTouched(f);
    if (!b->dirty) {
        b->dirty = true;
        ++c->dirtyCount;
    }
}

namespace {

// A new block at `address` that does not exist on disk yet.
CachedBlock* createBlock(KeyedFile* f, int64_t address, uint8_t type) {
    // An uncached address is recorded in undo as absent, so undoChange drops the buffer instead of
    // restoring bytes that never existed on disk.
    KeyedControl* c = f->ctl();
    auto it = c->cacheIndex.find(address);
    CachedBlock* b = it != c->cacheIndex.end() ? it->second : nullptr;
    if (!b) {
        b = takeBuffer(f);
        if (c->opActive && !c->undo.blocks.count(address))
            c->undo.blocks[address] = OperationUndo::BlockImage{false, false, {}};
        b->address = address;
        b->valid = true;
        b->dirty = false;
        c->cacheIndex[address] = b;
    }
    markDirty(f, b);
    std::fill(b->data.begin(), b->data.end(), 0);
    b->data[kBlkType] = type;
    putU32(b->data.data() + kBlkOwnAddress, static_cast<uint32_t>(address));
    b->stamp = ++c->stampCounter;
    return b;
}

// Counts blocks from the prefix within the segment. For example, with payload 100, block number
// 250 has index 50 in the map at block number 200.
int64_t mapOf(const KeyedControl* c, int64_t block, int& index) {
    const int32_t bs = c->blockSize;
    const int64_t n = (segmentBaseOf(block, bs) - kPrefixSize) / bs;
    index = static_cast<int>(n % c->payload);
    return withSegmentIndex(kPrefixSize + (n / c->payload) * c->payload * int64_t{bs},
                            segmentIndexOf(block, bs));
}

// Creates segment file `index` (a copy of the prefix marked "seg]") and
// counts it in header byte 248.
void createSegment(KeyedFile* f, int index) {
    // Does nothing if the segment is already counted. Only the next index in order may be created,
    // and anything else fails with 24.
    KeyedControl* c = f->ctl();
    if (index <= c->prefix[kHdrSegmentFiles]) return;
    if (index != c->prefix[kHdrSegmentFiles] + 1 || index > highestSegmentIndex(c)) fail(f, 24);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", index);
    const std::string name = std::string(c->path) + suffix;
    platform::OpenedFile o = platform::createFile(name, false);
    if (o.result != platform::OpenResult::Ok) fail(f, 28);
    uint8_t head[kPrefixSize];
    std::memcpy(head, c->prefix, kPrefixSize);
    std::memcpy(head + 4, kSegmentMagic, 4);
    if (!platform::writeAt(o.fd, head, kPrefixSize, 0)) {
        platform::closeFile(o.fd);
        fail(f, 19);
    }
    c->segmentFds[index] = o.fd;
    headerTouched(f);
    c->prefix[kHdrSegmentFiles] = static_cast<uint8_t>(index);
}

// Where the next block after the end-of-file offset goes: the next place in
// the same segment, or the start of the next segment when this one is full.
int64_t blockAtEnd(KeyedFile* f, int64_t eof) {
    // For classic segments the next segment file is created here; for extended segments only the
    // address moves.
    KeyedControl* c = f->ctl();
    const int32_t bs = c->blockSize;
    if (segmentBaseOf(eof, bs) + bs <= regionLimit(c)) return eof;
    const int index = segmentIndexOf(eof, bs) + 1;
    if (index > highestSegmentIndex(c)) fail(f, 24);
    if (c->prefix[kHdrSegmentFiles] != kSegmentFilesExtended) createSegment(f, index);
    return withSegmentIndex(kPrefixSize, index);
}

// Unlike createBlock, it reads the existing block first, which checks its own address and gives
// the undo image the old contents, and only then wipes it.
CachedBlock* reinitBlock(KeyedFile* f, int64_t address, uint8_t type) {
    CachedBlock* b = readBlock(f, address, -1);
    markDirty(f, b);
    std::fill(b->data.begin(), b->data.end(), 0);
    b->data[kBlkType] = type;
    putU32(b->data.data() + kBlkOwnAddress, static_cast<uint32_t>(address));
    return b;
}

}  // namespace

void setMapEntry(KeyedFile* f, int64_t block, uint8_t value) {
    KeyedControl* c = f->ctl();
    int index;
    const int64_t map = mapOf(c, block, index);
    CachedBlock* m = readBlock(f, map, kBlockSpaceMap);
    // An unchanged entry returns early, so a clean map is neither marked dirty nor allowed to
    // advance the counter.
    if (m->data[kBlkBody + index] == value) return;
    markDirty(f, m);
    m->data[kBlkBody + index] = value;
}

// Unblocked files reuse the head of the free chain, or else append at the end of file rounded up
// to 512 (for example, 1000 becomes 1024). Blocked files scan the space maps from the hint,
// appending a new map when the scan reaches the end of file.
CachedBlock* allocateBlock(KeyedFile* f, uint8_t type) {
    KeyedControl* c = f->ctl();
    const int64_t bs = c->blockSize;
    int64_t eof = headerU32(c, kHdrEndOfFile);
    if (!c->blocked) {
        const int64_t freeBlock = headerU32(c, kHdrFirstFreeBlock);
        if (freeBlock != 0) {
            CachedBlock* b = readBlock(f, freeBlock, kBlockFree);
            setHeaderU32(f, kHdrFirstFreeBlock, getU32(b->data.data() + kFreeNext));
            return reinitBlock(f, freeBlock, type);
        }
        int64_t start = (eof + 511) / 512 * 512;
        if (start < kPrefixSize) start = kPrefixSize;
        if (start + bs > kDirectAddressLimit) fail(f, 24);
        // Slots of the grid that fit before the new block become deleted slots.
        const int64_t grid = kPrefixSize + bs;
        const int64_t slot = c->recordSize;
        if (eof >= grid) {
            // k is the first grid slot at or after eof. For example, with grid G, slot 100 and eof
            // G+250, k is 3 and the first slot is G+300. Each slot that ends by start becomes the
            // new head of the deleted chain.
            int64_t k = (eof - grid + slot - 1) / slot;
            for (int64_t s = grid + k * slot; s + slot <= start; s += slot) {
                uint8_t mark[5] = {kDeletedMark, 0, 0, 0, 0};
                const int64_t next = headerU32(c, kHdrFirstDeleted);
                // The previous head of the chain is stored negated after the deleted mark.
                putU32(mark + 1, static_cast<uint32_t>(-static_cast<int32_t>(next)));
                std::vector<uint8_t> image(static_cast<size_t>(slot), 0);
                std::memcpy(image.data(), mark, 5);
                writeSlot(f, s, image.data(), static_cast<int32_t>(slot));
                setHeaderU32(f, kHdrFirstDeleted, static_cast<uint32_t>(s));
            }
        }
        setHeaderU32(f, kHdrEndOfFile, static_cast<uint32_t>(start + bs));
        return createBlock(f, start, type);
    }
    // Blocked storage: the first free entry of the space maps.  Beyond the
    // end of a segment the next segment (file or extended region) is used.
    int64_t map = headerU32(c, kHdrFreeMapHint);
    if (map < kPrefixSize) map = kPrefixSize;
    const int64_t limit = regionLimit(c);
    for (int guard = 0;; map = nextMapAddress(c, map)) {
        // A scan longer than 1<<24 maps fails with 20.
        if (++guard > (1 << 24)) fail(f, 20);
        if (segmentIndexOf(map, c->blockSize) > highestSegmentIndex(c)) fail(f, 24);
        // A map at or past the end of file must be exactly the next block there, possibly in a
        // newly created segment; its entry 0 marks the map itself.
        if (addressOrder(map, c->blockSize) >= addressOrder(eof, c->blockSize)) {
            if (blockAtEnd(f, eof) != map) fail(f, 20);
            CachedBlock* m = createBlock(f, map, kBlockSpaceMap);
            m->data[kBlkBody] = kBlockSpaceMap;
            eof = map + bs;
            setHeaderU32(f, kHdrEndOfFile, static_cast<uint32_t>(eof));
        }
        CachedBlock* m = readBlock(f, map, kBlockSpaceMap);
        for (int i = 1; i < c->payload; ++i) {
            if (m->data[kBlkBody + i] != kBlockFree) continue;
            const int64_t address = map + int64_t{i} * bs;
            if (segmentBaseOf(address, c->blockSize) + bs > limit) break;  // past this segment
            // Blocks are appended one at a time, so a free entry past the end of file must be
            // exactly eof; any gap fails with 20.
            const bool atEnd =
                addressOrder(address, c->blockSize) >= addressOrder(eof, c->blockSize);
            if (atEnd && address != eof) fail(f, 20);
            markDirty(f, m);
            m->data[kBlkBody + i] = type;
            // The hint is rewritten only when it changes, to avoid a needless header touch.
            if (headerU32(c, kHdrFreeMapHint) != static_cast<uint32_t>(map))
                setHeaderU32(f, kHdrFreeMapHint, static_cast<uint32_t>(map));
            if (atEnd) {
                setHeaderU32(f, kHdrEndOfFile, static_cast<uint32_t>(address + bs));
                return createBlock(f, address, type);
            }
            return reinitBlock(f, address, type);
        }
    }
}

// Unblocked files push the block onto the free chain. Blocked files mark its map entry free and
// move the hint back to that map if it comes earlier, so the next scan finds the block. A dataHint
// pointing at the freed block is cleared.
void freeBlock(KeyedFile* f, int64_t address) {
    KeyedControl* c = f->ctl();
    if (!c->blocked) {
        CachedBlock* b = reinitBlock(f, address, kBlockFree);
        putU32(b->data.data() + kFreeNext, headerU32(c, kHdrFirstFreeBlock));
        setHeaderU32(f, kHdrFirstFreeBlock, static_cast<uint32_t>(address));
        return;
    }
    reinitBlock(f, address, kBlockFree);
    setMapEntry(f, address, kBlockFree);
    int index;
    const int64_t map = mapOf(c, address, index);
    const uint32_t hint = headerU32(c, kHdrFreeMapHint);
    if (hint == 0 || addressOrder(map, c->blockSize) < addressOrder(hint, c->blockSize))
        setHeaderU32(f, kHdrFreeMapHint, static_cast<uint32_t>(map));
    if (c->dataHint == address) c->dataHint = 0;
}

namespace {

// Reads `length` bytes at a record or block address; a failed read is error
// 15.  Returns the number of bytes read (short at the end of the file).
ssize_t readAtAddress(KeyedFile* f, int64_t address, uint8_t* out, int32_t length) {
    int fd;
    int64_t offset;
    physicalLocation(f, address, fd, offset);
    const ssize_t got =
        platform::readAt(fd, out, static_cast<size_t>(length), static_cast<uint64_t>(offset));
    if (got < 0) fail(f, 15);
    return got;
}

}  // namespace

// The caller chooses the error for a short read; a failed read is 15.
void readBytes(KeyedFile* f, int64_t address, uint8_t* out, int32_t length, int errShort) {
    if (readAtAddress(f, address, out, length) != length) fail(f, errShort);
}

// A slot written under this lock but not yet flushed is served from pendingSlots, so readers see
// their own writes. Returns false on a short disk read.
bool readSlot(KeyedFile* f, int64_t address, uint8_t* out, int32_t length) {
    KeyedControl* c = f->ctl();
    auto it = c->pendingSlots.find(address);
    if (it != c->pendingSlots.end()) {
        std::memcpy(out, it->second.data(), static_cast<size_t>(length));
        return true;
    }
    return readAtAddress(f, address, out, length) == length;
}

// Slot writes are only buffered, and flushAll puts them on disk. The first write per address in an
// operation records the earlier pending image, or its absence, for undoChange.
void writeSlot(KeyedFile* f, int64_t address, const uint8_t* data, int32_t length) {
    KeyedControl* c = f->ctl();
    if (c->opActive && !c->undo.slots.count(address)) {
        auto it = c->pendingSlots.find(address);
        c->undo.slots[address] = it == c->pendingSlots.end()
                                     ? OperationUndo::SlotImage{false, {}}
                                     : OperationUndo::SlotImage{true, it->second};
    }
    headerTouched(f);
    c->pendingSlots[address].assign(data, data + length);
}

// Dirty blocks go out in ascending address order, then pending slots. Each slot is erased only
// after its write succeeds, so a failure leaves the rest pending.
void flushAll(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    if (c->dirtyCount > 0) {
        std::vector<CachedBlock*> dirty;
        for (auto& p : c->cache)
            if (p->valid && p->dirty) dirty.push_back(p.get());
        std::sort(dirty.begin(), dirty.end(), [](const CachedBlock* a, const CachedBlock* b) {
            return a->address < b->address;
        });
        for (CachedBlock* b : dirty) writeBlock(f, b);
    }
    while (!c->pendingSlots.empty()) {
        auto it = c->pendingSlots.begin();
        if (!c->headerWritten) headerTouched(f);
        int fd;
        int64_t offset;
        physicalLocation(f, it->first, fd, offset);
        if (!platform::writeAt(fd, it->second.data(), it->second.size(),
                               static_cast<uint64_t>(offset)))
            fail(f, 19);
        c->pendingSlots.erase(it);
    }
}

// Snapshots the prefix, autoNumber and dataHint. Setting opActive makes changes record undo images
// and keeps dirty blocks cached until the operation ends.
void beginChange(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    std::memcpy(c->undo.prefix, c->prefix, kPrefixSize);
    c->undo.autoNumber = c->autoNumber;
    c->undo.dataHint = c->dataHint;
    c->undo.blocks.clear();
    c->undo.slots.clear();
    c->opActive = true;
}

// Discarding the undo images makes the operation's changes final in the cache.
void endChange(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    c->opActive = false;
    c->undo.blocks.clear();
    c->undo.slots.clear();
    // Inside a transaction every change keeps the header lock until the
    // transaction ends, so that no header describing cached blocks is ever
    // published early.
    if (f->env->inTransaction && (c->flags & kCtlHeaderChanged)) c->flags |= kCtlChangedInTx;
}

// Does nothing without an active operation. Blocks recorded as absent are invalidated; the others
// get their old bytes and dirty state back, with dirtyCount adjusted both ways. Blocks no longer
// cached are skipped, and pending slots return to their earlier images or are removed.
void undoChange(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    if (!c->opActive) return;
    c->opActive = false;
    uint8_t counter[4];
    uint8_t check[2];
    std::memcpy(counter, c->prefix + kHdrChangeCounter, 4);
    std::memcpy(check, c->prefix + kHdrCounterCheck, 2);
    std::memcpy(c->prefix, c->undo.prefix, kPrefixSize);
    // The change counter stays advanced: other holders must still drop their
    // cached blocks, and the header on disk already carries it.
    std::memcpy(c->prefix + kHdrChangeCounter, counter, 4);
    std::memcpy(c->prefix + kHdrCounterCheck, check, 2);
    c->autoNumber = c->undo.autoNumber;
    c->dataHint = c->undo.dataHint;
    for (auto& [address, image] : c->undo.blocks) {
        auto it = c->cacheIndex.find(address);
        if (it == c->cacheIndex.end()) continue;
        CachedBlock* b = it->second;
        if (!image.present) {
            if (b->dirty) --c->dirtyCount;
            b->dirty = false;
            b->valid = false;
            c->cacheIndex.erase(it);
            continue;
        }
        b->data = image.data;
        if (b->dirty && !image.dirty) --c->dirtyCount;
        if (!b->dirty && image.dirty) ++c->dirtyCount;
        b->dirty = image.dirty;
    }
    for (auto& [address, image] : c->undo.slots) {
        if (image.present)
            c->pendingSlots[address] = image.data;
        else
            c->pendingSlots.erase(address);
    }
    c->undo.blocks.clear();
    c->undo.slots.clear();
}

namespace {

// Drops the header lock without writing anything (a failure while releasing).
void releaseBare(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    // The header lock is released only if held and not kept for an exclusive open or a transaction
    // change; the file lock is always left.
    if ((c->flags & tnl::kCtlHeaderHeld) && !(c->flags & (tnl::kCtlExclusive | kCtlChangedInTx))) {
        tnl::unlockRegion(f, kHeaderLockOffset, kHeaderLockLength, true);
        c->flags &= ~(tnl::kCtlHeaderHeld | kCtlHeaderChanged);
        c->headerWritten = false;
    }
    leaveFileLock(f);
}

// Marks a release in progress, so an unlockHeader call that arrives while one is running only
// rolls back and drops locks.
struct ReleasingMark {
    explicit ReleasingMark(KeyedControl* c) : c_(c) { c_->releasing = true; }
    ~ReleasingMark() { c_->releasing = false; }
    KeyedControl* c_;
};

}  // namespace

// Order matters: the record lock is released and any unfinished operation undone before anything
// is flushed. Outside a transaction, everything is flushed and the header lock released. Inside
// one, the lock is kept until force is set, the countdown runs out, or mode1 is zero; in that case
// the header is written without flushing blocks.
void unlockHeader(KeyedFile* f, bool force) {
    KeyedControl* c = f->ctl();
    if (c->releasing) {
        undoChange(f);
        releaseBare(f);
        return;
    }
    ReleasingMark mark(c);
    tnl::releaseRecordLock(f);
    undoChange(f);
    Environment* env = f->env;
    const uint32_t fl = c->flags;
    if (!(fl & tnl::kCtlHeaderHeld) || (fl & (tnl::kCtlExclusive | kCtlChangedInTx))) {
        // Exclusive opens own the header for good: publish outside transactions.
        if ((fl & tnl::kCtlExclusive) && !env->inTransaction && !(fl & kCtlChangedInTx)) {
            flushAll(f);
            if (c->flags & kCtlHeaderChanged) writeHeaderNow(f);
            c->flags &= ~kCtlHeaderChanged;
            c->headerWritten = false;
        }
        leaveFileLock(f);
        return;
    }
    bool swept = false;
    if (fl & tnl::kCtlSweeperMarked) {
        c->flags &= ~tnl::kCtlSweeperMarked;
        swept = true;
        force = true;
    }
    --c->lazyCountdown;
    if (c->lazyCountdown < 0 || env->mode1.load() == 0) force = true;
    if (!env->inTransaction) {
        flushAll(f);
    } else if (!force) {
        leaveFileLock(f);
        return;
    }
    if (c->flags & kCtlHeaderChanged) writeHeaderNow(f);
    c->flags &= ~kCtlHeaderChanged;
    tnl::unlockRegion(f, kHeaderLockOffset, kHeaderLockLength, true);
    c->flags &= ~tnl::kCtlHeaderHeld;
    c->headerWritten = false;
    // With mode1 zero the countdown is 0, so the next release drops below zero and is forced.
    c->lazyCountdown = env->mode1.load() ? kLazyReleaseCount : 0;
    leaveFileLock(f);
    c->releasing = false;
    // Other writable files of kind 2 that hold a non-exclusive header lock are forced to release
    // it, under envLock. enterFileLock comes first because unlockHeader leaves the file lock.
    if (swept) {
        tnl::LockScope scope(env->envLock);
        for (File* g = env->files; g; g = g->next) {
            if (g->kind != 2 || !g->writable || !g->control) continue;
            auto* gc = static_cast<KeyedControl*>(g->control);
            if (!(gc->flags & tnl::kCtlHeaderHeld) || (gc->flags & tnl::kCtlExclusive)) continue;
            enterFileLock(g);
            gc->flags &= ~tnl::kCtlSweeperMarked;
            unlockHeader(static_cast<KeyedFile*>(g), true);
        }
        platform::sleepMs(10);
    }
}

}  // namespace tnl::keyed
