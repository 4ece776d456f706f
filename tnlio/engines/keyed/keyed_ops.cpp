// The record operations of the classic keyed engine: seek, read, write,
// remove, keys, positions and dictionary slots.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engines/keyed/keyed_file.h"
#include "engines/keyed/keyed_ops_internal.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/record_locks.h"

namespace tnl::keyed {

namespace {

KeyedFile* K(File* f) {
    return static_cast<KeyedFile*>(f);
}

// Holds the header lock for one operation.  After a raised error the lock is
// already gone (raiseError released it), and nothing is left to do.
class HeaderScope {
  public:
    // Every operation that uses this guard unlocks the header on normal exit with force false.
    explicit HeaderScope(KeyedFile* f) : f_(f) { lockHeader(f_); }
    ~HeaderScope() {
        // fileLockHeldByCaller is what tells a normal exit apart from unwinding after raiseError.
        if (tnl::fileLockHeldByCaller(f_)) unlockHeader(f_, false);
    }
    HeaderScope(const HeaderScope&) = delete;
    HeaderScope& operator=(const HeaderScope&) = delete;

  private:
    KeyedFile* f_;
};

// A snapshot of every position field that a body may change, so a lock-free run that is not
// accepted can be undone before the locked run.
struct Position {
    int curKey;
    int64_t curAddress;
    int64_t curLeaf;
    int curIndex;
    uint8_t curKeyValue[kMaxKeyLength + 6];
    int curKeyLength;
    bool hasCurKey;
    PathEntry path[kMaxTreeDepth];
    int depth;
    int64_t physBlock;
    int physSlot;
};

Position savePosition(const KeyedFile* f) {
    Position p;
    p.curKey = f->curKey;
    p.curAddress = f->curAddress;
    p.curLeaf = f->curLeaf;
    p.curIndex = f->curIndex;
    std::memcpy(p.curKeyValue, f->curKeyValue, sizeof p.curKeyValue);
    p.curKeyLength = f->curKeyLength;
    p.hasCurKey = f->hasCurKey;
    std::memcpy(p.path, f->path, sizeof p.path);
    p.depth = f->depth;
    p.physBlock = f->physBlock;
    p.physSlot = f->physSlot;
    return p;
}

void restorePosition(KeyedFile* f, const Position& p) {
    f->curKey = p.curKey;
    f->curAddress = p.curAddress;
    f->curLeaf = p.curLeaf;
    f->curIndex = p.curIndex;
    std::memcpy(f->curKeyValue, p.curKeyValue, sizeof p.curKeyValue);
    f->curKeyLength = p.curKeyLength;
    f->hasCurKey = p.hasCurKey;
    std::memcpy(f->path, p.path, sizeof p.path);
    f->depth = p.depth;
    f->physBlock = p.physBlock;
    f->physSlot = p.physSlot;
}

// Runs `body` without the header lock when the file allows it and the
// result can be validated, else (or when validation fails) under the lock.
template <typename Body>
int32_t optimistic(KeyedFile* f, uint32_t blockingFlags, Body body) {
    KeyedControl* c = f->ctl();
    // Any of the blocking flags sends the call straight to the locked run.
    if (!(c->flags & blockingFlags)) {
        const Position saved = savePosition(f);
        const int32_t savedErrno = f->errorNumber;
        bool ran = false;
        int32_t result = 0;
        enterFileLock(f);
        try {
            result = body();
            ran = true;
        } catch (const tnl::RaisedError&) {
            // raiseError released the fileLock; fall back to the locked run.
        }
        if (ran) {
            bool valid = (c->flags & tnl::kCtlHeaderHeld) != 0;
            if (!valid && f->env->mode1.load() && f->env->activity.load() == c->activitySeen)
                valid = true;
            if (!valid) {
                bool ok = false;
                const uint32_t counter = diskChangeCounter(f, ok);
                if (ok && counter == c->counterSeen) {
                    valid = true;
                    // A counter match records the current activity, so later reads can skip the
                    // disk check until the next sweeper pass.
                    c->activitySeen = f->env->activity.load();
                }
            }
            // A record lock taken on the fast path is released, whether or not the result is kept.
            // A locked rerun takes its own.
            tnl::releaseRecordLock(f);
            leaveFileLock(f);
            if (valid) return result;
        }
        // Position and errorNumber go back to where they were, so the locked run starts from the
        // same state as the fast path.
        restorePosition(f, saved);
        f->errorNumber = savedErrno;
    }
    HeaderScope scope(f);
    return body();
}

}  // namespace

// The address of the record whose leaf entry the path stack points at.
int64_t entryRecordAddress(KeyedFile* f, int64_t pointer) {
    if (!f->ctl()->keyOnly) return -pointer;
    const PathEntry& leaf = f->path[f->depth - 1];
    return leaf.block | (leaf.index & 0xFF);
}

// Key-only files: finds key 0's leaf entry of `current` (a record rebuilt
// from the current key) and returns its record address; error 3 when gone.
int64_t keyOnlyAddressOf(KeyedFile* f, const Record& current) {
    const KeyInfo& k0 = f->ctl()->table.keys[0];
    f->curKey = 0;
    std::vector<uint8_t> stored(static_cast<size_t>(k0.length) + 4, 0);
    buildStoredKey(f, 0, current, 0, 0, stored.data());
    const int32_t found = k0.duplicates ? searchKey(f, 0, stored.data(), k0.valueLength, true)
                                        : searchKey(f, 0, stored.data(), k0.length, false);
    if (found != 0) fail(f, 3);
    int64_t pointer;
    const uint8_t* entryKey;
    int entryLength;
    leafEntry(f, pointer, entryKey, entryLength, 0);
    return entryRecordAddress(f, pointer);
}

// Error 4 when the path does not point at an entry. curKeyValue receives the key's full stored
// width, and curKeyLength receives the entry's length.
void setCurrentFromLeaf(KeyedFile* f) {
    int64_t pointer;
    const uint8_t* key;
    int length;
    if (!leafEntry(f, pointer, key, length)) fail(f, 4);
    const KeyedControl* c = f->ctl();
    const int width = c->table.keys[f->curKey].length;
    f->curLeaf = f->path[f->depth - 1].block;
    f->curIndex = f->path[f->depth - 1].index;
    // Key-only files have no record address: the leaf block with the entry
    // index in its low byte stands for it.
    f->curAddress = c->keyOnly ? (f->curLeaf | (f->curIndex & 0xFF)) : -pointer;
    std::memcpy(f->curKeyValue, key, static_cast<size_t>(width));
    f->curKeyLength = length;
    f->hasCurKey = true;
}

// For every key except key 0 with duplicates, one exact search on the full stored length decides.
// For key 0 with duplicates, the search is on the value part, and then the equal entries are
// walked until one points at `address`. The walk is capped at a million steps.
bool findEntryFor(KeyedFile* f, int key, const uint8_t* stored, int64_t address) {
    KeyedControl* c = f->ctl();
    const KeyInfo& k = c->table.keys[key];
    if (!(key == 0 && k.duplicates)) {
        return searchKey(f, key, stored, k.length, false) == 0;
    }
    if (searchKey(f, key, stored, k.valueLength, true) != 0) return false;
    for (int guard = 0; guard < 1000000; ++guard) {
        int64_t pointer;
        const uint8_t* entryKey;
        int length;
        // At the end of a leaf, the walk moves on to the next leaf.
        if (!leafEntry(f, pointer, entryKey, length, key)) {
            if (!stepLeaf(f, key, 1)) return false;
            continue;
        }
        // The walk stops at an end entry or at the first entry whose value part differs. Past that
        // point, no entry can belong to this record.
        if (isEndEntry(c, pointer, entryKey, k.length) ||
            std::memcmp(entryKey, stored, static_cast<size_t>(k.valueLength)) != 0)
            return false;
        if (c->keyOnly) {
            // Key-only files: the address names the leaf entry itself.
            const PathEntry& leaf = f->path[f->depth - 1];
            if ((leaf.block | leaf.index) == address) return true;
        } else if (pointer == -address) {
            return true;
        }
        if (!stepLeaf(f, key, 1)) return false;
    }
    return false;
}

namespace {

// Mode 2 leaf shortcut: the neighbour's record is read and its key rebuilt;
// the step is taken without a search only when that key equals the entry.
bool neighbourMatchesRecord(KeyedFile* f, int key, int64_t pointer, const uint8_t* entryKey) {
    KeyedControl* c = f->ctl();
    // In key-only files there is no separate record to compare against.
    if (c->keyOnly) return true;  // the entry is the whole content
    const KeyInfo& k = c->table.keys[key];
    // Reading the record may reuse the leaf's cache buffer: keep the entry.
    const std::vector<uint8_t> entry(entryKey, entryKey + k.length);
    Record r;
    readRecord(f, -pointer, r);
    std::vector<uint8_t> rebuilt(static_cast<size_t>(k.length) + 4, 0);
    // When the neighbour's record builds no key for this index, the shortcut is refused and a full
    // search is used instead.
    if (buildStoredKey(f, key, r, -pointer, 0, rebuilt.data()) == 0) return false;
    // Key 0 with duplicates ends with an automatic number the record does not hold.
    const int compared = key == 0 && k.duplicates ? k.valueLength : k.length;
    return std::memcmp(rebuilt.data(), entry.data(), static_cast<size_t>(compared)) == 0;
}

// Moves the position of the current key one entry (direction +1 / -1).
void stepPositionUnchecked(KeyedFile* f, int direction) {
    KeyedControl* c = f->ctl();
    const int key = f->curKey;
    const int width = c->table.keys[key].length;
    // The shortcut is used only when the path's leaf entry still is the current position: same
    // block, index, record pointer and key value. Otherwise the path may be stale after changes by
    // others.
    if (f->env->mode2 && f->hasCurKey && f->depth > 0 && f->curAddress != 0) {
        // Leaf shortcut: the neighbour is in the leaf already held.
        PathEntry& leaf = f->path[f->depth - 1];
        int64_t pointer;
        const uint8_t* entryKey;
        int length;
        if (leaf.block == f->curLeaf && leaf.index == f->curIndex &&
            leafEntry(f, pointer, entryKey, length) && pointer == -f->curAddress &&
            compareKeys(entryKey, length, f->curKeyValue, f->curKeyLength, width) == 0) {
            const int target = leaf.index + direction;
            CachedBlock* b = readBlock(f, leaf.block, kBlockIndex);
            // A target outside the node, for example one past the last entry, falls through to the
            // full search.
            if (target >= 0 && target < nodeCount(b)) {
                leaf.index = target;
                if (leafEntry(f, pointer, entryKey, length) &&
                    !isEndEntry(c, pointer, entryKey, width) &&
                    neighbourMatchesRecord(f, key, pointer, entryKey)) {
                    setCurrentFromLeaf(f);
                    return;
                }
                // When the neighbour fails the checks, the index is put back so the search below
                // starts from the current entry.
                leaf.index = target - direction;
            }
        }
    }
    bool moved;
    // Without a current key, forward searches an all-zero probe with length 0 to reach the first
    // entry. Backward searches an all-0xFF probe of full width and then steps back one entry.
    if (!f->hasCurKey) {
        std::vector<uint8_t> probe(static_cast<size_t>(width), direction > 0 ? 0 : 0xFF);
        searchKey(f, key, probe.data(), direction > 0 ? 0 : width, false);
        moved = direction > 0 ? true : stepLeaf(f, key, -1);
        if (direction > 0) {
            int64_t p;
            const uint8_t* k;
            int l;
            if (!leafEntry(f, p, k, l)) moved = stepLeaf(f, key, 1);
        }
    } else {
        // When the current key is still found, the position steps from it. When it has gone, a
        // forward search is already at the next greater entry unless it sits at a leaf's end, and
        // backward steps to the entry before.
        const int32_t found = searchKey(f, key, f->curKeyValue, f->curKeyLength, false);
        if (found == 0) {
            moved = stepLeaf(f, key, direction);
        } else if (direction > 0) {
            int64_t p;
            const uint8_t* k;
            int l;
            moved = leafEntry(f, p, k, l) ? true : stepLeaf(f, key, 1);
        } else {
            moved = stepLeaf(f, key, -1);
        }
    }
    if (!moved) fail(f, 4);
    int64_t pointer;
    const uint8_t* entryKey;
    int length;
    // Reaching an end entry means there is no further record in this direction, which is error 4.
    if (!leafEntry(f, pointer, entryKey, length) || isEndEntry(c, pointer, entryKey, width))
        fail(f, 4);
    setCurrentFromLeaf(f);
}

// Steps to the next (+1) or previous (-1) record of the current key.  In a
// sound tree keys never go backwards in the direction read; a damaged index
// whose leaves are out of order would otherwise make reading cycle forever,
// so that is refused as a damaged key structure (11).
void stepPosition(KeyedFile* f, int direction) {
    const bool hadKey = f->hasCurKey;
    // The key is copied first because stepPositionUnchecked overwrites curKeyValue.
    uint8_t before[sizeof f->curKeyValue];
    const int beforeLength = f->curKeyLength;
    if (hadKey) std::memcpy(before, f->curKeyValue, sizeof before);
    stepPositionUnchecked(f, direction);
    if (!hadKey) return;
    const int width = f->ctl()->table.keys[f->curKey].length;
    const int order = compareKeys(f->curKeyValue, f->curKeyLength, before, beforeLength, width);
    if (direction > 0 ? order < 0 : order > 0) fail(f, 11);
}

// The caller sees the external key (extKeyLength bytes) followed by the data. A null buffer
// returns the total length. Example: with an external key of 10 bytes and 30 data bytes, total is
// 40. Offset 35 with length 10 copies 5 bytes and returns 5. Offset 0 with length 20 copies 20
// bytes and returns -2, because bytes remain.
int32_t copyOut(KeyedFile* f, const Record& r, void* buffer, int32_t length, int32_t offset) {
    KeyedControl* c = f->ctl();
    const int64_t total = c->extKeyLength + static_cast<int64_t>(r.data.size());
    if (buffer == nullptr) return static_cast<int32_t>(total);
    if (length < 0) fail(f, 7);
    if (offset >= total) return 0;  // past the end: nothing to copy
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t n = std::min<int64_t>(length, total - offset);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t at = offset + i;
        out[i] = at < c->extKeyLength ? r.extKey[static_cast<size_t>(at)]
                                      : r.data[static_cast<size_t>(at - c->extKeyLength)];
    }
    return total - offset > length ? -2 : static_cast<int32_t>(n);
}

int32_t doRead(KeyedFile* f, void* buffer, int32_t length, int32_t flags, int32_t offset,
               int32_t address) {
    KeyedControl* c = f->ctl();
    // The low byte picks the mode: 1 rereads the current record, 2 steps forward and 3 steps back.
    // Any other mode reads the record at `address`, without a lock when the address is negative.
    const int mode = flags & 0xFF;
    // Flag 0x2000 drops kept locks other than the one on the current record before this read.
    if (flags & 0x2000) tnl::releaseKeptLocks(f, -1, f->curAddress);
    int64_t at = 0;
    bool lock = true;
    bool direct = false;
    // In physical order, modes 2 and 3 walk the blocks, and the key position is cleared.
    if ((c->flags & kCtlPhysicalOrder) && mode >= 1 && mode <= 3) {
        if (mode == 1) {
            if (f->curAddress == 0) fail(f, 4);
            at = f->curAddress;
        } else if (!physicalNext(f, mode == 2 ? 1 : -1, at)) {
            fail(f, 4);
        }
        f->curAddress = at;
        f->hasCurKey = false;
    } else if (mode >= 1 && mode <= 3) {
        if (mode == 1) {
            if (f->curAddress == 0) fail(f, 3);
        } else {
            stepPosition(f, mode == 2 ? 1 : -1);
        }
        at = f->curAddress;
    } else {
        // Key-only files have no data part to read directly.
        if (address == 0 || c->keyOnly) fail(f, 17);
        direct = true;
        lock = address > 0;
        at = address > 0 ? address : -int64_t{address};
    }
    if (lock) tnl::lockRecordChecked(f, at, recordLockLength(c));
    Record r;
    // A key-only record is rebuilt from the current key, so there is no record image to read.
    if (c->keyOnly) {
        // The external key comes from the current key (no record image).
        if (!f->hasCurKey) fail(f, 3);
        recordFromKey(f, f->curKey, f->curKeyValue, r);
    } else {
        readRecord(f, at, r);
    }
    // After a direct read, the position is tied to this record's entry under the current key. When
    // no entry is found, there is no current key.
    if (direct) {
        f->curAddress = at;
        std::vector<uint8_t> stored(static_cast<size_t>(c->table.keys[f->curKey].length) + 4);
        const int n = buildStoredKey(f, f->curKey, r, at, 0, stored.data());
        if (n != 0 && findEntryFor(f, f->curKey, stored.data(), at)) {
            setCurrentFromLeaf(f);
        } else {
            f->hasCurKey = false;
            f->depth = 0;
        }
        // curAddress is set again, so the caller's address stays current whatever
        // setCurrentFromLeaf stored.
        f->curAddress = at;
    }
    // Flag 0x1000 keeps the record lock after the read.
    if (flags & 0x1000) tnl::keepRecordLock(f);
    return copyOut(f, r, buffer, length, offset);
}

// Reads the automatic-number segments of a new record, fills the empty ones
// and keeps the file's last automatic number up to date.  A zero or empty
// value is refused (3) when the write may replace, since only an insert
// gives out numbers.  Returns true when a segment brought an explicit value.
bool applyAutoNumbers(KeyedFile* f, Record& r, bool replaceAllowed) {
    KeyedControl* c = f->ctl();
    bool explicitValue = false;
    for (const KeySegment& s : c->table.segments) {
        // Only the two text auto types and binary segments take part. Segments of the external key
        // are skipped.
        const uint16_t type = s.options & SEG_TYPE_MASK;
        const bool text = type == SEG_TYPE_AUTO_ZERO || type == SEG_TYPE_AUTO_SPACE;
        const bool binary = (s.options & SEG_AUTO_BINARY) != 0;
        if (!text && !binary) continue;
        if (s.field == kFieldExternalKey) continue;
        const uint8_t* begin;
        int length;
        RecordView view = r.view();
        if (!findField(c->format, view, s.field, begin, length)) {
            // Only an untyped format whose segment starts at offset 0 may grow a missing field.
            // Anything else is error 7.
            if (c->format.typed || s.offset != 0) fail(f, 7);
            // A missing field: append separators up to it.
            while (!findField(c->format, r.view(), s.field, begin, length))
                r.data.push_back(c->format.separator);
            view = r.view();
            findField(c->format, view, s.field, begin, length);
        }
        size_t fieldAt = static_cast<size_t>(begin - r.data.data());
        // A field shorter than its segment is padded with zero bytes when the format allows it.
        // Growth beyond maxData is error 13.
        if (length < s.offset + s.length) {
            if (s.offset != 0 || c->format.typed) fail(f, 7);
            const size_t grow = static_cast<size_t>(s.offset + s.length - length);
            r.data.insert(r.data.begin() + static_cast<std::ptrdiff_t>(fieldAt + length), grow, 0);
            if (r.data.size() > static_cast<size_t>(c->maxData)) fail(f, 13);
        }
        uint8_t* p = r.data.data() + fieldAt + s.offset;
        uint64_t value = 0;
        if (binary) {
            if (s.length != 1 && s.length != 2 && s.length != 4) fail(f, 7);
            // Binary values are read with the first byte least significant: the two bytes 0x34
            // 0x12 give 0x1234.
            for (int i = s.length; i-- > 0;) value = (value << 8) | p[i];
        } else {
            // Text values collect only the digits, so " 0 12" gives 12. A value above 32 bits is
            // error 4.
            for (int i = 0; i < s.length; ++i) {
                if (p[i] >= '0' && p[i] <= '9') {
                    value = value * 10 + (p[i] - '0');
                    if (value > 0xFFFFFFFFull) fail(f, 4);
                }
            }
        }
        if (value != 0) {
            explicitValue = true;
            if (value > c->autoNumber) c->autoNumber = static_cast<uint32_t>(value);
            continue;
        }
        if (replaceAllowed) fail(f, 3);
        // The new number is one past autoNumber, and autoNumber itself is not advanced here. In a
        // one-byte binary segment with autoNumber 255, next is 256, which does not fit, so error
        // 4.
        const uint64_t next = uint64_t{c->autoNumber} + 1;
        if (binary) {
            if (s.length < 4 && next >= (1ull << (8 * s.length))) fail(f, 4);
            if (next > 0xFFFFFFFFull) fail(f, 4);
            for (int i = 0; i < s.length; ++i) p[i] = static_cast<uint8_t>(next >> (8 * i));
        } else {
            char digits[24];
            const int n =
                std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(next));
            if (n > s.length) fail(f, 4);
            // Text is right-aligned and padded with '0' or ' ': next 42 in a 5-byte segment gives
            // "00042" or "   42". More digits than the segment length is error 4.
            std::memset(p, type == SEG_TYPE_AUTO_ZERO ? '0' : ' ', s.length);
            std::memcpy(p + (s.length - n), digits, static_cast<size_t>(n));
        }
    }
    return explicitValue;
}

