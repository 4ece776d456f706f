// Key values: building the stored form of a key from a record image, and
// converting keys between the caller's external form and the stored form
// (case and accent maps of Windows-1252, numeric text, reversed, signed and
// descending segments).
#pragma once

#include <cstdint>

#include "engines/keyed/key_table.h"

namespace tnl::keyed {

// How the data part of a record splits into fields.
struct FieldFormat {
    bool typed = false;  // length-prefixed fields, no separator
    uint8_t separator = kDefaultSeparator;
};

// The parts of a record image that keys are built from.
struct RecordView {
    const uint8_t* extKey = nullptr;
    int extKeyLength = 0;  // the external key's own length (its length byte)
    const uint8_t* data = nullptr;
    int dataLength = 0;
};

// Locates field `field` (0 = whole data, 0xFF = external key) of a record.
// Returns false when the record has no such field (the field is then empty).
bool findField(const FieldFormat& format, const RecordView& record, int field,
               const uint8_t*& begin, int& length);

// Length of a typed field's prefix and the field length it announces, or
// false when the prefix runs past `end`.
bool typedFieldPrefix(const uint8_t* p, const uint8_t* end, int& prefixLength,
                      int64_t& fieldLength);

// Windows-1252 maps.
uint8_t toUpper1252(uint8_t c);
uint8_t toLower1252(uint8_t c);
uint8_t stripAccent1252(uint8_t c);

// Numeric text of `length` bytes to the fixed-width stored digits.
void encodeNumericText(const uint8_t* text, int length, int width, int decimals, uint8_t* out);
// Stored digits back to text (right-aligned in `width`, leading zeros as spaces).
void decodeNumericText(const uint8_t* stored, int width, int decimals, uint8_t* out);

// Builds the value of key `key` (without its 4-byte suffix) from a record.
// Returns the value length, or 0 when the key is empty (SEG_SKIP_NULL /
// SEG_NULL_ONE); `out` receives valueLength bytes (zeros for an empty key).
int buildKeyValue(const KeyTable& table, const FieldFormat& format, int key,
                  const RecordView& record, uint8_t* out);

// Converts a caller's key (external form, `length` bytes) to the stored value
// of key `key`, padded to the key's value length.  Returns the value length.
int externalToStored(const KeyTable& table, int key, const uint8_t* external, int length,
                     uint8_t* out);
// Converts a stored value back to external form; returns the value length.
int storedToExternal(const KeyTable& table, int key, const uint8_t* stored, uint8_t* out);

}  // namespace tnl::keyed
