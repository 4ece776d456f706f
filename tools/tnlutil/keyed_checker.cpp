/*
 * Checks a keyed file's structure. KeyedChecker reads the 512-byte prefix and follows the
 * dictionary chain. It then walks the free space (space maps when blocked, deleted slots and free
 * blocks when direct) and each key's index tree. Finally it reads every record key 0 points at and
 * rebuilds each key's entries from it. Each block reached is claimed for one role in roles_, and
 * each slot in usedSlots_ or slotRegions_, so later passes can compare space maps, leftover slots
 * and slot tables with what the walks found. A protection entry in the dictionary turns on
 * deciphering, so it must be read before any index or data block.
 */
#include "keyed_checker.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engines/keyed/key_encoding.h"
#include "engines/keyed/key_table.h"
#include "engines/keyed/keyed_format.h"
#include "engines/keyed/keyed_protection.h"
#include "engines/keyed/record_codec.h"
#include "engines/keyed/slot_block.h"
#include "keyed_file_bytes.h"

namespace tnlutil {

namespace {

using namespace tnl::keyed;

// Most problems reported one by one; the rest are only counted.
constexpr size_t kMaxProblems = 200;
// Limits on walks through links read from the file.
constexpr int kMaxContinuations = 1 << 16;

std::string hexAddress(int64_t a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
    return buf;
}

// What reached a block. claim() keeps one per block address, and mapRoles() turns it into the
// block type a space map entry must show.
enum class Role { Index, Data, Dictionary, SpaceMap, Free };

const char* roleName(Role r) {
    switch (r) {
        case Role::Index:
            return "index node";
        case Role::Data:
            return "data block";
        case Role::Dictionary:
            return "dictionary block";
        case Role::SpaceMap:
            return "space map";
        case Role::Free:
            return "free block";
    }
    return "block";
}

// One leaf entry as walkTree collects it. key holds the full stored key width and keyLengthByte
// the entry's length byte. pointer is the record address, negated back to positive from the leaf's
// stored value.
struct LeafEntry {
    std::vector<uint8_t> key;  // key length bytes
    int keyLengthByte = 0;
    int64_t pointer = 0;
};

// A record as readRecord builds it: the external key's length, all extKey_ bytes of the external
// key field, then the data. The data is decoded and joined across continuations.
struct StoredRecord {
    int extLength = 0;
    std::vector<uint8_t> extKey;
    std::vector<uint8_t> data;
};

// Key building reads through these pointers even for empty parts: never null.
RecordView viewOf(const StoredRecord& r) {
    static const uint8_t kNothing[1] = {0};
    return RecordView{r.extKey.empty() ? kNothing : r.extKey.data(), r.extLength,
                      r.data.empty() ? kNothing : r.data.data(), static_cast<int>(r.data.size())};
}

// Holds the parsed prefix and everything the walks record. run() is the only public method, and
// the private steps rely on the members that earlier steps in run() have filled.
class KeyedChecker {
  public:
    KeyedChecker(KeyedFileBytes& bytes, CheckResult& result, Progress* progress)
        : bytes_(bytes), main_(bytes.main()), r_(result), progress_(progress) {}

    void run() {
        // An unusable prefix ends the check, because every later step reads addresses and sizes
        // from it.
        if (!header()) return;
        dictionary();
        // Blocked storage keeps free space in space maps. Direct storage keeps it in a
        // deleted-slot chain and a free-block chain.
        if (blocked_)
            spaceMaps();
        else {
            deletedChain();
            freeBlockChain();
        }
        std::vector<LeafEntry> key0;
        std::vector<std::vector<LeafEntry>> trees(static_cast<size_t>(table_.keyCount));
        // Each tree's leaves are collected in key order, with the end-of-file marker removed, for
        // records() to compare.
        for (int k = 0; k < table_.keyCount; ++k) walkTree(k, trees[static_cast<size_t>(k)]);
        // Root words beyond the described keys must stay zero.
        for (int k = table_.keyCount; k < kMaxKeys; ++k)
            if (getU32(p_ + kHdrRoots + 4 * k) != 0)
                problem("key " + std::to_string(k) + " is not described but has root " +
                        hexAddress(getU32(p_ + kHdrRoots + 4 * k)));
        // records() reads trees[0], which exists only when at least one key is described.
        if (table_.keyCount > 0) records(trees);
        // Both passes run after the trees and records, so every block and slot the walks reach is
        // already claimed.
        if (blocked_) {
            slotBlocks(Role::Data);
            mapRoles();
        } else {
            leakedSlots();
        }
        slotBlocks(Role::Dictionary);
        // Problems past the limit are replaced by a single count. For example, 250 problems keep
        // the first 200 and add "... and 50 more problems".
        if (r_.problems.size() > kMaxProblems) {
            const size_t more = r_.problems.size() - kMaxProblems;
            r_.problems.resize(kMaxProblems);
            r_.problems.push_back("... and " + std::to_string(more) + " more problems");
        }
    }

  private:
    KeyedFileBytes& bytes_;
    // The main file's bytes. Addresses with segment index 0 are plain offsets into it.
    const ByteSpan main_;
    CheckResult& r_;
    Progress* progress_;
    // Points at main_.data once header() has confirmed that the prefix fits.
    const uint8_t* p_ = nullptr;
    // Key descriptions parsed from the prefix; keyCount sets how many trees are walked.
    KeyTable table_;
    // Field typing and separator used when key values are rebuilt from records.
    FieldFormat format_;
    // These are the block size, its payload after the block header, the maximum data and external
    // key lengths, and the slot stride of direct storage.
    int32_t bs_ = 0, payload_ = 0, maxData_ = 0, extKey_ = 0, recordSize_ = 0;
    bool blocked_ = false, compressed_ = false, zlib_ = false, longRecords_ = false;
    bool keyOnly_ = false;  // maximum data length 0: the key entries are the whole content
    // End-of-file address from the prefix. Blocks and slots must come before it, in the order
    // order() defines.
    int64_t eof_ = 0;
    // Segment files (byte 248 = 1..254) or the extended form (255): where the
    // blocks of an address lie, and the length of each segment or region.
    int segments_ = 0;
    bool extended_ = false;
    // The largest segment index an address may carry under this block size and form.
    int highestIndex_ = 0;
    // Address space per segment: the main file's length, or one stride in the extended form.
    int64_t regionLimit_ = 0;
    std::map<int, ByteSpan> segmentFiles_;
    std::map<int, std::string> missingSegments_;  // index -> why it cannot be read
    // Set by protectionEntry() for protection modes 2 and 3. While it is null, blocks are read as
    // stored.
    std::unique_ptr<BlockCipher> cipher_;
    std::map<int64_t, Role> roles_;                // block address -> what reached it
    std::set<std::pair<int64_t, int>> usedSlots_;  // (block, slot) reached
    std::map<int64_t, int64_t> slotRegions_;       // direct: slot start -> end (records, deleted)
    // Deciphered copies of the enciphered blocks visited (protected files
    // only); other blocks are read in place.
    std::map<int64_t, std::vector<uint8_t>> deciphered_;

