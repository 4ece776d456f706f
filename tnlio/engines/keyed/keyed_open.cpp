// Opening and closing classic keyed files, the password check, transactions
// and the header sweeper thread.
#include <cstring>
#include <memory>

#include "engines/keyed/keyed_file.h"
#include "engines/keyed/keyed_ops_internal.h"
#include "frame/engine_openers.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/record_locks.h"
#include "platform/file_io.h"
#include "platform/wait_limits.h"

namespace tnl::keyed {

namespace {

KeyedFile* K(File* f) {
    return static_cast<KeyedFile*>(f);
}

// Unlinks and frees a File; the FileControl goes with its last user.
void closeForGood(KeyedFile* f) {
    Environment* env = f->env;
    tnl::LockScope scope(env->envLock);
    KeyedControl* c = f->ctl();
    const bool sole = tnl::isSoleUser(env, f);
    tnl::unlinkFile(env, f);
    tnl::freeRestrictValues(f);
    if (sole && c) {
        if (c->flags & tnl::kCtlExclusive)
            tnl::unlockRegion(f, kHeaderLockOffset, kHeaderLockLength, true);
        platform::closeFile(c->fd);
        delete c;
    }
    f->control = nullptr;
    delete f;
}

// Closing takes the header lock and marks the File closing, which makes the sweeper pass it by.
// Inside a transaction the File stays linked, flagged kFileClosedInTx, and endTransaction finishes
// the close after commit or rollback.
int32_t opClose(File* file) {
    KeyedFile* f = K(file);
    KeyedControl* c = f->ctl();
    Environment* env = f->env;
    tnl::LockScope scope(env->envLock);
    // The header lock is taken before kFileClosing is set, so no sweeper pass can be working on
    // this File while the flag changes.
    lockHeader(f);
    f->flags |= tnl::kFileClosing;
    if (env->inTransaction) {
        f->flags |= tnl::kFileClosedInTx;
        unlockHeader(f, false);
        return 0;
    }
    const bool sole = tnl::isSoleUser(env, f);
    // Only the last user of an exclusive control writes out cached blocks and a changed header
    // before it goes away.
    if (sole && (c->flags & tnl::kCtlExclusive)) {
        flushAll(f);
        if (c->flags & kCtlHeaderChanged) writeHeaderNow(f);
        c->flags &= ~kCtlHeaderChanged;
    }
    // The header lock is forced free before the kept record locks are dropped and the File is
    // freed.
    unlockHeader(f, true);
    tnl::releaseKeptLocks(f, -1, 0);
    closeForGood(f);
    return 0;
}

// Rollback uses this to re-read the on-disk header into the control, which discards header changes
// made in memory. A short read raises error 15.
void reloadHeader(KeyedFile* f) {
    KeyedControl* c = f->ctl();
    uint8_t h[kHeaderSize];
    if (platform::readAt(c->fd, h, kHeaderSize, 0) != kHeaderSize) fail(f, 15);
    // When counterCheckMatches rejects the header, the counter-check flag is cleared in the copy,
    // just as openKeyed does.
    if ((h[kHdrFlagsA] & kFlagCounterCheck) && !counterCheckMatches(h))
        h[kHdrFlagsA] &= static_cast<uint8_t>(~kFlagCounterCheck);
    std::memcpy(c->prefix, h, kHeaderSize);
    // autoNumber and counterSeen are refreshed too, so later inserts number from the disk value
    // and optimistic reads compare against the current change counter.
    c->autoNumber = getU32(h + kHdrAutoNumber);
    c->counterSeen = getLE32(h + kHdrChangeCounter);
}

// Commit writes the header with kFlagCommitting set, flushes the blocks, then writes the header
// again with the flag clear. If the process stops between these writes, the flag stays on disk and
// openKeyed takes one off the change counter. Rollback drops the cached blocks and any header
// change instead.
void endTransaction(KeyedFile* f, bool commit) {
    KeyedControl* c = f->ctl();
    enterFileLock(f);
    if (commit) {
        if (c->flags & kCtlChangedInTx) {
            c->prefix[kHdrFlagsB] |= kFlagCommitting;
            writeHeaderNow(f);
            flushAll(f);
            c->prefix[kHdrFlagsB] &= static_cast<uint8_t>(~kFlagCommitting);
            writeHeaderNow(f);
        }
    } else {
        c->flags &= ~kCtlHeaderChanged;
        dropCache(c, false);
        c->dirtyCount = 0;
        if (c->flags & (tnl::kCtlHeaderHeld | kCtlChangedInTx)) reloadHeader(f);
        // The position is reset so the next step cannot follow a path into blocks that were just
        // discarded.
        f->curAddress = 0;
        f->hasCurKey = false;
        f->depth = 0;
    }
    shrinkCache(c);
    c->flags &= ~kCtlChangedInTx;
    // A header lock pinned for the transaction is released here under the file lock.
    if (c->flags & tnl::kCtlHeaderHeld) {
        enterFileLock(f);
        unlockHeader(f, true);
    }
    leaveFileLock(f);
    tnl::releaseKeptLocks(f, -1, 0);
    // This finishes a close that opClose put off because a transaction was open.
    if (f->flags & tnl::kFileClosedInTx) closeForGood(f);
}

int32_t opCommit(File* file) {
    endTransaction(K(file), true);
    return 0;
}

int32_t opRollback(File* file) {
    endTransaction(K(file), false);
    return 0;
}

// One pass of the header sweeper over the Environment's keyed Files.
void sweepOnce(Environment* env) {
    tnl::LockScope scope(env->envLock);
    ++env->activity;
    for (File* g = env->files; g; g = g->next) {
        if (g->kind != 2 || !g->control) continue;
        auto* c = static_cast<KeyedControl*>(g->control);
        if (!(c->flags & (tnl::kCtlHeaderHeld | tnl::kCtlExclusive))) continue;
        // A control is acted on only when an earlier pass has already marked it. A lock held only
        // briefly is therefore left alone.
        if (!(c->flags & tnl::kCtlSweeperMarked)) {
            c->flags |= tnl::kCtlSweeperMarked;
            continue;
        }
        // A positive holdCount means the control is in use right now, so this pass skips it.
        if (c->holdCount.load() > 0) continue;
        auto* f = static_cast<KeyedFile*>(g);
        enterFileLock(f);
        // The flags are checked again under the file lock, since they may have changed after the
        // unlocked test.
        if ((c->flags & (tnl::kCtlHeaderHeld | tnl::kCtlExclusive)) &&
            !(g->flags & tnl::kFileClosing)) {
            try {
                lockHeader(f);
                unlockHeader(f, true);
            } catch (const tnl::RaisedError&) {
                // The sweeper absorbs errors; raiseError released the locks.
                continue;
            }
        }
        leaveFileLock(f);
    }
}

// The thread sleeps three times, 100 per sleep, between passes. It ends as soon as sweeperSleep
// returns false.
void sweeperBody(Environment* env) {
    while (true) {
        for (int i = 0; i < 3; ++i)
            if (!tnl::sweeperSleep(env, 100)) return;
        // The sweeper keeps running inside transactions: a header lock kept
        // lazily by an idle Environment is given up for other processes.
        // Files changed in the transaction are pinned (0x800) and left alone.
        sweepOnce(env);
    }
}

// The password check at open: 0, or 31.
int32_t checkPassword(KeyedFile* f, const char* password, int32_t length) {
    KeyedControl* c = f->ctl();
    std::vector<uint8_t> content;
    // With no protection entry, the file opens freely.
    if (findProtectionEntry(f, content) < 0) return 0;
    auto fields = splitFields(content);
    // An empty third field means no password is set.
    if (fields.size() < 3 || fields[2].empty()) return 0;
    const std::vector<uint8_t>& field3 = fields[2];
    if (fields.size() < 4 || fields[3].size() != 2) return 31;
    // The check value is computed from the third field and the header serial. If the fourth field
    // does not hold exactly that value, the open is refused with 31.
    const uint16_t check =
        passwordCheckValue(field3.data(), static_cast<int>(field3.size()), c->prefix + kHdrSerial);
    if (getU16(fields[3].data()) != check) return 31;
    // The first byte of the stored field is the protection mode. The password bytes follow it.
    const int mode = field3[0];
    // Only the first kPasswordBytesChecked bytes count, on both the stored side and the given
    // side.
    const size_t storedLength = std::min<size_t>(field3.size() - 1, kPasswordBytesChecked);
    const size_t givenLength =
        password ? std::min<size_t>(static_cast<size_t>(std::max(length, 0)), kPasswordBytesChecked)
                 : 0;
    std::vector<uint8_t> given = buildPasswordField(reinterpret_cast<const uint8_t*>(password),
                                                    static_cast<int>(givenLength), mode);
    // A null or empty password never matches. On a mismatch the no-open modes refuse with 31, the
    // read-only modes open read-only, and any other mode opens normally.
    const bool match = givenLength > 0 && givenLength == storedLength &&
                       std::memcmp(given.data() + 1, field3.data() + 1, storedLength) == 0;
    if (!match) {
        if (mode == kProtectNoOpen || mode == kProtectNoOpenCiphered) return 31;
        if (mode == kProtectReadOnly || mode == kProtectReadOnlyCiphered)
            f->flags |= tnl::kFileReadOnly;
    }
    // In the ciphered modes a cipher is attached if none exists yet. The cache is then dropped, so
    // blocks already cached are read again through the cipher.
    if ((mode == kProtectNoOpenCiphered || mode == kProtectReadOnlyCiphered) && !c->cipher) {
        c->cipher = std::make_unique<BlockCipher>();
        dropCache(c, true);
    }
    // A two-byte second field sets pswdMode.
    if (fields.size() >= 2 && fields[1].size() == 2)
        f->pswdMode = static_cast<int16_t>(getU16(fields[1].data()));
    return 0;
}

}  // namespace

// The table starts as kUnsupportedOps, so any slot not assigned here keeps that table's handler.
const FileOps kKeyedOps = [] {
    FileOps ops = tnl::kUnsupportedOps;
    ops.close = opClose;
    ops.dict = opDict;
    ops.seek = opSeek;
    ops.write = opWrite;
    ops.remove = opRemove;
    ops.setpos = opSetpos;
    ops.getpos = opGetpos;
    ops.commitTX = opCommit;
    ops.rollbackTX = opRollback;
    ops.read = opRead;
    ops.rawReadMode = opRawReadMode;
    ops.unlockRecord = opUnlockRecord;
    ops.getKey = opGetKey;
    ops.keyAdjust = opKeyAdjust;
    ops.dictAdd = opDictAdd;
    ops.lockHeader = opLockHeader;
    ops.unlockHeader = opUnlockHeader;
    ops.dropKey = opDropKey;
    ops.restrictedRead = opRestrictedRead;
    ops.setPassword = opSetPassword;
    ops.fileMode = opFileMode;
    return ops;
}();

}  // namespace tnl::keyed

