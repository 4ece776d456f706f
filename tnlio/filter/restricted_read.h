// The filtered read shared by the engines: it reads forward from the current
// position, stops at the File's upper key bound with -4, and skips records
// until one satisfies every stored condition.
//
// An engine's `restrictedRead` slot describes itself in a RestrictSource and
// calls restrictedReadCommon:
//
//   int32_t myRestrictedRead(File* f, void* buf, int32_t len, int32_t flags, void* keyOut,
//                            uint8_t* keyOutLength, int32_t filterFlags) {
//       tnl::RestrictSource src;
//       src.separator = <header separator, 0x8A, or -1 for typed fields>;
//       src.externalKeyLength = <bytes of external key in front of the data>;
//       src.boundKeyLength = <current key length without a 4-byte address suffix>;
//       src.currentKey = &myCurrentKey;  // stored-form key of the record just read
//       return tnl::restrictedReadCommon(f, src, buf, len, flags, keyOut, keyOutLength,
//                                        filterFlags);
//   }
//
// restrictedReadSourceFromModes() builds the same description from the
// File's fileMode hook (-10 separator, -8 external key length, -6 and -7 the
// current key) for engines that answer those modes.
//
// The routine calls the engine's `read` and `keyAdjust` slots directly; a
// `keyAdjust` that fails leaves the bound as far as it was converted and is
// not an error of the filtered read.  Call it without holding fileLock: an
// error raised by a read (end of file) is caught here and turned into a
// result, and raiseError releases the thread's locks on the way.
#pragma once

#include <cstdint>

#include "filter/condition.h"
#include "frame/file.h"

namespace tnl {

// A view of the current key value in the form the bound is compared in.
struct KeyBytes {
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
};

struct RestrictSource {
    // Field separator of the records (0x8A unless the header says otherwise;
    // -1 = typed fields, no separator byte).
    int32_t separator = 0x8A;
    // Length of the external key that `read` returns in front of the data.
    int32_t externalKeyLength = 0;
    // The current key's length as the bound is limited to (for keys that end
    // with a record address or automatic number, without those 4 bytes).
    int32_t boundKeyLength = 256;
    // Convert the bound to stored form with the `keyAdjust` slot.  Engines
    // whose stored key equals the external key (indexed files) clear it.
    bool adjustBound = true;
    // Key number passed to `keyAdjust` (0 = the File's current key).
    int32_t keyNumber = 0;
    // The current key value after a read.  Null: no bound check is possible.
    KeyBytes (*currentKey)(File* f) = nullptr;
};

// Filter flags of ZDK_RestrictedRead.
inline constexpr int32_t kFilterIgnoreConditions = 0x1;
inline constexpr int32_t kFilterApplyConditions = 0x2;

// The result of the filtered read: the read's result for the record that
// passed (bytes copied, or -2), -4 at the end of the file or of the bound,
// -1 on error (the number in the File; 0 when the record lacks a field that a
// condition names).  Raises 34 for an unknown operator.
//
// keyOutLength is in/out: on entry the capacity of keyOut (0 = as many bytes
// as the stored bound is long); the routine clears at most that many bytes
// and sets it to 0.
int32_t restrictedReadCommon(File* f, const RestrictSource& source, void* buffer, int32_t length,
                             int32_t readFlags, void* keyOut, uint8_t* keyOutLength,
                             int32_t filterFlags);

// A RestrictSource filled from the File's fileMode hook: -10 separator, -8
// external key length, -6 current key length, -7 address of the current key's
// bytes.  boundKeyLength comes from -6 unless the engine corrects it.
RestrictSource restrictedReadSourceFromModes(File* f);

}  // namespace tnl