    void problem(const std::string& text) { r_.problem(text); }

    // Validates the prefix and fills the members above. Damage that breaks the later arithmetic
    // returns false at once. Otherwise the result says whether the prefix itself had no problems.
    bool header() {
        if (main_.size < kPrefixSize) {
            problem("the file is shorter than its 512-byte prefix");
            return false;
        }
        p_ = main_.data;
        if (std::memcmp(p_, kMagic, 8) != 0 && std::memcmp(p_, kMagicAlternate, 8) != 0) {
            problem("the magic is not \"[Zedkey]\" or \"[Ziradu]\"");
            return false;
        }
        bs_ = blockSizeFromCode(p_[kHdrBlockSizeCode]);
        // Without a positive block size, no block address or payload can be computed.
        if (bs_ <= 0) {
            problem("block size code " +
                    std::to_string(static_cast<int8_t>(p_[kHdrBlockSizeCode])) + " is negative");
            return false;
        }
        payload_ = bs_ - kBlockHeaderSize;
        maxData_ = getU16(p_ + kHdrMaxDataLength);
        keyOnly_ = maxData_ == 0;
        extKey_ = getU16(p_ + kHdrExtKeyLength);
        if (maxData_ > kMaxDataLength)
            problem("maximum data length " + std::to_string(maxData_) + " exceeds 32767");
        if (extKey_ > kMaxExtKeyLength)
            problem("external key length " + std::to_string(extKey_) + " exceeds 127");
        // A nonzero result is the parser's error code, reported as a number.
        if (int32_t e = parseKeyTable(p_, table_); e != 0) {
            problem("the key description table is damaged (error " + std::to_string(e) + ")");
            return false;
        }
        // Each node must have room for at least two entries of the longest key besides the block
        // header.
        if (2 * table_.maxEntrySize + kBlockHeaderSize > bs_)
            problem("a block cannot hold two entries of the longest key");
        // Stops here if any limit above failed, before the flags and addresses are trusted.
        if (!r_.problems.empty()) return false;
        const uint8_t a = p_[kHdrFlagsA];
        const uint8_t b = p_[kHdrFlagsB];
        blocked_ = (a & kFlagBlocked) != 0;
        zlib_ = (b & kFlagZlib) != 0;
        // Either compression flag sends record data through decodeRecordData, and zlib_ tells it
        // which of the two encodings to undo.
        compressed_ = (b & (kFlagZlib | kFlagRunLength)) != 0;
        longRecords_ = (b & kFlagLongRecords) != 0;
        if (longRecords_ && !blocked_)
            problem("long records need blocked storage (byte 255 bit 3)");
        if ((a & kFlagTypedFields) && (a & kFlagSeparatorByte))
            problem("byte 241 sets both a separator byte and typed fields");
        format_.typed = (a & kFlagTypedFields) != 0;
        format_.separator = (a & kFlagSeparatorByte) ? p_[kHdrSeparator] : kDefaultSeparator;
        // In direct storage this is the stride of the slot grid used by onGrid() and
        // leakedSlots().
        recordSize_ = recordBufferSize(extKey_, maxData_, blocked_, compressed_);
        eof_ = getU32(p_ + kHdrEndOfFile);
        if (b & kFlagCommitting) r_.note("a commit was in progress (byte 255 bit 5)");
        if ((a & kFlagCounterCheck) && !counterCheckMatches(p_))
            r_.note("the change counter's check bytes do not match (the newer search rule is off)");
        // A segment layout this check cannot follow ends it, because no address beyond the main
        // file could be located.
        if (!segmentLayout()) return false;
        if (eof_ < kPrefixSize)
            problem("end-of-file offset " + hexAddress(eof_) + " is inside the prefix");
        if (blocked_ && eof_ > kPrefixSize && !aligned(eof_))
            problem("end-of-file offset " + hexAddress(eof_) + " is not on a block boundary");
        if (eof_ >= kPrefixSize) {
            // The file (or segment file) that holds the end must reach it.
            ByteSpan span;
            int64_t offset = 0;
            std::string why;
            if (!locate(eof_, span, offset, why)) {
                // A segment file that failed to load is listed with its reason at the end of
                // header(), so it is not repeated here.
                if (!missingSegments_.count(indexOf(eof_)))  // reported once, below
                    problem("end-of-file offset " + hexAddress(eof_) + ": " + why);
            } else if (offset > span.size)
                problem("end-of-file offset " + hexAddress(eof_) + " is past the file's length " +
                        hexAddress(span.size));
        }
        const uint32_t max = getU32(p_ + kHdrMaxRecords);
        const uint32_t count = getU32(p_ + kHdrRecordCount);
        if (max != 0 && count > max)
            problem("record count " + std::to_string(count) + " exceeds the maximum " +
                    std::to_string(max));
        // The result is decided before the missing segments are added. Those still let the rest of
        // the file be checked, so run() continues.
        const bool sound = r_.problems.empty();
        // A missing segment leaves the rest of the file worth checking.
        for (const auto& [index, why] : missingSegments_) problem(why);
        return sound;
    }

    // Reads byte 248.  Segment files continue the main file's address space:
    // bits 8 and up of ((address - 512) mod block size) name the segment file
    // (or, in the extended form, the region of the one large file), and each
    // segment is as long as the main file (the engine's segment size: the
    // main file's length) or, in the extended form, one stride.
    bool segmentLayout() {
        segments_ = p_[kHdrSegmentFiles];
        if (segments_ == 0) return true;
        if (!blocked_) {
            problem(
                "the file has segment files (byte 248 = " + std::to_string(segments_) +
                ") but direct storage; this check covers segment files of blocked storage only");
            return false;
        }
        extended_ = segments_ == kSegmentFilesExtended;
        // Bits 8 and up of an in-block offset can count up to bs_ / 256 - 1. For example, a
        // 4096-byte block allows indices up to 15.
        const int byAddress = bs_ / 256 - 1;
        // The plain form is further capped by the descriptor count and by byte 248's own range.
        highestIndex_ =
            extended_ ? byAddress : std::min({byAddress, kMaxSegmentDescriptors - 1, 254});
        regionLimit_ = extended_ ? extendedStride(bs_) : main_.size;
        // The extended form keeps everything in the one file, so there are no segment files to
        // load.
        if (extended_) return true;
        if (segments_ > highestIndex_) {
            problem("byte 248 counts " + std::to_string(segments_) + " segment files; at most " +
                    std::to_string(highestIndex_) + " can be addressed with this block size");
            return false;
        }
        // Loads every segment file now, so the missing ones are known before header() lists them.
        for (int i = 1; i <= segments_; ++i) {
            ByteSpan span;
            std::string why;
            segmentFile(i, span, why);  // reported at the end of header()
        }
        return true;
    }

