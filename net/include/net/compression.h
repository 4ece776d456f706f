// Compression of message bodies and stored records: the built-in run-length
// packing and zlib, which is loaded at run time when present.
//
// The run-length routines work on plain caller buffers only, so the keyed
// file engines use the same code for their stored-record compression.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnl::net {

// Method values of pack/unpack.
inline constexpr int kMethodRunLength = 1;
inline constexpr int kMethodZlib = 100;

// Result of pack/unpack when the output does not fit or the input is damaged.
inline constexpr int64_t kPackFailed = -1;
// Result of the zlib methods when zlib is missing or reports an error.
inline constexpr int64_t kZlibFailed = -2;

// Run-length packing. Items: control byte 0..127 then that many literal
// bytes; 128..239 then one byte v = (c - 128) copies of v; 240 then k =
// k + 111 zero bytes; 241..255 are invalid.
//
// Packs `n` bytes of `source` into `destination`, never writing more than
// `capacity` bytes. Returns the packed length, or kPackFailed when the
// packed form does not fit in `capacity`.
int64_t runLengthPack(const uint8_t* source, size_t n, uint8_t* destination, size_t capacity);

// Unpacks `m` bytes of `source` into `destination`, never writing more than
// `capacity` bytes. Returns the unpacked length, or kPackFailed when an item
// would write past `capacity`, an item runs past the end of the input, or a
// control byte is invalid.
int64_t runLengthUnpack(const uint8_t* source, size_t m, uint8_t* destination, size_t capacity);

// Loads zlib ("libz.so.1" on the system search path) once per process; the
// outcome is kept and later calls return it without trying again.
bool load_zlib();
// True when load_zlib() has succeeded (does not try to load).
bool zlibAvailable();

// zlib's compress/uncompress on caller buffers (loading zlib first when no
// one has tried yet). Return the produced length, or kZlibFailed when zlib
// cannot be loaded, a function is missing, the output does not fit in
// `capacity` or the input is damaged.
int64_t zlibCompress(const uint8_t* source, size_t n, uint8_t* destination, size_t capacity);
int64_t zlibUncompress(const uint8_t* source, size_t m, uint8_t* destination, size_t capacity);

// Compresses `n` bytes with `method` (kMethodRunLength or kMethodZlib) into at
// most `capacity` bytes. Returns the output length or a negative value.
int64_t pack(uint8_t* destination, size_t capacity, const uint8_t* source, size_t n, int method);
// Decompresses `m` bytes with `method` into at most `limit` bytes. Returns
// the output length or a negative value.
int64_t unpack(uint8_t* destination, size_t limit, const uint8_t* source, size_t m, int method);

namespace testing {
// Forgets the loaded zlib and makes the next load_zlib() try `libraryName`
// instead (nullptr = the normal name). For tests of a missing zlib only.
void resetZlib(const char* libraryName);
}  // namespace testing

}  // namespace tnl::net
