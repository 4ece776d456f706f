// Bytes the classic keyed engine writes and the rules that decide where
// entries go: end markers, node splits, the key search rule of flags A
// bit 6, segment files, the extended-address form, key-only files, and the
// order of automatic numbers and key 0 in writes.
#include <sys/stat.h>

#include <cstring>

#include "engines/keyed/key_encoding.h"
#include "engines/keyed/keyed_file.h"
#include "engines/keyed/keyed_format.h"
#include "keyed_test_support.h"
#include "platform/file_io.h"

using namespace keyed_test;
using namespace tnl::keyed;

namespace {

// Key 0 only: the 10-byte external key.
KeyedSchema externalKeySchema(int32_t blockSize, int maxData) {
    KeyedSchema s;
    s.blockSize = blockSize;
    s.blocked = true;
    s.extKeyLength = 10;
    s.maxDataLength = maxData;
    s.serial = 4242;
    return s;
}

std::string key10(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "K%08d", i);
    return k;
}

const uint8_t* blockAt(const std::vector<uint8_t>& file, int64_t offset) {
    return file.data() + offset;
}

KeyedFile* engineFile(ZDFile* f) {
    return static_cast<KeyedFile*>(f);
}

void patchByte(const std::string& path, uint64_t offset, uint8_t value) {
    auto o = tnl::platform::openExisting(path, true, false);
    ASSERT_EQ(o.result, tnl::platform::OpenResult::Ok);
    ASSERT_TRUE(tnl::platform::writeAt(o.fd, &value, 1, offset));
    tnl::platform::closeFile(o.fd);
}

}  // namespace

TEST(KeyedLayout, EndMarkerAndSequentialSplitThreeQuarters) {
    const std::string path = tempPath("split");
    ASSERT_EQ(createKeyedFile(path, externalKeySchema(1024, 20)), 0);
    // Entry size 15: 67 entries per node; a quarter rounded up is 17.
    const int cap = std::min(255, (1024 - 6) / 15);
    const int quarter = (cap + 3) / 4;
    {
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < cap; ++i) ASSERT_EQ(put(f, key10(i), "d"), 0) << i;
        ZDK_close(f);
    }
    const auto bytes = readBytes(path);
    const uint32_t root = getU32(bytes.data() + kHdrRoots);
    const uint8_t* r = blockAt(bytes, root);
    ASSERT_EQ(r[kBlkType], kBlockIndex);
    // cap - 1 appended keys and the marker filled the first leaf; the last
    // append split it: three quarters to the new left node.
    ASSERT_EQ(r[kBlkCount], 2);
    const uint8_t* leftEntry = r + kBlkBody;
    const uint8_t* rightEntry = r + kBlkBody + 15;
    const uint8_t* left = blockAt(bytes, getU32(leftEntry));
    const uint8_t* right = blockAt(bytes, getU32(rightEntry));
    EXPECT_EQ(left[kBlkCount], cap - quarter);
    EXPECT_EQ(right[kBlkCount], cap + 1 - (cap - quarter));
    // The parent's key of the left node is its highest key.
    EXPECT_EQ(std::memcmp(leftEntry + 5, key10(cap - quarter - 1).data(), 10), 0);
    // Every level ends with the marker: length byte and key bytes 0xFF.
    for (const uint8_t* marker : {rightEntry, right + kBlkBody + 15 * (right[kBlkCount] - 1)}) {
        for (int i = 4; i < 15; ++i) EXPECT_EQ(marker[i], 0xFF) << i;
    }
    EXPECT_EQ(getU32(right + kBlkBody + 15 * (right[kBlkCount] - 1)), 0u);
    std::remove(path.c_str());
}

