/*
 * Tests record and region locks. A record lock is a one-byte range lock at kLockBase32 plus the
 * record address, so a child process can hold the same record with platform calls. The tests cover
 * waiting until the limit or until the other side releases, failing at once under mode 3 bit 2,
 * conflicts between Environments of one process, no conflict for Files sharing a FileControl, kept
 * locks, locking only on request, and the read-only and writable header flags on a FileControl.
 */
#include "frame/record_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "fake_engine.h"
#include "fork_child.h"
#include "frame/environment.h"
#include "platform/byte_range_lock.h"
#include "platform/wait_limits.h"
#include "temp_dir.h"
#include "tnlio.h"

namespace tnl {
namespace {

using Clock = std::chrono::steady_clock;

class RecordLockTest : public ::testing::Test {
  protected:
    // Each test starts with one Environment and one open handle on a file with a keyed magic.
    void SetUp() override {
        path_ = dir_.write("f.dat", "[Zedkey]xxxxxxxx");
        env_ = ZDK_AllocEnv();
        file_ = ZDK_OpenExt(env_, path_.c_str(), nullptr, 0, 0, nullptr);
        ASSERT_NE(file_, ZD_NO_FILE);
    }
    void TearDown() override { ZDK_DeAllocEnv(env_); }

    // Runs a child process that holds a record lock until told to let go.
    // The child signals once it holds the lock.
    static int holdInChild(const std::string& path, int64_t address, int up, int down) {
        // The child locks the byte, signals on up, then waits for a value on down. For value 2 it
        // sleeps 150 ms before unlocking, so the release happens while the parent is still
        // waiting. It then waits once more before exiting, so the parent decides when the child
        // ends. It returns 1 if the lock is already taken.
        int fd = ::open(path.c_str(), O_RDWR);
        if (!platform::tryLockRange(fd, platform::kLockBase32 + address, 1)) return 1;
        test::Child::signal(up);
        int c = test::Child::await(down);
        if (c == 2) platform::sleepMs(150);  // release in the middle of the parent's wait
        platform::unlockRange(fd, platform::kLockBase32 + address, 1);
        test::Child::await(down);
        return 0;
    }

