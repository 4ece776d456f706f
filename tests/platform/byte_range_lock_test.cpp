/*
 * Checks that byte-range locks belong to one open descriptor rather than to the process: two
 * descriptors of one file conflict even within one process, re-locking through the holder
 * succeeds, closing another descriptor leaves the lock in place, and closing the holder releases
 * it. Separate tests show that the 32-bit and 64-bit lock bases cover disjoint ranges and that a
 * lock held in a forked child is seen by the parent.
 */
#include "platform/byte_range_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fork_child.h"
#include "temp_dir.h"

namespace tnl::platform {
namespace {

class ByteRangeLockTest : public ::testing::Test {
  protected:
    int openFile() { return ::open(path_.c_str(), O_RDWR); }
    test::TempDir dir_;
    // dir_ is declared before path_, so the folder exists when the fixture writes the ten-byte
    // file.
    std::string path_ = dir_.write("data", "0123456789");
};

TEST_F(ByteRangeLockTest, TwoDescriptorsOfOneProcessConflictButOneDescriptorDoesNot) {
    int a = openFile(), b = openFile();
    ASSERT_TRUE(tryLockRange(a, kLockBase32 + 0x100, 1));
    EXPECT_TRUE(tryLockRange(a, kLockBase32 + 0x100, 1)) << "same description re-locks freely";
    EXPECT_FALSE(tryLockRange(b, kLockBase32 + 0x100, 1));
    EXPECT_TRUE(rangeLockedByOther(b, kLockBase32 + 0x100, 1));
    // The holder itself does not count as another locker.
    EXPECT_FALSE(rangeLockedByOther(a, kLockBase32 + 0x100, 1));
    EXPECT_TRUE(tryLockRange(b, kLockBase32 + 0x101, 1)) << "neighbouring byte is free";
    ASSERT_TRUE(unlockRange(a, kLockBase32 + 0x100, 1));
    EXPECT_TRUE(tryLockRange(b, kLockBase32 + 0x100, 1));
    ::close(a);
    ::close(b);
}

TEST_F(ByteRangeLockTest, ClosingAnotherDescriptorKeepsTheLock) {
    int a = openFile(), b = openFile(), c = openFile();
    ASSERT_TRUE(tryLockRange(a, kLockBase32 + 5, 4));
    ::close(b);  // a classic POSIX lock would vanish here
    EXPECT_FALSE(tryLockRange(c, kLockBase32 + 6, 1));
    ::close(a);
    EXPECT_TRUE(tryLockRange(c, kLockBase32 + 6, 1)) << "closing the holder releases";
    ::close(c);
}

TEST_F(ByteRangeLockTest, SixtyFourBitBaseFitsAnOffset) {
    int a = openFile(), b = openFile();
    ASSERT_TRUE(tryLockRange(a, kLockBase64 + 0x1234, 8));
    EXPECT_FALSE(tryLockRange(b, kLockBase64 + 0x1238, 1));
    // The same offset under the other base is free, so the two ranges do not overlap.
    EXPECT_TRUE(tryLockRange(b, kLockBase32 + 0x1238, 1)) << "the two bases do not overlap";
    ::close(a);
    ::close(b);
}

TEST_F(ByteRangeLockTest, LockHeldByAnotherProcess) {
    // If the child cannot lock it returns 1 without signalling, the pipe closes, and receive
    // returns -1, failing the first assertion.
    test::Child child([&](int up, int down) {
        int fd = openFile();
        if (!tryLockRange(fd, kLockBase32 + 42, 1)) return 1;
        test::Child::signal(up);
        test::Child::await(down);  // hold until the parent has looked
        unlockRange(fd, kLockBase32 + 42, 1);
        test::Child::signal(up);
        test::Child::await(down);
        return 0;
    });
    int fd = openFile();
    ASSERT_EQ(child.receive(), 1);
    EXPECT_FALSE(tryLockRange(fd, kLockBase32 + 42, 1));
    EXPECT_TRUE(rangeLockedByOther(fd, kLockBase32 + 42, 1));
    child.send(1);
    // The second signal arrives only after the child unlocked, so the parent's lock must now
    // succeed.
    ASSERT_EQ(child.receive(), 1);
    EXPECT_TRUE(tryLockRange(fd, kLockBase32 + 42, 1));
    child.send(1);
    EXPECT_EQ(child.wait(), 0);
    ::close(fd);
}

}  // namespace
}  // namespace tnl::platform