namespace tnl {

File* openKeyed(const OpenRequest& rq, int32_t* err) {
    using namespace tnl::keyed;
    Environment* env = rq.env;
    int fd = rq.fd;
    auto report = [&](int32_t n) -> File* {
        if (err) *err = n;
        return nullptr;
    };
    // openKeyed owns rq.fd, so every failure path below closes it or passes it to a control. If
    // even a full header cannot be read, the open fails with 5.
    uint8_t prefix[kPrefixSize] = {};
    const ssize_t got = platform::readAt(fd, prefix, kPrefixSize, 0);
    if (got < kHeaderSize) {
        platform::closeFile(fd);
        return report(5);
    }
    // When the key table continues past the first header-size block and that block is not complete
    // yet, the read is retried, with 50 ms sleeps between tries. If the data never arrives, the
    // open fails with 1.
    if ((prefix[kHdrFlagsA] & kFlagKeyTableContinues) && got < kPrefixSize) {
        ssize_t more = -1;
        const int64_t tries = platform::scaledCount(40);  // 40 tries, 50 ms apart
        for (int64_t i = 0; i < tries && more != kHeaderSize; ++i) {
            more = platform::readAt(fd, prefix + kHeaderSize, kHeaderSize, kHeaderSize);
            if (more != kHeaderSize) platform::sleepMs(50);
        }
        if (more != kHeaderSize) {
            platform::closeFile(fd);
            return report(1);
        }
    }
    if ((prefix[kHdrFlagsA] & kFlagCounterCheck) && !counterCheckMatches(prefix))
        prefix[kHdrFlagsA] &= static_cast<uint8_t>(~kFlagCounterCheck);
    // A kCommitting flag found on disk means a commit stopped between its two header writes. The
    // change counter is set back by one and the flag is cleared in the copy.
    if (prefix[kHdrFlagsB] & kFlagCommitting) {
        putLE32(prefix + kHdrChangeCounter, getLE32(prefix + kHdrChangeCounter) - 1);
        prefix[kHdrFlagsB] &= static_cast<uint8_t>(~kFlagCommitting);
    }
    auto control = std::make_unique<KeyedControl>();
    if (int32_t e = deriveFormat(control.get(), prefix)) {
        platform::closeFile(fd);
        return report(e);
    }
    auto* f = new KeyedFile;
    f->env = env;
    f->kind = 2;
    f->ops = &kKeyedOps;
    f->writable = rq.writable ? 1 : 0;
    // Open flag 0x200 makes this File read-only.
    if (rq.openFlags & 0x200) f->flags |= tnl::kFileReadOnly;
    bool linked = false;
    try {
        tnl::LockScope scope(env->envLock);
        platform::FileIdentity identity;
        platform::identityOf(fd, identity);
        const uint32_t serial = getU32(prefix + kHdrSerial);
        // A control that is already open is matched by file identity and header serial.
        FileControl* shared = tnl::findSharedControl(f, env, 2, identity, serial);
        if (shared && (rq.openFlags & 0x400)) {
            // The file is open already (in this Environment): it cannot be
            // had exclusively, as a deny-read/write open is refused then.
            platform::closeFile(fd);
            delete f;
            return report(1);
        }
        // This File shares the existing control, and its own descriptor is closed. Setting fd to
        // -1 records that it is no longer owned here, so the catch block does not close it again.
        // The unused control is freed when the unique_ptr goes out of scope.
        if (shared) {
            f->control = shared;
            platform::closeFile(fd);
            fd = -1;
        } else {
            KeyedControl* c = control.release();
            c->fd = fd;
            c->osHandle = fd;
            refreshSegmentSize(c);
            std::strncpy(c->path, rq.path ? rq.path : "", sizeof c->path - 1);
            c->identity = identity;
            c->kind = 2;
            c->serial = serial;
            c->counterSeen = getLE32(prefix + kHdrChangeCounter);
            c->lazyCountdown = env->mode1.load() ? kLazyReleaseCount : 0;
            f->control = c;
            fd = -1;
            // Flag 0x400 takes the header lock region for the control's whole life. If that region
            // cannot be locked, everything is undone and the open fails with 38.
            if (rq.openFlags & 0x400) {
                // An exclusive open owns the header for its whole life.
                if (tnl::lockRegion(f, kHeaderLockOffset, kHeaderLockLength, true) != 0) {
                    f->control = nullptr;
                    platform::closeFile(c->fd);
                    delete c;
                    delete f;
                    return report(38);
                }
                c->flags |= tnl::kCtlExclusive;
            }
        }
        // From linking on, failures go through closeForGood, which also unlinks the File.
        tnl::linkFile(env, f);
        linked = true;
        // The sweeper is started once per Environment in mode1. The open waits up to 20 × 50 ms =
        // 1 s for it to report that it has started.
        if (env->mode1.load() && !env->sweeperRunning.load()) {
            tnl::startSweeper(env, sweeperBody);
            for (int i = 0; i < 20 && !env->sweeperStarted.load(); ++i) platform::sleepMs(50);
        }
        // The password is checked under the header lock. A refusal closes the File with the
        // check's error number.
        lockHeader(f);
        const int32_t pw = checkPassword(f, rq.password, rq.passwordLength);
        unlockHeader(f, false);
        if (pw != 0) {
            tnl::releaseKeptLocks(f, -1, 0);
            closeForGood(f);
            return report(pw);
        }
        return f;
    } catch (const tnl::RaisedError& e) {
        if (fd >= 0) platform::closeFile(fd);
        if (linked) {
            closeForGood(f);
        } else {
            if (f->control) {
                platform::closeFile(f->control->fd);
                delete f->control;
            }
            delete f;
        }
        return report(e.number);
    }
}

}  // namespace tnl
