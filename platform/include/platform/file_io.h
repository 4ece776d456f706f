// Descriptor-level file access with 64-bit offsets, always binary.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tnl::platform {

enum class OpenResult { Ok, NotFound, AccessDenied, Failed, Busy };

struct OpenedFile {
    int fd = -1;
    OpenResult result = OpenResult::Failed;
    int sysErrno = 0;
};

// Opens an existing file for reading, or reading and writing.  `exclusive`
// emulates a deny-read/write share mode: it fails with Busy when another
// exclusive opener holds the file and otherwise keeps an exclusive reservation
// (a lock on one reserved byte) for as long as the descriptor stays open.
OpenedFile openExisting(const std::string& path, bool writable, bool exclusive);

// Creates a new file (fails when it exists unless `truncate`), read-write.
OpenedFile createFile(const std::string& path, bool truncate, unsigned mode = 0644);

void closeFile(int fd);

// Full reads and writes at an absolute offset.  readAt returns the number of
// bytes read (short only at end of file) or -1; writeAt returns false when not
// every byte was written.
ssize_t readAt(int fd, void* buffer, size_t length, uint64_t offset);
bool writeAt(int fd, const void* buffer, size_t length, uint64_t offset);
bool syncFile(int fd);
bool truncateFile(int fd, uint64_t length);

// Size of the file, or -1.
int64_t fileSize(int fd);

// Identity of the physical file behind a descriptor (device and inode).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool identityOf(int fd, FileIdentity& out);

// The system's mode word for a path (st_mode), or false when it cannot be read.
bool statMode(const std::string& path, uint32_t& mode);
bool exists(const std::string& path);

}  // namespace tnl::platform
