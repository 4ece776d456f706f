/*
 * Turns record images and caller-supplied keys into the byte strings that keys are stored and
 * compared as, and turns stored keys back. findField locates a field either by walking length
 * prefixes (typed format) or by counting separator bytes. encodeSegment applies one segment's
 * options: numeric text, byte reversal, sign flip, accent folding, case mapping and descending
 * complement. buildKeyValue takes each segment's source from a record, while externalToStored
 * slices a caller's key by segment lengths. storedToExternal undoes the complement, numeric, sign
 * and reversal steps, but not folding, case mapping or NUL truncation.
 */
#include "engines/keyed/key_encoding.h"

#include <algorithm>
#include <cstring>

namespace tnl::keyed {

// Mirrors toLower1252: 'a'..'z', 0x9A, 0x9C and 0xE0..0xFE except 0xF7 move to their upper range,
// and 0xFF goes to 0x9F. For example 0xE9 becomes 0xC9; every other byte is returned unchanged.
uint8_t toUpper1252(uint8_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 0x20);
    if (c == 0x9A || c == 0x9C) return static_cast<uint8_t>(c - 0x10);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 0x20);
    if (c == 0xFF) return 0x9F;
    return c;
}

uint8_t toLower1252(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 0x20);
    if (c == 0x8A || c == 0x8C) return static_cast<uint8_t>(c + 0x10);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<uint8_t>(c + 0x20);
    if (c == 0x9F) return 0xFF;
    return c;
}

// Accented letters map to their plain ASCII letter and keep their case, so 0xC9 gives 'E' and 0xE9
// gives 'e'. Bytes outside the listed ranges, such as 0xD8 or 0xF0, are returned unchanged.
uint8_t stripAccent1252(uint8_t c) {
    if (c == 0x8A) return 'S';
    if (c == 0x9A) return 's';
    if (c == 0x9F) return 'Y';
    if (c >= 0xC0 && c <= 0xC6) return 'A';
    if (c == 0xC7) return 'C';
    if (c >= 0xC8 && c <= 0xCB) return 'E';
    if (c >= 0xCC && c <= 0xCF) return 'I';
    if (c == 0xD1) return 'N';
    if (c >= 0xD2 && c <= 0xD6) return 'O';
    if (c >= 0xD9 && c <= 0xDC) return 'U';
    if (c == 0xDD) return 'Y';
    if (c >= 0xE0 && c <= 0xE6) return 'a';
    if (c == 0xE7) return 'c';
    if (c >= 0xE8 && c <= 0xEB) return 'e';
    if (c >= 0xEC && c <= 0xEF) return 'i';
    if (c == 0xF1) return 'n';
    if (c >= 0xF2 && c <= 0xF6) return 'o';
    if (c >= 0xF9 && c <= 0xFC) return 'u';
    if (c == 0xFD || c == 0xFF) return 'y';
    return c;
}

// A byte below 0x80 is itself the length. 241, 242 and 244 are followed by a 1-, 2- or 4-byte
// length. Any other byte is a one-byte prefix whose length is its low three bits, plus one when
// the high nibble is 0x90, so 0x93 announces 4 bytes and 0xA3 announces 3.
bool typedFieldPrefix(const uint8_t* p, const uint8_t* end, int& prefixLength,
                      int64_t& fieldLength) {
    if (p >= end) return false;
    const uint8_t b = *p;
    auto need = [&](int n) { return end - p >= n; };
    if (b < 0x80) {
        prefixLength = 1;
        fieldLength = b;
    } else if (b == 241) {
        if (!need(2)) return false;
        prefixLength = 2;
        fieldLength = p[1];
    } else if (b == 242) {
        if (!need(3)) return false;
        prefixLength = 3;
        fieldLength = getU16(p + 1);
    } else if (b == 244) {
        if (!need(5)) return false;
        prefixLength = 5;
        fieldLength = getU32(p + 1);
    } else {
        prefixLength = 1;
        fieldLength = (b & 7) + ((b & 0xF0) == 0x90 ? 1 : 0);
    }
    return true;
}

