#include "filter/condition.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filter/number_parser.h"

namespace tnl {

namespace {

// Extent of the compared part of a field: [begin, begin + size) of the record.
struct FieldExtent {
    size_t begin = 0;
    size_t size = 0;
};

size_t findSeparator(const uint8_t* record, size_t from, size_t length, int32_t separator) {
    if (separator < 0 || separator > 0xFF) return length;
    const void* hit =
        from < length ? std::memchr(record + from, separator, length - from) : nullptr;
    return hit == nullptr ? length : static_cast<size_t>(static_cast<const uint8_t*>(hit) - record);
}

// Locates field `number`; false when a separator before it is missing.
bool locateField(const RestrictEntry& e, const uint8_t* record, size_t length,
                 const FieldLayout& layout, FieldExtent& out) {
    size_t start = std::min(static_cast<size_t>(std::max(layout.externalKeyLength, 0)), length);
    for (int32_t n = 1; n < e.field; ++n) {
        const size_t sep = findSeparator(record, start, length, layout.separator);
        if (sep >= length) return false;
        start = sep + 1;
    }
    // The offset and the maximum length are clamped to the field: a condition
    // never looks into the next field or past the record.
    const size_t fieldEnd = findSeparator(record, start, length, layout.separator);
    const size_t skip = static_cast<size_t>(std::max(e.offset, 0));
    out.begin = std::min(start + std::min(skip, length), fieldEnd);
    out.size = std::min(fieldEnd - out.begin, static_cast<size_t>(std::max(e.maxLength, 0)));
    return true;
}

bool allZeroDigits(const char* value, int32_t length) {
    for (int32_t i = 0; i < length; ++i)
        if (value[i] != '0') return false;
    return length > 0;
}

int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

ConditionResult evaluateCondition(const RestrictEntry& e, const uint8_t* record, size_t length,
                                  const FieldLayout& layout) {
    // The steps run in this order: find the field (a missing one ends the
    // read), compare (a numeric field that does not parse fails the record,
    // whatever the operator), then apply the operator (an unknown one is
    // error 34).
    const int32_t op = e.opFlags & kOperatorMask;
    FieldExtent field;
    if (!locateField(e, length > 0 ? record : nullptr, record == nullptr ? 0 : length, layout,
                     field))
        return ConditionResult::MissingField;

    const size_t valueLength = static_cast<size_t>(std::max(e.valueLength, 0));
    int cmp = 0;
    // Only a text comparison that found the field's first bytes equal to the
    // value decides "less" and "greater" by length: the field is less when
    // shorter than the value, greater when longer.  A numeric comparison and
    // the empty-field rule compare values, not lengths.
    bool lengthDecides = false;
    if (field.size == 0) {
        const bool zeroRule = (e.opFlags & kConditionZeroMatchesEmpty) != 0 &&
                              allZeroDigits(e.value, static_cast<int32_t>(valueLength));
        cmp = zeroRule ? 0 : -1;
    } else if (e.opFlags & kConditionNumeric) {
        double number = 0.0;
        if (!parseFilterNumber(reinterpret_cast<const char*>(record + field.begin), field.size,
                               number))
            return ConditionResult::Fail;
        if (std::isnan(e.number)) return ConditionResult::Fail;  // the value did not parse
        if (e.decimals != 0 && number != 0.0) number /= std::pow(10.0, e.decimals);
        const double diff = number - e.number;
        cmp = std::fabs(diff) < 1e-14 ? 0 : (diff < 0 ? -1 : 1);
    } else {
        const size_t n = std::min(valueLength, field.size);
        cmp = sign(std::memcmp(record + field.begin, e.value, n));
        if (cmp == 0 && field.size < valueLength) cmp = -1;  // never compare past the field
        lengthDecides = cmp == 0;
    }

    bool holds = false;
    switch (op) {
        case 0:
            holds = true;
            break;
        case 1:
            holds = cmp == 0;
            break;
        case 2:
            holds = cmp != 0;
            break;
        case 3:
            holds = cmp <= 0;
            break;
        case 4:
            holds = cmp < 0 || (lengthDecides && field.size < valueLength);
            break;
        case 5:
            holds = cmp >= 0;
            break;
        case 6:
            holds = cmp > 0 || (lengthDecides && field.size > valueLength);
            break;
        default:
            return ConditionResult::BadOperator;
    }
    return holds ? ConditionResult::Pass : ConditionResult::Fail;
}

}  // namespace tnl
