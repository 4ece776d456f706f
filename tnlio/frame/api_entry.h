// The recovery point of every exported File call: handle check, error 2 for a
// File closed inside a transaction, the lock-requested bit cleared, then the
// engine's slot; an error raised anywhere below returns -1 with the number in
// the File and no lock held.
#pragma once

#include <cstdint>
#include <new>

#include "frame/errors.h"
#include "frame/file.h"

namespace tnl {

inline bool validFileHandle(const File* f) {
    return f != nullptr && f != reinterpret_cast<const File*>(static_cast<intptr_t>(-1));
}

// Runs body() under the File's recovery point; body returns the call's result.
template <typename Body>
int32_t guarded(File* f, Body&& body) {
    try {
        return body();
    } catch (const RaisedError&) {
        return -1;
    } catch (const std::bad_alloc&) {
        releaseThreadLocks(f);
        f->errorNumber = kErrNoMemory;
        return -1;
    }
}

template <typename Body>
int32_t callSlot(File* f, Body&& body) {
    if (!validFileHandle(f)) return -1;
    return guarded(f, [&] {
        if (f->flags & kFileClosedInTx) raiseError(f, kErrBadHandle);
        if (f->control != nullptr) f->control->flags &= ~kCtlLockRequested;
        return body();
    });
}

// The checks every change makes before its slot: write access, the password's
// read-only limit.
inline void checkWritable(File* f) {
    if (f->writable == 0) raiseError(f, kErrReadOnly);
    if (f->flags & kFileReadOnly) raiseError(f, kErrWriteFailed);
}

// Opens a File (the dispatcher); null with *err set on failure.
File* openFile(Environment* env, const char* path, const char* password, int32_t passwordLength,
               uint16_t openFlags, int32_t* err);

}  // namespace tnl
