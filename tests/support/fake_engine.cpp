/*
 * Supplies a fake engine whose open, read, write, commit, rollback, header unlock and close
 * entries record calls into a shared list and can be told to fail. Files opened on the same
 * physical file share one FileControl, found by identity, and a close made inside a transaction is
 * deferred until commit or rollback ends it. FakeEngineScope installs openFake for every opener
 * and restores the previous table on destruction.
 */
#include "fake_engine.h"

#include <mutex>
#include <new>

#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/record_locks.h"
#include "platform/file_io.h"

namespace tnl::test {

std::vector<std::string>& fakeCalls() {
    // A function-local static exists on first use, whatever order static objects are built in.
    static std::vector<std::string> calls;
    return calls;
}

void recordCall(std::string call) {
    // The mutex serialises appends from several threads.
    static std::mutex m;
    std::lock_guard<std::mutex> guard(m);
    fakeCalls().push_back(std::move(call));
}

namespace {

int32_t fakeClose(File* f) {
    Environment* env = f->env;
    recordCall("close:" + std::to_string(f->id));
    // Inside a transaction the file is only marked, and fakeEndTx finishes the close later.
    if (env->inTransaction) {
        f->flags |= kFileClosedInTx;
        return 0;
    }
    releaseKeptLocks(f, -1, 0);
    releaseRecordLock(f);
    // Sole use is checked while f is still linked; only the last user closes the descriptor and
    // frees the shared control.
    const bool sole = isSoleUser(env, f);
    unlinkFile(env, f);
    if (sole) {
        platform::closeFile(f->control->fd);
        delete f->control;
    }
    delete f;
    return 0;
}

int32_t fakeRead(File* f, void*, int32_t length, int32_t, int32_t, int32_t) {
    // The exception is thrown before the call is recorded.
    if (static_cast<FakeFile*>(f)->throwBadAlloc) throw std::bad_alloc();
    recordCall("read");
    return length;
}

int32_t fakeEndTx(File* f, const char* what) {
    auto* ff = static_cast<FakeFile*>(f);
    recordCall(std::string(what) + ":" + std::to_string(f->id));
    if (ff->failCommitWith != 0) raiseError(f, ff->failCommitWith);
    // A close deferred during the transaction runs now, with the mark cleared first.
    if (f->flags & kFileClosedInTx) {
        f->flags &= ~kFileClosedInTx;
        return fakeClose(f);
    }
    return 0;
}

int32_t fakeCommit(File* f) {
    return fakeEndTx(f, "commit");
}
int32_t fakeRollback(File* f) {
    return fakeEndTx(f, "rollback");
}
int32_t fakeUnlockHeader(File* f, int32_t, int32_t) {
    leaveFileLock(f);
    return 0;
}
int32_t fakeWrite(File* f, const void*, int32_t length, const void*, int32_t, int32_t, int32_t) {
    recordCall("write");
    FileLockScope lock(f);
    if (length == 999) raiseError(f, kErrDuplicateKey);  // fail while holding the fileLock
    return 0;
}

const FileOps& fakeOps() {
    // The table starts from kUnsupportedOps and replaces six entries, built once on first call.
    static FileOps ops = [] {
        FileOps o = kUnsupportedOps;
        o.close = fakeClose;
        o.read = fakeRead;
        o.commitTX = fakeCommit;
        o.rollbackTX = fakeRollback;
        o.unlockHeader = fakeUnlockHeader;
        o.write = fakeWrite;
        return o;
    }();
    return ops;
}

}  // namespace

File* openFake(const OpenRequest& r, int32_t* err) {
    auto* f = new FakeFile();
    f->openedPath = r.path;
    f->kind = KIND_KEYED;
    f->writable = r.writable ? 1 : 0;
    // Bit 0x200 of openFlags maps to kFileReadOnly.
    if (r.openFlags & 0x200) f->flags |= kFileReadOnly;
    f->ops = &fakeOps();
    platform::FileIdentity id;
    if (r.fd >= 0) platform::identityOf(r.fd, id);
    // When another open file has the same identity its control is reused and this descriptor
    // closed; without a descriptor a new control with fd -1 is made.
    FileControl* shared = r.fd >= 0 ? findSharedControl(f, r.env, KIND_KEYED, id, 0) : nullptr;
    if (shared != nullptr) {
        platform::closeFile(r.fd);
        f->control = shared;
    } else {
        auto* c = new FileControl();
        c->fd = r.fd;
        c->osHandle = r.fd;
        c->identity = id;
        c->kind = KIND_KEYED;
        f->control = c;
    }
    recordCall("open:" + std::string(r.path));
    // linkFile runs under the environment lock.
    LockScope guard(r.env->envLock);
    linkFile(r.env, f);
    (void)err;
    return f;
}

// The previous table is saved before all five entries are replaced, and the call list is cleared.
FakeEngineScope::FakeEngineScope() : saved_(engineOpeners()) {
    engineOpeners() = EngineOpeners{openFake, openFake, openFake, openFake, openFake};
    fakeCalls().clear();
}

FakeEngineScope::~FakeEngineScope() {
    engineOpeners() = saved_;
}

}  // namespace tnl::test
