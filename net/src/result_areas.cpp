/*
 * Builds and parses the byte areas that carry bulk-read and read-all results, with integers stored
 * big-endian. Each append function adds one entry to a growing Bytes area. Each parse function
 * clears its vector and rebuilds the whole entry list, and AreaReader makes any read past the
 * area's end fail. A parse returns false on a truncated or malformed entry, leaving the entries
 * read so far in the vector.
 */
#include "net/result_areas.h"

namespace tnl::net {

namespace {

void appendBigEndian32(Bytes& area, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    area.push_back(static_cast<uint8_t>(v >> 24));
    area.push_back(static_cast<uint8_t>(v >> 16));
    area.push_back(static_cast<uint8_t>(v >> 8));
    area.push_back(static_cast<uint8_t>(v));
}

// Reads from a bounded area; every take checks the bytes left first.
class AreaReader {
  public:
    AreaReader(const uint8_t* data, size_t n) : data_(data), n_(n) {}
    bool atEnd() const { return at_ == n_; }
    bool int32(int32_t& v) {
        // at_ never exceeds n_, so n_ - at_ is the count of bytes left and cannot wrap.
        if (n_ - at_ < 4) return false;
        const uint8_t* p = data_ + at_;
        v = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                 (uint32_t{p[2]} << 8) | p[3]);
        at_ += 4;
        return true;
    }
    bool int16(uint16_t& v) {
        if (n_ - at_ < 2) return false;
        v = static_cast<uint16_t>((data_[at_] << 8) | data_[at_ + 1]);
        at_ += 2;
        return true;
    }
    bool byte(uint8_t& v) {
        if (at_ >= n_) return false;
        v = data_[at_++];
        return true;
    }
    bool bytes(Bytes& v, size_t count) {
        if (n_ - at_ < count) return false;
        v.assign(data_ + at_, data_ + at_ + count);
        at_ += count;
        return true;
    }

  private:
    const uint8_t* data_;
    size_t n_;
    size_t at_ = 0;
};

}  // namespace

// Entry layout: status; then, unless the status ends the entry, position; then, unless position is
// -1, the record bytes, a one-byte key length and the key. No record length is written, so the
// record must hold exactly the byte count parse_bulk_area takes from the status (record_size when
// the status is -2). Keys over 255 bytes are refused before anything is appended.
bool append_bulk_entry(Bytes& area, const BulkReadEntry& entry) {
    if (entry.key.size() > UINT8_MAX) return false;
    appendBigEndian32(area, entry.status);
    if (bulkEntryEndsAtStatus(entry.status)) return true;
    appendBigEndian32(area, entry.position);
    if (entry.position == -1) return true;
    area.insert(area.end(), entry.record.begin(), entry.record.end());
    area.push_back(static_cast<uint8_t>(entry.key.size()));
    area.insert(area.end(), entry.key.begin(), entry.key.end());
    return true;
}

// An entry that ends at its status or has position -1 must be the last in the area; any bytes
// after it make the parse fail.
bool parse_bulk_area(const uint8_t* area, size_t n, int32_t record_size,
                     std::vector<BulkReadEntry>& entries) {
    entries.clear();
    AreaReader in(area, n);
    while (!in.atEnd()) {
        BulkReadEntry e;
        if (!in.int32(e.status)) return false;
        if (bulkEntryEndsAtStatus(e.status)) {
            entries.push_back(std::move(e));
            return in.atEnd();
        }
        if (!in.int32(e.position)) return false;
        if (e.position == -1) {
            entries.push_back(std::move(e));
            return in.atEnd();
        }
        // For example, status 40 reads a 40-byte record and status -2 reads record_size bytes; any
        // other negative length fails.
        int32_t recordLength = e.status == -2 ? record_size : e.status;
        if (recordLength < 0) return false;
        uint8_t keyLength = 0;
        if (!in.bytes(e.record, static_cast<size_t>(recordLength)) || !in.byte(keyLength) ||
            !in.bytes(e.key, keyLength)) {
            return false;
        }
        entries.push_back(std::move(e));
    }
    return true;
}

// Layout: one-byte key length, key, two-byte big-endian record length, record; keys over 255 bytes
// or records over 65535 bytes are refused with nothing appended.
bool append_read_all_entry(Bytes& area, const ReadAllEntry& entry) {
    if (entry.key.size() > UINT8_MAX || entry.record.size() > UINT16_MAX) return false;
    area.push_back(static_cast<uint8_t>(entry.key.size()));
    area.insert(area.end(), entry.key.begin(), entry.key.end());
    area.push_back(static_cast<uint8_t>(entry.record.size() >> 8));
    area.push_back(static_cast<uint8_t>(entry.record.size()));
    area.insert(area.end(), entry.record.begin(), entry.record.end());
    return true;
}

// Only the first used bytes are parsed, and used must lie between 0 and n; for example, used 0
// gives an empty list and true.
bool parse_read_all_area(const uint8_t* area, size_t n, int32_t used,
                         std::vector<ReadAllEntry>& entries) {
    entries.clear();
    if (used < 0 || static_cast<size_t>(used) > n) return false;
    AreaReader in(area, static_cast<size_t>(used));
    while (!in.atEnd()) {
        ReadAllEntry e;
        uint8_t keyLength = 0;
        uint16_t recordLength = 0;
        if (!in.byte(keyLength) || !in.bytes(e.key, keyLength) || !in.int16(recordLength) ||
            !in.bytes(e.record, recordLength)) {
            return false;
        }
        entries.push_back(std::move(e));
    }
    return true;
}

}  // namespace tnl::net
