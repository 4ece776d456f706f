/*
 * Provides an in-memory keyed file for the filter tests. makeMemoryFile sorts the records by key
 * and installs one shared hook table; hooks not set in makeOps keep their kUnsupportedOps entries.
 * The hooks share the file's index and afterMiss state: memSeek sets them with a binary search,
 * and memRead steps from them. Restricted reads go through restrictedReadCommon, which learns
 * about the file through memFileMode's answers to negative modes. Counters and failure settings on
 * the file let tests see how often reads and key adjustments run and make them raise a chosen
 * error.
 */
#include "memory_keyed_engine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "filter/restricted_read.h"
#include "frame/errors.h"

namespace tnl::test {

namespace {

MemoryKeyedFile* mem(File* f) {
    return static_cast<MemoryKeyedFile*>(f);
}

int32_t memSeek(File* f, const void* key, int32_t length, int32_t) {
    MemoryKeyedFile* m = mem(f);
    // A zero or negative length searches for the empty key. The key is upper-cased as memKeyAdjust
    // does, so it can only match stored keys written in upper case.
    std::string k = length > 0 ? std::string(static_cast<const char*>(key), length) : "";
    for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it =
        std::lower_bound(m->records.begin(), m->records.end(), k,
                         [](const MemoryRecord& r, const std::string& v) { return r.key < v; });
    // On a miss, index is the first record above the key, or the record count if there is none.
    // For keys {A, C}, seeking B leaves index 1 with afterMiss set, and a following read-next
    // returns C instead of skipping it.
    m->index = static_cast<int32_t>(it - m->records.begin());
    m->afterMiss = it == m->records.end() || it->key != k;
    if (m->afterMiss) {
        f->errorNumber = kErrInvalidKey;
        return -1;
    }
    return 0;
}

int32_t memRead(File* f, void* buffer, int32_t length, int32_t flags, int32_t, int32_t) {
    MemoryKeyedFile* m = mem(f);
    ++m->reads;
    // A non-zero failReadsWith raises that error on every read, after the read has been counted.
    if (m->failReadsWith != 0) raiseError(f, m->failReadsWith);
    int32_t next = m->index;
    // The low byte of the flags selects the move: 1 rereads the current record, 2 reads the next
    // and 3 the previous.
    switch (flags & 0xFF) {
        case 1:
            break;
        case 2:
            next = m->afterMiss ? m->index : m->index + 1;
            break;
        case 3:
            next = m->index - 1;
            break;
        default:
            raiseError(f, kErrFunctionCode);
    }
    if (next < 0 || next >= static_cast<int32_t>(m->records.size())) raiseError(f, kErrEndOfFile);
    m->index = next;
    m->afterMiss = false;
    const MemoryRecord& r = m->records[static_cast<size_t>(next)];
    m->currentKey = r.key;
    // The image is the key, padded with NULs or cut to externalKeyLength, followed by the data.
    // Key "K1" with length 4 and data "xy" gives "K1\0\0xy", 6 bytes.
    std::string image = r.key;
    image.resize(static_cast<size_t>(m->externalKeyLength), '\0');
    image += r.data;
    const int32_t full = static_cast<int32_t>(image.size());
    if (buffer == nullptr) return full;
    // A negative length counts as 0. A buffer shorter than the image gets its first bytes and the
    // result -2.
    const int32_t n = std::min(std::max(length, 0), full);
    std::memcpy(buffer, image.data(), static_cast<size_t>(n));
    return n < full ? -2 : n;
}

int32_t memGetpos(File* f) {
    // Positions are 1-based, so the first record is 1.
    return mem(f)->index + 1;
}

int32_t memKeyAdjust(File* f, void* key, int32_t length, int32_t) {
    ++mem(f)->keyAdjusts;
    if (mem(f)->failKeyAdjustWith != 0) raiseError(f, mem(f)->failKeyAdjustWith);
    auto* p = static_cast<unsigned char*>(key);
    for (int32_t i = 0; i < length; ++i) p[i] = static_cast<unsigned char>(std::toupper(p[i]));
    return 0;
}

int32_t memUnlockHeader(File*, int32_t, int32_t) {
    return 0;
}

int64_t memFileMode(File* f, int32_t mode) {
    MemoryKeyedFile* m = mem(f);
    switch (mode) {
        case -6:
            return static_cast<int64_t>(m->currentKey.size());
        case -7:
            // The address points into currentKey, which the next successful read reassigns.
            return static_cast<int64_t>(reinterpret_cast<intptr_t>(m->currentKey.data()));
        case -8:
            return m->externalKeyLength;
        case -10:
            return m->separator;
        default:
            return -5;
    }
}

// Described through the fileMode hook, as an engine that answers the
// negative modes can do; the bound is limited to the external key length.
int32_t memRestrictedRead(File* f, void* buffer, int32_t length, int32_t flags, void* keyOut,
                          uint8_t* keyOutLength, int32_t filterFlags) {
    RestrictSource source = restrictedReadSourceFromModes(f);
    source.boundKeyLength = mem(f)->externalKeyLength;
    return restrictedReadCommon(f, source, buffer, length, flags, keyOut, keyOutLength,
                                filterFlags);
}

FileOps makeOps() {
    // Hooks not set below keep their kUnsupportedOps entries.
    FileOps ops = kUnsupportedOps;
    ops.seek = &memSeek;
    ops.read = &memRead;
    ops.getpos = &memGetpos;
    ops.keyAdjust = &memKeyAdjust;
    ops.unlockHeader = &memUnlockHeader;
    ops.restrictedRead = &memRestrictedRead;
    ops.fileMode = &memFileMode;
    return ops;
}

}  // namespace

void MemoryFileDeleter::operator()(MemoryKeyedFile* f) const {
    // The control block is allocated separately in makeMemoryFile and is read from the file before
    // the file is deleted.
    FileControl* c = f->control;
    delete f;
    delete c;
}

MemoryFilePtr makeMemoryFile(std::vector<MemoryRecord> records, int32_t externalKeyLength,
                             int32_t separator) {
    // A function-local static, so one table is built on the first call and shared by every memory
    // file.
    static const FileOps ops = makeOps();
    MemoryFilePtr f(new MemoryKeyedFile());
    f->control = new FileControl();
    f->ops = &ops;
    f->kind = KIND_KEYED;
    f->writable = 1;
    // The records must be sorted, because memSeek uses lower_bound and memRead steps by index. The
    // order among duplicate keys is unspecified.
    std::sort(records.begin(), records.end(),
              [](const MemoryRecord& a, const MemoryRecord& b) { return a.key < b.key; });
    f->records = std::move(records);
    f->externalKeyLength = externalKeyLength;
    f->separator = separator;
    return f;
}

}  // namespace tnl::test