int32_t opSeekBody(KeyedFile* f, int key, const std::vector<uint8_t>& stored) {
    KeyedControl* c = f->ctl();
    const KeyInfo& k = c->table.keys[key];
    f->curKey = key;
    // Keys with a suffix are searched on their value part, so that any suffix matches.
    const bool prefix = k.hasSuffix;
    const int32_t found =
        searchKey(f, key, stored.data(), prefix ? k.valueLength : k.length, prefix);
    if (found == 0) {
        setCurrentFromLeaf(f);
        return 0;
    }
    // On a miss, the searched value becomes the current key with no record address. A following
    // next-read therefore continues from the first key after it. errorNumber 3 is set and -1
    // returned.
    std::memcpy(f->curKeyValue, stored.data(), static_cast<size_t>(k.length));
    f->curKeyLength = k.length;
    f->hasCurKey = true;
    f->curAddress = 0;
    f->errorNumber = 3;
    return -1;
}

int selectKey(KeyedFile* f, int32_t keyNumber) {
    // A keyNumber of 0 or less keeps the current key. A positive one is 1-based, so keyNumber 1
    // selects key 0. Anything past keyCount is error 6.
    const int key = keyNumber <= 0 ? f->curKey : keyNumber - 1;
    if (key >= f->ctl()->table.keyCount) fail(f, 6);
    return key;
}

