/*
 * Implements the per-File lock over the FileControl's shared mutex, the Environment's singly
 * linked File list, and cleanup of filter buffers and engine memory. Each File records its own
 * owning thread and depth, while FileControl.holdCount counts holds across every File on that
 * control; only the outermost enter locks the mutex and only the last leave unlocks it.
 */
#include "frame/file.h"

#include <cstdlib>
#include <new>

#include "frame/environment.h"
#include "frame/errors.h"

FileControl::~FileControl() {
    // The close export frees bulkBuffer itself and then sets it to null, so this check keeps the
    // buffer from being freed twice.
    if (bulkBuffer != nullptr && freeBulkBuffer != nullptr) freeBulkBuffer(bulkBuffer);
}

File::~File() {
    tnl::freeRestrictValues(this);
}

namespace tnl {

void enterFileLock(File* f) {
    FileControl* c = f->control;
    // When the owner is the calling thread, the depth and count only go up; the mutex is locked
    // once per outermost hold.
    if (f->lockOwner.load(std::memory_order_acquire) == std::this_thread::get_id()) {
        ++f->lockDepth;
        ++c->holdCount;
        return;
    }
    c->mutex.lock();
    f->lockDepth = 1;
    ++c->holdCount;
    f->lockOwner.store(std::this_thread::get_id(), std::memory_order_release);
}

void leaveFileLock(File* f) {
    // When another thread owns the lock, or it was already dropped, this returns without touching
    // holdCount or the mutex.
    if (!fileLockHeldByCaller(f) || f->lockDepth <= 0) return;
    --f->control->holdCount;
    if (--f->lockDepth > 0) return;
    f->lockOwner.store(std::thread::id(), std::memory_order_release);
    f->control->mutex.unlock();
}

bool fileLockHeldByCaller(const File* f) {
    return f->lockOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void collapseFileLock(File* f) {
    if (!fileLockHeldByCaller(f) || f->lockDepth <= 1) return;
    // For example, depth 3 removes 2 from holdCount and leaves a depth of 1.
    f->control->holdCount -= f->lockDepth - 1;
    f->lockDepth = 1;
}

void linkFile(Environment* env, File* f) {
    f->env = env;
    f->next = env->files;
    env->files = f;
    ++env->fileCount;
}

void unlinkFile(Environment* env, File* f) {
    // Walking a pointer-to-pointer unlinks the head or a middle File the same way; a File not in
    // the list changes nothing.
    for (File** p = &env->files; *p != nullptr; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            f->next = nullptr;
            --env->fileCount;
            ++env->activity;
            Registry::instance().unregisterFile(f);
            return;
        }
    }
}

void freeRestrictValues(File* f) {
    for (auto& r : f->restrict) {
        std::free(r.value);
        r.value = nullptr;
        r.valueCapacity = 0;
    }
}

void* allocateZeroed(File* f, size_t size) {
    // A size of 0 asks for 1 byte, so a null result can only mean that memory ran out.
    void* p = std::calloc(1, size == 0 ? 1 : size);
    if (p == nullptr) raiseError(f, kErrNoMemory);
    return p;
}

}  // namespace tnl