    // Segment file `index`, loaded once; a file that cannot be had is
    // reported by segmentLayout() and only named again afterwards.
    bool segmentFile(int index, ByteSpan& out, std::string& why) {
        // Loaded files and known failures are cached, so each segment is asked for once.
        if (auto it = segmentFiles_.find(index); it != segmentFiles_.end()) {
            out = it->second;
            return true;
        }
        if (auto it = missingSegments_.find(index); it != missingSegments_.end()) {
            why = it->second;
            return false;
        }
        if (!bytes_.segment(index, out, why)) {
            missingSegments_[index] = why;
            return false;
        }
        segmentFiles_[index] = out;
        return true;
    }

    // Always 0 in a file without segments.
    int indexOf(int64_t a) const { return segments_ == 0 ? 0 : segmentIndexOf(a, bs_); }
    // Removes the segment index from bits 8 and up. For example, index 2 subtracts 0x200.
    int64_t baseOf(int64_t a) const { return a - (int64_t{indexOf(a)} << 8); }
    // Sorts by segment first and position second, so every address of a later segment comes after
    // all addresses of an earlier one.
    int64_t order(int64_t a) const { return (int64_t{indexOf(a)} << 32) + baseOf(a); }
    bool beforeEnd(int64_t a) const { return order(a) < order(eof_); }
    // Whether block `a` fits inside its segment (or region).
    bool insideRegion(int64_t a) const { return segments_ == 0 || baseOf(a) + bs_ <= regionLimit_; }

    // The file that holds address `a` and the offset in it, as the engine
    // places it; false with the reason when that file is not available.
    bool locate(int64_t a, ByteSpan& span, int64_t& offset, std::string& why) {
        const int index = indexOf(a);
        span = main_;
        offset = a;
        if (index == 0) return true;
        // An index no block size allows, or one above byte 248's count in the plain form, cannot
        // be located.
        if (index > highestIndex_ || (!extended_ && index > segments_)) {
            why = "segment index " + std::to_string(index) + " is beyond the file's segments";
            return false;
        }
        offset = baseOf(a);
        // Regions of the extended form follow one another inside the main file. For example, index
        // 3 adds 3 * regionLimit_ to the base.
        if (extended_) {
            offset += int64_t{index} * regionLimit_;
            return true;
        }
        return segmentFile(index, span, why);
    }

    // `length` bytes at address `a`, or null with the reason.
    const uint8_t* bytesAt(int64_t a, int64_t length, std::string& why) {
        ByteSpan span;
        int64_t offset = 0;
        if (!locate(a, span, offset, why)) return nullptr;
        // offset + length may equal span.size, because the run may end on the file's last byte.
        if (offset < 0 || offset + length > span.size) {
            why = "lies past the end of the file";
            return nullptr;
        }
        return span.data + offset;
    }

    bool aligned(int64_t a) const {
        // Direct storage places blocks on 512-byte multiples. Blocked storage places them on block
        // boundaries after the prefix, where a segment address carries its index in bits 8 and up,
        // so only its low byte must be zero.
        if (a < kPrefixSize) return false;
        if (!blocked_) return a % 512 == 0;
        const int64_t r = (a - kPrefixSize) % bs_;
        return segments_ == 0 ? r == 0 : (r & 0xFF) == 0;
    }

    // Block `a`'s bytes (deciphered), or null with the reason.
    const uint8_t* blockBytes(int64_t a, std::string& why) {
        const uint8_t* raw = bytesAt(a, bs_, why);
        // Only index and data blocks of a protected file are deciphered. All others are returned
        // in place. The type byte tested here is read from the raw block.
        if (!raw || !cipher_ || (raw[kBlkType] != kBlockIndex && raw[kBlkType] != kBlockData))
            return raw;
        // The copy stays in deciphered_, so each block is deciphered once. The pointer returned
        // stays valid while the map keeps the entry.
        auto it = deciphered_.find(a);
        if (it == deciphered_.end()) {
            std::vector<uint8_t> b(raw, raw + bs_);
            // Bytes before kCipherStart are left as stored.
            cipher_->decipher(b.data() + kCipherStart, b.size() - kCipherStart);
            it = deciphered_.emplace(a, std::move(b)).first;
        }
        return it->second.data();
    }

    // Reads and checks block `a` of type `type`; null (with a problem) when it
    // is not a sound block of that type.  Enciphered blocks come deciphered.
    const uint8_t* block(int64_t a, uint8_t type, const std::string& what) {
        if (!aligned(a)) {
            problem(what + ": block address " + hexAddress(a) + " is not a block boundary");
            return nullptr;
        }
        // The block must start before the end of file in order() terms and, with segments, must
        // fit whole inside its segment.
        if (!beforeEnd(a) || !insideRegion(a)) {
            problem(what + ": block " + hexAddress(a) + " lies past the end of the file" +
                    (insideRegion(a) ? "" : "'s segment"));
            return nullptr;
        }
        std::string why;
        const uint8_t* b = blockBytes(a, why);
        if (!b) {
            problem(what + ": block " + hexAddress(a) + ": " + why);
            return nullptr;
        }
        if (b[kBlkType] != type) {
            problem(what + ": block " + hexAddress(a) + " has type " + std::to_string(b[kBlkType]) +
                    ", expected " + std::to_string(type));
            return nullptr;
        }
        // Each block stores its own address, so a mismatch shows that the link leading here is
        // wrong.
        uint8_t own[4];
        std::memcpy(own, b + kBlkOwnAddress, 4);
        if (type == kBlockIndex) own[3] = 0;  // high byte of a 16-bit entry count
        if (getU32(own) != static_cast<uint32_t>(a)) {
            problem(what + ": block " + hexAddress(a) + " names itself " + hexAddress(getU32(own)));
            return nullptr;
        }
        return b;
    }