void checkSeekLength(KeyedFile* f, int key, int32_t length) {
    KeyedControl* c = f->ctl();
    const int v = c->table.keys[key].valueLength;
    const bool padded = (c->prefix[kHdrFlagsA] & kFlagPaddedKeys) != 0;
    // With a value length of 8, padded keys accept lengths -1..8 and unpadded keys accept -1..9.
    if (length < -1 || length > (padded ? v : v + 1)) fail(f, 7);
}

}  // namespace

int32_t opSeek(File* file, const void* key, int32_t keyLength, int32_t keyNumber) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    // Key number -1000 switches to physical order, which needs blocked storage (error 6
    // otherwise), and restarts the block walk.
    if (keyNumber == -1000) {
        if (!c->blocked) fail(f, 6);
        tnl::FileLockScope scope(f);
        c->flags |= kCtlPhysicalOrder;
        f->physBlock = 0;
        f->physSlot = 0;
        f->curAddress = 0;
        f->hasCurKey = false;
        return 0;
    }
    // Any other seek returns to key order.
    c->flags &= ~kCtlPhysicalOrder;
    const int k = selectKey(f, keyNumber);
    checkSeekLength(f, k, keyLength);
    if (keyLength > 0 && key == nullptr) fail(f, 7);
    std::vector<uint8_t> stored(static_cast<size_t>(c->table.keys[k].length) + 4, 0);
    // A length of 0 or -1 leaves the probe all zero.
    if (keyLength > 0)
        externalToStored(c->table, k, static_cast<const uint8_t*>(key), keyLength, stored.data());
    return optimistic(f, tnl::kCtlHeaderHeld | tnl::kCtlExclusive | kCtlLongRecords,
                      [&] { return opSeekBody(f, k, stored); });
}

