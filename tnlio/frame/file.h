// File, FileControl and the engine operation table.
//
// A call travels export -> frame (handle check, recovery point) -> one slot of
// the File's FileOps table -> the engine that installed it at open.  Engines
// derive their own File and FileControl from the common parts below.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "tnlio.h"

struct Environment;
struct File;

namespace tnl {

// One stored filter condition of a File.
struct RestrictEntry {
    int32_t field = 0;
    int32_t offset = 0;
    int32_t maxLength = 0;
    int32_t opFlags = 0;
    int32_t decimals = 0;
    int32_t valueLength = 0;
    int32_t valueCapacity = 0;
    char* value = nullptr;  // NUL-terminated copy, at least 33 bytes
    double number = 0.0;
};

inline constexpr int kRestrictSlots = 50;
inline constexpr int kMaxKeyBytes = 256;

// File.flags
inline constexpr uint32_t kFileClosedInTx = 0x100;
inline constexpr uint32_t kFileReadOnly = 0x200;
inline constexpr uint32_t kFileClosing = 0x400;

// FileControl.flags used by the frame and the shared locking routines.
inline constexpr uint32_t kCtlHeaderHeld = 0x10;
inline constexpr uint32_t kCtlSweeperMarked = 0x20;
inline constexpr uint32_t kCtlExclusive = 0x40;
inline constexpr uint32_t kCtlLockRequested = 0x80;
inline constexpr uint32_t kCtlHeaderReadOnly = 0x1000;
inline constexpr uint32_t kCtlHeaderWritable = 0x2000;

// The 19 engine operations, in slot order.  An engine that lacks one installs
// unsupportedSlot (error 5).  After the slots come two hooks that are not part
// of the slot table: the password setter and the negative modes of
// ZDGetEnvMode.
struct FileOps {
    int32_t (*close)(File* f);
    int32_t (*dict)(File* f, int32_t entry, void* buffer, int32_t length);
    int32_t (*seek)(File* f, const void* key, int32_t keyLength, int32_t keyNumber);
    int32_t (*write)(File* f, const void* record, int32_t length, const void* key,
                     int32_t keyLength, int32_t writeMode, int32_t position);
    int32_t (*remove)(File* f, const void* key, int32_t keyLength, int32_t reserved);
    int32_t (*setpos)(File* f, int32_t address);
    int32_t (*getpos)(File* f);
    int32_t (*commitTX)(File* f);
    int32_t (*rollbackTX)(File* f);
    int32_t (*read)(File* f, void* buffer, int32_t length, int32_t readFlags, int32_t offset,
                    int32_t address);
    int32_t (*rawReadMode)(File* f, int32_t on);
    int32_t (*unlockRecord)(File* f, int32_t address);
    int32_t (*getKey)(File* f, void* buffer, int32_t length, int32_t keyNumber);
    int32_t (*keyAdjust)(File* f, void* key, int32_t keyLength, int32_t keyNumber);
    int32_t (*dictAdd)(File* f, int32_t entry, const void* data, int32_t length);
    int32_t (*lockHeader)(File* f);
    int32_t (*unlockHeader)(File* f, int32_t force, int32_t second);
    int32_t (*dropKey)(File* f, int32_t keyNumber);
    int32_t (*restrictedRead)(File* f, void* buffer, int32_t length, int32_t readFlags,
                              void* keyOut, uint8_t* keyOutLength, int32_t filterFlags);

    // Not slots.  Null means: ZDK_SetPswd answers -1; negative modes answer -5.
    int32_t (*setPassword)(File* f, const char* password, int32_t length, int32_t mode);
    int64_t (*fileMode)(File* f, int32_t mode);
};

// A FileOps table whose every slot raises error 5.
extern const FileOps kUnsupportedOps;

// Record locks kept for a transaction or by locking reads: (offset, length)
// pairs with an index by offset, so that a transaction that keeps many
// thousands of locks still checks and adds each one in constant time.
class KeptLocks {
  public:
    bool contains(int64_t offset) const { return index_.count(offset) != 0; }
    size_t size() const { return pairs_.size(); }
    bool empty() const { return pairs_.empty(); }
    void add(int64_t offset, int32_t length) {
        if (contains(offset)) return;
        index_.emplace(offset, pairs_.size());
        pairs_.emplace_back(offset, length);
    }
    // The length kept at `offset`, or 0.
    int32_t lengthAt(int64_t offset) const {
        auto it = index_.find(offset);
        return it == index_.end() ? 0 : pairs_[it->second].second;
    }
    void remove(int64_t offset) {
        auto it = index_.find(offset);
        if (it == index_.end()) return;
        const size_t i = it->second;
        index_.erase(it);
        if (i + 1 != pairs_.size()) {
            pairs_[i] = pairs_.back();
            index_[pairs_[i].first] = i;
        }
        pairs_.pop_back();
    }
    const std::vector<std::pair<int64_t, int32_t>>& pairs() const { return pairs_; }

