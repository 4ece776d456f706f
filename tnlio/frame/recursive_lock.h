// The recursive Environment lock with an explicit owner and depth.  raiseError
// may drop it completely (depth back to zero) while RAII guards further up the
// stack still expect to leave it, so leaving a lock that the thread no longer
// owns does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tnl {

class OwnedRecursiveLock {
  public:
    void enter() {
        if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
            ++depth_;
            return;
        }
        mutex_.lock();
        depth_ = 1;
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
    }
    bool tryEnter() {
        if (ownedByCaller()) {
            ++depth_;
            return true;
        }
        if (!mutex_.try_lock()) return false;
        depth_ = 1;
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
        return true;
    }
    void leave() {
        if (!ownedByCaller() || depth_ <= 0) return;
        if (--depth_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_release);
            mutex_.unlock();
        }
    }
    // Drops the lock whatever its depth (raiseError).
    void releaseAll() {
        if (!ownedByCaller()) return;
        depth_ = 1;
        leave();
    }
    bool ownedByCaller() const {
        return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }
    int32_t depth() const { return ownedByCaller() ? depth_ : 0; }

  private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int32_t depth_ = 0;
};

// Scope guard for OwnedRecursiveLock.
class LockScope {
  public:
    explicit LockScope(OwnedRecursiveLock& lock) : lock_(lock) { lock_.enter(); }
    ~LockScope() { lock_.leave(); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

  private:
    OwnedRecursiveLock& lock_;
};

}  // namespace tnl
