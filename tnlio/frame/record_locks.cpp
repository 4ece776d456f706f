/*
 * Takes and releases byte-range locks on the OS handle of a FileControl that several Files may
 * share, with every offset shifted by the control's lockBase. lockRegion and unlockRegion act on
 * one region at once, and for the header region they record in the control's flags whether it is
 * held in read-only or writable form. lockRecord keeps at most one current record lock per control
 * in lockedRecord and lockedLength. When the range is busy it retries with doubling pauses until a
 * scaled time limit runs out. keepRecordLock moves that lock into keptLocks while the OS range
 * stays locked, and releaseKeptLocks later unlocks one kept range or all of them, sparing the
 * range of the current lock. findSharedControl and isSoleUser walk the Environment's File list to
 * find which Files use a given FileControl.
 */
#include "frame/record_locks.h"

#include <chrono>

#include "frame/environment.h"
#include "frame/errors.h"
#include "platform/byte_range_lock.h"
#include "platform/wait_limits.h"

namespace tnl {

namespace {

// A File counts as read-only when it was not opened writable or when its flags carry
// kFileReadOnly, and this decides which header form lockRegion takes.
bool isReadOnlyFile(const File* f) {
    return f->writable == 0 || (f->flags & kFileReadOnly) != 0;
}

// Maps a file position to the offset given to the OS lock calls, for example lockBase 1000 and p
// 24 give 1024.
uint64_t at(const FileControl* c, int64_t p) {
    return c->lockBase + static_cast<uint64_t>(p);
}

}  // namespace

// The 60000 ms figure goes through platform::scaledLimit, so lockRecord waits as long as that call
// returns, not necessarily 60 s.
int64_t recordLockLimitMs() {
    return platform::scaledLimit(std::chrono::milliseconds(60000)).count();
}

// For the header, a holder already in the right form returns 0 without locking again. A writable
// File that holds the read-only form first gives it up and then takes the region anew.
int32_t lockRegion(File* f, int64_t p, int32_t length, bool header) {
    FileControl* c = f->control;
    if (header) {
        const uint32_t held = c->flags & (kCtlHeaderReadOnly | kCtlHeaderWritable);
        if (isReadOnlyFile(f)) {
            if (held != 0) return 0;
        } else {
            if (held & kCtlHeaderWritable) return 0;
            if (held & kCtlHeaderReadOnly) {
                platform::unlockRange(c->osHandle, at(c, p), static_cast<uint64_t>(length));
                c->flags &= ~kCtlHeaderReadOnly;
            }
        }
    }
    // A busy region returns 1 at once without waiting. If a read-only header hold was dropped just
    // above, the header is then held in neither form.
    if (!platform::tryLockRange(c->osHandle, at(c, p), static_cast<uint64_t>(length))) return 1;
    if (header) c->flags |= isReadOnlyFile(f) ? kCtlHeaderReadOnly : kCtlHeaderWritable;
    return 0;
}

void unlockRegion(File* f, int64_t p, int32_t length, bool header) {
    FileControl* c = f->control;
    // For the header, nothing is unlocked unless one of the two forms is recorded, and both flags
    // are cleared afterwards.
    if (header && (c->flags & (kCtlHeaderReadOnly | kCtlHeaderWritable)) == 0) return;
    platform::unlockRange(c->osHandle, at(c, p), static_cast<uint64_t>(length));
    if (header) c->flags &= ~(kCtlHeaderReadOnly | kCtlHeaderWritable);
}

void releaseRecordLock(File* f) {
    FileControl* c = f->control;
    // A length of 0 means no current lock, yet both fields are zeroed in every case.
    if (c->lockedLength != 0)
        platform::unlockRange(c->osHandle, at(c, c->lockedRecord),
                              static_cast<uint64_t>(c->lockedLength));
    c->lockedRecord = 0;
    c->lockedLength = 0;
}

bool isKept(const FileControl* c, int64_t address) {
    return c->keptLocks.contains(address);
}

int32_t lockRecord(File* f, int64_t address, int32_t length) {
    FileControl* c = f->control;
    // Asking again for the address already held returns 0 without comparing lengths. Any other
    // request first drops the previous lock, so a control keeps at most one current record lock.
    if (address == c->lockedRecord && c->lockedLength != 0) return 0;
    releaseRecordLock(f);
    const int32_t mode3 = f->env != nullptr ? f->env->mode3 : 0;
    // With bit value 1 of mode3 set and no kCtlLockRequested on the control, the call succeeds
    // without locking anything, and the fields stay zero from the release above.
    if ((mode3 & 1) && (c->flags & kCtlLockRequested) == 0) return 0;
    // A kept lock already covers this address, so no lock is taken and none is recorded as
    // current.
    if (isKept(c, address)) return 0;

    const uint64_t off = at(c, address);
    if (!platform::tryLockRange(c->osHandle, off, static_cast<uint64_t>(length))) {
        // Bit value 4 of mode3 turns a busy range into an immediate kErrRecordBusy.
        if (mode3 & 4) return kErrRecordBusy;
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto limit = std::chrono::milliseconds(recordLockLimitMs());
        int64_t pause = 10;
        for (;;) {
            // Each retry comes after a sleep of 10, 20, 40, 80, 80 ms and so on. The limit is
            // checked only after a failed retry, so a lock won at the last try still succeeds.
            platform::sleepMs(pause);
            if (platform::tryLockRange(c->osHandle, off, static_cast<uint64_t>(length))) break;
            if (clock::now() - start > limit) return kErrRecordBusy;
            if (pause < 80) pause *= 2;
        }
    }
    // These fields are set only after the OS lock is held, so a failed call leaves no current
    // lock.
    c->lockedRecord = address;
    c->lockedLength = length;
    return 0;
}

void lockRecordChecked(File* f, int64_t address, int32_t length) {
    int32_t rc = lockRecord(f, address, length);
    if (rc != 0) raiseError(f, rc);
}

// The OS range stays locked while ownership passes to keptLocks. The current fields are cleared,
// so a later releaseRecordLock will not unlock this range.
void keepRecordLock(File* f) {
    FileControl* c = f->control;
    if (c->lockedLength == 0) return;
    if (f->env != nullptr) ++f->env->activity;
    c->keptLocks.add(c->lockedRecord, c->lockedLength);
    c->lockedRecord = 0;
    c->lockedLength = 0;
}

void releaseKeptLocks(File* f, int64_t address, int64_t currentAddress) {
    FileControl* c = f->control;
    // Address 0 falls back to currentAddress, and when both are 0 nothing is released.
    if (address == 0) {
        address = currentAddress;
        if (address == 0) return;
    }
    // The record lock that is current covers the same byte range as a kept
    // lock at its address: never drop it here.
    const bool holdsCurrent = c->lockedLength != 0;
    if (address != -1) {
        if (holdsCurrent && address == c->lockedRecord) return;
        const int32_t length = c->keptLocks.lengthAt(address);
        // A length of 0 from lengthAt means the address is not kept, so nothing is unlocked.
        if (length == 0) return;
        platform::unlockRange(c->osHandle, at(c, address), static_cast<uint64_t>(length));
        c->keptLocks.remove(address);
        return;
    }
    // Ranges are unlocked one at a time, then the set is rebuilt with only the entry that matches
    // the current lock.
    std::vector<std::pair<int64_t, int32_t>> keep;
    for (const auto& [offset, length] : c->keptLocks.pairs()) {
        if (holdsCurrent && offset == c->lockedRecord) {
            keep.emplace_back(offset, length);
            continue;
        }
        platform::unlockRange(c->osHandle, at(c, offset), static_cast<uint64_t>(length));
    }
    c->keptLocks = KeptLocks();
    for (const auto& [offset, length] : keep) c->keptLocks.add(offset, length);
}

FileControl* findSharedControl(File* f, Environment* env, int32_t kind,
                               const platform::FileIdentity& identity, uint32_t serial) {
    // The kind is checked before envLock is taken. Because the LockScope re-enters the recursive
    // envLock, a caller that already holds it only deepens it.
    if (kind != KIND_KEYED && kind != KIND_KEYED2) raiseError(f, kErrBadFileType);
    LockScope guard(env->envLock);
    for (File* g = env->files; g != nullptr; g = g->next) {
        FileControl* c = g->control;
        // The File itself, Files without a control and Files of another kind are never matched,
        // and a match needs both the identity and the header serial to agree.
        if (g == f || c == nullptr || g->kind != kind) continue;
        if (c->identity == identity && c->serial == serial) return c;
    }
    return nullptr;
}

// Takes no lock and counts a File only when it has the same control and the same kind.
bool isSoleUser(Environment* env, const File* f) {
    for (File* g = env->files; g != nullptr; g = g->next)
        if (g != f && g->control == f->control && g->kind == f->kind) return false;
    return true;
}

}  // namespace tnl