bool findField(const FieldFormat& format, const RecordView& record, int field,
               const uint8_t*& begin, int& length) {
    // Cleared first so a caller that ignores a false result still sees an empty field.
    begin = nullptr;
    length = 0;
    if (field == kFieldExternalKey) {
        begin = record.extKey;
        length = record.extKeyLength;
        return true;
    }
    const uint8_t* p = record.data;
    const uint8_t* end = record.data + record.dataLength;
    // Field 0 is the whole data part in both formats; no prefix or separator is interpreted.
    if (field == 0) {
        begin = p;
        length = record.dataLength;
        return true;
    }
    if (format.typed) {
        for (int n = 1; p < end; ++n) {
            int prefix = 0;
            int64_t len = 0;
            if (!typedFieldPrefix(p, end, prefix, len)) return false;
            p += prefix;
            const int64_t avail = end - p;
            // A length that runs past the data is clamped, so a truncated last field is returned
            // short rather than rejected.
            if (len > avail) len = avail;
            if (n == field) {
                begin = p;
                length = static_cast<int>(len);
                return true;
            }
            p += len;
        }
        return false;
    }
    // memchr must not see a null pointer, even for zero bytes (empty data).
    auto findSeparator = [&](const uint8_t* from) -> const void* {
        return from == end ? nullptr
                           : std::memchr(from, format.separator, static_cast<size_t>(end - from));
    };
    // Fields are 1-based, so field n is reached after n-1 separators. With data "ab;cd;ef" and
    // field 2, one separator is skipped, p lands on "cd" and the next separator gives length 2.
    for (int n = 1; n < field; ++n) {
        const void* sep = findSeparator(p);
        if (sep == nullptr) return false;
        p = static_cast<const uint8_t*>(sep) + 1;
    }
    const void* sep = findSeparator(p);
    begin = p;
    // The last field runs to the end of the data when no separator follows. Field 1 of empty data
    // is found with length 0.
    length = static_cast<int>((sep ? static_cast<const uint8_t*>(sep) : end) - p);
    return true;
}

// Leading spaces, one sign and one point are accepted, and the first other byte ends the scan.
// Integer leading zeros are dropped and fraction digits beyond `decimals` are cut off, not
// rounded. Example: " -12.345" with width 6 and 2 decimals builds "12.34" and stores "012.34",
// then XORs every byte with 0x3F. Digits then become 0x0F..0x06, so negatives sort below positives
// and larger magnitudes sort lower.
void encodeNumericText(const uint8_t* text, int length, int width, int decimals, uint8_t* out) {
    int i = 0;
    while (i < length && text[i] == ' ') ++i;
    bool negative = false, signSeen = false, pointSeen = false;
    char intDigits[300];
    int intCount = 0;
    char fracDigits[300];
    int fracCount = 0;
    for (; i < length; ++i) {
        const uint8_t c = text[i];
        if (c >= '0' && c <= '9') {
            if (pointSeen) {
                if (fracCount < decimals && fracCount < 255)
                    fracDigits[fracCount++] = static_cast<char>(c);
            } else if (intCount < 255) {
                if (intCount == 0 && c == '0') continue;  // leading zeros dropped
                intDigits[intCount++] = static_cast<char>(c);
            }
        } else if ((c == '+' || c == '-') && !signSeen) {
            signSeen = true;
            negative = c == '-';
        } else if (c == '.' && !pointSeen) {
            pointSeen = true;
        } else {
            break;
        }
    }
    // A negative zero such as "-0.00" is stored like positive zero, because the sign is applied
    // only when a nonzero digit was kept.
    bool nonZero = intCount > 0;
    for (int k = 0; k < fracCount; ++k) nonZero = nonZero || fracDigits[k] != '0';
    char text2[600];
    int n = 0;
    std::memcpy(text2, intDigits, static_cast<size_t>(intCount));
    n = intCount;
    if (decimals > 0) {
        text2[n++] = '.';
        for (int k = 0; k < decimals && k < 255; ++k)
            text2[n++] = k < fracCount ? fracDigits[k] : '0';
    }
    // Right-aligned, filled with '0'; text wider than the segment keeps its
    // rightmost characters (the lowest-order digits).
    std::memset(out, '0', static_cast<size_t>(width));
    // With n larger than width, the leftmost characters are lost: "12345" in a width of 3 stores
    // "345".
    const int copy = std::min(n, width);
    std::memcpy(out + (width - copy), text2 + (n - copy), static_cast<size_t>(copy));
    if (negative && nonZero)
        for (int k = 0; k < width; ++k) out[k] ^= 0x3F;
}

