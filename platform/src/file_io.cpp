/*
 * Opens, reads, writes and queries files by descriptor, mapping open failures from errno to
 * OpenResult through classify. openExisting rejects directories, then applies the reserved-byte
 * check from the byte-range lock code, so an exclusive reservation lasts exactly as long as its
 * descriptor stays open. readAt and writeAt loop over pread and pwrite until the full length is
 * handled, retrying after EINTR.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_range_lock.h"

namespace tnl::platform {

namespace {

OpenResult classify(int err) {
    switch (err) {
        case ENOENT:
        // ENOTDIR means some component of the path is not a directory, so the file cannot exist
        // there.
        case ENOTDIR:
            return OpenResult::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return OpenResult::AccessDenied;
        default:
            return OpenResult::Failed;
    }
}

}  // namespace

OpenedFile openExisting(const std::string& path, bool writable, bool exclusive) {
    OpenedFile out;
    // O_CLOEXEC stops the descriptor, and the open-file-description lock it may carry, from
    // surviving into programs started with exec.
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        out.sysErrno = errno;
        out.result = classify(errno);
        return out;
    }
    struct stat st {};
    // A directory can be opened read-only, so it is rejected here as Failed, with sysErrno left at
    // 0.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        out.result = OpenResult::Failed;
        return out;
    }
    // Every opener checks the reserved byte so that an exclusive open keeps
    // the others out; an exclusive opener also takes it.
    if (rangeLockedByOther(fd, kExclusiveReservedByte, 1) ||
        (exclusive && !tryLockRange(fd, kExclusiveReservedByte, 1))) {
        ::close(fd);
        out.result = OpenResult::Busy;
        return out;
    }
    out.fd = fd;
    out.result = OpenResult::Ok;
    return out;
}

OpenedFile createFile(const std::string& path, bool truncate, unsigned mode) {
    OpenedFile out;
    // Without truncate, O_EXCL turns an existing file into EEXIST, which classify reports as
    // Failed.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        out.sysErrno = errno;
        out.result = classify(errno);
        return out;
    }
    out.fd = fd;
    out.result = OpenResult::Ok;
    return out;
}

void closeFile(int fd) {
    if (fd >= 0) ::close(fd);
}

ssize_t readAt(int fd, void* buffer, size_t length, uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero return means end of file, so the count so far is returned, possibly short of
        // length.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeAt(int fd, const void* buffer, size_t length, uint64_t offset) {
    const auto* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that makes no progress would repeat forever, so it counts as failure.
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool syncFile(int fd) {
    // fdatasync flushes the data and the metadata needed to read it back, such as the size, but
    // not timestamps.
    return ::fdatasync(fd) == 0;
}

bool truncateFile(int fd, uint64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

int64_t fileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

bool identityOf(int fd, FileIdentity& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return true;
}

bool statMode(const std::string& path, uint32_t& mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tnl::platform