  private:
    std::vector<std::pair<int64_t, int32_t>> pairs_;
    std::unordered_map<int64_t, size_t> index_;
};

}  // namespace tnl

// One per physical file per Environment, shared by that Environment's Files
// on the same file.  Engines derive from it.
struct FileControl {
    FileControl() = default;
    virtual ~FileControl();
    FileControl(const FileControl&) = delete;
    FileControl& operator=(const FileControl&) = delete;

    FileControl* self = nullptr;
    std::recursive_mutex mutex;  // the fileLock
    int osHandle = -1;           // descriptor that carries the byte-range locks
    int64_t lockedRecord = 0;
    char path[256] = {};
    int fd = -1;
    std::atomic<int32_t> holdCount{0};
    std::atomic<uint32_t> flags{0};
    int32_t lockedLength = 0;
    void* bulkBuffer = nullptr;
    void (*freeBulkBuffer)(void*) = nullptr;
    void* callerSlot = nullptr;
    tnl::KeptLocks keptLocks;

    // Where lock offsets start: 0x80000000, or 2^62 for 64-bit files.
    uint64_t lockBase = 0x80000000ull;
    // Physical identity of the file and the header serial number, for sharing.
    tnl::platform::FileIdentity identity;
    int32_t kind = 0;
    uint32_t serial = 0;
};

// One per successful open.  Engines derive from it and add their own part.
struct File {
    File() = default;
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    File* next = nullptr;
    int32_t id = 0;
    std::atomic<std::thread::id> lockOwner{};
    int32_t lockDepth = 0;
    Environment* env = nullptr;
    FileControl* control = nullptr;
    int32_t errorNumber = 0;  // File.errno of the design (errno is a macro)
    uint8_t writable = 0;
    int32_t kind = 0;
    File* restrictOwner = nullptr;
    uint8_t maxKey[tnl::kMaxKeyBytes] = {};
    int32_t maxKeyLen = 0;
    tnl::RestrictEntry restrict[tnl::kRestrictSlots];
    int32_t restrictActive = 0;
    int32_t restrictMax = 0;
    int16_t pswdMode = 0;
    uint32_t flags = 0;
    const tnl::FileOps* ops = &tnl::kUnsupportedOps;
};

namespace tnl {

// The per-FileControl lock, entered through a File.  Re-entering through the
// same File only counts; leaving a lock the thread no longer holds (raiseError
// dropped it) does nothing, so RAII guards are safe.
void enterFileLock(File* f);
void leaveFileLock(File* f);
bool fileLockHeldByCaller(const File* f);
// Drops the caller's depth on this File to 1 (raiseError, before the engine's
// unlockHeader leaves it for good).
void collapseFileLock(File* f);

class FileLockScope {
  public:
    explicit FileLockScope(File* f) : f_(f) { enterFileLock(f_); }
    ~FileLockScope() { leaveFileLock(f_); }
    FileLockScope(const FileLockScope&) = delete;
    FileLockScope& operator=(const FileLockScope&) = delete;

  private:
    File* f_;
};

// Links a new File at the head of its Environment's list; unlinks it (and
// counts one more activity).  Callers hold envLock.
void linkFile(Environment* env, File* f);
void unlinkFile(Environment* env, File* f);

// Frees the File's filter value buffers (engines call this from close).
void freeRestrictValues(File* f);

// Memory for engine buffers: zero-filled; raises error 8 when exhausted.
void* allocateZeroed(File* f, size_t size);

}  // namespace tnl