    // Records that block `a` plays `role`; false when something else claimed it.
    bool claim(int64_t a, Role role, const std::string& what) {
        auto [it, inserted] = roles_.emplace(a, role);
        if (inserted) {
            if (progress_) progress_->step();
            return true;
        }
        // Data and dictionary blocks hold several slots, so reaching one again for the same role
        // is expected. Any other repeat, or a change of role, is reported.
        if (it->second == role && (role == Role::Data || role == Role::Dictionary)) return true;
        problem(what + ": block " + hexAddress(a) + " is reached again (already a " +
                roleName(it->second) + ")");
        return false;
    }

    // ---- Dictionary -------------------------------------------------------------
    void dictionary() {
        // Dictionary addresses carry the slot number in their low byte and the block address above
        // it. For example, 0x1203 is slot 3 of block 0x1200.
        int64_t a = getU32(p_ + kHdrDictionary);
        int64_t previous = 0;
        std::set<int64_t> seen;
        int index = 0;
        while (a != 0) {
            const std::string what = "dictionary entry " + std::to_string(index);
            // A repeated address means the chain loops, so the walk stops there.
            if (!seen.insert(a).second) {
                problem(what + ": the list loops back to " + hexAddress(a));
                return;
            }
            const int s = static_cast<int>(a & 0xFF);
            const int64_t blockAddress = a & ~int64_t{0xFF};
            const uint8_t* b = block(blockAddress, kBlockDictionary, what);
            if (!b) return;
            claim(blockAddress, Role::Dictionary, what);
            const uint8_t* d = b;
            // Slot 0, a slot past the table's count and an empty slot all yield offset 0.
            const int at = s == 0 || s > slots::count(d) ? 0 : slots::recordOffset(d, s);
            if (at == 0 || at + kDictContent > bs_) {
                problem(what + ": address " + hexAddress(a) + " names no entry");
                return;
            }
            usedSlots_.insert({blockAddress, s});
            const int64_t next = getU32(d + at + kDictNext);
            const int64_t prev = getU32(d + at + kDictPrevious);
            const int total = getU16(d + at + kDictLength);
            // The stored length counts from the entry's start, so the content runs from byte
            // kDictContent up to total.
            if (total < kDictContent || at + total > bs_) {
                problem(what + ": length " + std::to_string(total) + " overruns its block");
                return;
            }
            // Each entry must link back to the one before it, and the first entry back to 0.
            if (prev != previous)
                problem(what + ": previous link " + hexAddress(prev) + ", expected " +
                        hexAddress(previous));
            const std::vector<uint8_t> content(d + at + kDictContent, d + at + total);
            // Entry 0 is skipped; only later entries are examined as protection entries.
            if (index >= 1) protectionEntry(what, content);
            previous = a;
            a = next;
            ++index;
        }
    }

    // Splits the content into fields of one length byte followed by that many bytes, stopping at a
    // field that would run past the end. An entry whose first field is "EXT" and whose third field
    // is nonempty is a protection entry. The first byte of field 3 is the mode, and field 4 must
    // hold the 2-byte value passwordCheckValue gives for field 3 and the prefix serial. Once a
    // cipher exists, later entries are ignored.
    void protectionEntry(const std::string& what, const std::vector<uint8_t>& content) {
        std::vector<std::vector<uint8_t>> fields;
        for (size_t p = 0; p < content.size();) {
            const size_t n = content[p];
            if (p + 1 + n > content.size()) break;
            fields.emplace_back(content.begin() + static_cast<long>(p + 1),
                                content.begin() + static_cast<long>(p + 1 + n));
            p += 1 + n;
        }
        if (fields.empty() || fields[0] != std::vector<uint8_t>{'E', 'X', 'T'} ||
            fields.size() < 3 || fields[2].empty() || cipher_)
            return;
        const auto& f3 = fields[2];
        const int mode = f3[0];
        if (fields.size() >= 4 && fields[3].size() == 2) {
            const uint16_t want =
                passwordCheckValue(f3.data(), static_cast<int>(f3.size()), p_ + kHdrSerial);
            if (getU16(fields[3].data()) != want)
                problem(what +
                        ": the \"EXT\" check value does not match (the file cannot be opened)");
        } else {
            problem(what + ": the \"EXT\" entry has no 2-byte check value (field 4)");
        }
        // Only modes 2 and 3 encipher index and data blocks. Other modes are noted but read as
        // stored.
        if (mode == 2 || mode == 3) cipher_ = std::make_unique<BlockCipher>();
        r_.note("protected file, protection mode " + std::to_string(mode));
    }

    // ---- Free space (blocked: space maps) -----------------------------------------
    std::vector<std::pair<int64_t, const uint8_t*>> maps_;

    // The map after `m`, as the engine steps: every (block size - 6) blocks,
    // and at the start of the next segment when this one ends; -1 past the
    // last segment there can be.
    int64_t nextMap(int64_t m) const {
        // A map at m describes the blocks from m + bs_ to m + (payload_ - 1) * bs_, as mapRoles()
        // reads them, so the next map follows those blocks.
        const int64_t next = m + int64_t{payload_} * bs_;
        if (insideRegion(next)) return next;
        const int index = indexOf(m) + 1;
        // The first map of the next segment sits right after that segment's prefix area.
        return index > highestIndex_ ? -1 : withSegmentIndex(kPrefixSize, index);
    }

    void spaceMaps() {
        // A negative m is nextMap()'s end marker. The walk also stops at the end of file.
        for (int64_t m = kPrefixSize; m >= 0 && beforeEnd(m); m = nextMap(m)) {
            const uint8_t* b = block(m, kBlockSpaceMap, "space map");
            // A damaged map is reported and skipped, because the next map's address depends only
            // on this one's address.
            if (!b) continue;
            claim(m, Role::SpaceMap, "space map");
            // Entry 0 of a map describes the map block itself.
            if (b[kBlkBody] != kBlockSpaceMap)
                problem("space map " + hexAddress(m) + ": its own entry is " +
                        std::to_string(b[kBlkBody]));
            maps_.emplace_back(m, b);
        }
    }

