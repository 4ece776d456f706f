// Index trees: search with the path stack, stepping between leaf entries,
// insertion with node splits and deletion with merges.
#include <algorithm>
#include <cstring>

#include "engines/keyed/keyed_file.h"
#include "frame/errors.h"

namespace tnl::keyed {

namespace {

// Keeps one B-tree per key, made of fixed-size entries: a 4-byte pointer, a length byte and the
// key bytes. A positive pointer names a child node, and any other pointer makes the entry a leaf
// entry. searchKey fills the per-file path stack, which holds the block and entry index for each
// level, with the number of levels in f->depth. leafEntry, stepLeaf, insertEntry and deleteEntry
// all work from that stack, so a search or step must come first. Inserts split full nodes upwards
// and may add a new root. Deletes merge underfull nodes into a sibling and drop a root left with
// only its marker entry.
struct NodeView {
    uint8_t* base;
    int entrySize;
    uint8_t* entry(int i) const { return base + kBlkBody + i * entrySize; }
    int32_t pointer(int i) const { return getI32(entry(i)); }
    const uint8_t* key(int i) const { return entry(i) + 5; }
    int keyLength(int i) const { return entry(i)[4]; }
};

int entrySizeOf(const KeyedControl* c, int key) {
    return c->table.keys[key].length + kEntryOverhead;
}

// Reads an index node and checks that its entries fit the block.
CachedBlock* readNode(KeyedFile* f, int64_t address, int key, NodeView& view, int& count) {
    KeyedControl* c = f->ctl();
    CachedBlock* b = readBlock(f, address, kBlockIndex);
    view = NodeView{b->data.data(), entrySizeOf(c, key)};
    count = nodeCount(b);
    // Error 11 when the stored count claims more entries than the block can hold, so later entry
    // reads stay inside the block.
    if (int64_t{count} * view.entrySize + kBlockHeaderSize > c->blockSize) fail(f, 11);
    return b;
}

}  // namespace

// The count is 16 bits: the low byte is at kBlkCount and the high byte at offset 4.
int nodeCount(const CachedBlock* b) {
    return b->data[kBlkCount] | (b->data[4] << 8);
}

void setNodeCount(CachedBlock* b, int count) {
    b->data[kBlkCount] = static_cast<uint8_t>(count);
    b->data[4] = static_cast<uint8_t>(count >> 8);
}

int nodeCapacity(const KeyedControl* c, int key) {
    return std::min(kMaxNodeEntriesWritten, c->payload / entrySizeOf(c, key));
}

// All `width` bytes of both keys are compared, so both must supply that many. On equal bytes the
// shorter length sorts first (lengths 3 and 5 give -2).
int compareKeys(const uint8_t* a, int aLength, const uint8_t* b, int bLength, int width) {
    const int r = std::memcmp(a, b, static_cast<size_t>(width));
    if (r != 0) return r;
    return aLength - bLength;
}

int64_t rootOf(const KeyedControl* c, int key) {
    return getU32(c->prefix + kHdrRoots + 4 * key);
}

void setRoot(KeyedFile* f, int key, int64_t address) {
    setHeaderU32(f, kHdrRoots + 4 * key, static_cast<uint32_t>(address));
}

bool isEndEntry(const KeyedControl* c, int64_t pointer, const uint8_t* key, int width) {
    if (pointer != 0) return false;
    // In files that are not key-only, pointer 0 alone marks the end entry.
    if (!c->keyOnly) return true;
    // Key-only files carry pointer 0 in every leaf entry: the marker is told
    // by its key bytes.
    for (int i = 0; i < width; ++i)
        if (key[i] != 0xFF) return false;
    return true;
}

// Returns 0 when the entry found equals k and is not the end marker, otherwise 3. Unless the tree
// is empty or too deep (depth 0), f->path is left at the first entry not lower than k, or past the
// last one.
int32_t searchKey(KeyedFile* f, int key, const uint8_t* k, int kLength, bool prefixMatch) {
    KeyedControl* c = f->ctl();
    const KeyInfo& info = c->table.keys[key];
    const int width = info.length;
    // A node whose entries are all lower than k (its parent's key stayed
    // higher after removals) continues from an ancestor's next entry only for
    // keys that allow duplicates: always under the older rule, and only for
    // searches without the 4-byte suffix (mode 1) under the newer rule of
    // flags A bit 6.
    const bool newerRule = (c->prefix[kHdrFlagsA] & kFlagCounterCheck) != 0;
    const bool climb = info.hasSuffix && (!newerRule || prefixMatch);
    f->depth = 0;
    int64_t node = rootOf(c, key);
    if (node == 0) return 3;
    // Bounds the descents and climbs, so a tree whose pointers loop ends in error 11 instead of
    // running forever.
    for (int guard = 0; guard < 4 * kMaxTreeDepth + 64; ++guard) {
        if (f->depth >= kMaxTreeDepth) {
            f->depth = 0;
            return 3;
        }
        NodeView v;
        int n;
        readNode(f, node, key, v, n);
        // Lower-bound search: lo becomes the first entry not lower than k, or n when every entry
        // is lower.
        int lo = 0, hi = n;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (compareKeys(v.key(mid), v.keyLength(mid), k, kLength, width) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        f->path[f->depth++] = PathEntry{node, lo};
        if (lo == n && !climb) {
            // Stay in this subtree: after the last entry of its last leaf.
            if (n > 0 && v.pointer(n - 1) > 0) {
                f->path[f->depth - 1].index = n - 1;
                node = v.pointer(n - 1);
                continue;
            }
            return 3;
        }
        if (lo == n) {
            // Every entry is lower (a parent's key may stay above its child's
            // highest key after removals): continue from an ancestor's next entry.
            int level = f->depth - 2;
            // Finds the nearest ancestor with an entry after its current one. The levels below it
            // are dropped, and the search descends into that entry's child.
            for (; level >= 0; --level) {
                NodeView pv;
                int pn;
                readNode(f, f->path[level].block, key, pv, pn);
                if (f->path[level].index + 1 < pn) break;
            }
            if (level < 0) return 3;  // past the end (position stays at the end)
            ++f->path[level].index;
            f->depth = level + 1;
            NodeView pv;
            int pn;
            readNode(f, f->path[level].block, key, pv, pn);
            node = pv.pointer(f->path[level].index);
            if (node <= 0) fail(f, 11);
            continue;
        }
        // A positive pointer names a child node; anything else is a leaf entry and ends the
        // search.
        const int32_t p = v.pointer(lo);
        if (p > 0) {
            node = p;
            continue;
        }
        const bool end = isEndEntry(c, p, v.key(lo), width);
        // In prefix mode only the first kLength bytes must match, and the stored length must equal
        // the full width.
        if (prefixMatch) {
            const bool equal = std::memcmp(v.key(lo), k, static_cast<size_t>(kLength)) == 0 &&
                               v.keyLength(lo) == width;
            return equal && !end ? 0 : 3;
        }
        return compareKeys(v.key(lo), v.keyLength(lo), k, kLength, width) == 0 && !end ? 0 : 3;
    }
    fail(f, 11);
}

// keyNumber below 0 means the current key f->curKey. Returns false with no position, or when the
// index is outside the node (for instance past the end after a failed search).
bool leafEntry(KeyedFile* f, int64_t& pointer, const uint8_t*& key, int& keyLength, int keyNumber) {
    if (f->depth == 0) return false;
    const PathEntry& leaf = f->path[f->depth - 1];
    NodeView v;
    int n;
    readNode(f, leaf.block, keyNumber < 0 ? f->curKey : keyNumber, v, n);
    if (leaf.index < 0 || leaf.index >= n) return false;
    pointer = v.pointer(leaf.index);
    key = v.key(leaf.index);
    keyLength = v.keyLength(leaf.index);
    return true;
}

// Moves by `direction` entries (1 forwards, -1 backwards). Inside the leaf only the index changes.
// Otherwise it climbs to the nearest ancestor that can move and walks back down, taking the first
// or last entry of each child, so the depth stays the same. Returns false with the path unchanged
// at either end of the tree.
bool stepLeaf(KeyedFile* f, int key, int direction) {
    if (f->depth == 0) return false;
    PathEntry& leaf = f->path[f->depth - 1];
    NodeView v;
    int n;
    readNode(f, leaf.block, key, v, n);
    const int next = leaf.index + direction;
    if (next >= 0 && next < n) {
        leaf.index = next;
        return true;
    }
    int level = f->depth - 2;
    for (; level >= 0; --level) {
        readNode(f, f->path[level].block, key, v, n);
        const int ni = f->path[level].index + direction;
        if (ni >= 0 && ni < n) {
            f->path[level].index = ni;
            break;
        }
    }
    if (level < 0) return false;
    for (int l = level + 1; l < f->depth; ++l) {
        readNode(f, f->path[l - 1].block, key, v, n);
        const int32_t child = v.pointer(f->path[l - 1].index);
        if (child <= 0) fail(f, 11);
        readNode(f, child, key, v, n);
        if (n == 0) fail(f, 11);
        f->path[l] = PathEntry{child, direction > 0 ? 0 : n - 1};
    }
    return true;
}

namespace {

// The end-of-file marker that closes every level: key bytes and length byte
// all 0xFF, so that it sorts above every key of the key's length.
void writeMarker(uint8_t* at, int entrySize, int64_t pointer) {
    std::memset(at, 0xFF, static_cast<size_t>(entrySize));
    // The pointer overwrites the first four bytes; the length byte and the key bytes stay 0xFF.
    putU32(at, static_cast<uint32_t>(static_cast<int32_t>(pointer)));
}

void writeEntry(uint8_t* at, int entrySize, const uint8_t* k, int kLength, int64_t pointer) {
    std::memset(at, 0, static_cast<size_t>(entrySize));
    putU32(at, static_cast<uint32_t>(static_cast<int32_t>(pointer)));
    at[4] = static_cast<uint8_t>(kLength);
    // Copies entrySize - 5 bytes whatever kLength is, so k must hold the key's full width; kLength
    // goes only into the length byte.
    std::memcpy(at + 5, k, static_cast<size_t>(entrySize - 5));
}

// Inserts one entry at index pos of the node at path[level]. On return that node's path level
// points at the new entry; the level number grows by one for each root split.
void insertAt(KeyedFile* f, int key, int level, int pos, const uint8_t* entry) {
    KeyedControl* c = f->ctl();
    const int es = entrySizeOf(c, key);
    const int cap = nodeCapacity(c, key);
    NodeView v;
    int n;
    CachedBlock* b = readNode(f, f->path[level].block, key, v, n);
    markDirty(f, b);
    if (pos > n) pos = n;
    // A full node is split before the insert. A full root first gets a new parent holding only the
    // marker entry, so the split has somewhere to place its new parent entry.
    if (n >= cap) {
        if (level == 0) {
            // The root splits: a new root with one entry for the old root.
            if (f->depth >= kMaxTreeDepth) fail(f, 11);
            CachedBlock* r = allocateBlock(f, kBlockIndex);
            writeMarker(r->data.data() + kBlkBody, es, f->path[0].block);
            setNodeCount(r, 1);
            setRoot(f, key, r->address);
            std::memmove(f->path + 1, f->path, sizeof(PathEntry) * static_cast<size_t>(f->depth));
            f->path[0] = PathEntry{r->address, 0};
            ++f->depth;
            level = 1;
        }
        CachedBlock* left = allocateBlock(f, kBlockIndex);
        b = readNode(f, f->path[level].block, key, v, n);
        // Chooses the split point d, with q a quarter of the capacity rounded up. Example: cap 10
        // gives q 3; pos 1 gives d 3, pos 5 gives d 5, and pos 9 gives d min(9, 7) = 7.
        const int q = (cap + 3) / 4;
        const int d = pos < q ? q : std::min(pos, cap - q);
        // The new block takes the lower d entries and the original block keeps the higher ones, so
        // the parent entry already pointing at the original block keeps a valid high key.
        std::memcpy(left->data.data() + kBlkBody, v.entry(0), static_cast<size_t>(d * es));
        setNodeCount(left, d);
        std::memmove(v.entry(0), v.entry(d), static_cast<size_t>((n - d) * es));
        std::memset(v.entry(n - d), 0, static_cast<size_t>(d * es));
        setNodeCount(b, n - d);
        // The parent gets the left node's highest key.
        std::vector<uint8_t> parentEntry(static_cast<size_t>(es));
        const uint8_t* last = left->data.data() + kBlkBody + (d - 1) * es;
        writeEntry(parentEntry.data(), es, last + 5, last[4], left->address);
        const int depthBefore = f->depth;
        const int64_t leftAddress = left->address;
        const int64_t rightAddress = b->address;
        // The new parent entry goes at the parent's current index, just before the entry of the
        // original node. This may split the parent and grow the root in turn.
        insertAt(f, key, level - 1, f->path[level - 1].index, parentEntry.data());
        // Each root created higher up shifts this node's path level down by one.
        level += f->depth - depthBefore;
        // The pending entry goes to the left node when pos < d; otherwise it goes to the right
        // node at pos - d, so pos d becomes index 0 on the right.
        if (pos < d) {
            f->path[level] = PathEntry{leftAddress, pos};
        } else {
            f->path[level] = PathEntry{rightAddress, pos - d};
            pos -= d;
        }
        b = readNode(f, f->path[level].block, key, v, n);
        markDirty(f, b);
    }
    std::memmove(v.entry(pos + 1), v.entry(pos), static_cast<size_t>((n - pos) * es));
    std::memcpy(v.entry(pos), entry, static_cast<size_t>(es));
    setNodeCount(b, n + 1);
    f->path[level].index = pos;
}

// Removes the entry at path[level].index, then rebalances. At the root it collapses single-child
// levels; elsewhere an underfull node merges into a sibling, and the parent entry is removed by
// recursion. The path is not updated here; deleteEntry clears it afterwards.
void deleteAt(KeyedFile* f, int key, int level) {
    KeyedControl* c = f->ctl();
    const int es = entrySizeOf(c, key);
    const int cap = nodeCapacity(c, key);
    NodeView v;
    int n;
    CachedBlock* b = readNode(f, f->path[level].block, key, v, n);
    const int idx = f->path[level].index;
    if (idx < 0 || idx >= n) fail(f, 11);
    markDirty(f, b);
    std::memmove(v.entry(idx), v.entry(idx + 1), static_cast<size_t>((n - idx - 1) * es));
    --n;
    std::memset(v.entry(n), 0, static_cast<size_t>(es));
    setNodeCount(b, n);
    if (level == 0) {
        // A root left with one inner entry hands over to its child.
        while (true) {
            const int64_t root = rootOf(c, key);
            CachedBlock* r = readNode(f, root, key, v, n);
            // A root with no entries left makes the tree for this key empty (root 0).
            if (n == 0) {
                freeBlock(f, root);
                setRoot(f, key, 0);
                return;
            }
            // Stops unless the root holds exactly one entry pointing to a child. That entry must
            // be the 0xFF marker, otherwise error 22. Its child becomes the root and the old root
            // is freed, repeated until the root is a leaf or holds more entries.
            if (n != 1 || v.pointer(0) <= 0) return;
            for (int i = 0; i < es - 5; ++i)
                if (v.key(0)[i] != 0xFF) fail(f, 22);
            const int64_t child = v.pointer(0);
            (void)r;
            setRoot(f, key, child);
            freeBlock(f, root);
        }
    }
    // A node with at least a quarter of the capacity, rounded up, is left alone; with cap 10 that
    // means 3 or more entries.
    const int q = (cap + 3) / 4;
    if (n >= q) return;
    const int64_t self = f->path[level].block;
    NodeView pv;
    int pn;
    CachedBlock* pb = readNode(f, f->path[level - 1].block, key, pv, pn);
    (void)pb;
    const int pi = f->path[level - 1].index;
    // Tries the right sibling first: this node's entries move in front of its own, keeping order,
    // and the parent entry for this node (at pi) is deleted. The sibling keeps its own higher
    // parent key.
    if (pi + 1 < pn) {
        const int64_t right = pv.pointer(pi + 1);
        NodeView rv;
        int rn;
        CachedBlock* rb = readNode(f, right, key, rv, rn);
        if (n + rn <= cap) {
            markDirty(f, rb);
            b = readNode(f, self, key, v, n);
            std::memmove(rv.entry(n), rv.entry(0), static_cast<size_t>(rn * es));
            std::memcpy(rv.entry(0), v.entry(0), static_cast<size_t>(n * es));
            setNodeCount(rb, n + rn);
            freeBlock(f, self);
            deleteAt(f, key, level - 1);
            return;
        }
    }
    // Otherwise the left sibling's entries move in front of this node's and the left block is
    // freed. The parent index moves to pi - 1 so the recursion deletes the left sibling's parent
    // entry, while this node keeps its own higher key.
    if (pi > 0) {
        const int64_t left = pv.pointer(pi - 1);
        NodeView lv;
        int ln;
        CachedBlock* lb = readNode(f, left, key, lv, ln);
        if (n + ln <= cap) {
            markDirty(f, lb);
            b = readNode(f, self, key, v, n);
            markDirty(f, b);
            std::memmove(v.entry(ln), v.entry(0), static_cast<size_t>(n * es));
            std::memcpy(v.entry(0), lv.entry(0), static_cast<size_t>(ln * es));
            setNodeCount(b, n + ln);
            freeBlock(f, left);
            f->path[level - 1].index = pi - 1;
            deleteAt(f, key, level - 1);
            return;
        }
    }
    // When no sibling fits, an empty node is still freed and unlinked, while a node with 1 to q-1
    // entries stays underfull.
    if (n == 0) {
        freeBlock(f, self);
        deleteAt(f, key, level - 1);
    }
}

}  // namespace

// Inserts at the position a previous search left in the path, before the first entry not lower
// than k.
void insertEntry(KeyedFile* f, int key, const uint8_t* k, int kLength, int64_t pointer) {
    KeyedControl* c = f->ctl();
    const int es = entrySizeOf(c, key);
    // An empty tree starts as one leaf holding only the end marker (pointer 0), with the path on
    // it, so the new entry goes in front of the marker.
    if (rootOf(c, key) == 0) {
        CachedBlock* r = allocateBlock(f, kBlockIndex);
        writeMarker(r->data.data() + kBlkBody, es, 0);
        setNodeCount(r, 1);
        setRoot(f, key, r->address);
        f->path[0] = PathEntry{r->address, 0};
        f->depth = 1;
    }
    if (f->depth == 0) fail(f, 11);
    std::vector<uint8_t> entry(static_cast<size_t>(es));
    writeEntry(entry.data(), es, k, kLength, pointer);
    insertAt(f, key, f->depth - 1, f->path[f->depth - 1].index, entry.data());
}

// Deletes the entry under the path's top and clears the position, so a new search is needed before
// the next step or insert.
void deleteEntry(KeyedFile* f, int key) {
    if (f->depth == 0) fail(f, 11);
    deleteAt(f, key, f->depth - 1);
    f->depth = 0;
}

}  // namespace tnl::keyed
