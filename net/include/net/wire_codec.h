// Field readers and writers that turn one layout description into both the
// encoder and the decoder of a message: a message type describes its fields
// once, in wire order, in a member `template <class IO> void layout(IO& io)`,
// and WireWriter / WireReader walk that description.
//
// Text forms on the wire:
//   text      int32 n, then n bytes holding the text and its NUL
//   counted   int32 n; when n > 0 a blob of n bytes (no NUL; length sent twice)
//   flagged   int16 1 and a text, or int16 0 when absent
//   fixed     a blob whose length is the field's full declared size
// A limit "N" of a text is its longest text without the NUL, so a received
// text blob may hold N + 1 bytes; a limit of a key or data blob counts bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/channel.h"

namespace tnl::net {

using Bytes = std::vector<uint8_t>;

class WireWriter {
  public:
    explicit WireWriter(Channel& channel) : ch_(channel) {}
    static constexpr bool reading() { return false; }
    bool ok() const { return ok_; }

    void u8(uint8_t& v) { ok_ = put_byte(ch_, v) && ok_; }
    void i16(int16_t& v) { ok_ = put_int16(ch_, v) && ok_; }
    void i32(int32_t& v) { ok_ = put_int32(ch_, v) && ok_; }
    void flag(bool& v) { ok_ = put_flag(ch_, v) && ok_; }
    void blob(Bytes& v, size_t /*limit*/) {
        ok_ = put_blob(ch_, v.data(), static_cast<int32_t>(v.size())) && ok_;
    }
    void text(std::string& v, size_t /*limit*/) { ok_ = put_string(ch_, v.c_str()) && ok_; }
    void counted(std::string& v, size_t /*limit*/) {
        int32_t n = static_cast<int32_t>(v.size());
        i32(n);
        if (n > 0) ok_ = put_blob(ch_, v.data(), n) && ok_;
    }
    void flagged(std::optional<std::string>& v, size_t limit) {
        int16_t present = v.has_value() ? 1 : 0;
        i16(present);
        if (v) text(*v, limit);
    }
    template <size_t N>
    void fixed(char (&field)[N]) {
        ok_ = put_blob(ch_, field, static_cast<int32_t>(N)) && ok_;
    }
    // The rest of the body as raw bytes.
    void rest(Bytes& v) {
        for (uint8_t b : v) u8(b);
    }
    // A count of entries that follow, each at least `min_entry_bytes` long.
    void count(int32_t& n, size_t /*min_entry_bytes*/) { i32(n); }
    void checkCount(int32_t& /*n*/, size_t /*min_entry_bytes*/) {}

  private:
    Channel& ch_;
    bool ok_ = true;
};

class WireReader {
  public:
    explicit WireReader(Channel& channel) : ch_(channel) {}
    static constexpr bool reading() { return true; }
    bool ok() const { return !ch_.malformed; }

    void u8(uint8_t& v) { v = get_byte(ch_); }
    void i16(int16_t& v) { v = get_int16(ch_); }
    void i32(int32_t& v) { v = get_int32(ch_); }
    void flag(bool& v) { v = get_flag(ch_); }
    void blob(Bytes& v, size_t limit) {
        int32_t n = peekLength(limit);
        v.assign(static_cast<size_t>(n), 0);
        if (!ch_.malformed) get_blob(ch_, v.data(), v.size(), &n);
    }
    void text(std::string& v, size_t limit) {
        Bytes raw;
        blob(raw, limit + 1);
        size_t end = 0;
        while (end < raw.size() && raw[end] != 0) ++end;
        v.assign(reinterpret_cast<const char*>(raw.data()), end);
    }
    void counted(std::string& v, size_t limit) {
        int32_t n = 0;
        i32(n);
        v.clear();
        if (n <= 0 || ch_.malformed) return;
        if (static_cast<size_t>(n) > limit) {
            ch_.malformed = true;
            return;
        }
        Bytes raw;
        blob(raw, static_cast<size_t>(n));
        v.assign(raw.begin(), raw.end());
        size_t nul = v.find('\0');
        if (nul != std::string::npos) v.resize(nul);
    }
    void flagged(std::optional<std::string>& v, size_t limit) {
        int16_t present = 0;
        i16(present);
        v.reset();
        if (present == 1) {
            std::string t;
            text(t, limit);
            v = t;
        }
    }
    template <size_t N>
    void fixed(char (&field)[N]) {
        std::memset(field, 0, N);
        int32_t n = 0;
        get_blob(ch_, field, N, &n);
    }
    void rest(Bytes& v) {
        if (ch_.position < ch_.length) {
            v.assign(ch_.buffer + ch_.position, ch_.buffer + ch_.length);
        } else {
            v.clear();
        }
        ch_.position = ch_.length;
    }
    void count(int32_t& n, size_t min_entry_bytes) {
        i32(n);
        checkCount(n, min_entry_bytes);
    }
    // Refuses a count of entries that the rest of the body cannot hold.
    void checkCount(int32_t& n, size_t min_entry_bytes) {
        if (ch_.malformed) {
            n = 0;
            return;
        }
        if (n < 0 ||
            (min_entry_bytes > 0 && static_cast<uint64_t>(n) * min_entry_bytes > remaining(ch_))) {
            ch_.malformed = true;
            n = 0;
        }
    }

  private:
    // The length of the next blob, checked against the limit and the body
    // before anything is allocated for it; 0 and `malformed` when refused.
    int32_t peekLength(size_t limit) {
        if (ch_.malformed || remaining(ch_) < 4) {
            ch_.malformed = true;
            return 0;
        }
        const uint8_t* p = ch_.buffer + ch_.position;
        int32_t n = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                         (uint32_t{p[2]} << 8) | p[3]);
        if (n < 0 || static_cast<size_t>(n) > limit ||
            static_cast<uint64_t>(n) > remaining(ch_) - 4) {
            ch_.malformed = true;
            return 0;
        }
        return n;
    }

    Channel& ch_;
};

}  // namespace tnl::net