    test::FakeEngineScope fake_;
    test::TempDir dir_;
    std::string path_;
    ZDEnv* env_ = nullptr;
    ZDFile* file_ = nullptr;
};

TEST_F(RecordLockTest, ARecordHeldByAnotherProcessWaitsThenFailsWith23) {
    test::Child child([&](int up, int down) { return holdInChild(path_, 1000, up, down); });
    // The parent waits until the child reports that it holds the lock.
    ASSERT_EQ(child.receive(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(lockRecord(file_, 1000, 1), 23);
    const auto waited = Clock::now() - start;
    // The call must have waited the full limit. A failed lock leaves lockedLength at 0.
    EXPECT_GE(waited, std::chrono::milliseconds(recordLockLimitMs())) << "gave up too early";
    EXPECT_EQ(file_->control->lockedLength, 0);

    ZDSetEnvMode(env_, 3, 4);  // bit 2: a busy record fails at once
    const auto start2 = Clock::now();
    EXPECT_EQ(lockRecord(file_, 1000, 1), 23);
    EXPECT_LT(Clock::now() - start2, std::chrono::milliseconds(recordLockLimitMs()));
    // The first send lets the child unlock, and the second lets it exit.
    child.send(1);
    child.send(1);
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(RecordLockTest, TheWaitEndsAsSoonAsTheOtherProcessLetsGo) {
    platform::setWaitScalePercent(100);  // the real 60 s limit: the release must end the wait
    test::Child child([&](int up, int down) { return holdInChild(path_, 2000, up, down); });
    ASSERT_EQ(child.receive(), 1);
    // Value 2 makes the child let go about 150 ms into the parent's wait. The lock is then granted
    // well before the 60 s limit.
    child.send(2);
    EXPECT_EQ(lockRecord(file_, 2000, 1), 0);
    EXPECT_EQ(file_->control->lockedRecord, 2000);
    child.send(1);
    EXPECT_EQ(child.wait(), 0);
    // The scale is set back to 1 percent for the later tests.
    platform::setWaitScalePercent(1);
}

// Two Environments in the same process conflict on the same record, but not on different records.
// Once the first releases, the second gets the lock.
TEST_F(RecordLockTest, TwoEnvironmentsOfOneProcessConflict) {
    ZDEnv* other = ZDK_AllocEnv();
    ZDFile* g = ZDK_OpenExt(other, path_.c_str(), nullptr, 0, 0, nullptr);
    ZDSetEnvMode(other, 3, 4);
    ASSERT_EQ(lockRecord(file_, 7, 1), 0);
    EXPECT_EQ(lockRecord(g, 7, 1), 23);
    EXPECT_EQ(lockRecord(g, 8, 1), 0);
    releaseRecordLock(file_);
    EXPECT_EQ(lockRecord(g, 7, 1), 0);
    ZDK_DeAllocEnv(other);
}

// Handles that share one FileControl can lock the same record, even under fail-at-once mode.
TEST_F(RecordLockTest, TwoFilesSharingAFileControlDoNotConflict) {
    ZDFile* twin = ZDK_OpenExt(env_, path_.c_str(), nullptr, 0, 0, nullptr);
    ASSERT_EQ(twin->control, file_->control);
    ZDSetEnvMode(env_, 3, 4);
    ASSERT_EQ(lockRecord(file_, 9, 1), 0);
    EXPECT_EQ(lockRecord(twin, 9, 1), 0);
}

TEST_F(RecordLockTest, KeptLocksSurviveTheNextRecordAndAreReleasedOnRequest) {
    ZDEnv* other = ZDK_AllocEnv();
    ZDFile* g = ZDK_OpenExt(other, path_.c_str(), nullptr, 0, 0, nullptr);
    // Fail-at-once mode lets the conflict checks on g return 23 without waiting.
    ZDSetEnvMode(other, 3, 4);
    const int32_t activity = env_->activity;
    for (int64_t a = 100; a < 100 + 45; ++a) {
        ASSERT_EQ(lockRecord(file_, a, 1), 0);
        keepRecordLock(file_);
    }
    // Each lock taken raises the Environment's activity count by one: 45 locks add 45.
    EXPECT_EQ(env_->activity, activity + 45);
    // Locking record 500 does not release the kept locks on records 100 to 144.
    ASSERT_EQ(lockRecord(file_, 500, 1), 0);
    EXPECT_EQ(lockRecord(g, 100, 1), 23) << "kept, not released by the next lock";
    EXPECT_EQ(lockRecord(g, 144, 1), 23);
    EXPECT_TRUE(isKept(file_->control, 120));

    // The first argument 120 releases only that kept record. The first argument -1 releases every
    // kept lock, and the current lock on 500 stays.
    releaseKeptLocks(file_, 120, 0);
    EXPECT_FALSE(isKept(file_->control, 120));
    EXPECT_EQ(lockRecord(g, 120, 1), 0);
    releaseRecordLock(g);
    releaseKeptLocks(file_, 0, 130);  // 0 = the current record
    EXPECT_FALSE(isKept(file_->control, 130));
    releaseKeptLocks(file_, -1, 0);
    EXPECT_TRUE(file_->control->keptLocks.empty());
    EXPECT_EQ(lockRecord(g, 144, 1), 0);
    EXPECT_EQ(file_->control->lockedRecord, 500) << "the current lock is untouched";
    ZDK_DeAllocEnv(other);
}

// With mode 3 set to 1, lockRecord succeeds without locking until kCtlLockRequested is set on the
// control.
TEST_F(RecordLockTest, Mode3Bit0LocksOnlyWhenTheCallAsks) {
    ZDSetEnvMode(env_, 3, 1);
    EXPECT_EQ(lockRecord(file_, 11, 1), 0);
    EXPECT_EQ(file_->control->lockedLength, 0) << "not locked";
    file_->control->flags |= kCtlLockRequested;
    EXPECT_EQ(lockRecord(file_, 11, 1), 0);
    EXPECT_EQ(file_->control->lockedLength, 1);
}

// A lock through the read-only handle marks the header read-only, and a repeated request changes
// nothing. The same lock through the writable handle on the same control switches the mark to
// writable. Another Environment gets 1 until the region is unlocked, which clears both flags.
TEST_F(RecordLockTest, HeaderRegionFollowsTheReadOnlyAndWritableRules) {
    ZDFile* reader = ZDK_OpenExt(env_, path_.c_str(), nullptr, 0, ZD_OPEN_READONLY, nullptr);
    ASSERT_EQ(reader->control, file_->control);
    FileControl* c = file_->control;
    ASSERT_EQ(lockRegion(reader, 0x100, 1, true), 0);
    EXPECT_EQ(c->flags & (kCtlHeaderReadOnly | kCtlHeaderWritable), kCtlHeaderReadOnly);
    EXPECT_EQ(lockRegion(reader, 0x100, 1, true), 0) << "already held: nothing to do";
    ASSERT_EQ(lockRegion(file_, 0x100, 1, true), 0);
    EXPECT_EQ(c->flags & (kCtlHeaderReadOnly | kCtlHeaderWritable), kCtlHeaderWritable);

    ZDEnv* other = ZDK_AllocEnv();
    ZDFile* g = ZDK_OpenExt(other, path_.c_str(), nullptr, 0, 0, nullptr);
    EXPECT_EQ(lockRegion(g, 0x100, 1, true), 1) << "busy for another Environment";
    unlockRegion(file_, 0x100, 1, true);
    EXPECT_EQ(c->flags & (kCtlHeaderReadOnly | kCtlHeaderWritable), 0u);
    EXPECT_EQ(lockRegion(g, 0x100, 1, true), 0);
    ZDK_DeAllocEnv(other);
}

}  // namespace
}  // namespace tnl
