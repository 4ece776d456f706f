// The classic keyed engine's File and FileControl, and the internal routines
// its operation slots are built from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engines/keyed/key_encoding.h"
#include "engines/keyed/key_table.h"
#include "engines/keyed/keyed_format.h"
#include "engines/keyed/keyed_protection.h"
#include "frame/file.h"

namespace tnl::keyed {

// FileControl.flags bits of this engine.
inline constexpr uint32_t kCtlHeaderChanged = 0x04;
inline constexpr uint32_t kCtlPhysicalOrder = 0x08;
inline constexpr uint32_t kCtlLongRecords = 0x100;
inline constexpr uint32_t kCtlChangedInTx = 0x800;

inline constexpr int kLazyReleaseCount = 50;
inline constexpr int kMinCacheBlocks = 8;

struct CachedBlock {
    int64_t address = 0;
    std::vector<uint8_t> data;  // deciphered contents, one block long
    bool dirty = false;
    bool valid = false;
    uint64_t stamp = 0;
};

// What a failing change must put back.
struct OperationUndo {
    uint8_t prefix[kPrefixSize];
    uint32_t autoNumber = 0;
    int64_t dataHint = 0;
    struct BlockImage {
        bool present;  // false: the block did not exist in the cache
        bool dirty;
        std::vector<uint8_t> data;
    };
    std::unordered_map<int64_t, BlockImage> blocks;
    struct SlotImage {
        bool present;
        std::vector<uint8_t> data;
    };
    std::unordered_map<int64_t, SlotImage> slots;
};

struct KeyedControl : FileControl {
    ~KeyedControl() override;

    uint8_t prefix[kPrefixSize] = {};  // header copy and the key table's continuation
    KeyTable table;
    FieldFormat format;
    int32_t blockSize = 0;
    int32_t payload = 0;     // block size - 6
    int32_t recordSize = 0;  // record buffer / direct slot size
    int32_t maxData = 0;
    int32_t extKeyLength = 0;
    bool blocked = false;
    bool compressed = false;
    bool zlib = false;
    bool keyOnly = false;  // maximum data length 0: no records, keys only
    uint32_t autoNumber = 0;
    int64_t stride = 0;  // extended addressing: bytes per address range
    bool headerWritten = false;
    bool sixteenBitCounts = false;
    uint32_t counterSeen = 0;
    int32_t activitySeen = 0;
    int lazyCountdown = 0;
    int64_t dataHint = 0;

    // Block cache.
    std::vector<std::unique_ptr<CachedBlock>> cache;
    std::unordered_map<int64_t, CachedBlock*> cacheIndex;
    size_t cacheSize = kMinCacheBlocks;
    size_t dirtyCount = 0;
    uint64_t stampCounter = 0;

    // Direct-storage slot images not yet written (inside a change or a
    // transaction).
    std::map<int64_t, std::vector<uint8_t>> pendingSlots;

    // The change in progress (write, remove, dictAdd) and its undo images.
    bool opActive = false;
    OperationUndo undo;

    bool releasing = false;  // inside unlockHeader (a failure there must not recurse)

    std::unique_ptr<BlockCipher> cipher;
    int segmentFds[kMaxSegmentDescriptors] = {};
    // Segment files: the main file's length when the first segment was
    // created (the length at which every segment counts as full).
    int64_t segmentSize = 0;
};

struct PathEntry {
    int64_t block = 0;
    int index = 0;
};

struct KeyedFile : File {
    ~KeyedFile() override = default;

    KeyedControl* ctl() { return static_cast<KeyedControl*>(control); }

    int curKey = 0;
    int64_t curAddress = 0;  // 0 = no current record
    int64_t curLeaf = 0;
    int curIndex = 0;
    uint8_t curKeyValue[kMaxKeyLength + 6] = {};
    int curKeyLength = 0;
    bool hasCurKey = false;

    PathEntry path[kMaxTreeDepth];
    int depth = 0;

