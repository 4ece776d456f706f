// The Environment: a caller's working context (settings, open Files,
// transaction state, catalog list, logon state, remote connection) and the
// process-wide list that holds every live Environment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "frame/recursive_lock.h"

struct File;
struct SQLSession;

namespace tnl {

// One catalog of an Environment, filled by the server from its settings.
struct CatalogEntry {
    char name[256];
    char dictionaryPath[256];
    char iniFile[256];
    char prefix[1024];
    int32_t isDefault;
};

inline constexpr int kMaxCatalogs = 256;

}  // namespace tnl

struct Environment {
    Environment* next = nullptr;
    int32_t id = 0;

    // Numeric settings written by ZDSetEnvMode.
    std::atomic<int32_t> mode1{0};  // transaction mode; 0 also stops the header sweeper
    int32_t mode2 = 0;
    int32_t mode22 = 0;
    int32_t mode3 = 0;
    int32_t mode4 = 0;
    int32_t mode5 = 0;
    int32_t mode26 = 0;
    int32_t mode23 = 0;

    File* files = nullptr;
    int32_t fileCount = 0;
    int32_t inTransaction = 0;
    std::atomic<int32_t> activity{0};

    tnl::OwnedRecursiveLock envLock;

    // Background header sweeper (started by the keyed engine).
    std::atomic<int32_t> sweeperRunning{0};
    std::atomic<int32_t> sweeperStarted{0};
    std::thread sweeper;
    std::mutex sweeperMutex;
    std::condition_variable sweeperWake;
    bool sweeperStop = false;

    // Written by the server's thread of this connection (ZDSetEnvSocket) while
    // ZD_SocketClosed from another connection's thread compares it.
    std::atomic<int64_t> socket{0};
    SQLSession* sqlSessions = nullptr;

    char mode7[1024] = {};
    char mode6[256] = {};
    char mode24[128] = {};
    char mode25[256] = {};

    tnl::CatalogEntry catalogs[tnl::kMaxCatalogs] = {};
    int32_t catalogCount = 0;

    char mode8[256] = {};
    char mode16[128] = {};
    char mode17[65] = {};
    char mode18[64] = {};
    char mode19[16] = {};
    int32_t logonFlags = 0;
    int32_t mode20 = 0;

    // Access-control plug-in state.
    void* pluginModule = nullptr;
    char pluginFile[256] = {};
    void* pluginSlots[2] = {};
    void* pluginEntries[4] = {};

    // Remote connection state.
    void* connection = nullptr;
    int32_t port = 0;           // mode 13
    char host[127] = {};        // mode 12
    int32_t serverVersion = 0;  // mode 11
};

namespace tnl {

// Process-wide registry of Environments and the three id counters.
class Registry {
  public:
    static Registry& instance();

    Environment* allocate();
    void deallocate(Environment* env);
    void socketClosed(int64_t socket);

    Environment* findEnvironment(int32_t id);
    // Files by id.  Each Environment's list of Files changes under its own
    // envLock, which a lookup from another thread does not hold, so lookups
    // use this map (kept under its own mutex) instead of walking the lists.
    File* findFile(int32_t id);
    void registerFile(File* f);
    void unregisterFile(File* f);
    // Catalog handles by id.  The head in Environment.sqlSessions is a value
    // callers may set (mode 9) and each list changes under its own envLock,
    // so lookups from other threads use this map instead of the lists: the
    // catalog registers each handle it creates and unregisters it when freed.
    SQLSession* findSession(int32_t id);
    void registerSession(Environment* env, SQLSession* s);
    void unregisterSession(SQLSession* s);
    int32_t environmentCount();
    int32_t openFileCount();
    Environment* newest();

    // Takes the next id of a counter, or -1 when the counter is exhausted
    // (it holds -1 after INT32_MAX was handed out and never wraps).
    int32_t takeFileId();
    int32_t takeSessionId();
    bool fileIdsExhausted() const { return nextFileId_.load() == -1; }

    // Runs the teardown on every Environment without freeing them (unload).
    void teardownAll();

    // Test hook: sets the three counters.
    void setCountersForTest(int32_t env, int32_t file, int32_t session);

    std::recursive_mutex& libraryLock() { return libraryLock_; }
    // True when env is a live Environment of this library.
    bool contains(Environment* env);
    bool ready() const { return ready_.load(std::memory_order_acquire); }

  private:
    static int32_t take(std::atomic<int32_t>& counter);
    void forgetFiles(Environment* env);
    void forgetSessions(Environment* env);
    std::recursive_mutex libraryLock_;
    std::mutex filesMutex_;
    std::unordered_map<int32_t, File*> filesById_;
    std::mutex sessionsMutex_;
    std::unordered_map<int32_t, std::pair<Environment*, SQLSession*>> sessionsById_;
    std::atomic<bool> ready_{false};
    Environment* head_ = nullptr;
    std::atomic<int32_t> nextEnvId_{1};
    std::atomic<int32_t> nextFileId_{1};
    std::atomic<int32_t> nextSessionId_{1};
};

// Environment teardown: stops the sweeper, rolls back an open transaction,
// closes every File, frees catalog handles and the remote connection.
void teardownEnvironment(Environment* env);

// Header sweeper thread management.  The body runs on its own thread and
// should call sweeperSleep between passes; it returns false when the sweeper
// must end (mode 1 turned off or the Environment is being torn down).
void startSweeper(Environment* env, std::function<void(Environment*)> body);
bool sweeperSleep(Environment* env, int milliseconds);
// Signals the sweeper and joins it (never leaves a thread on freed memory).
void stopSweeper(Environment* env);
// Wakes a sleeping sweeper so it notices a change of mode 1 at once.
void wakeSweeper(Environment* env);

}  // namespace tnl