    // Compares every map entry with what the walk found.
    void mapRoles() {
        for (const auto& [m, map] : maps_) {
            for (int i = 1; i < payload_; ++i) {
                const int64_t a = m + int64_t{i} * bs_;
                // Entry i describes the block i block sizes after the map.
                const uint8_t v = map[kBlkBody + i];
                // Built only when needed: files beyond 2 GB have millions of entries.
                const auto where = [&, m = m] {
                    return "space map " + hexAddress(m) + " entry " + std::to_string(i) +
                           " (block " + hexAddress(a) + ")";
                };
                // Entries for blocks outside the segment or past the end of file must read as
                // free.
                if (!insideRegion(a)) {
                    if (v != kBlockFree)
                        problem(where() + ": past the end of its segment but marked " +
                                std::to_string(v));
                    continue;
                }
                if (!beforeEnd(a)) {
                    if (v != kBlockFree)
                        problem(where() + ": past the end of file but marked " + std::to_string(v));
                    continue;
                }
                auto it = roles_.find(a);
                if (it == roles_.end()) {
                    // Not looked at in the extended form: its free blocks are
                    // mostly holes, and reading them would page in gigabytes.
                    std::string why;
                    // In the other forms, a free block's own type byte is checked, and a mismatch
                    // is only noted.
                    const uint8_t* type = extended_ ? nullptr : bytesAt(a, 1, why);
                    if (v != kBlockFree)
                        problem(where() + ": marked " + std::to_string(v) +
                                " but nothing reaches the block");
                    else if (type && *type != kBlockFree)
                        r_.note(where() + ": free, but the block's type byte is " +
                                std::to_string(*type));
                    continue;
                }
                uint8_t want = 0;
                switch (it->second) {
                    case Role::Index:
                        want = kBlockIndex;
                        break;
                    case Role::Data:
                        want = kBlockData;
                        break;
                    case Role::Dictionary:
                        want = kBlockDictionary;
                        break;
                    case Role::SpaceMap:
                        want = kBlockSpaceMap;
                        break;
                    case Role::Free:
                        want = kBlockFree;
                        break;
                }
                // A data block may also be marked as full.
                const bool ok = v == want || (want == kBlockData && v == kBlockDataFull);
                if (!ok)
                    problem(where() + ": marked " + std::to_string(v) + " but the block is a " +
                            roleName(it->second));
            }
        }
    }

    // ---- Free space (direct: deleted slots, free blocks) ----------------------------
    bool onGrid(int64_t a) const {
        const int64_t grid = kPrefixSize + bs_;
        // Slots form a grid of recordSize_ steps starting one block size past the prefix, and a
        // slot must end by eof_. For example, with 512-byte blocks and 100-byte slots, 0x400,
        // 0x464 and 0x4C8 are on the grid.
        return a >= grid && (a - grid) % recordSize_ == 0 && a + recordSize_ <= eof_;
    }

    bool claimSlot(int64_t a, const std::string& what) {
        // Every region is one grid slot, so a collision can only come from a region starting
        // within [a, a + recordSize_).
        auto next = slotRegions_.lower_bound(a);
        if (next != slotRegions_.end() && next->first < a + recordSize_) {
            problem(what + ": slot " + hexAddress(a) + " is reached twice");
            return false;
        }
        slotRegions_[a] = a + recordSize_;
        return true;
    }

    void deletedChain() {
        // Each deleted slot begins with kDeletedMark and a 4-byte link to the next one, stored
        // negated. A link of 0 ends the chain.
        int64_t a = getU32(p_ + kHdrFirstDeleted);
        for (int n = 0; a != 0; ++n) {
            const std::string what = "deleted slot " + hexAddress(a);
            if (!onGrid(a)) {
                problem(what + ": not a record slot inside the file");
                return;
            }
            // Claiming the slot also ends a looping chain, because the repeat is reported as
            // reached twice.
            if (!claimSlot(a, "deleted chain")) return;
            // A slot below eof_ but past the loaded bytes was already reported by header()'s
            // end-of-file check, so the walk just stops.
            if (a + recordSize_ > main_.size) return;
            const uint8_t* s = main_.data + a;
            if (s[0] != kDeletedMark) {
                problem(what + ": on the deleted chain but its first byte is " +
                        std::to_string(s[0]));
                return;
            }
            const int32_t link = getI32(s + 1);
            if (link > 0) {
                problem(what + ": link " + std::to_string(link) + " is not negated");
                return;
            }
            // For example, a stored link of -0x464 leads to the slot at 0x464.
            a = -static_cast<int64_t>(link);
        }
    }

    void freeBlockChain() {
        int64_t a = getU32(p_ + kHdrFirstFreeBlock);
        while (a != 0) {
            const uint8_t* b = block(a, kBlockFree, "free block chain");
            // claim() rejects a block seen before, which ends a looping chain.
            if (!b || !claim(a, Role::Free, "free block chain")) return;
            a = getU32(b + kFreeNext);
        }
    }

    // Direct storage: every slot of the grid below the end of file that no
    // block covers must be a record or a deleted slot.
    void leakedSlots() {
        const int64_t grid = kPrefixSize + bs_;
        std::vector<std::pair<int64_t, int64_t>> blocks;
        // roles_ is ordered by address, so blocks is sorted and bi only moves forward as s grows.
        for (const auto& [a, role] : roles_) blocks.emplace_back(a, a + bs_);
        size_t bi = 0;
        for (int64_t s = grid; s + recordSize_ <= eof_; s += recordSize_) {
            while (bi < blocks.size() && blocks[bi].second <= s) ++bi;
            // A slot that any reached block overlaps belongs to that block, not to the grid.
            if (bi < blocks.size() && blocks[bi].first < s + recordSize_) continue;
            // Slots claimed as records or as deleted slots are accounted for.
            if (slotRegions_.count(s)) continue;
            // A slot that overlaps a block nobody reached is reported once, as
            // a slot: the block itself is then the leak.
            problem("slot " + hexAddress(s) + " is neither a record nor on the deleted chain");
        }
        for (const auto& [a, role] : roles_) {
            // The reverse check: a lower bound of a - recordSize_ + 1 finds the first claimed slot
            // that could still end inside the block.
            auto it = slotRegions_.lower_bound(a - recordSize_ + 1);
            if (it != slotRegions_.end() && it->first < a + bs_)
                problem(std::string(roleName(role)) + " " + hexAddress(a) +
                        " overlaps the slot at " + hexAddress(it->first));
        }
    }

    // ---- Index trees ----------------------------------------------------------------------
    struct Walk {
        int key = 0;
        int keyLength = 0;
        int entrySize = 0;
        // Stays -1 until the first leaf; after that, every leaf must be at that depth.
        int leafDepth = -1;
        std::vector<LeafEntry>* out = nullptr;
        std::vector<bool> levelEnds;  // a rightmost node seen per level
    };

    // Compares the full stored width first and the length bytes only on a tie. For example, equal
    // bytes with length 2 sort before the same bytes with length 3.
    static int compare(const uint8_t* a, int aLen, const uint8_t* b, int bLen, int width) {
        const int c = std::memcmp(a, b, static_cast<size_t>(width));
        if (c != 0) return c < 0 ? -1 : 1;
        return aLen < bLen ? -1 : aLen > bLen ? 1 : 0;
    }

    // The marker's key bytes are 0xFF across the whole key width.
    static bool isMarker(const uint8_t* key, int width) {
        for (int i = 0; i < width; ++i)
            if (key[i] != 0xFF) return false;
        return true;
    }

