/*
 * Maps error numbers to fixed messages and carries an error out of an engine. raiseError releases
 * every lock the calling thread holds through the File, stores the number in the File, then throws
 * RaisedError for the handler of the exported call. releaseThreadLocks is the same release, also
 * used by that handler when memory runs out.
 */
#include "frame/errors.h"

#include "frame/environment.h"
#include "frame/file.h"

namespace tnl {

namespace {

// Index = error number.  Number 25 is reserved and has no message.
constexpr const char* kMessages[46] = {
    "Okay",
    "Can't open data file",
    "Bad file handle number",
    "Invalid key specified",
    "End of file reached",
    "Bad file type -- Not a KEYED file",
    "Key number invalid",
    "Length invalid",
    "No system memory available",
    "File error : Offset error",
    "File error : Read of key buffer failed",
    "File error : Key header address invalid",
    "File error : Key size invalid",
    "File error : Record size invalid",
    "File error : Seek failed",
    "File error : Read failed",
    "File error : Truncated read",
    "Bad internal function code",
    "File type is indexed",
    "Write command failed",
    "Keyed Io returned bad address",
    "Deleted record chain corrupted",
    "No EOF marker found in keyed file",
    "File header or record busy -- retry later",
    "File full",
    nullptr,
    "Duplicate key not allowed",
    "File error : Record length invalid",
    "File error : Invalid Segment number",
    "Unable to access Indexed file header",
    "File error : Decompression failed",
    "File error : Password Incorrect",
    "Bad record offset",
    "File does not exist",
    "Unknown operator in restrict routine",
    "Access Violation: File is in Read Only mode",
    "Begin transaction without ending previous transaction",
    "Rollback/Commit without Begin transaction",
    "File header is busy -- retry later",
    "Required information missing",
    "Views object version wrong",
    "File error : Incorrect buffer contents",
    "No more file handles available (too many open files)",
    "Network error",
    "Version mismatch",
    "Logon failed",
};

}  // namespace

const char* errorMessage(int32_t number) {
    // Accepts numbers 0 to 45 with a message. For example, 25 (reserved) and 48 (kErrNoCatalog)
    // both give "Unknown error".
    if (number < 0 || number > 45 || kMessages[number] == nullptr) return "Unknown error";
    return kMessages[number];
}

void releaseThreadLocks(File* f) {
    // releaseAll drops envLock at every depth the thread holds it.
    if (f->env != nullptr) f->env->envLock.releaseAll();
    if (f->control != nullptr && fileLockHeldByCaller(f)) {
        // The header is unlocked only when the caller holds fileLock.
        collapseFileLock(f);
        try {
            f->ops->unlockHeader(f, 1, 0);
        } catch (...) {
            // The release itself failed; the lock is still dropped below.
        }
        while (fileLockHeldByCaller(f)) leaveFileLock(f);
    }
}

void raiseError(File* file, int32_t number) {
    if (file == nullptr) throw RaisedError{number};
    file->errorNumber = -1;
    releaseThreadLocks(file);
    // The number is stored only after the release, so anything written to errorNumber during the
    // release is replaced.
    file->errorNumber = number;
    throw RaisedError{number};
}

}  // namespace tnl
