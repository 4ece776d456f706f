// Dictionary entries: a doubly linked list of entries kept in dictionary
// blocks (slot layout as data blocks).  Entry 0 is the header's first entry;
// entry n follows the next links n times, entry -n the previous links.
#include <cstring>

#include "engines/keyed/keyed_file.h"
#include "engines/keyed/slot_block.h"
#include "frame/errors.h"

namespace tnl::keyed {

namespace {

// Upper bound on links followed in one walk; past it the walk fails with 9, so a list whose links
// form a cycle cannot loop forever.
constexpr int kMaxWalk = 1 << 20;

// An entry's address is its block address with the slot number in the low 8 bits; total is the
// stored length, including the 10 bytes of links and length before the content.
struct EntryRef {
    int64_t address = 0;
    int64_t next = 0;
    int64_t previous = 0;
    int total = 0;
};

// Reads the links and length of the entry at `address`; 0 or 9.
int32_t readEntry(KeyedFile* f, int64_t address, EntryRef& e, std::vector<uint8_t>* content) {
    KeyedControl* c = f->ctl();
    const int s = static_cast<int>(address & 0xFF);
    const int64_t block = address & ~int64_t{0xFF};
    // Slot 0 and any block inside the 512-byte prefix cannot hold an entry, so they count as a bad
    // link (9).
    if (s == 0 || block < kPrefixSize) return 9;
    CachedBlock* b = readBlock(f, block, kBlockDictionary);
    const uint8_t* d = b->data.data();
    if (s > slots::count(d)) return 9;
    const int at = slots::recordOffset(d, s);
    // Offset 0 marks an empty slot; the fixed link and length bytes must also lie inside the
    // block.
    if (at == 0 || at + kDictContent > c->blockSize) return 9;
    e.address = address;
    e.next = getU32(d + at + kDictNext);
    e.previous = getU32(d + at + kDictPrevious);
    e.total = getU16(d + at + kDictLength);
    if (e.total < kDictContent || at + e.total > c->blockSize) return 9;
    if (content) content->assign(d + at + kDictContent, d + at + e.total);
    return 0;
}

void setLink(KeyedFile* f, int64_t address, int which, int64_t value) {
    // Address 0 means there is no neighbour on that side, so there is nothing to relink.
    if (address == 0) {
        if (which == kDictPrevious) return;
        return;
    }
    const int s = static_cast<int>(address & 0xFF);
    CachedBlock* b = readBlock(f, address & ~int64_t{0xFF}, kBlockDictionary);
    const int at = slots::recordOffset(b->data.data(), s);
    if (at == 0) fail(f, 9);
    markDirty(f, b);
    putU32(b->data.data() + at + which, static_cast<uint32_t>(value));
}

// Finds entry n: 0 found (e filled), 3 absent; `last` receives the final entry
// reached in that direction and `steps` how many links were followed.
int32_t walk(KeyedFile* f, int32_t n, EntryRef& e, EntryRef& last, int& steps) {
    KeyedControl* c = f->ctl();
    steps = 0;
    int64_t address = headerU32(c, kHdrDictionary);
    if (address == 0) return 3;
    if (int32_t err = readEntry(f, address, e, nullptr)) fail(f, err);
    last = e;
    const int direction = n >= 0 ? kDictNext : kDictPrevious;
    const int64_t target = n >= 0 ? n : -int64_t{n};
    while (steps < target) {
        const int64_t link = direction == kDictNext ? e.next : e.previous;
        if (link == 0) return 3;
        if (steps > kMaxWalk) fail(f, 9);
        if (int32_t err = readEntry(f, link, e, nullptr)) fail(f, err);
        last = e;
        ++steps;
    }
    return 0;
}

// Tries the given block first, so an entry lands beside a neighbour; if the entry does not fit
// there, it goes into a newly allocated block. Failure to fit even an empty block fails with 13.
int64_t placeEntry(KeyedFile* f, const std::vector<uint8_t>& image, int64_t nearBlock) {
    KeyedControl* c = f->ctl();
    const int size = static_cast<int>(image.size());
    if (nearBlock != 0) {
        CachedBlock* b = readBlock(f, nearBlock, kBlockDictionary);
        if (slots::hasRoom(b->data.data(), size)) {
            markDirty(f, b);
            const int s = slots::add(b->data.data(), c->blockSize, image.data(), size);
            if (s != 0) return b->address | s;
        }
    }
    CachedBlock* b = allocateBlock(f, kBlockDictionary);
    slots::initialize(b->data.data(), c->blockSize);
    const int s = slots::add(b->data.data(), c->blockSize, image.data(), size);
    if (s == 0) fail(f, 13);
    return b->address | s;
}

void removeEntrySlot(KeyedFile* f, const EntryRef& e) {
    KeyedControl* c = f->ctl();
    CachedBlock* b = readBlock(f, e.address & ~int64_t{0xFF}, kBlockDictionary);
    markDirty(f, b);
    slots::remove(b->data.data(), c->blockSize, static_cast<int>(e.address & 0xFF), e.total);
    // A block whose last slot is gone is returned to free space.
    if (slots::isEmpty(b->data.data())) freeBlock(f, b->address);
}

// Stored length is 10 plus the content length: 5 content bytes give a total of 15.
std::vector<uint8_t> entryImage(int64_t next, int64_t previous, const uint8_t* data,
                                int32_t length) {
    std::vector<uint8_t> image(static_cast<size_t>(kDictContent + length));
    putU32(image.data() + kDictNext, static_cast<uint32_t>(next));
    putU32(image.data() + kDictPrevious, static_cast<uint32_t>(previous));
    putU16(image.data() + kDictLength, static_cast<uint32_t>(kDictContent + length));
    if (length > 0) std::memcpy(image.data() + kDictContent, data, static_cast<size_t>(length));
    return image;
}

}  // namespace

int32_t dictionaryRead(KeyedFile* f, int32_t entry, std::vector<uint8_t>& content) {
    EntryRef e, last;
    int steps;
    if (int32_t r = walk(f, entry, e, last, steps)) return r;
    // walk reads only the links, so the entry is read again to get its content.
    if (int32_t err = readEntry(f, e.address, e, &content)) return err;
    return 0;
}

void dictionaryWrite(KeyedFile* f, int32_t entry, const uint8_t* data, int32_t length) {
    KeyedControl* c = f->ctl();
    // The entry must fit an empty block's slot area minus 4 bytes. With 1024-byte blocks, 10 +
    // length may be at most 1014, so content may be at most 1004 bytes.
    if (length < 0 || kDictContent + length > c->blockSize - kSlotBase - 4) fail(f, 13);
    EntryRef e, last;
    int steps = 0;
    const int32_t found = walk(f, entry, e, last, steps);
    const int64_t head = headerU32(c, kHdrDictionary);
    if (found == 0) {
        std::vector<uint8_t> image = entryImage(e.next, e.previous, data, length);
        // Same stored size: overwritten in place, and the links copied from the old entry stay
        // valid.
        if (static_cast<int>(image.size()) == e.total) {
            CachedBlock* b = readBlock(f, e.address & ~int64_t{0xFF}, kBlockDictionary);
            const int at = slots::recordOffset(b->data.data(), static_cast<int>(e.address & 0xFF));
            markDirty(f, b);
            std::memcpy(b->data.data() + at, image.data(), image.size());
            return;
        }
        // Otherwise the entry moves. Its new address is written into both neighbours and, when it
        // was the first entry, into the header.
        removeEntrySlot(f, e);
        const int64_t address = placeEntry(f, image, e.next ? (e.next & ~int64_t{0xFF}) : 0);
        if (e.previous) setLink(f, e.previous, kDictNext, address);
        if (e.next) setLink(f, e.next, kDictPrevious, address);
        if (head == e.address) setHeaderU32(f, kHdrDictionary, static_cast<uint32_t>(address));
        return;
    }
    // Absent: only one past the end in that direction may be added.
    if (head == 0) {
        // An empty dictionary accepts only entry 0 or -1, and the new entry becomes the first.
        if (entry != 0 && entry != -1) fail(f, 4);
        const int64_t address = placeEntry(f, entryImage(0, 0, data, length), 0);
        setHeaderU32(f, kHdrDictionary, static_cast<uint32_t>(address));
        return;
    }
    const int64_t wanted = entry >= 0 ? entry : -int64_t{entry};
    // With entries 0..2, walk(5) stops with steps 2 and last at entry 2, so only entry 3 passes
    // this check; anything further fails with 4.
    if (wanted != steps + 1) fail(f, 4);
    if (entry > 0) {
        const int64_t address =
            placeEntry(f, entryImage(0, last.address, data, length), last.address & ~int64_t{0xFF});
        setLink(f, last.address, kDictNext, address);
    } else {
        const int64_t address =
            placeEntry(f, entryImage(last.address, 0, data, length), last.address & ~int64_t{0xFF});
        setLink(f, last.address, kDictPrevious, address);
        // The new entry becomes the header's first entry, so it is then entry 0.
        setHeaderU32(f, kHdrDictionary, static_cast<uint32_t>(address));
    }
}

// Each field is a length byte then that many bytes; a length running past the end is cut short.
// For example, {2,'a','b',5,'x'} gives "ab" and "x".
std::vector<std::vector<uint8_t>> splitFields(const std::vector<uint8_t>& content) {
    std::vector<std::vector<uint8_t>> fields;
    size_t at = 0;
    while (at < content.size()) {
        const size_t n = content[at++];
        const size_t take = std::min(n, content.size() - at);
        fields.emplace_back(content.begin() + static_cast<std::ptrdiff_t>(at),
                            content.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
    }
    return fields;
}

// Writes each field as a length byte followed by its bytes, the layout splitFields reads.
std::vector<uint8_t> joinFields(const std::vector<std::vector<uint8_t>>& fields) {
    std::vector<uint8_t> out;
    for (const auto& field : fields) {
        out.push_back(static_cast<uint8_t>(field.size()));
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

int32_t findProtectionEntry(KeyedFile* f, std::vector<uint8_t>& content) {
    // Entry 0 is never checked. The scan stops at the first entry that cannot be read, whether it
    // is absent or has a bad link. A match needs a first field of exactly three bytes equal to the
    // name.
    for (int32_t n = 1; n < 4096; ++n) {
        std::vector<uint8_t> entry;
        const int32_t r = dictionaryRead(f, n, entry);
        if (r != 0) return -1;
        auto fields = splitFields(entry);
        if (!fields.empty() && fields[0].size() == 3 &&
            std::memcmp(fields[0].data(), kProtectionEntryName, 3) == 0) {
            content = std::move(entry);
            return n;
        }
    }
    return -1;
}

}  // namespace tnl::keyed