    void walkTree(int k, std::vector<LeafEntry>& out) {
        const int64_t root = getU32(p_ + kHdrRoots + 4 * k);
        if (root == 0) return;
        Walk w;
        w.key = k;
        w.keyLength = table_.keys[k].length;
        w.entrySize = w.keyLength + kEntryOverhead;
        w.out = &out;
        // The root is the rightmost node of level 0 and has no upper bound.
        node(w, root, 0, nullptr, 0, true);
        if (!out.empty()) {
            const LeafEntry& last = out.back();
            // The last leaf entry must be the marker with pointer 0. It is dropped so that only
            // record entries remain for records().
            if (last.pointer != 0 || !isMarker(last.key.data(), w.keyLength))
                problem("key " + std::to_string(k) +
                        ": the last leaf does not end with the end-of-file marker");
            else
                out.pop_back();
        }
    }

    // Visits one node.  Its keys must lie at or below `high` (its parent
    // entry; null = unbounded); `rightmost` when it is the last node of its
    // level.  Only the leaves' sequence as a whole is checked for order
    // against earlier nodes: after removals a parent entry may stay above its
    // child's highest key, and a search for a key that allows duplicates then
    // continues into the next child, so a child may begin below the parent
    // entry of its left neighbour.
    void node(Walk& w, int64_t a, int depth, const uint8_t* high, int highLen, bool rightmost) {
        const std::string what = "key " + std::to_string(w.key) + " node " + hexAddress(a);
        if (depth >= kMaxTreeDepth) {
            problem(what + ": the tree is deeper than 16 levels");
            return;
        }
        const uint8_t* b = block(a, kBlockIndex, "key " + std::to_string(w.key));
        // claim() rejects a node reached a second time, which also ends any cycle through child
        // pointers.
        if (!b || !claim(a, Role::Index, "key " + std::to_string(w.key))) return;
        const uint8_t* d = b;
        // The count is 16 bits wide. Its high byte is the one block() leaves out of the
        // own-address comparison.
        const int count = d[kBlkCount] | (d[4] << 8);
        if (count == 0) {
            problem(what + ": node without entries");
            return;
        }
        // The count multiplied by the entry size, plus the block header, must fit in one block.
        if (int64_t{count} * w.entrySize + kBlockHeaderSize > bs_) {
            problem(what + ": " + std::to_string(count) + " entries overrun the block");
            return;
        }
        const uint8_t* first = d + kBlkBody;
        // The first pointer decides the node's kind. A positive value points to a child node,
        // while zero or negative values are negated record addresses, which makes the node a leaf.
        const bool leaf = getI32(first) <= 0;
        const uint8_t* prevKey = nullptr;
        int prevLen = 0;
        for (int i = 0; i < count; ++i) {
            // Each entry is a 4-byte pointer and a length byte, followed by keyLength key bytes.
            const uint8_t* e = d + kBlkBody + i * w.entrySize;
            const int32_t pointer = getI32(e);
            const int len = e[4];
            const uint8_t* key = e + 5;
            const std::string at = what + " entry " + std::to_string(i);
            // The end-of-file marker is 0xFF throughout, its length byte included.
            const bool marker = isMarker(key, w.keyLength);
            if (len > w.keyLength && !(marker && len == 0xFF))
                problem(at + ": key length byte " + std::to_string(len) + " exceeds " +
                        std::to_string(w.keyLength));
            // Keys must rise strictly within a node. The first key of a leaf must also rise above
            // the last key already collected from earlier leaves.
            if (prevKey && compare(prevKey, prevLen, key, len, w.keyLength) >= 0)
                problem(at + ": keys out of order");
            else if (leaf && i == 0 && !w.out->empty() &&
                     compare(w.out->back().key.data(), w.out->back().keyLengthByte, key, len,
                             w.keyLength) >= 0)
                problem(at + ": keys out of order with the previous leaf");
            // A key may equal its parent entry but may not exceed it.
            if (high && compare(key, len, high, highLen, w.keyLength) > 0)
                problem(at + ": key above its parent entry");
            const bool last = i == count - 1;
            // On the rightmost path, the last entry of every node must be the marker.
            if (rightmost && last && !marker)
                problem(at + ": the last entry of the level is not the end-of-file marker");
            if (leaf) {
                if (pointer > 0) {
                    problem(at + ": a child pointer among record pointers");
                } else if (pointer == 0 && !(rightmost && last) && !keyOnly_) {
                    problem(at + ": pointer 0 before the end of the key");
                } else {
                    w.out->push_back(LeafEntry{std::vector<uint8_t>(key, key + w.keyLength), len,
                                               -int64_t{pointer}});
                }
            } else {
                if (pointer <= 0) {
                    problem(at + ": a record pointer in an inner node");
                } else {
                    // The child is bounded by this entry. It is the rightmost of its level only
                    // when this node is and this is its last entry.
                    node(w, pointer, depth + 1, key, len, rightmost && last);
                }
            }
            prevKey = key;
            prevLen = len;
        }
        // All leaves must sit at the depth of the first leaf found.
        if (leaf) {
            if (w.leafDepth < 0)
                w.leafDepth = depth;
            else if (w.leafDepth != depth)
                problem(what + ": leaf at depth " + std::to_string(depth) + ", others at " +
                        std::to_string(w.leafDepth));
        }
    }

    // ---- Records ------------------------------------------------------------------------------
    bool readRecord(int64_t a, StoredRecord& out, const std::string& what) {
        return blocked_ ? readBlocked(a, out, what) : readDirect(a, out, what);
    }

    bool decode(const uint8_t* stored, int length, size_t limit, std::vector<uint8_t>& out,
                const std::string& what) {
        // Appends the stored bytes as they are, or in compressed files the decoded bytes. limit is
        // passed on to decodeRecordData.
        if (!compressed_) {
            out.insert(out.end(), stored, stored + length);
            return true;
        }
        std::vector<uint8_t> decoded;
        if (!decodeRecordData(zlib_, stored, static_cast<size_t>(length), limit, decoded)) {
            problem(what + ": the compressed data does not decode");
            return false;
        }
        out.insert(out.end(), decoded.begin(), decoded.end());
        return true;
    }

