// Exported record calls: each checks the handle, sets the recovery point and
// calls one slot of the File's operation table.
#include "frame/api_entry.h"
#include "frame/environment.h"
#include "tnlio.h"

using tnl::callSlot;
using tnl::checkWritable;

extern "C" {

// ZD_NO_FILE, which is what a failed open returns, closes as success; a null handle answers -1.
// The Environment is read before the call so that the same envLock is left afterwards, and it is
// held because closing changes the Environment's File list.
TNLIO_API int32_t ZDK_close(ZDFile* f) {
    if (f == ZD_NO_FILE) return 0;
    if (f == nullptr) return -1;
    Environment* env = f->env;
    if (env != nullptr) env->envLock.enter();
    const int32_t rc = callSlot(f, [&] {
        FileControl* c = f->control;
        // The bulk buffer is freed through its own freer and then set to null, so the FileControl
        // destructor does not free it again.
        if (c != nullptr && c->bulkBuffer != nullptr) {
            if (c->freeBulkBuffer != nullptr) c->freeBulkBuffer(c->bulkBuffer);
            c->bulkBuffer = nullptr;
        }
        return f->ops->close(f);
    });
    if (env != nullptr) env->envLock.leave();
    return rc;
}

TNLIO_API int32_t ZDK_ExtReadDirect(ZDFile* f, void* buffer, int32_t bufferLength,
                                    int32_t readFlags, int32_t offset, int32_t address) {
    // ZDK_read is this call with offset and address both 0.
    return callSlot(
        f, [&] { return f->ops->read(f, buffer, bufferLength, readFlags, offset, address); });
}

TNLIO_API int32_t ZDK_read(ZDFile* f, void* buffer, int32_t bufferLength, int32_t readFlags) {
    return ZDK_ExtReadDirect(f, buffer, bufferLength, readFlags, 0, 0);
}

TNLIO_API int32_t ZDK_ExtWrite(ZDFile* f, const void* record, int32_t recordLength, const void* key,
                               int32_t keyLength, int32_t writeMode, int32_t position) {
    return callSlot(f, [&] {
        // These checks run inside callSlot, so an error they raise is caught at the recovery point
        // and becomes the result. A negative length stops before the engine is reached.
        checkWritable(f);
        if (recordLength < 0) tnl::raiseError(f, tnl::kErrRecordSize);
        return f->ops->write(f, record, recordLength, key, keyLength, writeMode, position);
    });
}

TNLIO_API int32_t ZDK_insert(ZDFile* f, const void* record, int32_t recordLength, const void* key,
                             int32_t keyLength) {
    // Insert, update and write differ only in the write mode passed: insert only, replace only, or
    // either one, each at position 0.
    return ZDK_ExtWrite(f, record, recordLength, key, keyLength, ZD_WRITE_INSERT, 0);
}

TNLIO_API int32_t ZDK_update(ZDFile* f, const void* record, int32_t recordLength, const void* key,
                             int32_t keyLength) {
    return ZDK_ExtWrite(f, record, recordLength, key, keyLength, ZD_WRITE_REPLACE, 0);
}

TNLIO_API int32_t ZDK_write(ZDFile* f, const void* record, int32_t recordLength, const void* key,
                            int32_t keyLength) {
    return ZDK_ExtWrite(f, record, recordLength, key, keyLength, ZD_WRITE_EITHER, 0);
}

TNLIO_API int32_t ZDK_remove(ZDFile* f, const void* key, int32_t keyLength) {
    return callSlot(f, [&] {
        checkWritable(f);
        // The engine's fourth argument is always 0 from this export.
        return f->ops->remove(f, key, keyLength, 0);
    });
}

TNLIO_API int32_t ZDK_seek(ZDFile* f, const void* key, int32_t keyLength, int32_t keyNumber) {
    return callSlot(f, [&] { return f->ops->seek(f, key, keyLength, keyNumber); });
}

TNLIO_API int32_t ZDK_getpos(ZDFile* f) {
    return callSlot(f, [&] { return f->ops->getpos(f); });
}

TNLIO_API int32_t ZDK_setpos(ZDFile* f, int32_t address) {
    return callSlot(f, [&] { return f->ops->setpos(f, address); });
}

TNLIO_API int32_t ZDK_GetKey(ZDFile* f, void* buffer, int32_t bufferLength, int32_t keyNumber) {
    return callSlot(f, [&] { return f->ops->getKey(f, buffer, bufferLength, keyNumber); });
}

TNLIO_API int32_t ZDK_keyadjust(ZDFile* f, void* key, int32_t keyLength, int32_t keyNumber) {
    return callSlot(f, [&] { return f->ops->keyAdjust(f, key, keyLength, keyNumber); });
}

TNLIO_API int32_t ZDK_UnlockRecord(ZDFile* f, int32_t address) {
    return callSlot(f, [&] { return f->ops->unlockRecord(f, address); });
}

TNLIO_API int32_t ZDK_dict(ZDFile* f, int32_t entry, void* buffer, int32_t bufferLength) {
    return callSlot(f, [&] { return f->ops->dict(f, entry, buffer, bufferLength); });
}

TNLIO_API int32_t ZDK_dict_add(ZDFile* f, int32_t entry, const void* data, int32_t length) {
    return callSlot(f, [&] {
        checkWritable(f);
        return f->ops->dictAdd(f, entry, data, length);
    });
}

TNLIO_API int32_t ZDK_RawReadMode(ZDFile* f, int32_t mode) {
    return callSlot(f, [&] { return f->ops->rawReadMode(f, mode); });
}

TNLIO_API int32_t ZDK_SetPswd(ZDFile* f, const char* password, int32_t length,
                              int32_t protectionMode) {
    // These checks run before callSlot, so a bad handle, a non-keyed kind or a missing hook
    // answers -1 without setting the File's error number.
    if (!tnl::validFileHandle(f)) return -1;
    if ((f->kind != KIND_KEYED && f->kind != KIND_KEYED2) || f->ops->setPassword == nullptr)
        return -1;
    return callSlot(f, [&] {
        checkWritable(f);
        return f->ops->setPassword(f, password, length, protectionMode);
    });
}

TNLIO_API int32_t ZDK_geterrno(ZDFile* f) {
    // An invalid handle answers the bad-handle error code itself, because there is no File in
    // which to store it.
    if (!tnl::validFileHandle(f)) return tnl::kErrBadHandle;
    return f->errorNumber;
}

TNLIO_API const char* ZDK_strerr(ZDFile* f) {
    if (!tnl::validFileHandle(f)) return tnl::errorMessage(tnl::kErrBadHandle);
    return tnl::errorMessage(f->errorNumber);
}

}  // extern "C"
