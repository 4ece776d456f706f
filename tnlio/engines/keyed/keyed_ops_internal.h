// The operation slots of the classic keyed engine and the position helpers
// they share.
#pragma once

#include <cstdint>

#include "engines/keyed/keyed_file.h"

namespace tnl::keyed {

// Makes the leaf entry at the bottom of the path stack the current record.
void setCurrentFromLeaf(KeyedFile* f);
// Positions the path stack on the entry of key `key` that belongs to the
// record at `address` (stored: the key built from that record).
bool findEntryFor(KeyedFile* f, int key, const uint8_t* stored, int64_t address);

int32_t opSeek(File* f, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t opRead(File* f, void* buffer, int32_t length, int32_t flags, int32_t offset,
               int32_t address);
int32_t opWrite(File* f, const void* data, int32_t length, const void* key, int32_t keyLength,
                int32_t writeMode, int32_t position);
int32_t opRemove(File* f, const void* key, int32_t keyLength, int32_t reserved);
int32_t opGetKey(File* f, void* buffer, int32_t length, int32_t keyNumber);
int32_t opKeyAdjust(File* f, void* key, int32_t keyLength, int32_t keyNumber);
int32_t opSetpos(File* f, int32_t address);
int32_t opGetpos(File* f);
int32_t opUnlockRecord(File* f, int32_t address);
int32_t opRawReadMode(File* f, int32_t on);
int32_t opDict(File* f, int32_t entry, void* buffer, int32_t length);
int32_t opDictAdd(File* f, int32_t entry, const void* data, int32_t length);
int32_t opLockHeader(File* f);
int32_t opUnlockHeader(File* f, int32_t force, int32_t second);
int32_t opDropKey(File* f, int32_t key);
int32_t opSetPassword(File* f, const char* password, int32_t length, int32_t mode);
int64_t opFileMode(File* f, int32_t mode);
int32_t opRestrictedRead(File* f, void* buffer, int32_t length, int32_t readFlags, void* keyOut,
                         uint8_t* keyOutLength, int32_t filterFlags);

}  // namespace tnl::keyed