    // Physical-order reading position (blocked storage).
    int64_t physBlock = 0;
    int physSlot = 0;
};

// A record as the engine handles it in memory.
struct Record {
    uint8_t extLength = 0;
    std::vector<uint8_t> extKey;  // external key length bytes, zero padded
    std::vector<uint8_t> data;    // the whole data part, continuations joined
    RecordView view() const {
        return RecordView{extKey.data(), extLength, data.data(), static_cast<int>(data.size())};
    }
};

[[noreturn]] void fail(KeyedFile* f, int32_t number);

// ---- Header, locks, cache (keyed_io.cpp) -------------------------------------
int32_t deriveFormat(KeyedControl* c, const uint8_t* prefix);  // 0 or an error number
void lockHeader(KeyedFile* f);
void unlockHeader(KeyedFile* f, bool force);
void headerTouched(KeyedFile* f);  // the change step: counter, check bytes, write
void setHeaderU32(KeyedFile* f, int offset, uint32_t value);
uint32_t headerU32(const KeyedControl* c, int offset);
void writeHeaderNow(KeyedFile* f);
void beginChange(KeyedFile* f);
void endChange(KeyedFile* f);
void undoChange(KeyedFile* f);
void flushAll(KeyedFile* f);
void dropCache(KeyedControl* c, bool keepDirty);
void shrinkCache(KeyedControl* c);
uint32_t diskChangeCounter(KeyedFile* f, bool& ok);

CachedBlock* readBlock(KeyedFile* f, int64_t address, int expectedType);
void markDirty(KeyedFile* f, CachedBlock* b);
CachedBlock* allocateBlock(KeyedFile* f, uint8_t type);
void freeBlock(KeyedFile* f, int64_t address);
void writeBlock(KeyedFile* f, CachedBlock* b);
void physicalLocation(KeyedFile* f, int64_t address, int& fd, int64_t& offset);
void readBytes(KeyedFile* f, int64_t address, uint8_t* out, int32_t length, int errShort);
void writeSlot(KeyedFile* f, int64_t address, const uint8_t* data, int32_t length);
bool readSlot(KeyedFile* f, int64_t address, uint8_t* out, int32_t length);
void setMapEntry(KeyedFile* f, int64_t block, uint8_t value);
// Segment geometry: the exclusive end of the block places of one segment,
// the highest usable segment index, and stepping between blocks and maps
// across segments.
void refreshSegmentSize(KeyedControl* c);
int64_t regionLimit(const KeyedControl* c);
int highestSegmentIndex(const KeyedControl* c);
int64_t nextBlockAddress(const KeyedControl* c, int64_t block);
int64_t previousBlockAddress(const KeyedControl* c, int64_t block);
int64_t nextMapAddress(const KeyedControl* c, int64_t map);

// ---- Index trees (keyed_tree.cpp) ---------------------------------------------
int nodeCount(const CachedBlock* b);
void setNodeCount(CachedBlock* b, int count);
int nodeCapacity(const KeyedControl* c, int key);
int compareKeys(const uint8_t* a, int aLength, const uint8_t* b, int bLength, int width);
// True when a leaf entry is the end-of-file marker of its level.
bool isEndEntry(const KeyedControl* c, int64_t pointer, const uint8_t* key, int width);
// Searches key `key` for a stored value (k, kLength); fills the path stack.
// prefixMatch: an entry counts as equal when its first kLength bytes equal k
// (keys with a 4-byte suffix searched without it).  Returns 0 found, 3 not.
int32_t searchKey(KeyedFile* f, int key, const uint8_t* k, int kLength, bool prefixMatch);
// Entry at the bottom of the path stack, read as an entry of key `keyNumber`
// (-1: the File's current key).
bool leafEntry(KeyedFile* f, int64_t& pointer, const uint8_t*& key, int& keyLength,
               int keyNumber = -1);
// Steps the path position by +1/-1; false at either end.
bool stepLeaf(KeyedFile* f, int key, int direction);
void insertEntry(KeyedFile* f, int key, const uint8_t* k, int kLength, int64_t pointer);
void deleteEntry(KeyedFile* f, int key);
int64_t rootOf(const KeyedControl* c, int key);
void setRoot(KeyedFile* f, int key, int64_t address);

// ---- Records (keyed_records.cpp) -----------------------------------------------
// Reads the record at `address`.  In key-only files the address names a leaf
// entry of the current key, and the record is made from that entry's key.
void readRecord(KeyedFile* f, int64_t address, Record& out);
// Key-only files: the record whose external key is in a stored key value.
void recordFromKey(KeyedFile* f, int key, const uint8_t* stored, Record& out);
int64_t storeRecord(KeyedFile* f, const Record& r);
int64_t replaceRecord(KeyedFile* f, int64_t address, const Record& r);
void freeRecord(KeyedFile* f, int64_t address);
int32_t recordLockLength(const KeyedControl* c);
// Stored key (value + suffix) of key `key` for record r at address;
// returns the stored length or 0 for an empty key.
int buildStoredKey(KeyedFile* f, int key, const Record& r, int64_t address, uint32_t autoNumber,
                   uint8_t* out);
bool physicalNext(KeyedFile* f, int direction, int64_t& address);

// ---- Dictionary (keyed_dictionary.cpp) ------------------------------------------
// Content of entry n; returns 0 or 3 (no such entry) / 9 (bad link).
int32_t dictionaryRead(KeyedFile* f, int32_t entry, std::vector<uint8_t>& content);
void dictionaryWrite(KeyedFile* f, int32_t entry, const uint8_t* data, int32_t length);
// Fields (length byte + bytes) of an entry's content.
std::vector<std::vector<uint8_t>> splitFields(const std::vector<uint8_t>& content);
std::vector<uint8_t> joinFields(const std::vector<std::vector<uint8_t>>& fields);
// Finds the "EXT" entry from entry 1 on; -1 when absent.
int32_t findProtectionEntry(KeyedFile* f, std::vector<uint8_t>& content);

extern const FileOps kKeyedOps;

}  // namespace tnl::keyed