// A leaf whose parent key stayed above its highest entry after a removal:
// an exact search (with the 4-byte suffix) climbs to the next leaf only
// under the older rule (flags A bit 6 clear); a search without the suffix
// climbs under both.
TEST(KeyedLayout, KeySearchRuleOfFlagsABit6) {
    for (const bool newer : {true, false}) {
        SCOPED_TRACE(newer ? "bit 6 set" : "bit 6 clear");
        const std::string path = tempPath("rule");
        KeyedSchema s = externalKeySchema(1024, 40);
        s.separator = '|';
        s.segments.push_back({0, 0xFF, 0, 10, 0, 0, false});
        s.segments.push_back({1, 1, 0, 10, 0, 0, false});  // entries of 19 bytes
        ASSERT_EQ(createKeyedFile(path, s), 0);
        if (!newer) patchByte(path, kHdrFlagsA, kFlagBlocked | kFlagSeparatorByte);
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 80; ++i) ASSERT_EQ(put(f, key10(i), key10(i) + "|x"), 0);
        KeyedFile* kf = engineFile(f);
        KeyedControl* c = kf->ctl();
        // The highest key-1 value of the first leaf of key 1.
        const KeyInfo& k1 = c->table.keys[1];
        CachedBlock* root = readBlock(kf, rootOf(c, 1), kBlockIndex);
        ASSERT_EQ(root->data[kBlkType], kBlockIndex);
        const int64_t firstLeaf = getU32(root->data.data() + kBlkBody);
        ASSERT_GT(firstLeaf, 0);
        CachedBlock* leaf = readBlock(kf, firstLeaf, kBlockIndex);
        const int n = nodeCount(leaf);
        const std::string highest(
            reinterpret_cast<const char*>(leaf->data.data() + kBlkBody + 19 * (n - 1) + 5), 10);
        ASSERT_EQ(ZDK_remove(f, highest.data(), 10), 0);  // same value in key 0 and key 1
        // Search key 1 for the removed value with a zero suffix.
        std::vector<uint8_t> probe(static_cast<size_t>(k1.length) + 4, 0);
        std::memcpy(probe.data(), highest.data(), 10);
        tnl::enterFileLock(kf);
        searchKey(kf, 1, probe.data(), k1.length, false);
        const PathEntry exact = kf->path[kf->depth - 1];
        searchKey(kf, 1, probe.data(), k1.valueLength, true);
        const PathEntry prefix = kf->path[kf->depth - 1];
        tnl::leaveFileLock(kf);
        if (newer) {
            EXPECT_EQ(exact.block, firstLeaf);
            EXPECT_EQ(exact.index, n - 1);
        } else {
            EXPECT_NE(exact.block, firstLeaf);
            EXPECT_EQ(exact.index, 0);
        }
        EXPECT_NE(prefix.block, firstLeaf);
        EXPECT_EQ(prefix.index, 0);
        // The removed value still reads as "next is the following record".
        EXPECT_EQ(ZDK_seek(f, highest.data(), 10, 2), -1);
        EXPECT_EQ(get(f, ZD_READ_NEXT), key10(std::stoi(highest.substr(1)) + 1) + "|x");
        ZDK_close(f);
        std::remove(path.c_str());
    }
}

TEST(KeyedLayout, NewSegmentFilesWhenSegmentsFill) {
    const std::string path = tempPath("seg");
    KeyedSchema s = externalKeySchema(2048, 300);
    ASSERT_EQ(createKeyedFile(path, s), 0);
    // One segment file already: the main file's length (map + 5 blocks) is
    // the size at which every segment counts as full.
    const int64_t segmentSize = kPrefixSize + 6 * 2048;
    {
        auto main = readBytes(path);
        main[kHdrSegmentFiles] = 1;
        std::vector<uint8_t> seg(main.begin(), main.begin() + kPrefixSize);
        std::memcpy(seg.data() + 4, "seg]", 4);
        main.resize(static_cast<size_t>(segmentSize), 0);
        writeBytes(path, main);
        writeBytes(path + ".001", seg);
    }
    const std::string data(280, 'r');
    {
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 120; ++i) ASSERT_EQ(put(f, key10(i), data), 0) << ZDK_geterrno(f);
        ZDK_close(f);
    }
    const auto main = readBytes(path);
    EXPECT_EQ(static_cast<int64_t>(main.size()), segmentSize);  // the main file stays full
    const int segments = main[kHdrSegmentFiles];
    EXPECT_GE(segments, 3);
    for (int i = 2; i <= segments; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%03d", i);
        const auto seg = readBytes(path + suffix);
        ASSERT_GE(seg.size(), static_cast<size_t>(kPrefixSize + 2048)) << i;
        EXPECT_EQ(std::memcmp(seg.data(), "[Zed", 4), 0);
        EXPECT_EQ(std::memcmp(seg.data() + 4, "seg]", 4), 0);
        EXPECT_LE(static_cast<int64_t>(seg.size()), segmentSize);
        // Each segment begins with its space map, addressed with the index.
        EXPECT_EQ(seg[kPrefixSize + kBlkType], kBlockSpaceMap);
        EXPECT_EQ(getU32(seg.data() + kPrefixSize + kBlkOwnAddress),
                  static_cast<uint32_t>(kPrefixSize + (i << 8)));
    }
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 120; i += 7) {
        ASSERT_EQ(ZDK_seek(f, key10(i).data(), 10, 1), 0) << i;
        EXPECT_EQ(get(f, ZD_READ_CURRENT), data);
    }
    // Physical order walks every segment.
    ASSERT_EQ(ZDK_seek(f, nullptr, 0, -1000), 0);
    int count = 0;
    while (get(f, ZD_READ_NEXT).rfind("<err", 0) != 0) ++count;
    EXPECT_EQ(count, 120);
    EXPECT_EQ(ZDK_remove(f, key10(5).data(), 10), 0);
    ZDK_close(f);
    for (int i = 1; i <= segments; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%03d", i);
        std::remove((path + suffix).c_str());
    }
    std::remove(path.c_str());
}

