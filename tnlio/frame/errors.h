// Error numbers and the way an error travels from deep inside an engine back
// to the exported call.
#pragma once

#include <cstdint>

struct File;

namespace tnl {

// Error numbers shared by every engine, the remote client and the server.
enum ErrorNumber : int32_t {
    kOkay = 0,
    kErrCantOpen = 1,
    kErrBadHandle = 2,
    kErrInvalidKey = 3,
    kErrEndOfFile = 4,
    kErrBadFileType = 5,
    kErrKeyNumber = 6,
    kErrLength = 7,
    kErrNoMemory = 8,
    kErrOffset = 9,
    kErrKeyBufferRead = 10,
    kErrKeyHeaderAddress = 11,
    kErrKeySize = 12,
    kErrRecordSize = 13,
    kErrSeek = 14,
    kErrRead = 15,
    kErrTruncatedRead = 16,
    kErrFunctionCode = 17,
    kErrIndexedType = 18,
    kErrWriteFailed = 19,
    kErrBadAddress = 20,
    kErrDeletedChain = 21,
    kErrNoEofMarker = 22,
    kErrRecordBusy = 23,
    kErrFileFull = 24,
    kErrDuplicateKey = 26,
    kErrRecordLength = 27,
    kErrSegment = 28,
    kErrIndexedHeader = 29,
    kErrDecompression = 30,
    kErrPassword = 31,
    kErrRecordOffset = 32,
    kErrNoSuchFile = 33,
    kErrUnknownOperator = 34,
    kErrReadOnly = 35,
    kErrTxActive = 36,
    kErrTxNone = 37,
    kErrHeaderBusy = 38,
    kErrInfoMissing = 39,
    kErrViewsVersion = 40,
    kErrBufferContents = 41,
    kErrNoHandles = 42,
    kErrNetwork = 43,
    kErrVersion = 44,
    kErrLogon = 45,
    kErrNoCatalog = 48,
};

// The fixed message of an error number; "Unknown error" outside the table.
const char* errorMessage(int32_t number);

// Thrown by raiseError once the raising thread's locks are released; caught
// at the exported call, which then returns -1 (or reports the number through
// an open's error out value).
struct RaisedError {
    int32_t number;
};

// Releases every lock the calling thread holds through the File (envLock,
// fileLock, the header lock), stores the number in File.errorNumber and
// unwinds to the exported call.  With a null File (inside an open, before the
// File exists) it only unwinds with the number.
[[noreturn]] void raiseError(File* file, int32_t number);

}  // namespace tnl

namespace tnl {
// The lock-release half of raiseError, for callers that recover from an
// exception that did not come from raiseError (memory exhaustion).
void releaseThreadLocks(File* file);
}  // namespace tnl
