/*
 * Checks how opening existing files classifies failures, how exclusive opens keep later opens out
 * until closed, positioned reads and writes, and file identity that stays the same however a path
 * spells the file.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace tnl::platform {
namespace {

TEST(FileIo, OpenClassifiesFailures) {
    test::TempDir dir;
    EXPECT_EQ(openExisting(dir.file("missing"), true, false).result, OpenResult::NotFound);
    // A path below a missing directory is also NotFound rather than Failed.
    EXPECT_EQ(openExisting(dir.file("missing/deeper"), true, false).result, OpenResult::NotFound);
    EXPECT_EQ(openExisting(dir.path(), false, false).result, OpenResult::Failed)
        << "a directory is not a data file";
}

TEST(FileIo, ExclusiveOpenKeepsOthersOutUntilClosed) {
    test::TempDir dir;
    std::string p = dir.write("data", "abc");
    OpenedFile first = openExisting(p, true, true);
    ASSERT_EQ(first.result, OpenResult::Ok);
    EXPECT_EQ(openExisting(p, true, false).result, OpenResult::Busy);
    // An exclusive holder refuses even an open that is not for writing.
    EXPECT_EQ(openExisting(p, false, true).result, OpenResult::Busy);
    closeFile(first.fd);
    OpenedFile again = openExisting(p, true, false);
    ASSERT_EQ(again.result, OpenResult::Ok);
    // An exclusive open succeeds while a shared open is held, so only an exclusive holder keeps
    // others out.
    EXPECT_EQ(openExisting(p, true, true).result, OpenResult::Ok) << "shared opens do not block";
    closeFile(again.fd);
}

TEST(FileIo, ReadsAndWritesAtOffsets) {
    test::TempDir dir;
    std::string p = dir.write("data", "0123456789");
    OpenedFile f = openExisting(p, true, false);
    ASSERT_EQ(f.result, OpenResult::Ok);
    char buf[16] = {};
    EXPECT_EQ(readAt(f.fd, buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // Reading 16 bytes at offset 8 of the ten-byte file returns the 2 bytes that remain.
    EXPECT_EQ(readAt(f.fd, buf, 16, 8), 2) << "short only at the end";
    // Writing 2 bytes at offset 12 grows the file to 14 and leaves bytes 10 and 11 as a gap.
    EXPECT_TRUE(writeAt(f.fd, "XY", 2, 12));
    EXPECT_EQ(fileSize(f.fd), 14);
    EXPECT_EQ(readAt(f.fd, buf, 4, 10), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\0\0XY", 4)) << "a gap reads as zeros";
    closeFile(f.fd);
}

TEST(FileIo, IdentityNamesThePhysicalFile) {
    test::TempDir dir;
    std::string a = dir.write("a", "x"), b = dir.write("b", "x");
    OpenedFile a1 = openExisting(a, false, false),
               a2 = openExisting(dir.path() + "/./a", false, false),
               b1 = openExisting(b, false, false);
    FileIdentity ia1, ia2, ib1;
    ASSERT_TRUE(identityOf(a1.fd, ia1) && identityOf(a2.fd, ia2) && identityOf(b1.fd, ib1));
    EXPECT_EQ(ia1, ia2);
    EXPECT_FALSE(ia1 == ib1);
    uint32_t mode = 0;
    ASSERT_TRUE(statMode(a, mode));
    EXPECT_TRUE(S_ISREG(mode));
    ASSERT_TRUE(statMode(dir.path(), mode));
    EXPECT_TRUE(S_ISDIR(mode));
    for (int fd : {a1.fd, a2.fd, b1.fd}) closeFile(fd);
}

}  // namespace
}  // namespace tnl::platform