    bool readDirect(int64_t a, StoredRecord& out, const std::string& what) {
        if (!onGrid(a)) {
            problem(what + ": record address " + hexAddress(a) + " is not a slot inside the file");
            return false;
        }
        // Claiming first catches a record reached twice, or one that is also on the deleted chain,
        // since deletedChain() ran before.
        if (!claimSlot(a, what)) return false;
        if (progress_) progress_->step();
        // Bytes past the loaded file were already reported by header()'s end-of-file check.
        if (a + recordSize_ > main_.size) return false;
        const uint8_t* s = main_.data + a;
        if (s[0] == kDeletedMark) {
            problem(what + ": record " + hexAddress(a) + " is a deleted slot");
            return false;
        }
        if (s[0] > extKey_) {
            problem(what + ": record " + hexAddress(a) + " has external key length " +
                    std::to_string(s[0]));
            return false;
        }
        // Slot layout: a length byte, extKey_ bytes of external key, a 2-byte data length, then
        // the data. For example, extKey_ 10 gives a 13-byte head.
        const int head = 1 + extKey_ + 2;
        const int length = getU16(s + 1 + extKey_);
        if (head + length > recordSize_) {
            problem(what + ": record " + hexAddress(a) + " length " + std::to_string(length) +
                    " overruns its slot");
            return false;
        }
        out.extLength = s[0];
        out.extKey.assign(s + 1, s + 1 + extKey_);
        if (!decode(s + head, length, static_cast<size_t>(maxData_), out.data, what)) return false;
        if (static_cast<int>(out.data.size()) > maxData_) {
            problem(what + ": record " + hexAddress(a) + " is longer than the maximum data length");
            return false;
        }
        return true;
    }

    bool readBlocked(int64_t a, StoredRecord& out, const std::string& what) {
        // The decode limit for each part is the larger of the maximum data length and the block
        // size.
        const size_t limit = static_cast<size_t>(std::max(maxData_, bs_));
        int64_t part = a;
        for (int n = 0; part != 0; ++n) {
            const std::string at =
                what + (n == 0 ? ": record " : ": continuation ") + hexAddress(part);
            if (n > kMaxContinuations) {
                problem(at + ": too many continuations");
                return false;
            }
            // Record addresses carry the slot number in their low byte, as dictionary addresses
            // do.
            const int s = static_cast<int>(part & 0xFF);
            const int64_t blockAddress = part & ~int64_t{0xFF};
            const uint8_t* b = block(blockAddress, kBlockData, at);
            if (!b) return false;
            // claim() accepts a data block again, so reuse of a single slot is caught below
            // through usedSlots_.
            claim(blockAddress, Role::Data, at);
            const uint8_t* d = b;
            const int off = s == 0 || s > slots::count(d) ? 0 : slots::recordOffset(d, s);
            if (off == 0) {
                problem(at + ": empty or missing slot");
                return false;
            }
            if (!usedSlots_.insert({blockAddress, s}).second) {
                problem(at + ": reached twice");
                return false;
            }
            const int head = 1 + extKey_ + 2;
            if (off + head > bs_) {
                problem(at + ": runs past its block");
                return false;
            }
            const uint16_t word = getU16(d + off + 1 + extKey_);
            const bool continued = (word & kContinuedBit) != 0;
            // kContinuedBit marks a part that is followed by a 4-byte address of the next part.
            // The low 15 bits are the stored length.
            const int length = word & 0x7FFF;
            // For example, offset 100, a 13-byte head, length 300 and a continuation need bytes up
            // to 417 inside the block.
            if (off + head + length + (continued ? 4 : 0) > bs_) {
                problem(at + ": length " + std::to_string(length) + " runs past its block");
                return false;
            }
            const bool mark = (d[off] & kContinuationMark) != 0;
            // Only parts after the first may carry kContinuationMark in their first byte.
            if (mark != (n > 0)) {
                problem(at + (n > 0 ? ": a continuation without its mark"
                                    : ": the record is marked as a continuation"));
                return false;
            }
            if (n == 0) {
                // The first part's low 7 bits give the external key's length.
                out.extLength = d[off] & 0x7F;
                if (out.extLength > extKey_) {
                    problem(at + ": external key length " + std::to_string(out.extLength) +
                            " exceeds the file's");
                    return false;
                }
                out.extKey.assign(d + off + 1, d + off + 1 + extKey_);
            }
            if (continued && !longRecords_)
                problem(at + ": continued, but the file does not allow long records");
            if (!decode(d + off + head, length, limit, out.data, at)) return false;
            // The next part's address follows this part's data, and 0 ends the record.
            part = continued ? getU32(d + off + head + length) : 0;
        }
        // Long-record files may exceed the maximum data length across parts.
        if (!longRecords_ && static_cast<int>(out.data.size()) > maxData_) {
            problem(what + ": record " + hexAddress(a) + " is longer than the maximum data length");
            return false;
        }
        return true;
    }