void decodeNumericText(const uint8_t* stored, int width, int decimals, uint8_t* out) {
    (void)decimals;
    std::memcpy(out, stored, static_cast<size_t>(width));
    // The XORed bytes of digits and '.' all lie in 0x06..0x11, so a first byte below 0x20 marks a
    // negative value. `decimals` plays no part in decoding.
    const bool negative = width > 0 && stored[0] < 0x20;
    if (negative)
        for (int k = 0; k < width; ++k) out[k] ^= 0x3F;
    int k = 0;
    while (k < width - 1 && out[k] == '0' && out[k + 1] != '.') out[k++] = ' ';
    if (k < width && out[k] == '.' && k > 0) out[--k] = '0';
    if (negative) {
        if (k > 0)
            out[k - 1] = '-';
        else
            out[0] = '-';
    }
}

namespace {

// Applies a segment's options to `taken` source bytes and writes the
// segment's stored bytes (exactly s.length of them).  Returns true when the
// taken bytes all equal the fill value (the segment is "null").
bool encodeSegment(const KeySegment& s, const uint8_t* src, int n, uint8_t* out) {
    // With SEG_STOP_AT_NUL the source ends at its first NUL byte.
    if (s.options & SEG_STOP_AT_NUL) {
        const void* z = std::memchr(src, 0, static_cast<size_t>(n));
        if (z) n = static_cast<int>(static_cast<const uint8_t*>(z) - src);
    }
    // The source is cut to the segment length before the fill test, so only bytes that fit count.
    // An empty source counts as all fill.
    if (n > s.length) n = s.length;
    bool allFill = true;
    for (int i = 0; i < n; ++i) allFill = allFill && src[i] == s.fill;

    // For numeric-text segments, `fill` is passed on as the number of decimals.
    if ((s.options & SEG_TYPE_MASK) == SEG_TYPE_NUMERIC) {
        // An empty source, or one that begins with NUL, is a segment of zero
        // bytes (not the digits of zero), as in version-2 keyed files.
        if (n == 0 || src[0] == 0)
            std::memset(out, 0, s.length);
        else
            encodeNumericText(src, n, s.length, s.fill, out);
    } else {
        // Short sources are zero-padded on the right. Reversal covers only the n taken bytes, so
        // "AB" in a 4-byte reversed segment gives "BA" followed by two zeros.
        std::memset(out, 0, s.length);
        if (n > 0) std::memcpy(out, src, static_cast<size_t>(n));
        if (s.options & (SEG_REVERSED | SEG_AUTO_BINARY)) std::reverse(out, out + n);
        // The top bit of the first byte is flipped after any reversal, so negative
        // two's-complement values sort below positive ones under unsigned byte comparison.
        if ((s.options & SEG_TYPE_MASK) == SEG_TYPE_SIGNED && n > 0) out[0] ^= 0x80;
        for (int i = 0; i < n; ++i) {
            uint8_t c = out[i];
            // Folding runs before case mapping, so 0xE9 with SEG_FOLD and SEG_UPPER gives 'E'.
            // SEG_UPPER wins when both case flags are set.
            if (s.options & SEG_FOLD) c = stripAccent1252(c);
            if (s.options & SEG_UPPER)
                c = toUpper1252(c);
            else if (s.options & SEG_LOWER)
                c = toLower1252(c);
            out[i] = c;
        }
    }
    // The complement covers the whole segment, padding included.
    if (s.descending)
        for (int i = 0; i < s.length; ++i) out[i] = static_cast<uint8_t>(~out[i]);
    return allFill;
}

}  // namespace

