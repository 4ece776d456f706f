#include "platform/byte_range_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace tnl::platform {

namespace {

struct flock makeLock(short type, uint64_t offset, uint64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required for open-file-description locks
    return fl;
}

bool setLock(int fd, short type, uint64_t offset, uint64_t length) {
    struct flock fl = makeLock(type, offset, length);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool tryLockRange(int fd, uint64_t offset, uint64_t length) {
    if (setLock(fd, F_WRLCK, offset, length)) return true;
    // A descriptor opened read-only cannot hold a write lock (EBADF); a read
    // lock still excludes every writer, which is what a reader's lock is for.
    if (errno == EBADF) return setLock(fd, F_RDLCK, offset, length);
    return false;
}

bool unlockRange(int fd, uint64_t offset, uint64_t length) {
    return setLock(fd, F_UNLCK, offset, length);
}

bool rangeLockedByOther(int fd, uint64_t offset, uint64_t length) {
    struct flock fl = makeLock(F_WRLCK, offset, length);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace tnl::platform
