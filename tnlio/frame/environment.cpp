/*
 * Keeps the process-wide list of Environments under the recursive libraryLock, with new ones
 * linked at the head. Files and catalog handles are found by id through maps that have their own
 * mutexes, so lookups never walk an Environment's lists. Freeing an Environment, by handle or by
 * closed socket, tears it down, drops its map entries, unlinks and deletes it. Once the list is
 * empty, all three id counters restart at 1. The sweeper helpers run one background thread per
 * Environment, coordinated through sweeperMutex, the sweeperWake condition variable and the stop
 * flag.
 */
#include "frame/environment.h"

#include <climits>
#include <unordered_set>

#include "frame/engine_openers.h"
#include "frame/file.h"
#include "frame/sql_session.h"
#include "tnlio.h"

namespace tnl {

Registry& Registry::instance() {
    // Never destroyed: Environments may still be torn down while the process
    // unloads the library.
    static Registry* registry = new Registry();
    return *registry;
}

// Returns the value before the increment, so 5 hands out 5 and leaves 6. Handing out INT32_MAX
// stores -1, and every later call returns -1. A failed compare_exchange reloads cur, and the loop
// retries with the value another thread left.
int32_t Registry::take(std::atomic<int32_t>& counter) {
    int32_t cur = counter.load();
    for (;;) {
        if (cur == -1) return -1;
        const int32_t next = cur == INT32_MAX ? -1 : cur + 1;
        if (counter.compare_exchange_weak(cur, next)) return cur;
    }
}

int32_t Registry::takeFileId() {
    return take(nextFileId_);
}
int32_t Registry::takeSessionId() {
    return take(nextSessionId_);
}

Environment* Registry::allocate() {
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    // The first allocation marks the registry ready. Until then, lookups, counts and teardownAll
    // return empty at once without taking the lock.
    ready_.store(true, std::memory_order_release);
    const int32_t id = take(nextEnvId_);
    if (id == -1) return nullptr;
    auto* env = new (std::nothrow) Environment();
    if (env == nullptr) return nullptr;
    env->id = id;
    env->next = head_;
    head_ = env;
    return env;
}

void Registry::deallocate(Environment* env) {
    if (env == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    bool listed = false;
    // Membership is checked first, so a pointer that is not in the list is neither torn down nor
    // deleted.
    for (Environment** p = &head_; *p != nullptr; p = &(*p)->next) {
        if (*p == env) {
            listed = true;
            break;
        }
    }
    if (!listed) return;  // not ours, or already freed
    // Teardown runs while the Environment is still listed. Its link is searched for again
    // afterwards rather than kept from the first walk.
    teardownEnvironment(env);
    forgetFiles(env);
    forgetSessions(env);
    for (Environment** p = &head_; *p != nullptr; p = &(*p)->next) {
        if (*p == env) {
            *p = env->next;
            break;
        }
    }
    delete env;
    // Resetting here also clears a counter that was exhausted at -1.
    if (head_ == nullptr) {
        nextEnvId_ = 1;
        nextFileId_ = 1;
        nextSessionId_ = 1;
    }
}

void Registry::socketClosed(int64_t socket) {
    // A socket of 0 is the unset value, so it never matches.
    if (socket == 0 || !ready()) return;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    Environment** p = &head_;
    // Removes every Environment on that socket, not just the first. After an unlink, p stays on
    // the same link, so the entry that moved up is checked next.
    while (*p != nullptr) {
        Environment* env = *p;
        if (env->socket != socket) {
            p = &env->next;
            continue;
        }
        teardownEnvironment(env);
        forgetFiles(env);
        forgetSessions(env);
        *p = env->next;
        delete env;
    }
    if (head_ == nullptr) {
        nextEnvId_ = 1;
        nextFileId_ = 1;
        nextSessionId_ = 1;
    }
}

bool Registry::contains(Environment* env) {
    if (!ready() || env == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    for (Environment* e = head_; e != nullptr; e = e->next)
        if (e == env) return true;
    return false;
}

Environment* Registry::findEnvironment(int32_t id) {
    if (!ready()) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    for (Environment* e = head_; e != nullptr; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

File* Registry::findFile(int32_t id) {
    std::lock_guard<std::mutex> guard(filesMutex_);
    auto it = filesById_.find(id);
    return it == filesById_.end() ? nullptr : it->second;
}

void Registry::registerFile(File* f) {
    std::lock_guard<std::mutex> guard(filesMutex_);
    filesById_[f->id] = f;
}

void Registry::forgetFiles(Environment* env) {
    // A File whose close failed stays linked; it must not stay findable once
    // its Environment is gone.
    for (File* f = env->files; f != nullptr; f = f->next) unregisterFile(f);
}

void Registry::unregisterFile(File* f) {
    // Ids start at 1, so a File with id 0 was never registered.
    if (f->id == 0) return;
    std::lock_guard<std::mutex> guard(filesMutex_);
    auto it = filesById_.find(f->id);
    // An entry is erased only when it still maps to this File. Once the counters restart, an id
    // can belong to a different File.
    if (it != filesById_.end() && it->second == f) filesById_.erase(it);
}

SQLSession* Registry::findSession(int32_t id) {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    auto it = sessionsById_.find(id);
    return it == sessionsById_.end() ? nullptr : it->second.second;
}

void Registry::registerSession(Environment* env, SQLSession* s) {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    sessionsById_[s->id] = {env, s};
}

void Registry::unregisterSession(SQLSession* s) {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    auto it = sessionsById_.find(s->id);
    if (it != sessionsById_.end() && it->second.second == s) sessionsById_.erase(it);
}

void Registry::forgetSessions(Environment* env) {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    // erase returns the following iterator, so the walk goes on without skipping an entry.
    for (auto it = sessionsById_.begin(); it != sessionsById_.end();)
        it = it->second.first == env ? sessionsById_.erase(it) : std::next(it);
}

int32_t Registry::environmentCount() {
    if (!ready()) return 0;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    int32_t n = 0;
    for (Environment* e = head_; e != nullptr; e = e->next) ++n;
    return n;
}

int32_t Registry::openFileCount() {
    std::lock_guard<std::mutex> guard(filesMutex_);
    return static_cast<int32_t>(filesById_.size());
}

Environment* Registry::newest() {
    if (!ready()) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    return head_;
}

void Registry::teardownAll() {
    if (!ready()) return;
    std::lock_guard<std::recursive_mutex> guard(libraryLock_);
    // Only tears down: Environments stay linked and allocated.
    for (Environment* e = head_; e != nullptr; e = e->next) teardownEnvironment(e);
}

void Registry::setCountersForTest(int32_t env, int32_t file, int32_t session) {
    nextEnvId_ = env;
    nextFileId_ = file;
    nextSessionId_ = session;
}

void teardownEnvironment(Environment* env) {
    // Stops the sweeper before anything is rolled back or closed.
    stopSweeper(env);
    env->envLock.enter();
    // An error raised inside a rollback or a close drops envLock completely;
    // the teardown takes it again before it goes on.
    auto holdEnvLock = [env] {
        if (!env->envLock.ownedByCaller()) env->envLock.enter();
    };
    if (env->inTransaction) ZDK_RollbackTX(env);
    holdEnvLock();
    // Close every File, head first; a close that leaves its File linked moves
    // on to the next one.  No transaction is active any more, so a File that
    // was closed inside one and that a failed commit or rollback skipped is
    // closed for good now instead of answering error 2 and staying open.
    std::unordered_set<File*> tried;
    for (;;) {
        File* f = env->files;
        while (f != nullptr && tried.count(f) != 0) f = f->next;
        if (f == nullptr) break;
        tried.insert(f);
        f->flags &= ~kFileClosedInTx;
        ZDK_close(f);
        holdEnvLock();
    }
    env->envLock.leave();
    // Stops the sweeper again, in case a call during the rollback or the closes started it anew.
    stopSweeper(env);
    // Only the head is cleared here; removing map entries is left to the callers that free the
    // Environment.
    env->sqlSessions = nullptr;
    if (env->connection != nullptr) {
        remoteDisconnect(env);
        env->connection = nullptr;
    }
}

void startSweeper(Environment* env, std::function<void(Environment*)> body) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(env->sweeperMutex);
        // A sweeper that is still running is left alone, and no second one starts.
        if (env->sweeperRunning.load()) return;
        if (env->sweeper.joinable()) finished = std::move(env->sweeper);
    }
    // A thread that has ended must still be joined before env->sweeper is replaced, because
    // assigning to a joinable std::thread terminates the process. The join happens outside the
    // mutex.
    if (finished.joinable()) finished.join();
    std::lock_guard<std::mutex> guard(env->sweeperMutex);
    env->sweeperStop = false;
    env->sweeperStarted = 1;
    // Both flags are set before the thread exists, so another caller already sees the sweeper as
    // running.
    env->sweeperRunning = 1;
    env->sweeper = std::thread([env, body = std::move(body)] {
        body(env);
        // The thread clears both flags itself when its body returns.
        env->sweeperStarted = 0;
        env->sweeperRunning = 0;
    });
}

bool sweeperSleep(Environment* env, int milliseconds) {
    std::unique_lock<std::mutex> lock(env->sweeperMutex);
    // The predicate guards against spurious wakeups; the wait ends early on a stop request or when
    // mode 1 turns 0.
    env->sweeperWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [env] { return env->sweeperStop || env->mode1.load() == 0; });
    // True means the body should run another pass.
    return !(env->sweeperStop || env->mode1.load() == 0);
}

void wakeSweeper(Environment* env) {
    std::lock_guard<std::mutex> guard(env->sweeperMutex);
    env->sweeperWake.notify_all();
}

void stopSweeper(Environment* env) {
    // Stopping also turns mode 1 off for the Environment.
    env->mode1 = 0;
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(env->sweeperMutex);
        env->sweeperStop = true;
        // The thread is moved out under the mutex and joined outside it, so the sweeper can still
        // take the mutex in sweeperSleep and see the stop.
        t = std::move(env->sweeper);
        env->sweeperWake.notify_all();
    }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // cannot happen: the sweeper never tears down its own Environment
        else
            t.join();
    }
    std::lock_guard<std::mutex> guard(env->sweeperMutex);
    // The stop flag is cleared after the join, so a later sweeper's sleeps are not ended at once.
    env->sweeperStop = false;
}

}  // namespace tnl

// Runs the teardown on every Environment when the library unloads.
__attribute__((destructor)) static void tnlioUnload() {
    // The Environments are torn down but not freed.
    tnl::Registry::instance().teardownAll();
}
