// Interoperation through the file and its byte-range locks: real processes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "keyed_test_support.h"

using namespace keyed_test;

namespace {

// The body runs in a forked child that leaves through _exit with the body's result. Any exit that
// is not normal maps to 99, which is distinct from the body's own codes.
int runChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace

TEST(KeyedProcesses, ChangeByAnotherProcessIsSeen) {
    const std::string path = tempPath("proc");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(put(f, "SHARED", "a|before"), 0);
    ASSERT_EQ(ZDK_seek(f, "SHARED", 6, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "a|before");
    // The child allocates its own environment and opens the file afresh, so the two processes
    // share only the file and its locks.
    const int rc = runChild([&] {
        ZDEnv* env = ZDK_AllocEnv();
        int32_t err = 0;
        ZDFile* g = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, &err);
        // Codes 1 to 3 tell the parent which step failed in the child.
        if (g == ZD_NO_FILE) return 1;
        // The replacement is also 8 bytes long. The child also adds a record the parent has never
        // seen.
        if (put(g, "SHARED", "b|after!", 2) != 0) return 2;
        if (put(g, "NEW", "c|x", 1) != 0) return 3;
        ZDK_close(g);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // The parent seeks again before reading, so the record is fetched anew and must show the
    // child's data.
    ASSERT_EQ(ZDK_seek(f, "SHARED", 6, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "b|after!");
    EXPECT_EQ(ZDK_seek(f, "NEW", 3, 1), 0);
    ZDK_close(f);
    std::remove(path.c_str());
}

// Two processes each add one to a shared counter 150 times under a record lock. Any lost update
// would leave a total below 300.
TEST(KeyedProcesses, TwoWritersWithLocksLoseNoUpdate) {
    const std::string path = tempPath("counter");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    {
        Env e;
        ZDFile* f = e.open(path);
        // The counter is 7 digits plus the separator, so field 1 fits key 1's 8 bytes.
        ASSERT_EQ(put(f, "COUNTER", "0000000|"), 0);
        ZDK_close(f);
    }
    constexpr int kIncrements = 150;
    auto worker = [&] {
        ZDEnv* env = ZDK_AllocEnv();
        ZDFile* g = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, nullptr);
        if (g == ZD_NO_FILE) return 1;
        for (int i = 0; i < kIncrements; ++i) {
            char buf[64];
            int32_t n = -1;
            // Errors 23 and 38 are treated as busy and retried, up to 1000 times. Any other error
            // ends the child with code 3.
            for (int attempt = 0; attempt < 1000 && n < 0; ++attempt) {
                if (ZDK_seek(g, "COUNTER", 7, 1) != 0) return 2;
                n = ZDK_read(g, buf, sizeof buf, ZD_READ_CURRENT | ZD_READ_LOCK);
                if (n < 0 && ZDK_geterrno(g) != 23 && ZDK_geterrno(g) != 38) return 3;
            }
            // A valid record holds at least the 10-byte external key plus 7 digits, which is 17
            // bytes.
            if (n < 17) return 4;
            // The digits start right after the external key. For example "0000042|" reads as 42
            // and is written back as "0000043|".
            const int value = std::atoi(std::string(buf + 10, 7).c_str());
            char data[16];
            std::snprintf(data, sizeof data, "%07d|", value + 1);
            // A busy header or record is the documented "retry later".
            int32_t r = -1;
            // The update may also meet a busy header or record, so it is retried in the same way.
            for (int attempt = 0; attempt < 1000 && r != 0; ++attempt) {
                r = ZDK_update(g, data, 8, "COUNTER", 7);
                if (r != 0 && ZDK_geterrno(g) != 38 && ZDK_geterrno(g) != 23) return 5;
            }
            if (r != 0) return 5;
            r = -1;
            for (int attempt = 0; attempt < 1000 && r != 0; ++attempt) {
                // An argument of -1 releases the lock taken by the read. Only error 38 is retried.
                r = ZDK_UnlockRecord(g, -1);
                if (r != 0 && ZDK_geterrno(g) != 38) return 6;
            }
            if (r != 0) return 6;
        }
        ZDK_close(g);
        return 0;
    };
    // Both workers run at the same time, and the parent waits for each one.
    const pid_t a = fork();
    if (a == 0) _exit(worker());
    const pid_t b = fork();
    if (b == 0) _exit(worker());
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    // The exit status names the step that failed in that worker.
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << WEXITSTATUS(sa);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << WEXITSTATUS(sb);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_EQ(ZDK_seek(f, "COUNTER", 7, 1), 0);
    // 2 workers × 150 increments = 300, printed as "%07d|".
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "0000300|");
    ZDK_close(f);
    std::remove(path.c_str());
}