int32_t opRead(File* file, void* buffer, int32_t length, int32_t flags, int32_t offset,
               int32_t address) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    // Flag 0x1000 sets kCtlLockRequested before the call. Because that flag is among the blocking
    // flags, this read runs under the header lock.
    if (flags & 0x1000) c->flags |= tnl::kCtlLockRequested;
    if (offset < 0) fail(f, 32);
    return optimistic(
        f, tnl::kCtlHeaderHeld | tnl::kCtlExclusive | tnl::kCtlLockRequested | kCtlLongRecords,
        [&] { return doRead(f, buffer, length, flags, offset, address); });
}

int32_t opWrite(File* file, const void* data, int32_t length, const void* key, int32_t keyLength,
                int32_t writeMode, int32_t position) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    const bool longRecords = (c->flags & kCtlLongRecords) != 0;
    if (length < 0) fail(f, 13);
    // Position plus length in 64 bits: a position from the network must not wrap.
    if (!longRecords && int64_t{std::max(position, 0)} + int64_t{length} > c->maxData) fail(f, 13);
    if (length > 0 && data == nullptr) fail(f, 13);
    if (keyLength > c->extKeyLength || keyLength < -1) fail(f, 12);
    if (position < 0) fail(f, 32);
    // Bit 1 allows an insert and bit 2 allows a replace. Bit 4 leaves the position unchanged, and
    // 0x1000 keeps the record lock afterwards.
    const bool insertAllowed = (writeMode & 1) != 0;
    const bool replaceAllowed = (writeMode & 2) != 0;
    // Setting kCtlLockRequested keeps later optimistic reads off the lock-free path.
    c->flags |= tnl::kCtlLockRequested;
    HeaderScope scope(f);
    // All changes below sit between beginChange and endChange under the header lock.
    beginChange(f);
    const KeyInfo& k0 = c->table.keys[0];
    const int keyCount = c->table.keyCount;

    Record rec;
    Record old;
    int64_t oldAddress = 0;
    bool replace = false;
    uint32_t oldSuffix = 0;
    // A named write replaces the current record instead of locating one by key 0. This happens
    // with keyLength -1, or with a replace when key 0 allows duplicates.
    const bool named = keyLength == -1 || (replaceAllowed && k0.duplicates);
    // Key-only files: the current record is its current key; the change
    // works on key 0.
    Record keyOnlyCurrent;
    // In key-only files the current record is rebuilt from the current key before curKey is
    // switched to key 0.
    const bool keyOnlyHasCurrent = c->keyOnly && f->hasCurKey && f->curAddress != 0;
    if (keyOnlyHasCurrent) recordFromKey(f, f->curKey, f->curKeyValue, keyOnlyCurrent);
    if (c->keyOnly) f->curKey = 0;
    if (named && c->keyOnly) {
        if (!replaceAllowed || !keyOnlyHasCurrent) fail(f, 3);
        old = keyOnlyCurrent;
        oldAddress = keyOnlyAddressOf(f, old);
        replace = true;
        rec.extLength = old.extLength;
        rec.extKey = old.extKey;
    } else if (named) {
        if (!replaceAllowed || f->curAddress == 0) fail(f, 3);
        oldAddress = f->curAddress;
        tnl::lockRecordChecked(f, oldAddress, recordLockLength(c));
        readRecord(f, oldAddress, old);
        replace = true;
        rec.extLength = old.extLength;
        rec.extKey = old.extKey;
    } else {
        // An explicit external key is zero-padded to extKeyLength.
        rec.extLength = static_cast<uint8_t>(keyLength);
        rec.extKey.assign(static_cast<size_t>(c->extKeyLength), 0);
        if (keyLength > 0) std::memcpy(rec.extKey.data(), key, static_cast<size_t>(keyLength));
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    rec.data.assign(bytes, bytes + length);
    if (!longRecords && rec.data.size() > static_cast<size_t>(c->maxData))
        rec.data.resize(static_cast<size_t>(c->maxData));

    // Automatic numbers come before key 0 is searched: key 0 may be built from
    // the number given out.  A position write fills them in the merged data.
    bool explicitValue = position == 0 ? applyAutoNumbers(f, rec, replaceAllowed) : false;

    std::vector<uint8_t> k0stored(static_cast<size_t>(k0.length) + 4, 0);
    // With a unique key 0, the record's key 0 decides. A hit with replace allowed replaces that
    // record, a hit without it is error 26, and a miss without insert is error 3. With duplicates,
    // an unnamed write always inserts.
    if (!named && !k0.duplicates) {
        buildStoredKey(f, 0, rec, 0, 0, k0stored.data());
        if (searchKey(f, 0, k0stored.data(), k0.length, false) == 0) {
            if (!replaceAllowed) fail(f, 26);
            int64_t pointer;
            const uint8_t* entryKey;
            int entryLength;
            leafEntry(f, pointer, entryKey, entryLength, 0);
            oldAddress = entryRecordAddress(f, pointer);
            tnl::lockRecordChecked(f, oldAddress, recordLockLength(c));
            readRecord(f, oldAddress, old);
            replace = true;
        } else if (!insertAllowed) {
            fail(f, 3);
        }
    }
    if (position != 0) {
        // The position write overlays the bytes on the old data, or on an empty record when
        // inserting, zero-filled as needed. Old data of 10 bytes with position 8 and length 5
        // becomes 13 bytes, with bytes 8 to 12 replaced.
        std::vector<uint8_t> merged = replace ? old.data : std::vector<uint8_t>{};
        if (merged.size() < static_cast<size_t>(position) + static_cast<size_t>(length))
            merged.resize(static_cast<size_t>(position) + static_cast<size_t>(length), 0);
        if (length > 0) std::memcpy(merged.data() + position, bytes, static_cast<size_t>(length));
        rec.data = std::move(merged);
    }
    if (position != 0) explicitValue = applyAutoNumbers(f, rec, replaceAllowed);
    // The old key-0 entry is found by address, and its trailing four bytes are kept as the suffix.
    // The replaced record therefore keeps its place among the duplicates. If the entry is missing,
    // the error is 11.
    if (replace && k0.duplicates) {
        std::vector<uint8_t> probe(static_cast<size_t>(k0.length) + 4, 0);
        buildStoredKey(f, 0, old, oldAddress, 0, probe.data());
        if (!findEntryFor(f, 0, probe.data(), oldAddress)) fail(f, 11);
        int64_t pointer;
        const uint8_t* entryKey;
        int entryLength;
        leafEntry(f, pointer, entryKey, entryLength, 0);
        oldSuffix = getU32(entryKey + k0.valueLength);
    }

    // Unique keys whose value changes.
    std::vector<std::vector<uint8_t>> newKeys(static_cast<size_t>(keyCount));
    std::vector<std::vector<uint8_t>> oldKeys(static_cast<size_t>(keyCount));
    std::vector<int> newLengths(static_cast<size_t>(keyCount)),
        oldLengths(static_cast<size_t>(keyCount));
    for (int n = 0; n < keyCount; ++n) {
        const KeyInfo& k = c->table.keys[n];
        newKeys[n].assign(static_cast<size_t>(k.length) + 4, 0);
        newLengths[n] = buildStoredKey(f, n, rec, 0, 0, newKeys[n].data());
        if (replace) {
            oldKeys[n].assign(static_cast<size_t>(k.length) + 4, 0);
            oldLengths[n] = buildStoredKey(f, n, old, oldAddress, oldSuffix, oldKeys[n].data());
        }
        if (!k.unique || newLengths[n] == 0) continue;
        if (replace &&
            std::memcmp(newKeys[n].data(), oldKeys[n].data(), static_cast<size_t>(k.valueLength)) ==
                0 &&
            oldLengths[n] != 0)
            continue;
        const bool hit = k.hasSuffix ? searchKey(f, n, newKeys[n].data(), k.valueLength, true) == 0
                                     : searchKey(f, n, newKeys[n].data(), k.length, false) == 0;
        if (hit) fail(f, 26);
    }

    int64_t address;
    if (!replace) {
        const uint32_t count = headerU32(c, kHdrRecordCount);
        const uint32_t max = headerU32(c, kHdrMaxRecords);
        // A maximum of 0 means there is no limit on the record count. Reaching the limit is error
        // 24.
        if (max != 0 && count >= max) fail(f, 24);
        address = storeRecord(f, rec);
        if (c->blocked && !c->keyOnly) {
            if (f->env->inTransaction) {
                // A record inserted inside a transaction lives only in this
                // process's block cache until commit, and the header lock is
                // pinned until then: no other process can reach it, so it
                // takes no byte-range lock.  (Holding one per new record makes
                // a long transaction quadratic in the kernel's lock list.)
                tnl::releaseRecordLock(f);
            } else {
                tnl::lockRecordChecked(f, address, recordLockLength(c));
            }
        }
        setHeaderU32(f, kHdrRecordCount, count + 1);
        // When the automatic numbers were filled from autoNumber + 1, this increment brings
        // autoNumber up to that number. For example, 41 fills 42 and then becomes 42. An explicit
        // value has already raised autoNumber.
        if (!explicitValue) ++c->autoNumber;
        setHeaderU32(f, kHdrAutoNumber, c->autoNumber);
    } else {
        address = replaceRecord(f, oldAddress, rec);
        if (explicitValue) setHeaderU32(f, kHdrAutoNumber, c->autoNumber);
    }
    const uint32_t suffix = replace ? oldSuffix : c->autoNumber;

    // Index maintenance.
    for (int n = 0; n < keyCount; ++n) {
        const KeyInfo& k = c->table.keys[n];
        std::vector<uint8_t>& nk = newKeys[n];
        std::fill(nk.begin(), nk.end(), 0);
        const int newLength = buildStoredKey(f, n, rec, address, suffix, nk.data());
        if (replace) {
            const bool same =
                oldLengths[n] == newLength && address == oldAddress &&
                std::memcmp(oldKeys[n].data(), nk.data(), static_cast<size_t>(k.length)) == 0;
            if (same) continue;
            if (oldLengths[n] != 0 && findEntryFor(f, n, oldKeys[n].data(), oldAddress))
                deleteEntry(f, n);
        }
        if (newLength == 0) continue;
        if (searchKey(f, n, nk.data(), k.length, false) == 0) fail(f, 26);
        insertEntry(f, n, nk.data(), k.length, -address);
    }

    // Inside a transaction, or with 0x1000, the record lock is kept. Otherwise it is released.
    if (f->env->inTransaction || (writeMode & 0x1000))
        tnl::keepRecordLock(f);
    else
        tnl::releaseRecordLock(f);
    // Unless bit 4 is set, the position moves to the written record under key 0.
    if (!(writeMode & 4)) {
        f->curKey = 0;
        std::fill(newKeys[0].begin(), newKeys[0].end(), 0);
        buildStoredKey(f, 0, rec, address, suffix, newKeys[0].data());
        if (searchKey(f, 0, newKeys[0].data(), k0.length, false) == 0) setCurrentFromLeaf(f);
        if (!c->keyOnly) f->curAddress = address;
    }
    endChange(f);
    return 0;
}

