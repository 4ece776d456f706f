// The structure checker on a classic keyed file built byte by byte from the
// format's tables, on damaged copies of it, and on damaged files made by the
// creator and the library.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engines/keyed/keyed_format.h"
#include "keyed_checker.h"
#include "tnlutil_runner.h"

namespace tnl::test {
namespace {

using tnl::keyed::putU16;
using tnl::keyed::putU32;

// Blocked storage, 1024-byte blocks, external key of 4 bytes as key 0,
// maximum data length 20, two records:
//   512   space map: itself, an index node, a data block
//   1536  index leaf of key 0: AAAA -> 2560|1, BBBB -> 2560|2, end marker
//   2560  data block: slot 1 "AAAA" + "abc", slot 2 "BBBB" + "de"
std::vector<uint8_t> handBuiltFile() {
    std::vector<uint8_t> f(3584, 0);
    std::memcpy(f.data(), "[Zedkey]", 8);
    putU16(&f[8], 20);     // maximum data length
    putU32(&f[14], 2);     // records
    putU16(&f[18], 4);     // external key length
    putU32(&f[32], 3584);  // end of file
    putU32(&f[40], 1536);  // root of key 0
    const uint8_t table[] = {0x00, 0xFF, 0x00, 0x04, 0xFF, 0, 0, 0};
    std::memcpy(&f[104], table, sizeof table);
    f[240] = 0;     // 1024-byte blocks
    f[241] = 0x01;  // blocked storage
    f[242] = 10;    // fill threshold

    uint8_t* map = &f[512];
    map[0] = 252;
    putU32(map + 1, 512);
    map[6] = 252;
    map[7] = 254;
    map[8] = 128;

    uint8_t* leaf = &f[1536];
    leaf[0] = 254;
    putU32(leaf + 1, 1536);
    leaf[5] = 3;
    const struct {
        int32_t pointer;
        const char* key;
    } entries[] = {{-(2560 | 1), "AAAA"}, {-(2560 | 2), "BBBB"}, {0, "\xff\xff\xff\xff"}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* e = leaf + 6 + 9 * i;
        putU32(e, static_cast<uint32_t>(entries[i].pointer));
        e[4] = 4;
        std::memcpy(e + 5, entries[i].key, 4);
    }

    uint8_t* data = &f[2560];
    data[0] = 128;
    putU32(data + 1, 2560);
    data[5] = 2;                                                        // slot table entries
    const uint8_t r1[] = {4, 'A', 'A', 'A', 'A', 0, 3, 'a', 'b', 'c'};  // 10 bytes at 1014
    const uint8_t r2[] = {4, 'B', 'B', 'B', 'B', 0, 2, 'd', 'e'};       // 9 bytes at 1005
    std::memcpy(data + 1014, r1, sizeof r1);
    std::memcpy(data + 1005, r2, sizeof r2);
    putU16(data + 8, 1014 - 6);
    putU16(data + 10, 1005 - 6);
    putU16(data + 6, 1024 - 8 - 4 - 19);  // free bytes
    return f;
}

// Direct storage, 1024-byte blocks, external key of 4 bytes as key 0,
// maximum data length 20, so record slots of 4 + 20 + 3 = 27 bytes:
//   512   index leaf of key 0: AAAA -> 1536, BBBB -> 1563, end marker
//   1536  slot "AAAA" + "abc";  1563 slot "BBBB" + "de"
//   1590  deleted slot, the only one on the deleted chain; end of file 1617
std::vector<uint8_t> handBuiltDirectFile() {
    std::vector<uint8_t> f(1617, 0);
    std::memcpy(f.data(), "[Zedkey]", 8);
    putU16(&f[8], 20);
    putU32(&f[14], 2);
    putU16(&f[18], 4);
    putU32(&f[24], 1590);  // first deleted slot
    putU32(&f[32], 1617);  // end of file
    putU32(&f[40], 512);   // root of key 0
    const uint8_t table[] = {0x00, 0xFF, 0x00, 0x04, 0xFF, 0, 0, 0};
    std::memcpy(&f[104], table, sizeof table);
    uint8_t* leaf = &f[512];
    leaf[0] = 254;
    putU32(leaf + 1, 512);
    leaf[5] = 3;
    const struct {
        int32_t pointer;
        const char* key;
    } entries[] = {{-1536, "AAAA"}, {-1563, "BBBB"}, {0, "\xff\xff\xff\xff"}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* e = leaf + 6 + 9 * i;
        putU32(e, static_cast<uint32_t>(entries[i].pointer));
        e[4] = entries[i].pointer != 0 ? 4 : 0xFF;
        std::memcpy(e + 5, entries[i].key, 4);
    }
    const uint8_t r1[] = {4, 'A', 'A', 'A', 'A', 0, 3, 'a', 'b', 'c'};
    const uint8_t r2[] = {4, 'B', 'B', 'B', 'B', 0, 2, 'd', 'e'};
    std::memcpy(&f[1536], r1, sizeof r1);
    std::memcpy(&f[1563], r2, sizeof r2);
    f[1590] = 0xFF;  // deleted, next link 0
    return f;
}

std::string allProblems(const tnlutil::CheckResult& r) {
    std::string s;
    for (const auto& p : r.problems) s += p + "\n";
    return s;
}

TEST(KeyedChecker, HandBuiltFileIsSoundAndReadsBackThroughTheLibrary) {
    const auto f = handBuiltFile();
    const auto r = tnlutil::checkKeyedImage(f);
    EXPECT_TRUE(r.sound()) << allProblems(r);
    EXPECT_EQ(r.records, 2u);

    TempDir dir;
    const std::string path = dir.write("hand.dat", std::string(f.begin(), f.end()));
    ToolResult d = runTool(dir, {"dump", path, "--format", "hex"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(linesOf(d.out), (std::vector<std::string>{hexOf("AAAAabc"), hexOf("BBBBde")}));
    EXPECT_EQ(runTool(dir, {"check", path}).status, 0);
}

TEST(KeyedChecker, ReportsEachKindOfDamage) {
    struct Damage {
        const char* name;
        void (*apply)(std::vector<uint8_t>&);
        const char* expected;
    };
    const Damage cases[] = {
        {"record count", [](auto& f) { putU32(&f[14], 3); }, "header counts 3 records"},
        {"own address", [](auto& f) { putU32(&f[1537], 2560); }, "names itself"},
        {"block type", [](auto& f) { f[2560] = 251; }, "has type 251"},
        {"key order",
         [](auto& f) {
             std::memcpy(&f[1536 + 6 + 5], "BBBB", 4);
             std::memcpy(&f[1536 + 15 + 5], "AAAA", 4);
         },
         "out of order"},
        {"end marker", [](auto& f) { std::memcpy(&f[1536 + 24 + 5], "CCCC", 4); },
         "end-of-file marker"},
        {"key mismatch", [](auto& f) { f[1536 + 6 + 8] = 'Z'; }, "does not match the record"},
        {"slot length", [](auto& f) { putU16(&f[2560 + 1014 + 5], 0x300); }, "runs past"},
        {"empty slot", [](auto& f) { putU32(&f[1536 + 15], static_cast<uint32_t>(-(2560 | 3))); },
         "empty or missing slot"},
        {"reached twice",
         [](auto& f) { putU32(&f[1536 + 15], static_cast<uint32_t>(-(2560 | 1))); },
         "reached twice"},
        {"map entry", [](auto& f) { f[512 + 8] = 0; }, "marked 0 but the block is a data block"},
        {"map past the end", [](auto& f) { f[512 + 9] = 128; }, "past the end of file"},
        {"free bytes", [](auto& f) { putU16(&f[2560 + 6], 5); }, "free bytes recorded"},
        {"leaked slot",
         [](auto& f) {
             putU32(&f[14], 1);
             f[1536 + 5] = 2;
             std::memmove(&f[1536 + 15], &f[1536 + 24], 9);
         },
         "nothing reaches"},
        {"tree loop", [](auto& f) { putU32(&f[1536 + 6], 1536); }, "reached again"},
        {"end of file", [](auto& f) { putU32(&f[32], 9000); }, "past the file's length"},
        {"negative block size", [](auto& f) { f[240] = 0x80; }, "negative"},
        {"key table without end",
         [](auto& f) {
             for (int i = 0; i < 32; ++i) {
                 const uint8_t e[] = {0x00, 0xFF, 0x00, 0x04};
                 std::memcpy(&f[104 + 4 * i], e, 4);
             }
         },
         "key description table"},
    };
    for (const auto& c : cases) {
        auto f = handBuiltFile();
        c.apply(f);
        const auto r = tnlutil::checkKeyedImage(f);
        EXPECT_FALSE(r.sound()) << c.name;
        EXPECT_NE(allProblems(r).find(c.expected), std::string::npos) << c.name << ":\n"
                                                                      << allProblems(r);
    }
}

TEST(KeyedChecker, HandBuiltDirectFileAndItsDamage) {
    const auto file = handBuiltDirectFile();
    const auto sound = tnlutil::checkKeyedImage(file);
    EXPECT_TRUE(sound.sound()) << allProblems(sound);
    EXPECT_EQ(sound.records, 2u);
    TempDir dir;
    const std::string path = dir.write("direct.dat", std::string(file.begin(), file.end()));
    EXPECT_EQ(runTool(dir, {"dump", path, "--format", "hex"}).out,
              hexOf("AAAAabc") + "\n" + hexOf("BBBBde") + "\n");
    // The library takes the deleted slot for a new record; the file stays sound.
    ASSERT_EQ(runTool(dir, {"load", path}, hexOf("CCCC") + " 78\n").status, 0);
    const std::string grown = readWhole(path);
    EXPECT_EQ(grown.size(), file.size());
    EXPECT_EQ(tnl::keyed::getU32(reinterpret_cast<const uint8_t*>(grown.data()) + 24), 0u);
    EXPECT_EQ(runTool(dir, {"check", path}).status, 0);

    const struct {
        const char* name;
        void (*apply)(std::vector<uint8_t>&);
        const char* expected;
    } cases[] = {
        {"deleted slot in use", [](auto& f) { f[1590] = 4; }, "first byte is 4"},
        {"link not negated", [](auto& f) { putU32(&f[1591], 1536); }, "is not negated"},
        {"chain to a record", [](auto& f) { putU32(&f[1591], static_cast<uint32_t>(-1536)); },
         "reached twice"},
        {"record off the slot grid",
         [](auto& f) { putU32(&f[512 + 6], static_cast<uint32_t>(-1540)); }, "not a slot"},
        {"slot neither record nor deleted", [](auto& f) { putU32(&f[24], 0); },
         "neither a record nor on the deleted chain"},
        {"data length past the slot", [](auto& f) { putU16(&f[1536 + 5], 30); }, "overruns"},
    };
    for (const auto& c : cases) {
        auto damaged = handBuiltDirectFile();
        c.apply(damaged);
        const auto r = tnlutil::checkKeyedImage(damaged);
        EXPECT_NE(allProblems(r).find(c.expected), std::string::npos) << c.name << ":\n"
                                                                      << allProblems(r);
    }
}

TEST(KeyedChecker, TruncatedFilesNeverCrashTheChecker) {
    const auto f = handBuiltFile();
    for (size_t n : {0u, 100u, 511u, 512u, 1600u, 3000u}) {
        const std::vector<uint8_t> cut(f.begin(), f.begin() + static_cast<long>(n));
        EXPECT_FALSE(tnlutil::checkKeyedImage(cut).sound()) << n;
    }
}

class DamagedLibraryFile : public ::testing::Test {
  protected:
    std::string make(const char* storage) {
        const std::string file = dir.file(std::string(storage) + ".dat");
        const std::string schema =
            dir.write("s.json", std::string(R"({"kind":"keyed","storage":")") + storage +
                                    R"(","externalKeyLength":4,"maxDataLength":20,
                "keys":[{"segments":[{"field":"external","length":4}]},
                        {"segments":[{"field":1,"length":3}]}]})");
        EXPECT_EQ(runTool(dir, {"create", file, "--schema", schema}).status, 0);
        std::string input;
        for (char c = 'A'; c <= 'H'; ++c)
            input += hexOf(std::string(4, c)) + " " +
                     hexOf(std::string(3, static_cast<char>(c + 32))) + "\n";
        EXPECT_EQ(runTool(dir, {"load", file}, input).status, 0);
        EXPECT_EQ(runTool(dir, {"check", file}).status, 0);
        return file;
    }
    TempDir dir;
};

TEST_F(DamagedLibraryFile, AlternateKeyEntryThatMatchesNoRecord) {
    const std::string file = make("blocked");
    std::string bytes = readWhole(file);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t root1 = tnl::keyed::getU32(p + 44);
    ASSERT_NE(root1, 0u);
    ASSERT_EQ(p[root1], 254);
    bytes[root1 + 6 + 5] = 'q';  // first entry's key: "aaa" -> "qaa"
    dir.write("bad.dat", bytes);
    ToolResult r = runTool(dir, {"check", dir.file("bad.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("key 1: entry for"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("is missing from the key"), std::string::npos) << r.out;
}

TEST_F(DamagedLibraryFile, DeletedChainThatLoops) {
    const std::string file = make("direct");
    ASSERT_EQ(runTool(dir, {"remove", file}, hexOf("BBBB") + "\n" + hexOf("DDDD") + "\n").status,
              0);
    ASSERT_EQ(runTool(dir, {"check", file}).status, 0);
    std::string bytes = readWhole(file);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    const uint32_t first = tnl::keyed::getU32(p + 24);
    ASSERT_NE(first, 0u);
    ASSERT_EQ(p[first], 0xFF);
    const uint32_t second = static_cast<uint32_t>(-tnl::keyed::getI32(p + first + 1));
    ASSERT_NE(second, 0u);
    putU32(p + second + 1, static_cast<uint32_t>(-static_cast<int32_t>(first)));
    dir.write("loop.dat", bytes);
    ToolResult r = runTool(dir, {"check", dir.file("loop.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("reached twice"), std::string::npos) << r.out;
}

// Byte 248 = 255: one file beyond 2 GB.  The hand-built file's blocks move to
// region 1: each address gains index 1 in bits 8 and up (512 -> 768) and lies
// at its base plus one stride (the largest multiple of (1024 - 6) x 1024 not
// above 0x7FFFEE00, plus 512).  Region 0 holds only empty space maps, one
// every 1018 blocks; the rest of it is a hole of the sparse file.
TEST(KeyedChecker, ExtendedFormReadsRegionsAtTheirStride) {
    const int64_t stride = 0x7FFFEE00 / (1018 * 1024) * (1018 * 1024) + 512;
    ASSERT_EQ(stride, tnl::keyed::extendedStride(1024));
    auto blocks = handBuiltFile();
    auto* b = blocks.data();
    putU32(b + 512 + 1, 768);    // the map
    putU32(b + 1536 + 1, 1792);  // the leaf
    putU32(b + 1536 + 6, static_cast<uint32_t>(-(2816 | 1)));
    putU32(b + 1536 + 15, static_cast<uint32_t>(-(2816 | 2)));
    putU32(b + 2560 + 1, 2816);  // the data block
    std::vector<uint8_t> head(blocks.begin(), blocks.begin() + 512);
    head[248] = 255;
    putU32(&head[32], 3584 + 256);  // end of file: after region 1's third block
    putU32(&head[40], 1792);        // root of key 0

    TempDir dir;
    const std::string path = dir.file("big.dat");
    auto write = [&](const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), 512);
        std::vector<uint8_t> map(1024, 0);
        map[0] = 252;
        map[6] = 252;
        for (int64_t m = 512; m < stride; m += 1018 * 1024) {
            putU32(map.data() + 1, static_cast<uint32_t>(m));
            out.seekp(m);
            out.write(reinterpret_cast<const char*>(map.data()), 1024);
        }
        out.seekp(stride + 512);
        out.write(reinterpret_cast<const char*>(bytes.data() + 512),
                  static_cast<std::streamsize>(bytes.size() - 512));
    };
    auto check = [&] {
        tnlutil::MappedKeyedFile bytes;
        EXPECT_TRUE(bytes.open(path));
        return tnlutil::checkKeyedBytes(bytes);
    };
    write(blocks);
    const auto r = check();
    EXPECT_TRUE(r.sound()) << allProblems(r);
    EXPECT_EQ(r.records, 2u);
    // The library reads the same records from the same places.
    ToolResult d = runTool(dir, {"dump", path, "--format", "hex"});
    EXPECT_EQ(d.out, hexOf("AAAAabc") + "\n" + hexOf("BBBBde") + "\n") << d.err;

    auto damaged = blocks;
    putU32(damaged.data() + 2560 + 1, 2560);  // the data block names region 0's address
    write(damaged);
    EXPECT_NE(allProblems(check()).find("block 0xb00 names itself 0xa00"), std::string::npos);
}

// A file whose main part is full, so that the library continues it in
// segment files: byte 248 = 1 and an empty first segment (the prefix marked
// "seg]") are set by hand, the main file's length (map + 5 blocks) becomes
// the segment size, and loading records makes the library fill segment 1 and
// create further ones.
class SegmentedLibraryFile : public ::testing::Test {
  protected:
    static constexpr int64_t kSegmentSize = 512 + 6 * 2048;

    void SetUp() override {
        const std::string schema = dir.write("s.json", R"({"kind":"keyed","blockSize":2048,
            "storage":"blocked","externalKeyLength":10,"maxDataLength":300})");
        ASSERT_EQ(runTool(dir, {"create", file, "--schema", schema}).status, 0);
        std::string main = readWhole(file);
        main[248] = 1;
        std::string segment = main.substr(0, 512);
        segment.replace(4, 4, "seg]");
        main.resize(kSegmentSize, '\0');
        dir.write("seg.dat", main);
        dir.write("seg.dat.001", segment);
        std::string input;
        for (int i = 0; i < 90; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "K%08d", i);
            input += hexOf(key) + " " + hexOf(std::string(280, 'r')) + "\n";
        }
        ASSERT_EQ(runTool(dir, {"load", file}, input).status, 0);
        ASSERT_EQ(readWhole(file).size(), static_cast<size_t>(kSegmentSize));
        ASSERT_GE(static_cast<uint8_t>(readWhole(file)[248]), 2);
    }

    tnlutil::CheckResult check() {
        tnlutil::MappedKeyedFile bytes;
        EXPECT_TRUE(bytes.open(file));
        return tnlutil::checkKeyedBytes(bytes);
    }

    TempDir dir;
    const std::string file = dir.file("seg.dat");
};

TEST_F(SegmentedLibraryFile, IsSoundAcrossSegmentsAndThroughALink) {
    const auto r = check();
    EXPECT_TRUE(r.sound()) << allProblems(r);
    EXPECT_EQ(r.records, 90u);
    ToolResult cli = runTool(dir, {"check", file});
    EXPECT_EQ(cli.status, 0) << cli.out << cli.err;
    EXPECT_NE(cli.out.find("sound, 90 records"), std::string::npos) << cli.out;
    // The main file alone: the segments are missing, the main part is read.
    const auto mainOnly = readWhole(file);
    const auto alone =
        tnlutil::checkKeyedImage(std::vector<uint8_t>(mainOnly.begin(), mainOnly.end()));
    EXPECT_NE(allProblems(alone).find("segment file \".001\" is not available"), std::string::npos)
        << allProblems(alone);

    // Segment 1 moved elsewhere, with a link in its place (path padded with
    // spaces to 60 bytes).
    const std::string moved = dir.file("moved.seg");
    ASSERT_EQ(std::rename((file + ".001").c_str(), moved.c_str()), 0);
    std::string link = readWhole(file).substr(0, 512);
    link.replace(4, 4, "lnk]");
    ASSERT_LE(moved.size(), 60u);
    link.replace(8, 60, moved + std::string(60 - moved.size(), ' '));
    dir.write("seg.dat.001", link);
    const auto linked = check();
    EXPECT_TRUE(linked.sound()) << allProblems(linked);
    EXPECT_EQ(linked.records, 90u);
}

TEST_F(SegmentedLibraryFile, DamagedBlockAndMissingSegmentAreReported) {
    // Segment 2's first block after its space map, block 512 + 2048 with
    // index 2 in bits 8 and up: its own address is damaged.
    const std::string segPath = file + ".002";
    std::string seg = readWhole(segPath);
    ASSERT_GE(seg.size(), static_cast<size_t>(512 + 2 * 2048));
    ASSERT_EQ(tnl::keyed::getU32(reinterpret_cast<const uint8_t*>(seg.data()) + 2560 + 1),
              2560u + (2u << 8));
    std::string damaged = seg;
    damaged[2560 + 3] = 0x77;
    dir.write("seg.dat.002", damaged);
    auto r = check();
    EXPECT_NE(allProblems(r).find("block 0xc00 names itself"), std::string::npos) << allProblems(r);

    // A segment that is not one, and a missing one.
    damaged = seg;
    damaged.replace(4, 4, "xyz]");
    dir.write("seg.dat.002", damaged);
    r = check();
    EXPECT_NE(allProblems(r).find("does not begin with a segment prefix"), std::string::npos)
        << allProblems(r);
    ASSERT_EQ(std::remove(segPath.c_str()), 0);
    r = check();
    EXPECT_FALSE(r.sound());
    EXPECT_NE(allProblems(r).find("segment file \"" + segPath + "\" cannot be opened"),
              std::string::npos)
        << allProblems(r);
    ToolResult cli = runTool(dir, {"check", file});
    EXPECT_EQ(cli.status, 1);
}

}  // namespace
}  // namespace tnl::test
