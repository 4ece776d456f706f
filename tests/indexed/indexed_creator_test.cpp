// The creator writes exactly the bytes of a hand-built file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engines/indexed/indexed_creator.h"
#include "frame/errors.h"
#include "indexed_fixture.h"
#include "temp_dir.h"

namespace {

using namespace tnl::test;
using tnl::indexed::createIndexedFile;
using tnl::indexed::IndexedFileLayout;

// Reads the whole file as raw bytes, embedded NULs included, so the contents can be compared with
// std::string equality.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each layout's output is compared byte for byte with what the fixture's builders produce.
TEST(IndexedCreator, WritesTheHandBuiltBytes) {
    TempDir dir;
    struct Case {
        IndexedFileLayout layout;
        std::string expected;
    };
    IndexedFileLayout plain;
    plain.recordLength = 300;
    plain.maxRecords = 1000;
    IndexedFileLayout rezido;
    rezido.recordLength = 7;
    rezido.recordCount = 3;
    rezido.rezidoMagic = true;
    rezido.separator = '|';
    IndexedFileLayout typed;
    typed.recordLength = 1;
    typed.typedFields = true;
    const Case cases[] = {
        {plain, indexedHeader(300, 1000, 0)},
        {rezido, indexedFile(7, {"", "", ""}, 0, 0x08, '|', "[Rezido]")},
        {typed, indexedHeader(1, 0, 0, 0x10, 0)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Names c0, c1 and c2 keep the cases in separate files.
        const std::string path = dir.file("c" + std::to_string(n++) + ".dat");
        ASSERT_EQ(createIndexedFile(path, c.layout, false), 0);
        EXPECT_EQ(slurp(path), c.expected) << path;
    }
    // An existing file is kept unless replacing was asked for.
    const std::string path = dir.file("c0.dat");
    // c0.dat was left by the first case: without replacing the call fails with kErrCantOpen, with
    // replacing it succeeds.
    EXPECT_EQ(createIndexedFile(path, rezido, false), tnl::kErrCantOpen);
    EXPECT_EQ(createIndexedFile(path, rezido, true), 0);
    // More records than the maximum, or a separator that is no byte.
    IndexedFileLayout over = plain;
    // One more record than maxRecords (1001 against 1000) is a length error.
    over.recordCount = 1001;
    EXPECT_EQ(createIndexedFile(dir.file("o.dat"), over, false), tnl::kErrLength);
    IndexedFileLayout badSep = plain;
    // 300 does not fit in a byte (0 to 255), so the separator is rejected as a length error.
    badSep.separator = 300;
    EXPECT_EQ(createIndexedFile(dir.file("b.dat"), badSep, false), tnl::kErrLength);
}

TEST(IndexedCreator, CreatedFilesOpenAndTakeRecords) {
    TempDir dir;
    IndexedFileLayout layout;
    layout.recordLength = 6;
    layout.maxRecords = 2;
    const std::string path = dir.file("n.dat");
    ASSERT_EQ(createIndexedFile(path, layout, false), 0);
    Opened o(path);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(ZDK_write(o.file, "first", 5, nullptr, 0), 0);
    EXPECT_EQ(ZDK_write(o.file, "second", 6, nullptr, 0), 0);
    // maxRecords is 2, so the third write finds the file full.
    EXPECT_EQ(ZDK_write(o.file, "third", 5, nullptr, 0), -1);
    EXPECT_EQ(ZDK_geterrno(o.file), tnl::kErrFileFull);
    // Records start after the 512-byte header and are fixed at 6 bytes, so "first" is padded with
    // one NUL before "second", 12 bytes in all.
    EXPECT_EQ(slurp(path).substr(512), std::string("first\0second", 12));
}

}  // namespace
