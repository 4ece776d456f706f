/*
 * Tests the record-level exports through handles. Null handles and ZD_NO_FILE are refused by every
 * export. A File with the default operation table answers 5. Writes, removes and dictionary
 * additions are checked for mode and length before any engine slot is called. Error numbers are
 * mapped to fixed messages. The fixture tests open a file through the fake engine and cover lock
 * release after a raised error, negative mode queries, transaction walks over the open Files, and
 * a close made inside a transaction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_engine.h"
#include "frame/environment.h"
#include "frame/file.h"
#include "temp_dir.h"
#include "tnlio.h"

namespace tnl {
namespace {

// Every File export on a handle, so that each check covers all of them.
std::vector<int32_t> callEveryExport(ZDFile* f) {
    // The buffers are zeroed and large enough for every call. keyLen and pos serve as output
    // arguments for the restricted, ODBC and first-record reads.
    char buf[64] = {};
    uint8_t keyLen = 0;
    int32_t pos = 0;
    ZDRestrictInfo info{};
    return {
        ZDK_ExtReadDirect(f, buf, 64, 1, 0, 0),
        ZDK_read(f, buf, 64, 2),
        ZDK_ExtWrite(f, "r", 1, "k", 1, 3, 0),
        ZDK_insert(f, "r", 1, "k", 1),
        ZDK_update(f, "r", 1, "k", 1),
        ZDK_write(f, "r", 1, "k", 1),
        ZDK_remove(f, "k", 1),
        ZDK_seek(f, "k", 1, 1),
        ZDK_getpos(f),
        ZDK_setpos(f, 4),
        ZDK_GetKey(f, buf, 64, 0),
        ZDK_keyadjust(f, buf, 1, 1),
        ZDK_UnlockRecord(f, -1),
        ZDK_dict(f, 1, buf, 64),
        ZDK_dict_add(f, 1, "d", 1),
        ZDK_RawReadMode(f, 1),
        ZDK_SetPswd(f, "pw", 2, 1),
        ZDK_RestrictedRead(f, buf, 64, 2, buf, &keyLen, &pos, 0, 0, 2),
        ZDK_read_ODBC(f, buf, 64, 2, buf, &keyLen, 0, 0),
        ZDK_read_FIRST(f, buf, 64, 2, buf, &keyLen, &pos, "", 0, "\0\0\0\0\0\0", 6),
        ZDK_PutMaxKeyInfo(f, "k", 1),
        ZDK_PutRestrictInfo(f, 0, &info),
    };
}

// Each export must return -1 for both kinds of invalid handle, and error 2 is reported for each.
// Closing differs: ZD_NO_FILE closes with 0, but null gives -1.
TEST(RecordExports, NullAndNoFileHandlesAreRefusedByEveryExport) {
    for (ZDFile* h : {static_cast<ZDFile*>(nullptr), ZD_NO_FILE}) {
        for (int32_t rc : callEveryExport(h)) EXPECT_EQ(rc, -1);
        EXPECT_EQ(ZDK_geterrno(h), 2);
        EXPECT_STREQ(ZDK_strerr(h), "Bad file handle number");
    }
    EXPECT_EQ(ZDK_close(ZD_NO_FILE), 0);
    EXPECT_EQ(ZDK_close(nullptr), -1);
}

// A writable indexed File with no engine slots fills each of these calls with error 5, and also
// the write after the loop.
TEST(RecordExports, AnEngineWithoutSlotsAnswersError5) {
    File f;  // the frame's default operation table
    f.kind = KIND_INDEXED;
    f.writable = 1;
    for (const char* what : {"read", "seek", "getKey", "dict", "rawReadMode"}) {
        // The error number is reset before each call, so each case must set 5 itself.
        f.errorNumber = 0;
        int32_t rc = std::string(what) == "read"     ? ZDK_read(&f, nullptr, 0, 1)
                     : std::string(what) == "seek"   ? ZDK_seek(&f, "k", 1, 1)
                     : std::string(what) == "getKey" ? ZDK_GetKey(&f, nullptr, 0, 0)
                     : std::string(what) == "dict"   ? ZDK_dict(&f, 0, nullptr, 0)
                                                     : ZDK_RawReadMode(&f, 0);
        EXPECT_EQ(rc, -1) << what;
        EXPECT_EQ(ZDK_geterrno(&f), 5) << what;
    }
    EXPECT_EQ(ZDK_write(&f, "r", 1, "k", 1), -1);
    EXPECT_EQ(ZDK_geterrno(&f), 5);
    f.errorNumber = 0;
    // SetPswd on this indexed File returns -1 and leaves the error number at 0.
    EXPECT_EQ(ZDK_SetPswd(&f, "pw", 2, 1), -1) << "only keyed kinds take a password";
    EXPECT_EQ(ZDK_geterrno(&f), 0);
}

TEST(RecordExports, ChecksBeforeTheSlot) {
    File f;
    f.kind = KIND_KEYED;
    struct Case {
        uint8_t writable;
        uint32_t flags;
        int32_t length;
        int32_t error;
    };
    // The rows show the order of the checks. A non-writable File gives 35 whether or not
    // kFileReadOnly is set. A writable File with kFileReadOnly gives 19. A negative length gives
    // 13, and only ExtWrite takes a length. kFileClosedInTx gives 2.
    for (Case c : {Case{0, 0, 1, 35},
                   {1, kFileReadOnly, 1, 19},
                   {0, kFileReadOnly, 1, 35},
                   {1, 0, -1, 13},
                   {1, kFileClosedInTx, 1, 2}}) {
        f.writable = c.writable;
        f.flags = c.flags;
        EXPECT_EQ(ZDK_ExtWrite(&f, "r", c.length, "k", 1, 3, 0), -1);
        EXPECT_EQ(ZDK_geterrno(&f), c.error);
        // remove and dict_add take no record length, so they are only checked in the rows with a
        // valid length.
        if (c.length >= 0) {
            EXPECT_EQ(ZDK_remove(&f, "k", 1), -1);
            EXPECT_EQ(ZDK_geterrno(&f), c.error);
            EXPECT_EQ(ZDK_dict_add(&f, 1, "d", 1), -1);
            EXPECT_EQ(ZDK_geterrno(&f), c.error);
        }
    }
    // A File closed inside a transaction also refuses reads, with 2.
    f.flags = kFileClosedInTx;
    EXPECT_EQ(ZDK_read(&f, nullptr, 0, 1), -1);
    EXPECT_EQ(ZDK_geterrno(&f), 2);
}

TEST(RecordExports, ErrorNumbersAndMessages) {
    File f;
    struct Case {
        int32_t number;
        const char* message;
    };
    for (Case c : {Case{0, "Okay"},
                   {4, "End of file reached"},
                   {25, "Unknown error"},
                   {33, "File does not exist"},
                   {45, "Logon failed"},
                   {46, "Unknown error"},
                   {48, "Unknown error"},
                   {-1, "Unknown error"},
                   {35, "Access Violation: File is in Read Only mode"}}) {
        // For a File, mode -1 stores the error number directly. Numbers 25, 46, 48 and -1 all fall
        // back to "Unknown error".
        EXPECT_EQ(ZDSetEnvMode(&f, -1, c.number), 0);
        EXPECT_EQ(ZDK_geterrno(&f), c.number);
        EXPECT_STREQ(ZDK_strerr(&f), c.message) << c.number;
    }
}

// Each test gets a fresh Environment and a file with a keyed magic, opened through the fake engine
// held by fake_.
class FakeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = ZDK_AllocEnv();
        path_ = dir_.write("f.dat", "[Zedkey]xxxxxxxx");
    }
    void TearDown() override { ZDK_DeAllocEnv(env_); }
    ZDFile* open() { return ZDK_OpenExt(env_, path_.c_str(), nullptr, 0, 0, nullptr); }

    test::FakeEngineScope fake_;
    test::TempDir dir_;
    std::string path_;
    ZDEnv* env_ = nullptr;
};

TEST_F(FakeFileTest, ARaisedErrorReleasesEveryLockAndTheNumberStays) {
    ZDFile* f = open();
    env_->envLock.enter();  // the caller holds envLock around the call
    // A record length of 999 makes the fake write fail with 26. After the error, the file lock,
    // the hold count and every level of envLock must all be released.
    EXPECT_EQ(ZDK_write(f, "r", 999, "k", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 26);
    EXPECT_FALSE(fileLockHeldByCaller(f));
    EXPECT_EQ(f->control->holdCount.load(), 0);
    EXPECT_FALSE(env_->envLock.ownedByCaller()) << "raiseError drops envLock completely";
    // The fake read returns the requested length of 5.
    EXPECT_EQ(ZDK_read(f, nullptr, 5, 1), 5);
    EXPECT_EQ(ZDK_geterrno(f), 26) << "a successful call does not reset the number";
    // When the engine throws std::bad_alloc, the call returns -1 and the error number is 8.
    static_cast<test::FakeFile*>(f)->throwBadAlloc = true;
    EXPECT_EQ(ZDK_read(f, nullptr, 5, 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 8);
}

TEST_F(FakeFileTest, NegativeModesReadTheFile) {
    ZDFile* f = open();
    // Mode -1 gives the address of the control's callerSlot, and mode -11 gives the control flags.
    // Mode -4 gives -1 for an engine without counts. Modes -2 and -12 give -5 for this file.
    EXPECT_EQ(ZDGetEnvMode(f, -1), reinterpret_cast<intptr_t>(&f->control->callerSlot));
    f->control->flags |= 0x40;
    EXPECT_EQ(ZDGetEnvMode(f, -11), 0x40);
    EXPECT_EQ(ZDGetEnvMode(f, -4), -1) << "engine without counts";
    EXPECT_EQ(ZDGetEnvMode(f, -2), -5);
    EXPECT_EQ(ZDGetEnvMode(f, -12), -5);
}

TEST_F(FakeFileTest, TransactionsVisitEveryFileInListOrder) {
    ZDFile* f1 = open();
    ZDFile* f2 = open();
    // Commit or rollback with no open transaction gives -37, and a second BeginTX gives -36.
    // BeginTX does not leave envLock held.
    EXPECT_EQ(ZDK_CommitTX(env_), -37);
    EXPECT_EQ(ZDK_RollbackTX(env_), -37);
    EXPECT_EQ(ZDK_BeginTX(env_), 0);
    EXPECT_EQ(ZDK_BeginTX(env_), -36);
    EXPECT_FALSE(env_->envLock.ownedByCaller());
    test::fakeCalls().clear();
    EXPECT_EQ(ZDK_CommitTX(env_), 0);
    // f2 is visited before f1, so the walk goes from the newest File to the oldest.
    EXPECT_EQ(test::fakeCalls(), (std::vector<std::string>{"commit:2", "commit:1"}));

    // A failing File stops the walk; the rest are skipped.
    ASSERT_EQ(ZDK_BeginTX(env_), 0);
    static_cast<test::FakeFile*>(f2)->failCommitWith = 19;
    test::fakeCalls().clear();
    // The rollback fails on f2 with -1 and f1 is never visited. The transaction still ends, with
    // inTransaction at 0 and envLock released.
    EXPECT_EQ(ZDK_RollbackTX(env_), -1);
    EXPECT_EQ(test::fakeCalls(), (std::vector<std::string>{"rollback:2"}));
    EXPECT_EQ(env_->inTransaction, 0);
    EXPECT_FALSE(env_->envLock.ownedByCaller());

    // An engine without transactions (5) is skipped, not a failure.
    ASSERT_EQ(ZDK_BeginTX(env_), 0);
    static_cast<test::FakeFile*>(f2)->failCommitWith = 5;
    test::fakeCalls().clear();
    // An engine that answers 5 has no transactions. It is passed over, so the commit still
    // succeeds and both Files are visited.
    EXPECT_EQ(ZDK_CommitTX(env_), 0);
    EXPECT_EQ(test::fakeCalls(), (std::vector<std::string>{"commit:2", "commit:1"}));
    (void)f1;
}

TEST_F(FakeFileTest, AFileClosedInsideATransactionIsClosedAtItsEnd) {
    ZDFile* f = open();
    ASSERT_EQ(ZDK_BeginTX(env_), 0);
    // The close returns 0 but the File stays counted until the commit, and calls through it give 2
    // in the meantime.
    EXPECT_EQ(ZDK_close(f), 0);
    EXPECT_EQ(GetNumOpenFiles(), 1) << "still linked until the transaction ends";
    EXPECT_EQ(ZDK_read(f, nullptr, 1, 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 2);
    EXPECT_EQ(ZDK_CommitTX(env_), 0);
    EXPECT_EQ(GetNumOpenFiles(), 0);
}

}  // namespace
}  // namespace tnl