// Byte 248 = 255: a block beyond the first region goes to region 1, whose
// address carries index 1 and whose offset is base + stride.
TEST(KeyedLayout, ExtendedAddressesPlaceBlocksBeyondTheFirstRegion) {
    const std::string path = tempPath("ext");
    const int32_t bs = 1024;
    const int64_t stride = extendedStride(bs);
    const int64_t span = int64_t{bs - 6} * bs;
    ASSERT_EQ(stride % span, kPrefixSize);
    ASSERT_LE(stride - kPrefixSize, 0x7FFFEE00);
    ASSERT_GT(stride - kPrefixSize + span, 0x7FFFEE00);
    ASSERT_EQ(createKeyedFile(path, externalKeySchema(bs, 50)), 0);
    // Region 0 is used up: its last space map is full and the end of file
    // is the region's end.
    const int64_t lastMap = stride - span;
    {
        auto head = readBytes(path);
        head[kHdrSegmentFiles] = kSegmentFilesExtended;
        putU32(head.data() + kHdrEndOfFile, static_cast<uint32_t>(stride));
        putU32(head.data() + kHdrDataMapHint, static_cast<uint32_t>(lastMap));
        putU32(head.data() + kHdrFreeMapHint, static_cast<uint32_t>(lastMap));
        writeBytes(path, head);
        std::vector<uint8_t> map(static_cast<size_t>(bs), kBlockDataFull);
        map[kBlkType] = kBlockSpaceMap;
        putU32(map.data() + kBlkOwnAddress, static_cast<uint32_t>(lastMap));
        map[kBlkCount] = 0;
        map[kBlkBody] = kBlockSpaceMap;
        auto o = tnl::platform::openExisting(path, true, false);
        ASSERT_EQ(o.result, tnl::platform::OpenResult::Ok);
        ASSERT_TRUE(tnl::platform::writeAt(o.fd, map.data(), map.size(), lastMap));
        tnl::platform::closeFile(o.fd);
    }
    {
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(put(f, "FAR", "beyond two gigabytes"), 0) << ZDK_geterrno(f);
        ZDK_close(f);
    }
    auto o = tnl::platform::openExisting(path, false, false);
    ASSERT_EQ(o.result, tnl::platform::OpenResult::Ok);
    uint8_t head[kHeaderSize];
    ASSERT_EQ(tnl::platform::readAt(o.fd, head, sizeof head, 0), kHeaderSize);
    const int64_t regionMap = kPrefixSize + 256;  // index 1, first block place
    // Region 1: its map, the data block and the root leaf follow one another.
    EXPECT_EQ(getU32(head + kHdrEndOfFile), static_cast<uint32_t>(regionMap + 3 * bs));
    uint8_t map[16];
    ASSERT_EQ(tnl::platform::readAt(o.fd, map, sizeof map, stride + kPrefixSize), 16);
    EXPECT_EQ(map[kBlkType], kBlockSpaceMap);
    EXPECT_EQ(getU32(map + kBlkOwnAddress), static_cast<uint32_t>(regionMap));
    EXPECT_EQ(map[kBlkBody + 1], kBlockData);
    EXPECT_EQ(map[kBlkBody + 2], kBlockIndex);
    EXPECT_EQ(getU32(head + kHdrRoots), static_cast<uint32_t>(regionMap + 2 * bs));
    EXPECT_EQ(tnl::platform::fileSize(o.fd), stride + kPrefixSize + 3 * bs);
    tnl::platform::closeFile(o.fd);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDK_seek(f, "FAR", 3, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "beyond two gigabytes");
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedLayout, KeyOnlyFilesAddressLeafEntries) {
    for (const bool blocked : {true, false}) {
        SCOPED_TRACE(blocked ? "blocked" : "direct");
        const std::string path = tempPath("keyonly");
        KeyedSchema s = externalKeySchema(1024, 0);
        s.blocked = blocked;
        ASSERT_EQ(createKeyedFile(path, s), 0);
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        for (const char* k : {"DELTA", "ALPHA", "CHARLIE", "BRAVO"})
            ASSERT_EQ(ZDK_insert(f, nullptr, 0, k, static_cast<int32_t>(std::strlen(k))), 0);
        EXPECT_EQ(ZDK_insert(f, nullptr, 0, "ALPHA", 5), -1);
        EXPECT_EQ(ZDK_geterrno(f), 26);
        EXPECT_EQ(ZDK_insert(f, "x", 1, "ECHO", 4), -1);
        EXPECT_EQ(ZDK_geterrno(f), 13);
        ASSERT_EQ(ZDK_seek(f, nullptr, -1, 1), -1);
        std::vector<std::string> order;
        char buf[32];
        int32_t n;
        while ((n = ZDK_read(f, buf, sizeof buf, ZD_READ_NEXT)) >= 0) {
            ASSERT_EQ(n, 10);
            order.emplace_back(buf);
        }
        EXPECT_EQ(ZDK_geterrno(f), 4);
        EXPECT_EQ(order, (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE", "DELTA"}));
        // The address is the leaf block with the entry index in its low byte.
        KeyedControl* c = engineFile(f)->ctl();
        const int64_t root = rootOf(c, 0);
        ASSERT_EQ(ZDK_seek(f, "CHARLIE", 7, 1), 0);
        EXPECT_EQ(ZDK_getpos(f), static_cast<int32_t>(root | 2));
        ASSERT_EQ(ZDK_setpos(f, static_cast<int32_t>(root | 1)), 0);
        ASSERT_EQ(ZDK_read(f, buf, sizeof buf, ZD_READ_CURRENT), 10);
        EXPECT_STREQ(buf, "BRAVO");
        EXPECT_EQ(ZDK_read(f, buf, sizeof buf, ZD_READ_NEXT), 10);
        EXPECT_STREQ(buf, "CHARLIE");
        EXPECT_EQ(ZDK_setpos(f, static_cast<int32_t>(root | 4)), -1);  // the marker
        EXPECT_EQ(ZDK_ExtReadDirect(f, buf, sizeof buf, 0, 0, static_cast<int32_t>(root | 1)), -1);
        EXPECT_EQ(ZDK_geterrno(f), 17);
        // Remove the current entry, then one by key.
        ASSERT_EQ(ZDK_seek(f, "BRAVO", 5, 1), 0);
        ASSERT_EQ(ZDK_remove(f, nullptr, 0), 0);
        ASSERT_EQ(ZDK_remove(f, "DELTA", 5), 0);
        EXPECT_EQ(ZDGetEnvMode(f, -4), 2);
        ZDK_close(f);
        // On disk: one leaf whose entries carry pointer 0, and no record storage.
        const auto bytes = readBytes(path);
        const uint8_t* leaf = bytes.data() + root;
        ASSERT_EQ(leaf[kBlkCount], 3);
        const char* names[] = {"ALPHA", "CHARLIE"};
        for (int i = 0; i < 2; ++i) {
            const uint8_t* entry = leaf + kBlkBody + 15 * i;
            EXPECT_EQ(getU32(entry), 0u);
            EXPECT_EQ(entry[4], 10);
            EXPECT_EQ(std::memcmp(entry + 5, names[i], std::strlen(names[i])), 0);
        }
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), root + 1024);
        std::remove(path.c_str());
    }
}