int32_t opRemove(File* file, const void* key, int32_t keyLength, int32_t /*reserved*/) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    if (!f->writable) fail(f, 35);
    if (f->flags & tnl::kFileReadOnly) fail(f, 19);
    HeaderScope scope(f);
    beginChange(f);
    const KeyInfo& k0 = c->table.keys[0];
    int64_t address;
    // Without a key, the current record is removed. In key-only files it is located again through
    // key 0, and error 7 is raised when there is no current record.
    if (key == nullptr && c->keyOnly) {
        // Key-only files: the current record is found again by its key 0.
        if (f->curAddress == 0 || !f->hasCurKey) fail(f, 7);
        Record current;
        recordFromKey(f, f->curKey, f->curKeyValue, current);
        address = keyOnlyAddressOf(f, current);
    } else if (key == nullptr) {
        if (f->curAddress == 0) fail(f, 7);
        address = f->curAddress;
    } else {
        if (c->keyOnly) f->curKey = 0;
        checkSeekLength(f, 0, keyLength);
        std::vector<uint8_t> stored(static_cast<size_t>(k0.length) + 4, 0);
        externalToStored(c->table, 0, static_cast<const uint8_t*>(key), keyLength, stored.data());
        // With duplicates, the first record with this key-0 value is the one removed.
        const int32_t r = k0.duplicates ? searchKey(f, 0, stored.data(), k0.valueLength, true)
                                        : searchKey(f, 0, stored.data(), k0.length, false);
        if (r != 0) fail(f, 3);
        int64_t pointer;
        const uint8_t* entryKey;
        int entryLength;
        leafEntry(f, pointer, entryKey, entryLength, 0);
        address = entryRecordAddress(f, pointer);
    }
    tnl::lockRecordChecked(f, address, recordLockLength(c));
    Record rec;
    readRecord(f, address, rec);
    // Every key's entry is deleted. Key 0 must have one (error 11 otherwise). Other keys that
    // build no value, or whose entry is not found, are passed over.
    for (int n = 0; n < c->table.keyCount; ++n) {
        const KeyInfo& k = c->table.keys[n];
        std::vector<uint8_t> stored(static_cast<size_t>(k.length) + 4, 0);
        const int len = buildStoredKey(f, n, rec, address, 0, stored.data());
        if (len == 0 && n != 0) continue;
        if (findEntryFor(f, n, stored.data(), address))
            deleteEntry(f, n);
        else if (n == 0)
            fail(f, 11);
    }
    freeRecord(f, address);
    setHeaderU32(f, kHdrRecordCount, headerU32(c, kHdrRecordCount) - 1);
    tnl::releaseRecordLock(f);
    // Locks kept on the removed address are dropped, and the position is cleared.
    tnl::releaseKeptLocks(f, address, 0);
    f->curAddress = 0;
    f->hasCurKey = false;
    f->depth = 0;
    endChange(f);
    return 0;
}

