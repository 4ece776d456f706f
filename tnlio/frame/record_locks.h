// Byte-range locking shared by the keyed, keyed version 2 and indexed engines:
// the header lock region, record locks with their back-off, kept record locks,
// and the lookup of a FileControl that another File of the Environment shares.
#pragma once

#include <cstdint>
#include <string>

#include "frame/file.h"

namespace tnl {

// Tries the region [lockBase + p, +length) once.  With `header` set it follows
// the header rules (read-only and writable holders, flags 0x1000 / 0x2000).
// Returns 0 when held, 1 when busy.
int32_t lockRegion(File* f, int64_t p, int32_t length, bool header);
void unlockRegion(File* f, int64_t p, int32_t length, bool header);

// Locks a record (address, length) for the current call: 0 or 23.  Waits with
// the 10/20/40/80 ms back-off up to the 60 s limit unless mode 3 bit 2 asks
// for an immediate failure.
int32_t lockRecord(File* f, int64_t address, int32_t length);
// As lockRecord, raising the error instead of returning it.
void lockRecordChecked(File* f, int64_t address, int32_t length);
// Releases the record lock held for the current call, if any.
void releaseRecordLock(File* f);
// Moves the current record lock onto the kept list (transactions, locking reads).
void keepRecordLock(File* f);
// Releases kept locks: -1 all, 0 the File's current record (currentAddress).
void releaseKeptLocks(File* f, int64_t address, int64_t currentAddress);
bool isKept(const FileControl* c, int64_t address);

// The FileControl of another File of the Environment on the same physical
// file (same kind, device, inode and header serial), or null.  Raises 5 for
// kinds other than 2 and 21.  Caller holds envLock.
FileControl* findSharedControl(File* f, Environment* env, int32_t kind,
                               const platform::FileIdentity& identity, uint32_t serial);
// True when no other File of the Environment uses this FileControl.
bool isSoleUser(Environment* env, const File* f);

// The design's record-lock limit (60 s) and back-off steps, scaled for tests.
int64_t recordLockLimitMs();

}  // namespace tnl
