/*
 * Decodes the packed ZDK_read_FIRST request through a bounds-checked cursor. Every read first
 * checks the bytes left, so a short or truncated request makes parseReadFirstRequest return false
 * without reading past the given length. Condition values and the start key are pointers into the
 * caller's bytes.
 */
#include "filter/read_first_request.h"

namespace tnl {

namespace {

class Reader {
  public:
    Reader(const uint8_t* data, int32_t length)
        : data_(data), left_(data == nullptr || length < 0 ? 0 : static_cast<size_t>(length)) {}

    // Signed 16-bit values (see the header for what the widening means).
    bool int16(int32_t& out) {
        if (left_ < 2) return false;
        // Big-endian: the bytes 0xFF 0xFE give 0xFFFE, which the int16_t cast turns into -2.
        out = static_cast<int16_t>(static_cast<uint16_t>((data_[0] << 8) | data_[1]));
        data_ += 2;
        left_ -= 2;
        return true;
    }
    bool bytes(int32_t count, const uint8_t*& out) {
        if (count < 0 || static_cast<size_t>(count) > left_) return false;
        out = data_;
        data_ += count;
        left_ -= static_cast<size_t>(count);
        return true;
    }

  private:
    const uint8_t* data_;
    size_t left_;
};

}  // namespace

bool parseReadFirstRequest(const void* data, int32_t length, ReadFirstRequest& out) {
    // Reset first, and set count only at the end, so a refused request leaves count 0 and no start
    // key.
    out = ReadFirstRequest{};
    Reader in(static_cast<const uint8_t*>(data), length);
    int32_t count = 0;
    if (!in.int16(count) || count < 0 || count > kRestrictSlots) return false;
    for (int32_t i = 0; i < count; ++i) {
        ZDRestrictInfo& c = out.conditions[i];
        if (!in.int16(c.field) || !in.int16(c.offset) || !in.int16(c.maxLength) ||
            !in.int16(c.opFlags) || !in.int16(c.decimals) || !in.int16(c.valueLength))
            return false;
        // A wire value of 0x8000 or more arrives negative and becomes 0, so no bytes are taken for
        // that value.
        if (c.valueLength < 0) c.valueLength = 0;
        const uint8_t* value = nullptr;
        if (!in.bytes(c.valueLength, value)) return false;
        c.value = reinterpret_cast<const char*>(value);
    }
    int32_t keyLength = 0;
    if (!in.int16(keyLength) || !in.int16(out.keyNumber)) return false;
    if (keyLength > 0) {
        if (!in.bytes(keyLength, out.startKey)) return false;
        out.startKeyLength = keyLength;
    }
    out.count = count;
    return true;
}

}  // namespace tnl