int32_t opGetKey(File* file, void* buffer, int32_t length, int32_t keyNumber) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    tnl::FileLockScope scope(f);
    // Here keyNumber is 0-based, with -1 meaning the current key, unlike the 1-based numbers used
    // by opSeek.
    const int key = keyNumber == -1 ? f->curKey : keyNumber;
    if (key < 0 || key >= c->table.keyCount) fail(f, 6);
    const KeyInfo& k = c->table.keys[key];
    // The buffer must hold valueLength + 1 bytes, although only valueLength bytes are copied.
    if (buffer == nullptr || length < k.valueLength + 1) fail(f, 7);
    std::vector<uint8_t> stored(static_cast<size_t>(k.length) + 4, 0);
    if (key == f->curKey && f->hasCurKey) {
        std::memcpy(stored.data(), f->curKeyValue, static_cast<size_t>(k.length));
    } else {
        if (f->curAddress == 0) fail(f, 3);
        Record r;
        readRecord(f, f->curAddress, r);
        buildStoredKey(f, key, r, f->curAddress, 0, stored.data());
    }
    std::vector<uint8_t> external(static_cast<size_t>(k.valueLength) + 1, 0);
    storedToExternal(c->table, key, stored.data(), external.data());
    std::memcpy(buffer, external.data(), static_cast<size_t>(k.valueLength));
    return k.valueLength;
}

