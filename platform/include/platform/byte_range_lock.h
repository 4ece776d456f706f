// Byte-range locks shared with other processes (the runtime).
//
// These are open-file-description locks: they belong to the open descriptor,
// so two descriptors of one process conflict with each other, while two users
// of the same descriptor never do, and closing some other descriptor of the
// file does not drop them.  Classic per-process POSIX locks would break all
// three properties and are never used here.
#pragma once

#include <cstdint>

namespace tnl::platform {

// The Windows design places locks in the upper half of a 64-bit range for
// files with 64-bit offsets (offset high 0x80000000).  That value does not fit
// a signed off_t, so those locks live at 2^62 + p instead.
inline constexpr uint64_t kLockBase32 = 0x80000000ull;
inline constexpr uint64_t kLockBase64 = 1ull << 62;

// The byte that an exclusive open reserves for as long as it is open.
inline constexpr uint64_t kExclusiveReservedByte = 0x7FFFFFFFull;

// One non-blocking attempt at an exclusive lock; true when it was granted.
bool tryLockRange(int fd, uint64_t offset, uint64_t length);
// Releases a range held through this descriptor.
bool unlockRange(int fd, uint64_t offset, uint64_t length);
// True when some other open description holds a lock that overlaps the range.
bool rangeLockedByOther(int fd, uint64_t offset, uint64_t length);

}  // namespace tnl::platform
