// The operations of the indexed engine: records of fixed length R at
// 512 + n * R, addressed by their number n, which reads return as an 8-digit
// key in front of the record.
#include <algorithm>
#include <cstring>

#include "engines/indexed/indexed_file.h"
#include "filter/restricted_read.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/record_locks.h"
#include "platform/file_io.h"
#include "platform/wait_limits.h"

namespace tnl::indexed {

namespace {

constexpr int64_t kLargestKey = 99999999;  // the most that 8 digits hold

IndexedFile* asIndexed(File* f) {
    return static_cast<IndexedFile*>(f);
}

// Eight decimal digits of n (its last eight when n is larger).
void formatDigits(int64_t n, uint8_t* out) {
    // For example, 42 gives "00000042" and 123456789 gives "23456789".
    n %= kLargestKey + 1;
    for (int i = kKeyLength - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>('0' + n % 10);
        n /= 10;
    }
}

// A key of decimal digits as a record number; error 6 for any other byte,
// error 7 for more than 8 digits (a longer number could wrap onto another
// record).
int64_t parseRecordKey(File* f, const void* key, int32_t length) {
    if (length > kKeyLength) raiseError(f, kErrLength);
    // A zero-length key parses as 0, so it addresses record 0.
    if (length > 0 && key == nullptr) raiseError(f, kErrKeyNumber);
    const auto* p = static_cast<const uint8_t*>(key);
    int64_t n = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (p[i] < '0' || p[i] > '9') raiseError(f, kErrKeyNumber);
        n = n * 10 + (p[i] - '0');
    }
    return n;
}

Header readHeader(File* f, uint8_t bytes[kHeaderBytes]) {
    // Reads the header from disk rather than the cached copy, so counts changed through other
    // opens are seen.
    if (platform::readAt(f->control->fd, bytes, kHeaderBytes, 0) != kHeaderBytes)
        raiseError(f, kErrIndexedHeader);
    return decodeHeader(bytes);
}

int64_t lockLength(const IndexedControl* c) {
    // At least one byte is locked, so a file with zero-length records still has a lock range.
    return std::max<int32_t>(c->recordLength, 1);
}

// Releases the write's record lock before raising, so that a failed write
// leaves nothing locked.
[[noreturn]] void failWrite(File* f, int32_t number) {
    releaseRecordLock(f);
    raiseError(f, number);
}

int32_t indexedClose(File* f) {
    Environment* env = f->env;
    // The file closes under the environment lock; it is unlinked from the environment before it
    // and its control, owned by this open alone, are deleted.
    LockScope guard(env->envLock);
    platform::closeFile(f->control->fd);
    unlinkFile(env, f);
    FileControl* c = f->control;
    delete f;
    delete c;
    return 0;
}

int32_t indexedSeek(File* f, const void* key, int32_t keyLength, int32_t keyNumber) {
    // The unsigned cast rejects negative numbers too, leaving only key numbers 0 and 1.
    if (static_cast<uint32_t>(keyNumber) > 1) raiseError(f, kErrKeyNumber);
    if (keyLength < 0) keyLength = 0;
    // Seek only stores the number; whether that record exists is found out by the next read.
    asIndexed(f)->position = static_cast<int32_t>(parseRecordKey(f, key, keyLength));
    return 0;
}

int32_t indexedWrite(File* f, const void* data, int32_t length, const void* key, int32_t keyLength,
                     int32_t, int32_t) {
    IndexedFile* x = asIndexed(f);
    IndexedControl* c = x->ctl();
    // Shorter data is zero-padded to R in the image below.
    if (length > c->recordLength) raiseError(f, kErrRecordSize);

    // A write without a key appends at the record count rather than
    // overwriting record 0.
    const bool append = keyLength <= 0;
    const int64_t keyed = append ? 0 : parseRecordKey(f, key, keyLength);
    std::vector<uint8_t> image(c->recordLength, 0);
    if (length > 0 && data != nullptr) std::memcpy(image.data(), data, static_cast<size_t>(length));

    const int64_t attempts = platform::scaledCount(3000);
    for (int64_t attempt = 0;; ++attempt) {
        uint8_t header[kHeaderBytes];
        Header h = readHeader(f, header);
        const int64_t v = append ? h.recordCount : keyed;
        // A keyed write may target any existing record or exactly the next one: with recordCount
        // 5, keys 0-5 pass and 6 gives end-of-file.
        if (v < 0 || v > h.recordCount) raiseError(f, kErrEndOfFile);
        // For example, maxRecords 10 and v 10 give file-full.
        if (h.maxRecords != 0 && v >= h.maxRecords) raiseError(f, kErrFileFull);

        const int64_t offset = recordOffset(v, c->recordLength);
        if (lockRecord(f, offset, static_cast<int32_t>(lockLength(c))) == kErrRecordBusy)
            raiseError(f, kErrRecordBusy);

        // Another writer may have appended while this one waited for the
        // lock: look at the count again under the lock.
        if (platform::readAt(c->fd, header, kHeaderBytes, 0) != kHeaderBytes)
            failWrite(f, kErrIndexedHeader);
        h = decodeHeader(header);
        // If the count moved, the slot picked for the append is stale, so the lock is dropped and
        // the loop retries with the new count, up to the scaled limit.
        if (append && h.recordCount != v) {
            releaseRecordLock(f);
            if (attempt + 1 >= attempts) raiseError(f, kErrRecordBusy);
            continue;
        }
        if (v > h.recordCount) failWrite(f, kErrEndOfFile);

        // With R of 0 the image is empty, so no data is written but an append still advances the
        // count.
        if (!image.empty() &&
            !platform::writeAt(c->fd, image.data(), image.size(), static_cast<uint64_t>(offset)))
            failWrite(f, kErrWriteFailed);
        // Writing at the count adds a record and rewrites the header; overwriting an existing
        // record leaves the header as it is.
        if (v == h.recordCount) {
            ++h.recordCount;
            encodeHeader(h, header);
            if (!platform::writeAt(c->fd, header, kHeaderBytes, 0)) failWrite(f, kErrIndexedHeader);
        }
        // Refreshing the cached header and counts lets this open's later reads accept the record
        // just appended.
        std::memcpy(c->header, header, kHeaderBytes);
        c->recordCount = h.recordCount;
        c->maxRecords = h.maxRecords;
        x->position = static_cast<int32_t>(v);
        releaseRecordLock(f);
        releaseKeptLocks(f, -1, 0);
        return 0;
    }
}

int32_t indexedSetpos(File* f, int32_t address) {
    asIndexed(f)->position = address;
    return 0;
}

int32_t indexedGetpos(File* f) {
    return asIndexed(f)->position;
}

int32_t indexedRead(File* f, void* buffer, int32_t length, int32_t readFlags, int32_t offset,
                    int32_t address) {
    IndexedFile* x = asIndexed(f);
    IndexedControl* c = x->ctl();
    // The lock request is recorded in the control flags even if the read then fails.
    if (readFlags & ZD_READ_LOCK) c->flags |= kCtlLockRequested;
    if (offset != 0) raiseError(f, kErrRecordOffset);

    int32_t mode = ZD_READ_CURRENT;
    // A nonzero address reads that record directly; otherwise the flags, minus the lock bits, pick
    // current, next or previous relative to the position.
    if (address != 0) {
        x->position = address;
    } else {
        mode = readFlags & ~(ZD_READ_LOCK | ZD_READ_RELEASE_KEPT);
        if (readFlags & ZD_READ_LOCK) keepRecordLock(f);
    }
    if (mode < ZD_READ_CURRENT || mode > ZD_READ_PREVIOUS) raiseError(f, kErrFunctionCode);
    const int64_t step = mode == ZD_READ_NEXT ? 1 : (mode == ZD_READ_PREVIOUS ? -1 : 0);
    const int64_t n = static_cast<int64_t>(x->position) + step;
    // This uses the count cached in the control, which this open's writes refresh; on failure the
    // position is unchanged, so a failed next stays on the last record.
    if (n < 0 || n >= static_cast<int64_t>(c->recordCount)) raiseError(f, kErrEndOfFile);

    if (readFlags & ZD_READ_RELEASE_KEPT) releaseKeptLocks(f, -1, 0);
    const size_t r = c->recordLength;
    // The record is placed after byte 0 and the eight digit bytes of recordBuffer.
    uint8_t* record = x->recordBuffer.data() + 1 + kKeyLength;
    if (r > 0 && platform::readAt(c->fd, record, r,
                                  static_cast<uint64_t>(recordOffset(n, c->recordLength))) !=
                     static_cast<ssize_t>(r))
        raiseError(f, kErrEndOfFile);
    x->position = static_cast<int32_t>(n);
    // The digits are written only after a successful read, so currentKey always gives the last
    // record read.
    formatDigits(n, x->recordBuffer.data() + 1);

    const int32_t full = kKeyLength + static_cast<int32_t>(r);
    // A null buffer asks for the full size: 8 key digits plus R.
    if (buffer == nullptr) return full;
    const int32_t room = std::max(length, 0);
    auto* out = static_cast<uint8_t*>(buffer);
    const int32_t keyPart = std::min(room, kKeyLength);
    std::memcpy(out, x->recordBuffer.data() + 1, static_cast<size_t>(keyPart));
    const int32_t dataPart = std::min(room - keyPart, static_cast<int32_t>(r));
    if (dataPart > 0) std::memcpy(out + keyPart, record, static_cast<size_t>(dataPart));
    // For example, with R 20 and length 10, the 8 digits and 2 data bytes are copied and -2 is
    // returned, since 10 is below 28.
    return room < full ? -2 : keyPart + dataPart;
}

int32_t indexedUnlockRecord(File* f, int32_t address) {
    IndexedFile* x = asIndexed(f);
    // Address 0 stands for the offset of the current record.
    const int64_t current = recordOffset(x->position, x->ctl()->recordLength);
    releaseKeptLocks(f, address == 0 ? current : address, current);
    return 0;
}

int32_t indexedGetKey(File* f, void* buffer, int32_t length, int32_t) {
    // Nine bytes are needed: eight digits and a terminating zero.
    if (buffer == nullptr || length < kKeyLength + 1) raiseError(f, kErrLength);
    const int32_t position = asIndexed(f)->position;
    // A position outside 0-99999999 returns 0 and leaves the buffer untouched.
    if (position < 0 || position > kLargestKey) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    formatDigits(position, out);
    out[kKeyLength] = 0;
    return kKeyLength;
}

int32_t indexedUnlockHeader(File*, int32_t, int32_t) {
    return 0;
}

KeyBytes currentKey(File* f) {
    // Points at the digits that indexedRead last formatted; writes do not change them.
    return {asIndexed(f)->recordBuffer.data() + 1, kKeyLength};
}

int32_t indexedRestrictedRead(File* f, void* buffer, int32_t length, int32_t readFlags,
                              void* keyOut, uint8_t* keyOutLength, int32_t filterFlags) {
    RestrictSource source;
    // Typed-field files carry kNoSeparator (-1) here.
    source.separator = asIndexed(f)->ctl()->separator;
    source.externalKeyLength = kKeyLength;
    source.boundKeyLength = kKeyLength;
    // The stored form of the record-number key is its external form: the
    // bound is compared as given.  (The engine has no keyAdjust; the
    // conversion would fail with error 5 and leave the bound unchanged.)
    source.adjustBound = false;
    source.currentKey = &currentKey;
    return restrictedReadCommon(f, source, buffer, length, readFlags, keyOut, keyOutLength,
                                filterFlags);
}

int64_t indexedFileMode(File* f, int32_t mode) {
    IndexedFile* x = asIndexed(f);
    const IndexedControl* c = x->ctl();
    // Negative codes query sizes and settings of this open; unlisted codes return -5.
    switch (mode) {
        case -2:
            return kKeyEntrySize + c->recordBufferSize;
        case -3:
            return kKeyEntrySize;
        case -4:
            return c->recordCount;
        case -5:
            return c->recordLength;
        case -6:
            return kKeyLength;
        case -7:
            // Gives the address of the key digits as an integer.
            return static_cast<int64_t>(reinterpret_cast<intptr_t>(x->recordBuffer.data() + 1));
        case -8:
            return kKeyLength;
        case -9:
            return 0;
        case -10:
            return c->separator;
        case -11:
            return c->flags.load();
        default:
            return -5;
    }
}

FileOps makeOps() {
    // Starting from kUnsupportedOps means any operation not set here keeps that table's entry.
    FileOps ops = kUnsupportedOps;
    ops.close = &indexedClose;
    ops.seek = &indexedSeek;
    ops.write = &indexedWrite;
    ops.setpos = &indexedSetpos;
    ops.getpos = &indexedGetpos;
    ops.read = &indexedRead;
    ops.unlockRecord = &indexedUnlockRecord;
    ops.getKey = &indexedGetKey;
    ops.unlockHeader = &indexedUnlockHeader;
    ops.restrictedRead = &indexedRestrictedRead;
    ops.setPassword = nullptr;
    ops.fileMode = &indexedFileMode;
    return ops;
}

}  // namespace

const FileOps& indexedOps() {
    // Built once, on the first call; initialization of a function-local static is thread-safe in
    // C++11 and later.
    static const FileOps ops = makeOps();
    return ops;
}

}  // namespace tnl::indexed
