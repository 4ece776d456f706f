// Evaluation of one stored filter condition against the bytes a read returned
// (external key, then the data fields).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/file.h"

namespace tnl {

// Where the fields of a returned record are: field 1 starts after the
// external key, each later one after the next separator byte.  A separator of
// -1 (typed fields) never matches a byte, so only field 1 (all the data) is
// found there.
struct FieldLayout {
    int32_t separator = 0x8A;
    int32_t externalKeyLength = 0;
};

enum class ConditionResult {
    Pass,          // the condition holds
    Fail,          // it does not (also: a numeric field or value that does not parse)
    MissingField,  // the record has fewer fields than the condition names
    BadOperator,   // operator outside 0 to 6 (error 34)
};

inline constexpr int32_t kOperatorMask = 0x7FFF;
inline constexpr int32_t kConditionNumeric = 0x8000;
inline constexpr int32_t kConditionZeroMatchesEmpty = 0x10000;

// Evaluates `entry` (a stored condition with a value of length 1 or more)
// against `record` of `length` bytes.  Never reads outside the record, and
// never compares past the end of the field.
ConditionResult evaluateCondition(const RestrictEntry& entry, const uint8_t* record, size_t length,
                                  const FieldLayout& layout);

}  // namespace tnl
