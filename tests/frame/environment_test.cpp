/*
 * Tests the Environment layer. It covers numeric and string modes set with ZDSetEnvMode and read
 * with ZDGetEnvMode, and the id counters kept by the Registry. It also checks allocation and
 * lookup across threads, teardown driven by socket closes, and the ordered shutdown in
 * ZDK_DeAllocEnv. That shutdown stops the sweeper, rolls back an open transaction and closes
 * files. Tests that open files run under FakeEngineScope, whose fakeCalls record each rollback and
 * close. -5 is the answer to every refused mode or handle shown here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "frame/environment.h"
#include "frame/sql_session.h"
#include "temp_dir.h"
#include "tnlio.h"

namespace tnl {
namespace {

// String modes take a pointer carried in the int64 value, so text casts a C string to that form
// and asText casts it back.
int64_t text(const char* s) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(s));
}
const char* asText(int64_t v) {
    return reinterpret_cast<const char*>(static_cast<intptr_t>(v));
}

class EnvironmentTest : public ::testing::Test {
  protected:
    void SetUp() override { env_ = ZDK_AllocEnv(); }
    void TearDown() override { ZDK_DeAllocEnv(env_); }
    ZDEnv* env_ = nullptr;
};

TEST_F(EnvironmentTest, NumericModesAcceptTheirRangesAndReturnThePreviousValue) {
    struct Case {
        int32_t mode;
        int64_t value;
        int64_t result;
    };
    // Each case expects the previous value, or -5 when the set is refused. A refused set keeps the
    // old value, so mode 3 given 9, 8, 4, 12 returns 0, -5, 9, 4.
    const Case cases[] = {
        {1, 1, 0},           {1, 2, -5},    {1, 0, 1},   {2, 1, 0},      {2, -1, -5}, {3, 9, 0},
        {3, 8, -5},          {3, 4, 9},     {3, 12, 4},  {3, 5, -5},     {3, -1, -5}, {4, 1, 0},
        {5, 2000, 0},        {5, 2001, -5}, {5, -1, -5}, {13, 20222, 0}, {20, 1, 0},  {20, 2, -5},
        {21, 7, 0},          {21, 0, -5},   {22, 0, 0},  {22, -1, -5},   {23, 1, 0},  {26, 1, 0},
        {26, 3, -5},         {0, 1, -5},    {10, 1, -5}, {11, 1, -5},    {14, 1, -5}, {15, 1, -5},
        {24, text("x"), -5}, {27, 0, -5},   {-2, 0, -5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZDSetEnvMode(env_, c.mode, c.value), c.result)
            << "mode " << c.mode << " value " << c.value;
    // Mode 3 still holds 12 because the later values 5 and -1 were refused and changed nothing.
    EXPECT_EQ(ZDGetEnvMode(env_, 3), 12);
    EXPECT_EQ(ZDGetEnvMode(env_, 5), 2000);
    EXPECT_EQ(ZDGetEnvMode(env_, 13), 20222);
    // Mode 10 cannot be set and reads back as TNLIO_VERSION.
    EXPECT_EQ(ZDGetEnvMode(env_, 10), TNLIO_VERSION);
    // Reading any of these modes answers -5, whether the mode can be set (20, 21, 22, 23, 26) or
    // is refused outright (0, 15, 99).
    for (int32_t writeOnly : {20, 21, 22, 23, 26, 0, 15, 99})
        EXPECT_EQ(ZDGetEnvMode(env_, writeOnly), -5) << "mode " << writeOnly;
}

TEST_F(EnvironmentTest, StringModesCopyAtMostTheirLength) {
    const std::string longText(2000, 'q');
    struct Case {
        int32_t mode;
        size_t max;
    };
    // Each string mode cuts the text to its maximum length; for example, 2000 bytes under mode 7
    // keep 1023. A shorter text then replaces the stored one whole.
    for (Case c : {Case{6, 255},
                   {7, 1023},
                   {8, 255},
                   {12, 126},
                   {16, 127},
                   {17, 64},
                   {18, 63},
                   {19, 15},
                   {25, 255}}) {
        EXPECT_EQ(ZDSetEnvMode(env_, c.mode, text(longText.c_str())), 0);
        EXPECT_EQ(std::strlen(asText(ZDGetEnvMode(env_, c.mode))), c.max) << "mode " << c.mode;
        EXPECT_EQ(ZDSetEnvMode(env_, c.mode, text("short")), 0);
        EXPECT_STREQ(asText(ZDGetEnvMode(env_, c.mode)), "short");
    }
    // Mode 6 refuses a null text, while mode 12 takes null as a request to clear the host.
    EXPECT_EQ(ZDSetEnvMode(env_, 6, 0), -5) << "null text";
    EXPECT_EQ(ZDSetEnvMode(env_, 12, 0), 0) << "null clears the host";
    EXPECT_STREQ(asText(ZDGetEnvMode(env_, 12)), "");
    EXPECT_STREQ(asText(ZDGetEnvMode(env_, 24)), "") << "read-only, filled from a server";
}

TEST_F(EnvironmentTest, RemoteModesWithoutAServer) {
    // Mode 14 needs both a host (mode 12) and a port (mode 13). With both set but no remote
    // client, the read still fails, here with -5.
    EXPECT_EQ(ZDGetEnvMode(env_, 14), -5) << "no host or port stored";
    ZDSetEnvMode(env_, 12, text("127.0.0.1"));
    ZDSetEnvMode(env_, 13, 1);
    EXPECT_EQ(ZDGetEnvMode(env_, 14), -5) << "minus the connection error (no remote client yet)";
    EXPECT_EQ(ZDGetEnvMode(env_, 11), -5);
}

TEST_F(EnvironmentTest, NullHandlesAreRefused) {
    EXPECT_EQ(ZDSetEnvMode(nullptr, 1, 1), -5);
    EXPECT_EQ(ZDGetEnvMode(nullptr, 10), -5);
    EXPECT_EQ(ZDSetEnvMode(ZD_NO_FILE, -1, 4), -5);
    EXPECT_EQ(ZDGetEnvMode(ZD_NO_FILE, -4), -5);
    EXPECT_EQ(ZDK_BeginTX(nullptr), -1);
    EXPECT_EQ(ZDK_CommitTX(nullptr), -1);
    EXPECT_EQ(ZDK_RollbackTX(nullptr), -1);
    ZDK_DeAllocEnv(nullptr);
    int32_t err = 0;
    EXPECT_EQ(ZDK_OpenExt(nullptr, "x", nullptr, 0, 0, &err), ZD_NO_FILE);
    // A null Environment makes the open fail with error number 1.
    EXPECT_EQ(err, 1);
    EXPECT_EQ(ZDK_OpenExt(env_, nullptr, nullptr, 0, 0, &err), ZD_NO_FILE);
}

// Ids start at 1 for both Environments and files and count up. They restart only when the last
// Environment is freed and GetNumConnections reaches 0, not when a single Environment goes.
TEST(Ids, CountersResetWhenTheLastEnvironmentIsFreed) {
    test::FakeEngineScope fake;
    test::TempDir dir;
    std::string path = dir.write("f.dat", "[Zedkey]........");
    ZDEnv* a = ZDK_AllocEnv();
    ZDEnv* b = ZDK_AllocEnv();
    EXPECT_EQ(ZDGetEnvId(a), 1);
    EXPECT_EQ(ZDGetEnvId(b), 2);
    // ZDK_openEx takes no Environment and attaches the file to the newest one, b. That file takes
    // id 1, so f2 gets 2.
    EXPECT_EQ(ZDK_openEx(path.c_str(), nullptr, 0, 0)->env, b) << "the newest Environment";
    ZDFile* f2 = ZDK_OpenExt(a, path.c_str(), nullptr, 0, 0, nullptr);
    EXPECT_EQ(ZDGetFileId(f2), 2);
    EXPECT_EQ(GetLocalFileById(2), f2);
    EXPECT_EQ(GetLocalEnvironmentById(2), b);
    EXPECT_EQ(GetLocalFileById(3), nullptr);
    EXPECT_EQ(GetNumOpenFiles(), 2);
    ZDK_DeAllocEnv(a);
    // With b still alive the counter goes on to 3 rather than reusing a's id 1.
    EXPECT_EQ(ZDGetEnvId(ZDK_AllocEnv()), 3) << "ids are not reused while others live";
    ZDK_DeAllocEnv(GetLocalEnvironmentById(3));
    ZDK_DeAllocEnv(b);
    EXPECT_EQ(GetNumConnections(), 0);
    ZDEnv* c = ZDK_AllocEnv();
    EXPECT_EQ(ZDGetEnvId(c), 1);
    // The file counter has restarted along with the Environment counter.
    EXPECT_EQ(ZDGetFileId(ZDK_OpenExt(c, path.c_str(), nullptr, 0, 0, nullptr)), 1);
    ZDK_DeAllocEnv(c);
}

TEST(Ids, CountersStopAtTheLargestIdInsteadOfWrapping) {
    test::FakeEngineScope fake;
    test::TempDir dir;
    std::string path = dir.write("f.dat", "[Zedkey]........");
    // With every counter at INT32_MAX, the next id handed out is INT32_MAX. The one after is
    // refused instead of wrapping: ZDK_AllocEnv gives null, ZDK_OpenExt gives ZD_NO_FILE with
    // error 42, and takeSessionId gives -1.
    Registry::instance().setCountersForTest(INT32_MAX, INT32_MAX, INT32_MAX);
    ZDEnv* last = ZDK_AllocEnv();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(ZDGetEnvId(last), INT32_MAX);
    EXPECT_EQ(ZDK_AllocEnv(), nullptr);
    ZDFile* f = ZDK_OpenExt(last, path.c_str(), nullptr, 0, 0, nullptr);
    EXPECT_EQ(ZDGetFileId(f), INT32_MAX);
    int32_t err = 0;
    EXPECT_EQ(ZDK_OpenExt(last, path.c_str(), nullptr, 0, 0, &err), ZD_NO_FILE);
    EXPECT_EQ(err, 42);
    EXPECT_EQ(GetNumOpenFiles(), 1) << "the refused open left nothing behind";
    EXPECT_EQ(Registry::instance().takeSessionId(), INT32_MAX);
    EXPECT_EQ(Registry::instance().takeSessionId(), -1);
    // Freeing the only Environment resets all counters, so the next id is 1 again.
    ZDK_DeAllocEnv(last);
    EXPECT_EQ(ZDGetEnvId(ZDK_AllocEnv()), 1);
    ZDK_DeAllocEnv(GetLocalEnvironmentById(1));
}

TEST(Ids, ConcurrentAllocationsGetDistinctIds) {
    ZDEnv* keep = ZDK_AllocEnv();  // keeps the counters from resetting
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<int32_t> ids;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ZDEnv* e = ZDK_AllocEnv();
                int32_t sid = Registry::instance().takeSessionId();
                {
                    std::lock_guard<std::mutex> g(m);
                    ids.insert(ZDGetEnvId(e));
                    // Session ids are stored negated so one set can hold both kinds of id without
                    // clashes. 4 threads, 200 rounds and 2 ids per round make 1600 values, so a
                    // smaller set means some id was handed out twice. keep prevents a reset, which
                    // would legitimately repeat ids.
                    ids.insert(-sid);
                }
                ZDK_DeAllocEnv(e);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), 1600u);
    ZDK_DeAllocEnv(keep);
}

TEST(Ids, FileLookupsAreSafeWhileOtherThreadsOpenAndClose) {
    test::FakeEngineScope fake;
    test::TempDir dir;
    std::string path = dir.write("f.dat", "[Zedkey]........");
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&] {
            ZDEnv* env = ZDK_AllocEnv();
            for (int i = 0; i < 300; ++i) {
                ZDFile* f = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, nullptr);
                if (GetLocalFileById(ZDGetFileId(f)) != f) ADD_FAILURE() << "own file not found";
                ZDK_close(f);
            }
            ZDK_DeAllocEnv(env);
        });
    ZDEnv* keep = ZDK_AllocEnv();
    // The reader looks up ids and counts files while the workers open and close them, so each
    // lookup must not touch a File that is being freed.
    std::thread reader([&] {
        while (!done) {
            for (int32_t id = 1; id < 1000; id += 7) {
                if (ZDFile* f = GetLocalFileById(id)) (void)f;
            }
            (void)GetNumOpenFiles();
        }
    });
    for (auto& w : workers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(GetNumOpenFiles(), 0);
    ZDK_DeAllocEnv(keep);
}

TEST(SocketClosed, FreesOnlyTheEnvironmentsOfThatSocket) {
    ZDEnv* a = ZDK_AllocEnv();
    ZDEnv* b = ZDK_AllocEnv();
    ZDEnv* c = ZDK_AllocEnv();
    ZDSetEnvSocket(a, 77);
    ZDSetEnvSocket(b, 88);
    ZDSetEnvSocket(c, 77);
    // Socket 0 matches no Environment. Closing 77 frees a and c and leaves b, which keeps its id
    // 2.
    ZD_SocketClosed(0);
    EXPECT_EQ(GetNumConnections(), 3);
    ZD_SocketClosed(77);
    EXPECT_EQ(GetNumConnections(), 1);
    EXPECT_EQ(GetLocalEnvironmentById(2), b);
    ZD_SocketClosed(88);
    EXPECT_EQ(GetNumConnections(), 0);
}

TEST(Teardown, JoinsTheHeaderSweeperBeforeFreeing) {
    ZDEnv* env = ZDK_AllocEnv();
    ZDSetEnvMode(env, 1, 1);
    static std::atomic<bool> finished{false};
    static std::atomic<int> passes{0};
    finished = false;
    startSweeper(env, [](Environment* e) {
        // sweeperSleep returns false once teardown asks the sweeper to stop. ZDK_DeAllocEnv must
        // join the thread before freeing, so finished is already true when the call returns.
        while (sweeperSleep(e, 100)) {
            ++e->activity;  // touches the Environment on every pass
            ++passes;
        }
        // Simulate a slow last pass that still uses the Environment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++e->activity;
        finished = true;
    });
    EXPECT_EQ(env->sweeperRunning.load(), 1);
    ZDK_DeAllocEnv(env);  // a sweeper left running here would touch freed memory
    EXPECT_TRUE(finished.load());
}

TEST(Teardown, ClosesFilesAndRollsBackAnOpenTransaction) {
    test::FakeEngineScope fake;
    test::TempDir dir;
    std::string path = dir.write("f.dat", "[Zedkey]........");
    ZDEnv* env = ZDK_AllocEnv();
    ZDFile* f1 = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, nullptr);
    ZDFile* f2 = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, nullptr);
    ASSERT_NE(f1, ZD_NO_FILE);
    ASSERT_NE(f2, ZD_NO_FILE);
    ASSERT_EQ(ZDK_BeginTX(env), 0);
    test::fakeCalls().clear();
    ZDK_DeAllocEnv(env);
    // Rollbacks run before any close, and both run newest file first: id 2, then id 1.
    EXPECT_EQ(test::fakeCalls(),
              (std::vector<std::string>{"rollback:2", "rollback:1", "close:2", "close:1"}));
    EXPECT_EQ(GetNumOpenFiles(), 0);
}

TEST(Teardown, ClosesFilesThatAFailedRollbackSkipped) {
    test::FakeEngineScope fake;
    test::TempDir dir;
    std::string path = dir.write("f.dat", "[Zedkey]........");
    ZDEnv* env = ZDK_AllocEnv();
    ZDFile* older = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, nullptr);
    ZDFile* newer = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, nullptr);
    ASSERT_EQ(ZDK_BeginTX(env), 0);
    ASSERT_EQ(ZDK_close(older), 0);  // only marked: closed for good when the transaction ends
    // The fake fails the rollback of the newer file with 19, so no rollback:1 call follows, yet
    // both closes must still happen.
    static_cast<test::FakeFile*>(newer)->failCommitWith = 19;
    test::fakeCalls().clear();
    // The rollback fails on the newer File and skips the older one; the
    // teardown must still close it (a leak of File, FileControl and
    // descriptor otherwise, which the leak checker reports).
    ZDK_DeAllocEnv(env);
    EXPECT_EQ(test::fakeCalls(), (std::vector<std::string>{"rollback:2", "close:2", "close:1"}));
}

TEST(Transactions, OfTwoThreadsBeginningAtOnceExactlyOneSucceeds) {
    ZDEnv* env = ZDK_AllocEnv();
    for (int round = 0; round < 300; ++round) {
        std::atomic<int> go{0};
        int32_t results[2] = {};
        std::thread a([&] {
            while (go.load() == 0) {
            }
            results[0] = ZDK_BeginTX(env);
        });
        std::thread b([&] {
            // b releases a and calls ZDK_BeginTX at once, so the two calls race. The loser gets
            // -36, and the commit ends the winner's transaction so that the next round can begin
            // again.
            go = 1;
            results[1] = ZDK_BeginTX(env);
        });
        a.join();
        b.join();
        ASSERT_EQ(std::min(results[0], results[1]), -36) << "round " << round;
        ASSERT_EQ(std::max(results[0], results[1]), 0) << "round " << round;
        ASSERT_EQ(ZDK_CommitTX(env), 0);
    }
    ZDK_DeAllocEnv(env);
}

struct TestSession : SQLSession {};

TEST(Sessions, LookupsUseRegisteredHandlesNotTheCallersListHead) {
    ZDEnv* env = ZDK_AllocEnv();
    // Mode 9 stores whatever the caller gives; a lookup must never walk it.
    char notASession[4] = {};
    EXPECT_EQ(ZDSetEnvMode(env, 9, text(notASession)), 0);
    EXPECT_EQ(GetLocalSQLSessionById(1), nullptr);

    // A registered session is found by its id until it is unregistered. Registered again, it is
    // dropped when its Environment is freed.
    auto* s = new TestSession();
    s->id = Registry::instance().takeSessionId();
    Registry::instance().registerSession(env, s);
    EXPECT_EQ(GetLocalSQLSessionById(s->id), s);
    Registry::instance().unregisterSession(s);
    EXPECT_EQ(GetLocalSQLSessionById(s->id), nullptr);
    Registry::instance().registerSession(env, s);
    ZDSetEnvMode(env, 9, 0);
    ZDK_DeAllocEnv(env);
    EXPECT_EQ(GetLocalSQLSessionById(s->id), nullptr) << "forgotten with its Environment";
    delete s;
}

TEST(SocketClosed, ConnectionsOpenAndCloseFromManyThreads) {
    ZDEnv* keep = ZDK_AllocEnv();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // The thread number goes in the high 32 bits, so no two threads use the same
                // socket value. Each close frees just the Environment allocated in that round,
                // leaving only keep at the end.
                const int64_t serial = (static_cast<int64_t>(t + 1) << 32) + i + 1;
                ZDEnv* e = ZDK_AllocEnv();
                ZDSetEnvSocket(e, serial);
                (void)GetLocalSQLSessionById(i);
                ZD_SocketClosed(serial);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(GetNumConnections(), 1);
    ZDK_DeAllocEnv(keep);
}

}  // namespace
}  // namespace tnl