TEST(KeyedLayout, WritesAndRemovesWhileAnAlternateKeyIsCurrent) {
    const std::string path = tempPath("altcur");
    KeyedSchema s = basicSchema(true);
    ASSERT_EQ(createKeyedFile(path, s), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(put(f, "K" + std::to_string(i), "A" + std::to_string(100 - i) + "|d"), 0);
    ASSERT_EQ(ZDK_seek(f, "A90", 3, 2), 0);  // key 1 is current
    ASSERT_EQ(put(f, "K3", "A97|updated", 2), 0) << ZDK_geterrno(f);
    ASSERT_EQ(ZDK_seek(f, "A90", 3, 2), 0);
    ASSERT_EQ(ZDK_remove(f, "K4", 2), 0) << ZDK_geterrno(f);
    ASSERT_EQ(ZDK_seek(f, "K3", 2, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "A97|updated");
    EXPECT_EQ(ZDK_seek(f, "K4", 2, 1), -1);
    EXPECT_EQ(ZDK_seek(f, "A96", 3, 2), -1);
    EXPECT_EQ(ZDGetEnvMode(f, -4), 29);
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedLayout, AutomaticNumbersComeBeforeKeyZero) {
    const std::string path = tempPath("autokey");
    KeyedSchema s;
    s.blocked = true;
    s.maxDataLength = 60;
    s.separator = '|';
    s.segments.push_back({0, 1, 0, 6, SEG_TYPE_AUTO_ZERO, 0, false});
    ASSERT_EQ(createKeyedFile(path, s), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDK_insert(f, "000007|a", 8, nullptr, 0), 0);
    // Key 0 is built from the number given out: the insert finds 000008 free.
    ASSERT_EQ(ZDK_insert(f, "|b", 2, nullptr, 0), 0) << ZDK_geterrno(f);
    // An explicit value below the last number does not advance it.
    ASSERT_EQ(ZDK_insert(f, "000003|c", 8, nullptr, 0), 0);
    // A write that may replace gives out no number.
    EXPECT_EQ(ZDK_write(f, "|d", 2, nullptr, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), 3);
    ASSERT_EQ(ZDK_insert(f, "|e", 2, nullptr, 0), 0);
    ASSERT_EQ(ZDK_seek(f, "000009", 6, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT, 0), "000009|e");
    ZDK_close(f);
    const auto bytes = readBytes(path);
    EXPECT_EQ(getU32(bytes.data() + kHdrAutoNumber), 9u);
    std::remove(path.c_str());
}

TEST(KeyedLayout, EmptyNumericSegmentIsZeroBytes) {
    KeyTable table;
    KeySegment seg;
    seg.field = 1;
    seg.length = 6;
    seg.options = SEG_TYPE_NUMERIC;
    seg.fill = 2;
    table.segments.push_back(seg);
    table.keys[0].segmentCount = 1;
    table.keys[0].valueLength = 6;
    table.keys[0].length = 6;
    table.keyCount = 1;
    const FieldFormat format{false, '|'};
    struct Case {
        std::string data;
        std::vector<uint8_t> stored;
    };
    const std::vector<Case> cases = {
        {"|x", {0, 0, 0, 0, 0, 0}},
        {std::string("\0\0", 2), {0, 0, 0, 0, 0, 0}},
        {"0", {'0', '0', '0', '.', '0', '0'}},
        {"1.5", {'0', '0', '1', '.', '5', '0'}},
    };
    for (const Case& c : cases) {
        RecordView view{nullptr, 0, reinterpret_cast<const uint8_t*>(c.data.data()),
                        static_cast<int>(c.data.size())};
        uint8_t out[6];
        buildKeyValue(table, format, 0, view, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 6), c.stored) << c.data;
    }
}
