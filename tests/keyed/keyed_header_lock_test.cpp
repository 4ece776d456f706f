// The header lock as other processes see it: optimistic reads that avoid it,
// the lazy release of mode 1 and the header sweeper, exclusive opens, and
// the mode 2 leaf shortcut.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "engines/keyed/keyed_file.h"
#include "engines/keyed/keyed_format.h"
#include "keyed_test_support.h"
#include "platform/byte_range_lock.h"
#include "platform/file_io.h"

using namespace keyed_test;
using namespace tnl::keyed;

namespace {

constexpr uint64_t kHeaderLock = tnl::platform::kLockBase32 + kHeaderLockOffset;

int runChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Asks another process whether the file's header byte-range lock is held.
bool headerLockedSeenFromOutside(const std::string& path) {
    const int rc = runChild([&] {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        return tnl::platform::rangeLockedByOther(fd, kHeaderLock, 1) ? 1 : 0;
    });
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    return rc == 1;
}

// A process that plays the runtime: holds the header lock and, on request,
// changes the change counter on disk.
class HeaderHolder {
  public:
    explicit HeaderHolder(const std::string& path) {
        int toChild[2], toParent[2];
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(toParent), 0);
        pid_ = fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            const int fd = ::open(path.c_str(), O_RDWR);
            char ok = fd >= 0 && tnl::platform::tryLockRange(fd, kHeaderLock, 1) ? 'L' : 'E';
            if (::write(toParent[1], &ok, 1) != 1) _exit(3);
            char command;
            while (::read(toChild[0], &command, 1) == 1 && command != 'q') {
                uint8_t counter[4];
                ::pread(fd, counter, 4, kHdrChangeCounter);
                putLE32(counter, getLE32(counter) + 1);
                ::pwrite(fd, counter, 4, kHdrChangeCounter);
                if (::write(toParent[1], &command, 1) != 1) _exit(3);
            }
            _exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        out_ = toChild[1];
        in_ = toParent[0];
        char ok = 0;
        EXPECT_EQ(::read(in_, &ok, 1), 1);
        EXPECT_EQ(ok, 'L');
    }
    void bumpCounter() {
        char c = 'b';
        ASSERT_EQ(::write(out_, &c, 1), 1);
        ASSERT_EQ(::read(in_, &c, 1), 1);
    }
    ~HeaderHolder() {
        char c = 'q';
        if (::write(out_, &c, 1) != 1) {
        }
        ::close(out_);
        ::close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

std::string makeFile(const char* name, int records) {
    const std::string path = tempPath(name);
    EXPECT_EQ(createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    for (int i = 0; i < records; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "R%04d", i);
        EXPECT_EQ(put(f, key, "alt" + std::to_string(i) + "|v" + std::to_string(i)), 0);
    }
    ZDK_close(f);
    return path;
}

}  // namespace

TEST(KeyedHeaderLock, OptimisticReadsNeedNoHeaderLockUntilTheFileChanges) {
    const std::string path = makeFile("optimistic", 20);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDK_seek(f, "R0005", 5, 1), 0);
    ASSERT_EQ(get(f, ZD_READ_CURRENT), "alt5|v5");
    // A busy header fails at once (mode 3 bit 3), so any attempt to take it
    // would show.
    ASSERT_GE(ZDSetEnvMode(e.env, 3, 12), 0);
    {
        HeaderHolder runtime(path);
        EXPECT_EQ(get(f, ZD_READ_NEXT), "alt6|v6");
        EXPECT_EQ(ZDK_seek(f, "R0010", 5, 1), 0);
        EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt10|v10");
        // The runtime changes the file: the next read must validate against
        // the new counter and needs the (busy) header.
        runtime.bumpCounter();
        EXPECT_EQ(get(f, ZD_READ_CURRENT), "<err 38>");
    }
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt10|v10");
    // A forked writer between two reads: the second read sees its change.
    ASSERT_EQ(runChild([&] {
                  Env child;
                  int32_t err = 0;
                  ZDFile* g = child.open(path, nullptr, 0, &err);
                  if (!g) return 10 + err;
                  if (put(g, "R0010", "alt10|changed", 2) != 0) return 2;
                  ZDK_close(g);
                  return 0;
              }),
              0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt10|changed");
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedHeaderLock, ModeOneKeepsTheHeaderForFiftyReleasesInATransaction) {
    const std::string path = makeFile("lazy", 3);
    Env e;
    ZDFile* f = e.open(path);  // mode 1 is still off: no sweeper
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDSetEnvMode(e.env, 1, 1), 0);
    ASSERT_EQ(ZDK_BeginTX(e.env), 0);
    // The first release still happens (the countdown starts at 0) and
    // restarts the countdown at 50.
    ASSERT_EQ(ZDK_UnlockRecord(f, -1), 0);
    EXPECT_FALSE(headerLockedSeenFromOutside(path));
    for (int i = 1; i <= 50; ++i) {
        ASSERT_EQ(ZDK_UnlockRecord(f, -1), 0);
        if (i == 1 || i == 50) {
            EXPECT_TRUE(headerLockedSeenFromOutside(path)) << i;
        }
    }
    ASSERT_EQ(ZDK_UnlockRecord(f, -1), 0);  // the 51st release is forced
    EXPECT_FALSE(headerLockedSeenFromOutside(path));
    ASSERT_EQ(ZDK_UnlockRecord(f, -1), 0);
    EXPECT_TRUE(headerLockedSeenFromOutside(path));
    EXPECT_EQ(ZDK_CommitTX(e.env), 0);
    EXPECT_FALSE(headerLockedSeenFromOutside(path));
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedHeaderLock, SweeperGivesUpTheHeaderOfAnIdleEnvironment) {
    const std::string path = makeFile("sweeper", 3);
    Env e;
    ASSERT_EQ(ZDSetEnvMode(e.env, 1, 1), 0);
    ZDFile* f = e.open(path);  // starts the sweeper
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDK_BeginTX(e.env), 0);
    ASSERT_EQ(ZDK_UnlockRecord(f, -1), 0);
    ASSERT_EQ(ZDK_seek(f, "R0001", 5, 1), 0);
    // Another process waits for the header and gets it once the sweeper has
    // seen the lock idle on two passes.
    const int rc = runChild([&] {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        if (!tnl::platform::rangeLockedByOther(fd, kHeaderLock, 1)) return 3;
        for (int i = 0; i < 500; ++i) {
            if (tnl::platform::tryLockRange(fd, kHeaderLock, 1)) {
                tnl::platform::unlockRange(fd, kHeaderLock, 1);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    // The transaction goes on: the next call takes the header again.
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt1|v1");
    ASSERT_EQ(put(f, "R0001", "alt1|in tx", 2), 0);
    EXPECT_EQ(ZDK_CommitTX(e.env), 0);
    ASSERT_EQ(ZDSetEnvMode(e.env, 1, 0), 1);
    ASSERT_EQ(ZDK_seek(f, "R0001", 5, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt1|in tx");
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedHeaderLock, ExclusiveOpenHoldsTheHeaderUntilClose) {
    const std::string path = makeFile("exclusive", 2);
    {
        // Busy header at open: 38.
        HeaderHolder runtime(path);
        Env e;
        int32_t err = 0;
        EXPECT_EQ(e.open(path, nullptr, 0x400, &err), nullptr);
        EXPECT_EQ(err, 38);
    }
    Env e;
    int32_t err = 0;
    ZDFile* f = e.open(path, nullptr, 0x400, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_TRUE(headerLockedSeenFromOutside(path));
    ASSERT_EQ(put(f, "X1", "a|b"), 0);
    EXPECT_TRUE(headerLockedSeenFromOutside(path));  // not released by the write
    // Our own opens in another process are kept out as well.
    EXPECT_EQ(runChild([&] {
                  Env child;
                  int32_t childErr = 0;
                  return child.open(path, nullptr, 0, &childErr) == nullptr ? 0 : 1;
              }),
              0);
    ZDK_close(f);
    EXPECT_FALSE(headerLockedSeenFromOutside(path));
    EXPECT_EQ(runChild([&] {
                  Env child;
                  ZDFile* g = child.open(path);
                  if (!g) return 1;
                  if (ZDK_seek(g, "X1", 2, 1) != 0) return 2;
                  return get(g, ZD_READ_CURRENT) == "a|b" ? 0 : 3;
              }),
              0);
    std::remove(path.c_str());
}

// With mode 2 the neighbour in the leaf already held is read without a tree
// search: a damaged root (in the cache only) does not disturb it.
TEST(KeyedHeaderLock, ModeTwoStepsInsideTheCachedLeaf) {
    const std::string path = makeFile("mode2", 120);  // two levels
    for (const bool shortcut : {true, false}) {
        SCOPED_TRACE(shortcut ? "mode 2" : "no mode 2");
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ZDK_seek(f, "R0003", 5, 1), 0);
        ASSERT_EQ(get(f, ZD_READ_CURRENT), "alt3|v3");
        if (shortcut) {
            ASSERT_EQ(ZDSetEnvMode(e.env, 2, 1), 0);
        }
        auto* kf = static_cast<KeyedFile*>(f);
        KeyedControl* c = kf->ctl();
        const int64_t root = rootOf(c, 0);
        ASSERT_EQ(c->cacheIndex.count(root), 1u);
        CachedBlock* b = c->cacheIndex[root];
        ASSERT_GT(getI32(b->data.data() + kBlkBody), 0);  // an inner node
        b->data[kBlkType] = kBlockFree;
        if (shortcut) {
            EXPECT_EQ(get(f, ZD_READ_NEXT), "alt4|v4");
            EXPECT_EQ(get(f, ZD_READ_PREVIOUS), "alt3|v3");
        } else {
            EXPECT_EQ(get(f, ZD_READ_NEXT), "<err 11>");
        }
        b->data[kBlkType] = kBlockIndex;
        ZDK_close(f);
    }
    std::remove(path.c_str());
}