// The caller's key is rewritten in stored form. The result is valueLength for padded keys,
// otherwise the given length, where -1 counts as 0.
int32_t opKeyAdjust(File* file, void* key, int32_t keyLength, int32_t keyNumber) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    const int k = selectKey(f, keyNumber);
    checkSeekLength(f, k, keyLength);
    if (key == nullptr) fail(f, 7);
    std::vector<uint8_t> stored(static_cast<size_t>(c->table.keys[k].length) + 4, 0);
    externalToStored(c->table, k, static_cast<const uint8_t*>(key), keyLength, stored.data());
    const bool padded = (c->prefix[kHdrFlagsA] & kFlagPaddedKeys) != 0;
    const int n = padded ? c->table.keys[k].valueLength : std::max(keyLength, 0);
    std::memcpy(key, stored.data(), static_cast<size_t>(std::min(n, c->table.keys[k].valueLength)));
    return n;
}

int32_t opSetpos(File* file, int32_t address) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    HeaderScope scope(f);
    if (address == 0) fail(f, 17);
    // In key-only files the address is decoded as block and index: 0x1205 gives block 0x1200 and
    // entry 5. An entry outside the node, or one that is not a record entry, is error 32.
    if (c->keyOnly) {
        // The address names a leaf entry of the current key: its key becomes current.
        const KeyInfo& k = c->table.keys[f->curKey];
        CachedBlock* b = readBlock(f, address & ~int64_t{0xFF}, kBlockIndex);
        const int index = address & 0xFF;
        const int size = k.length + kEntryOverhead;
        if (index >= nodeCount(b) || kBlkBody + (index + 1) * size > c->blockSize) fail(f, 32);
        const uint8_t* e = b->data.data() + kBlkBody + index * size;
        if (getI32(e) > 0 || isEndEntry(c, getI32(e), e + 5, k.length)) fail(f, 32);
        const std::vector<uint8_t> stored(e + 5, e + 5 + k.length);
        if (!findEntryFor(f, f->curKey, stored.data(), address)) fail(f, 3);
        setCurrentFromLeaf(f);
        return 0;
    }
    // For normal files the record is read and located under the current key. curAddress is set
    // even when no entry is found.
    Record r;
    readRecord(f, address, r);
    std::vector<uint8_t> stored(static_cast<size_t>(c->table.keys[f->curKey].length) + 4, 0);
    const int n = buildStoredKey(f, f->curKey, r, address, 0, stored.data());
    if (n != 0 && findEntryFor(f, f->curKey, stored.data(), address)) {
        setCurrentFromLeaf(f);
    } else {
        f->hasCurKey = false;
        f->depth = 0;
    }
    f->curAddress = address;
    return 0;
}