    void records(const std::vector<std::vector<LeafEntry>>& trees) {
        const KeyInfo& k0 = table_.keys[0];
        if (keyOnly_) {
            // No stored records: key 0's entries are the records.
            r_.records = trees[0].size();
            const uint32_t count = getU32(p_ + kHdrRecordCount);
            if (count != trees[0].size())
                problem("the header counts " + std::to_string(count) + " records, key 0 holds " +
                        std::to_string(trees[0].size()));
            uniqueness(0, trees[0]);
            if (table_.keyCount > 1)
                r_.note("key-only file: alternate keys are not compared with key 0");
            return;
        }
        std::vector<std::pair<int64_t, StoredRecord>> found;
        std::set<int64_t> addresses;
        // Cleared before each build, so any bytes the build does not write compare as zero.
        std::vector<uint8_t> value(static_cast<size_t>(kMaxKeyLength + 8));
        for (const LeafEntry& e : trees[0]) {
            const std::string what = "key 0 entry for " + hexAddress(e.pointer);
            // An address that appears twice in key 0 is reported, and the record is read once.
            if (!addresses.insert(e.pointer).second) {
                problem(what + ": the record is reached twice from key 0");
                continue;
            }
            StoredRecord rec;
            if (!readRecord(e.pointer, rec, what)) continue;
            const RecordView view = viewOf(rec);
            std::fill(value.begin(), value.end(), 0);
            buildKeyValue(table_, format_, 0, view, value.data());
            // Only the first valueLength bytes of key 0 are rebuilt and compared.
            if (std::memcmp(value.data(), e.key.data(), static_cast<size_t>(k0.valueLength)) != 0)
                problem(what + ": the key 0 entry does not match the record's key");
            found.emplace_back(e.pointer, std::move(rec));
        }
        r_.records = found.size();
        const uint32_t count = getU32(p_ + kHdrRecordCount);
        if (count != found.size())
            problem("the header counts " + std::to_string(count) + " records, key 0 reaches " +
                    std::to_string(found.size()));
        uniqueness(0, trees[0]);
        for (int k = 1; k < table_.keyCount; ++k) {
            const KeyInfo& info = table_.keys[k];
            // Entries as byte strings: stored key, then the 4-byte pointer.
            std::map<std::string, int> expected;
            for (const auto& [address, rec] : found) {
                const RecordView view = viewOf(rec);
                std::fill(value.begin(), value.end(), 0);
                // A record for which buildKeyValue returns 0 is expected to have no entry in this
                // key.
                if (buildKeyValue(table_, format_, k, view, value.data()) == 0) continue;
                // The expected entry is the value padded to the key's stored width, with the
                // address written right after the value, then the 4-byte pointer appended. For
                // example, valueLength 6 and length 10 put the address in bytes 6 to 9 and again
                // in bytes 10 to 13.
                std::vector<uint8_t> entry(value.begin(), value.begin() + info.valueLength);
                entry.resize(static_cast<size_t>(info.length), 0);
                putU32(entry.data() + info.valueLength, static_cast<uint32_t>(address));
                putU32(value.data(), static_cast<uint32_t>(address));
                entry.insert(entry.end(), value.begin(), value.begin() + 4);  // the pointer
                // The entries are counted because the same entry may be expected more than once.
                ++expected[std::string(entry.begin(), entry.end())];
            }
            for (const LeafEntry& e : trees[static_cast<size_t>(k)]) {
                std::vector<uint8_t> entry = e.key;
                uint8_t ptr[4];
                putU32(ptr, static_cast<uint32_t>(e.pointer));
                entry.insert(entry.end(), ptr, ptr + 4);
                auto it = expected.find(std::string(entry.begin(), entry.end()));
                // Each expected entry accounts for one leaf entry, so a surplus duplicate finds
                // its count at zero.
                if (it == expected.end() || it->second == 0) {
                    problem("key " + std::to_string(k) + ": entry for " + hexAddress(e.pointer) +
                            " matches no record's key");
                    continue;
                }
                --it->second;
            }
            // Counts left above zero are records whose entry never appeared. The address is read
            // back from the entry's last 4 bytes.
            for (const auto& [entry, n] : expected)
                if (n > 0)
                    problem("key " + std::to_string(k) + ": record " +
                            hexAddress(getU32(reinterpret_cast<const uint8_t*>(entry.data()) +
                                              entry.size() - 4)) +
                            " is missing from the key");
            uniqueness(k, trees[static_cast<size_t>(k)]);
        }
    }

    void uniqueness(int k, const std::vector<LeafEntry>& entries) {
        const KeyInfo& info = table_.keys[k];
        // Key 0 is unique unless it allows duplicates; every other key is unique only when marked
        // so.
        const bool unique = k == 0 ? !info.duplicates : info.unique;
        if (!unique) return;
        // Leaves are in key order, so equal values sit side by side and only neighbours need
        // comparing.
        for (size_t i = 1; i < entries.size(); ++i)
            if (std::memcmp(entries[i - 1].key.data(), entries[i].key.data(),
                            static_cast<size_t>(info.valueLength)) == 0)
                problem("key " + std::to_string(k) + ": the unique value of " +
                        hexAddress(entries[i].pointer) + " also belongs to " +
                        hexAddress(entries[i - 1].pointer));
    }

    // ---- Slot tables of data and dictionary blocks ---------------------------------------------
    void slotBlocks(Role role) {
        // Each block claimed with this role is read again, deciphered where needed. Every used
        // slot must start after the table and fit inside the block, slots must not overlap, each
        // slot must have been reached, and the recorded free bytes must match.
        for (const auto& [a, r] : roles_) {
            if (r != role) continue;
            std::string why;
            const uint8_t* d = blockBytes(a, why);
            if (!d) continue;  // reported when the block was reached
            const std::string what = std::string(roleName(role)) + " " + hexAddress(a);
            const int count = slots::count(d);
            // The table ends after kSlotBase plus 2 bytes, with 2 more bytes per slot.
            const int tableEnd = kSlotBase + 2 + 2 * count;
            int used = 0;
            std::vector<std::pair<int, int>> parts;
            for (int s = 1; s <= count; ++s) {
                const int off = slots::recordOffset(d, s);
                // Offset 0 marks an empty slot.
                if (off == 0) continue;
                int size = 0;
                if (off < tableEnd || off >= bs_) {
                    problem(what + " slot " + std::to_string(s) +
                            ": position inside the slot table or past the block");
                    continue;
                }
                if (role == Role::Data) {
                    const int head = 1 + extKey_ + 2;
                    if (off + head > bs_) {
                        problem(what + " slot " + std::to_string(s) + ": runs past the block");
                        continue;
                    }
                    const uint16_t word = getU16(d + off + 1 + extKey_);
                    // The same part size readBlocked() checks: the head, the stored length, and 4
                    // more bytes when the part is continued.
                    size = head + (word & 0x7FFF) + ((word & kContinuedBit) ? 4 : 0);
                } else {
                    // A dictionary entry's own length field gives its size; a header that would
                    // run past the block yields 0, which is reported below.
                    size = off + kDictContent <= bs_ ? getU16(d + off + kDictLength) : 0;
                }
                if (size <= 0 || off + size > bs_) {
                    problem(what + " slot " + std::to_string(s) + ": length runs past the block");
                    continue;
                }
                parts.emplace_back(off, off + size);
                used += size;
                if (!usedSlots_.count({a, s}))
                    problem(what + " slot " + std::to_string(s) + ": holds a " +
                            (role == Role::Data ? "record part" : "dictionary entry") +
                            " that nothing reaches");
            }
            std::sort(parts.begin(), parts.end());
            for (size_t i = 1; i < parts.size(); ++i)
                if (parts[i].first < parts[i - 1].second) problem(what + ": two slots overlap");
            // For example, a 512-byte block whose table ends at 20 and whose slots use 300 bytes
            // must record 192 free bytes.
            if (slots::freeBytes(d) != bs_ - tableEnd - used)
                problem(what + ": " + std::to_string(slots::freeBytes(d)) +
                        " free bytes recorded, " + std::to_string(bs_ - tableEnd - used) +
                        " actually free");
        }
    }
};

}  // namespace

CheckResult checkKeyedBytes(KeyedFileBytes& bytes, Progress* progress) {
    CheckResult r;
    // The checker writes every problem and note into r as it runs.
    KeyedChecker(bytes, r, progress).run();
    return r;
}

CheckResult checkKeyedImage(const std::vector<uint8_t>& file, Progress* progress) {
    // Wraps the in-memory image so that it is checked through the same KeyedFileBytes path as
    // other sources.
    ImageBytes bytes(file);
    return checkKeyedBytes(bytes, progress);
}

}  // namespace tnlutil
