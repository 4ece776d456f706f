#include "frame/record_locks.h"

#include <chrono>

#include "frame/environment.h"
#include "frame/errors.h"
#include "platform/byte_range_lock.h"
#include "platform/wait_limits.h"

namespace tnl {

namespace {

bool isReadOnlyFile(const File* f) {
    return f->writable == 0 || (f->flags & kFileReadOnly) != 0;
}

uint64_t at(const FileControl* c, int64_t p) {
    return c->lockBase + static_cast<uint64_t>(p);
}

}  // namespace

int64_t recordLockLimitMs() {
    return platform::scaledLimit(std::chrono::milliseconds(60000)).count();
}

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
    if (!platform::tryLockRange(c->osHandle, at(c, p), static_cast<uint64_t>(length))) return 1;
    if (header) c->flags |= isReadOnlyFile(f) ? kCtlHeaderReadOnly : kCtlHeaderWritable;
    return 0;
}

void unlockRegion(File* f, int64_t p, int32_t length, bool header) {
    FileControl* c = f->control;
    if (header && (c->flags & (kCtlHeaderReadOnly | kCtlHeaderWritable)) == 0) return;
    platform::unlockRange(c->osHandle, at(c, p), static_cast<uint64_t>(length));
    if (header) c->flags &= ~(kCtlHeaderReadOnly | kCtlHeaderWritable);
}

void releaseRecordLock(File* f) {
    FileControl* c = f->control;
    if (c->lockedLength != 0)
        platform::unlockRange(c->osHandle, at(c, c->lockedRecord),
                              static_cast<uint64_t>(c->lockedLength));
    c->lockedRecord = 0;
    c->lockedLength = 0;
}

bool isKept(const FileControl* c, int64_t address) {
    for (const KeptLockNode* n = &c->keptLocks; n != nullptr; n = n->next)
        for (int i = 0; i < n->count; ++i)
            if (n->offset[i] == address) return true;
    return false;
}

int32_t lockRecord(File* f, int64_t address, int32_t length) {
    FileControl* c = f->control;
    if (address == c->lockedRecord && c->lockedLength != 0) return 0;
    releaseRecordLock(f);
    const int32_t mode3 = f->env != nullptr ? f->env->mode3 : 0;
    if ((mode3 & 1) && (c->flags & kCtlLockRequested) == 0) return 0;
    if (isKept(c, address)) return 0;

    const uint64_t off = at(c, address);
    if (!platform::tryLockRange(c->osHandle, off, static_cast<uint64_t>(length))) {
        if (mode3 & 4) return kErrRecordBusy;
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto limit = std::chrono::milliseconds(recordLockLimitMs());
        int64_t pause = 10;
        for (;;) {
            platform::sleepMs(pause);
            if (platform::tryLockRange(c->osHandle, off, static_cast<uint64_t>(length))) break;
            if (clock::now() - start > limit) return kErrRecordBusy;
            if (pause < 80) pause *= 2;
        }
    }
    c->lockedRecord = address;
    c->lockedLength = length;
    return 0;
}

void lockRecordChecked(File* f, int64_t address, int32_t length) {
    int32_t rc = lockRecord(f, address, length);
    if (rc != 0) raiseError(f, rc);
}

void keepRecordLock(File* f) {
    FileControl* c = f->control;
    if (c->lockedLength == 0) return;
    if (f->env != nullptr) ++f->env->activity;
    KeptLockNode* n = &c->keptLocks;
    while (n->count == KeptLockNode::kPairs) {
        if (n->next == nullptr) {
            n->next = new (std::nothrow) KeptLockNode();
            if (n->next == nullptr) raiseError(f, kErrNoMemory);
        }
        n = n->next;
    }
    n->offset[n->count] = c->lockedRecord;
    n->length[n->count] = c->lockedLength;
    ++n->count;
    c->lockedRecord = 0;
    c->lockedLength = 0;
}

void releaseKeptLocks(File* f, int64_t address, int64_t currentAddress) {
    FileControl* c = f->control;
    if (address == 0) {
        address = currentAddress;
        if (address == 0) return;
    }
    if (address != -1 && c->lockedLength != 0 && address == c->lockedRecord) return;
    for (KeptLockNode* n = &c->keptLocks; n != nullptr; n = n->next) {
        for (int i = 0; i < n->count;) {
            const bool match = address == -1 || n->offset[i] == address;
            // Never drop the range of the record lock that is current: the two
            // would be the same byte range.
            const bool current = c->lockedLength != 0 && n->offset[i] == c->lockedRecord;
            if (match && !current) {
                platform::unlockRange(c->osHandle, at(c, n->offset[i]),
                                      static_cast<uint64_t>(n->length[i]));
                --n->count;
                n->offset[i] = n->offset[n->count];
                n->length[i] = n->length[n->count];
            } else {
                ++i;
            }
        }
    }
    // Free the nodes after the first that emptied.
    KeptLockNode* prev = &c->keptLocks;
    while (KeptLockNode* n = prev->next) {
        if (n->count == 0) {
            prev->next = n->next;
            delete n;
        } else {
            prev = n;
        }
    }
}

FileControl* findSharedControl(File* f, Environment* env, int32_t kind,
                               const platform::FileIdentity& identity, uint32_t serial) {
    if (kind != KIND_KEYED && kind != KIND_KEYED2) raiseError(f, kErrBadFileType);
    LockScope guard(env->envLock);
    for (File* g = env->files; g != nullptr; g = g->next) {
        FileControl* c = g->control;
        if (g == f || c == nullptr || g->kind != kind) continue;
        if (c->identity == identity && c->serial == serial) return c;
    }
    return nullptr;
}

bool isSoleUser(Environment* env, const File* f) {
    for (File* g = env->files; g != nullptr; g = g->next)
        if (g != f && g->control == f->control && g->kind == f->kind) return false;
    return true;
}

}  // namespace tnl