int buildKeyValue(const KeyTable& table, const FieldFormat& format, int key,
                  const RecordView& record, uint8_t* out) {
    const KeyInfo& k = table.keys[key];
    bool empty = false;
    int pos = 0;
    for (int i = 0; i < k.segmentCount; ++i) {
        const KeySegment& s = table.segments[k.firstSegment + i];
        const uint8_t* src = nullptr;
        int n = 0;
        findField(format, record, s.field, src, n);
        // An offset at or beyond the field's end leaves an empty source, which then encodes as
        // zeros.
        if (n > s.offset) {
            src += s.offset;
            n -= s.offset;
        } else {
            n = 0;
        }
        const bool allFill = encodeSegment(s, src, n, out + pos);
        // SEG_SKIP_NULL on any one segment empties the whole key, while SEG_NULL_ONE does so only
        // for a key of a single segment.
        if (allFill && (s.options & SEG_SKIP_NULL)) empty = true;
        if (allFill && (s.options & SEG_NULL_ONE) && k.segmentCount == 1) empty = true;
        pos += s.length;
    }
    if (empty) {
        std::memset(out, 0, static_cast<size_t>(k.valueLength));
        return 0;
    }
    return k.valueLength;
}

// The caller's bytes are split by segment lengths. With segments of 3 and 5 bytes and a 4-byte
// key, the first segment takes 3 bytes, the second takes 1, and later segments get none. The
// empty-key rules of buildKeyValue are not applied here.
int externalToStored(const KeyTable& table, int key, const uint8_t* external, int length,
                     uint8_t* out) {
    const KeyInfo& k = table.keys[key];
    int pos = 0;
    for (int i = 0; i < k.segmentCount; ++i) {
        const KeySegment& s = table.segments[k.firstSegment + i];
        int n = length - pos;
        if (n < 0) n = 0;
        if (n > s.length) n = s.length;
        encodeSegment(s, external + pos, n, out + pos);
        pos += s.length;
    }
    return k.valueLength;
}

int storedToExternal(const KeyTable& table, int key, const uint8_t* stored, uint8_t* out) {
    const KeyInfo& k = table.keys[key];
    int pos = 0;
    for (int i = 0; i < k.segmentCount; ++i) {
        const KeySegment& s = table.segments[k.firstSegment + i];
        uint8_t* o = out + pos;
        // Steps run in the reverse order of encodeSegment: complement first, then the
        // type-specific decoding. The 128-byte tmp covers the largest segment length of 127.
        std::memcpy(o, stored + pos, s.length);
        if (s.descending)
            for (int j = 0; j < s.length; ++j) o[j] = static_cast<uint8_t>(~o[j]);
        if ((s.options & SEG_TYPE_MASK) == SEG_TYPE_NUMERIC) {
            uint8_t tmp[128];
            decodeNumericText(o, s.length, s.fill, tmp);
            std::memcpy(o, tmp, s.length);
        } else {
            // The sign bit is restored before reversing, mirroring encodeSegment, which reversed
            // and then flipped.
            if ((s.options & SEG_TYPE_MASK) == SEG_TYPE_SIGNED) o[0] ^= 0x80;
            if (s.options & (SEG_REVERSED | SEG_AUTO_BINARY)) std::reverse(o, o + s.length);
        }
        pos += s.length;
    }
    return k.valueLength;
}

}  // namespace tnl::keyed
