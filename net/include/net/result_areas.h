// The packed areas that two replies carry inside one blob, built by the
// server and taken apart by the client.
//
// REQ_BULK_RESTRICTED_READ, one entry per read of the batch:
//   int32 status (big-endian); the entry ends here when it is -1 or -4
//   int32 record address (ZDK_getpos); the entry ends here when it is -1
//   the record bytes (the record size when the status is -2, else `status`)
//   byte key length k, then k key bytes
// An entry cut short is always the last one.
//
// REQ_READ_ALL, one entry per record, each at most the reply's entry size:
//   byte key length k, k key bytes, int16 record length (big-endian), the
//   record bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/wire_codec.h"

namespace tnl::net {

struct BulkReadEntry {
    int32_t status = 0;
    int32_t position = 0;
    Bytes record;
    Bytes key;
};

// True when an entry with this status ends after the status.
constexpr bool bulkEntryEndsAtStatus(int32_t status) {
    return status == -1 || status == -4;
}

// Server: appends one entry (cut short as its status or position says).
// False when the key is longer than a length byte can state.
bool append_bulk_entry(Bytes& area, const BulkReadEntry& entry);

// Client: splits a received area into its entries. `record_size` is the
// record size of the request (the record length of a -2 entry). False when
// an entry runs past the area, has a status that states no length, or is
// followed by bytes after being cut short.
bool parse_bulk_area(const uint8_t* area, size_t n, int32_t record_size,
                     std::vector<BulkReadEntry>& entries);

struct ReadAllEntry {
    Bytes key;
    Bytes record;
};

// Server: appends one entry. False when the key or record is longer than
// its length field can state.
bool append_read_all_entry(Bytes& area, const ReadAllEntry& entry);

// Client: splits the used part of a received area (`used` bytes of the
// blob's `n`). False when `used` exceeds the blob or an entry runs past it.
bool parse_read_all_area(const uint8_t* area, size_t n, int32_t used,
                         std::vector<ReadAllEntry>& entries);

}  // namespace tnl::net
