// Transactions are per Environment: every File of the Environment takes part.
#include "frame/api_entry.h"
#include "frame/engine_openers.h"
#include "frame/environment.h"
#include "tnlio.h"

namespace {

enum class TxEnd { Commit, Rollback };

// Calls commitTX or rollbackTX on every File in list order until one fails.
// Files whose engine has no transactions (error 5) are skipped.  The next File
// is taken before each call: a File closed during the transaction is freed by
// the call.
int32_t endTransaction(Environment* env, TxEnd which) {
    if (env == nullptr) return -1;
    if (!env->inTransaction) return ZD_RESULT_TX_NONE;
    if (env->connection != nullptr) {
        const int32_t rc = tnl::remoteTransaction(env, which == TxEnd::Commit ? 1 : 2);
        (void)rc;  // the local bookkeeping is done in any case
    }
    tnl::LockScope guard(env->envLock);
    env->inTransaction = 0;
    File* f = env->files;
    while (f != nullptr) {
        File* next = f->next;
        const int32_t rc = tnl::guarded(f, [&] {
            return which == TxEnd::Commit ? f->ops->commitTX(f) : f->ops->rollbackTX(f);
        });
        // guarded() may have released envLock on the way out of an error.
        if (!env->envLock.ownedByCaller()) env->envLock.enter();
        if (rc == -1) {
            // An engine without transactions answers 5: skip it, not a failure.
            bool stillOpen = false;
            for (File* g = env->files; g != nullptr; g = g->next) stillOpen |= g == f;
            if (!stillOpen || f->errorNumber != tnl::kErrBadFileType) return -1;
        }
        f = next;
    }
    return 0;
}

}  // namespace

extern "C" {

TNLIO_API int32_t ZDK_BeginTX(ZDEnv* env) {
    if (env == nullptr) return -1;
    // The test and the change happen under one hold of envLock, so that of
    // two threads beginning at once exactly one gets 0.
    tnl::LockScope guard(env->envLock);
    if (env->inTransaction) return ZD_RESULT_TX_ACTIVE;
    if (env->connection != nullptr) tnl::remoteTransaction(env, 0);
    env->inTransaction = 1;
    return 0;
}

TNLIO_API int32_t ZDK_CommitTX(ZDEnv* env) {
    return endTransaction(env, TxEnd::Commit);
}

TNLIO_API int32_t ZDK_RollbackTX(ZDEnv* env) {
    return endTransaction(env, TxEnd::Rollback);
}

}  // extern "C"