int32_t opGetpos(File* file) {
    // The 64-bit address is returned cast to 32 bits.
    return static_cast<int32_t>(K(file)->curAddress);
}

int32_t opUnlockRecord(File* file, int32_t address) {
    KeyedFile* f = K(file);
    HeaderScope scope(f);
    tnl::releaseKeptLocks(f, address, f->curAddress);
    return 0;
}

int32_t opRawReadMode(File* file, int32_t on) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    tnl::FileLockScope scope(f);
    // The previous state is returned as 0 or 1. Turning physical order on needs blocked storage,
    // and the slot is reset when no block walk is underway.
    const int32_t previous = (c->flags & kCtlPhysicalOrder) ? 1 : 0;
    if (on) {
        if (!c->blocked) fail(f, 6);
        c->flags |= kCtlPhysicalOrder;
        if (f->physBlock == 0) f->physSlot = 0;
    } else {
        c->flags &= ~kCtlPhysicalOrder;
    }
    return previous;
}

int32_t opDict(File* file, int32_t entry, void* buffer, int32_t length) {
    KeyedFile* f = K(file);
    HeaderScope scope(f);
    std::vector<uint8_t> content;
    if (int32_t r = dictionaryRead(f, entry, content)) fail(f, r);
    // The full size of the entry is returned even when the buffer is smaller. A 40-byte entry read
    // into 16 bytes copies 16 and returns 40.
    if (buffer && length > 0)
        std::memcpy(buffer, content.data(), std::min(content.size(), static_cast<size_t>(length)));
    return static_cast<int32_t>(content.size());
}

int32_t opDictAdd(File* file, int32_t entry, const void* data, int32_t length) {
    KeyedFile* f = K(file);
    if (!f->writable) fail(f, 35);
    if (f->flags & tnl::kFileReadOnly) fail(f, 19);
    if (length < 0 || (length > 0 && data == nullptr)) fail(f, 7);
    HeaderScope scope(f);
    beginChange(f);
    dictionaryWrite(f, entry, static_cast<const uint8_t*>(data), length);
    endChange(f);
    return 0;
}

int32_t opLockHeader(File* file) {
    lockHeader(K(file));
    return 0;
}

int32_t opUnlockHeader(File* file, int32_t force, int32_t) {
    unlockHeader(K(file), force != 0);
    return 0;
}

int32_t opDropKey(File*, int32_t) {
    return 0;
}

int32_t opSetPassword(File* file, const char* password, int32_t length, int32_t mode) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    if (!f->writable) fail(f, 35);
    if (f->flags & tnl::kFileReadOnly) fail(f, 19);
    if (length < 0 || (length > 0 && password == nullptr)) fail(f, 7);
    // Enciphering modes on a file whose blocks are plain would make every
    // block unreadable: refused.
    if ((mode == kProtectNoOpenCiphered || mode == kProtectReadOnlyCiphered) && !c->cipher)
        fail(f, 19);
    HeaderScope scope(f);
    beginChange(f);
    std::vector<uint8_t> field3 =
        buildPasswordField(reinterpret_cast<const uint8_t*>(password), length, mode);
    // The check value is built the same way checkPassword verifies it: from the field and the
    // header serial.
    if (field3.size() > 255) fail(f, 7);
    uint8_t check[2];
    putU16(check, passwordCheckValue(field3.data(), static_cast<int>(field3.size()),
                                     c->prefix + kHdrSerial));
    std::vector<uint8_t> content;
    const int32_t r = dictionaryRead(f, 1, content);
    // An entry that already holds a password is left unchanged, and the call returns 50. Otherwise
    // the fields are padded to four and fields 2 and 3 are set.
    if (r == 0) {
        auto fields = splitFields(content);
        if (fields.size() >= 3 && !fields[2].empty()) {
            endChange(f);
            return 50;
        }
        if (fields.size() < 4) fields.resize(4);
        fields[2] = field3;
        fields[3].assign(check, check + 2);
        auto joined = joinFields(fields);
        dictionaryWrite(f, 1, joined.data(), static_cast<int32_t>(joined.size()));
    } else if (r == 3) {
        if (headerU32(c, kHdrDictionary) == 0) {
            const uint8_t empty[1] = {0};
            dictionaryWrite(f, 0, empty, 1);
        }
        std::vector<std::vector<uint8_t>> fields(4);
        fields[0].assign(kProtectionEntryName, kProtectionEntryName + 3);
        fields[2] = field3;
        fields[3].assign(check, check + 2);
        auto joined = joinFields(fields);
        dictionaryWrite(f, 1, joined.data(), static_cast<int32_t>(joined.size()));
    } else {
        // Any other dictionary error returns -1. endChange is called on each return path.
        endChange(f);
        return -1;
    }
    endChange(f);
    return 0;
}

int64_t opFileMode(File* file, int32_t mode) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    tnl::FileLockScope scope(f);
    // The negative modes return sizes, counts and flags. Mode -7 returns the address of
    // curKeyValue. Any unknown mode returns -5.
    switch (mode) {
        case -2:
            return c->table.maxEntrySize + c->recordSize;
        case -3:
            return c->table.maxEntrySize;
        case -4:
            return headerU32(c, kHdrRecordCount);
        case -5:
            return c->maxData;
        case -6:
            return c->table.keys[f->curKey].length;
        case -7:
            return reinterpret_cast<int64_t>(f->curKeyValue);
        case -8:
            return c->extKeyLength;
        case -9:
            return (c->prefix[kHdrFlagsB] & kFlagLongRecords) ? 1 : 0;
        case -10:
            return c->format.typed ? 0 : c->format.separator;
        case -11:
            return c->flags.load();
        default:
            return -5;
    }
}

}  // namespace tnl::keyed
