/*
 * Turns "FIELD OP VALUE" text into FilterCondition values and packs a list of them, a start key
 * and a key number into one byte request. The text form is split at its first two spaces, then the
 * field spec, operator and value are checked separately. buildReadFirstRequest writes every count,
 * number and length as a big-endian 16-bit value, so parseCondition holds each of them to
 * 0..32767.
 */
#include "filter_request.h"

#include "command_line.h"
#include "filter/number_parser.h"
#include "hex.h"
#include "tnlio.h"

namespace tnlutil {

namespace {

struct OperatorName {
    const char* text;
    int op;
};
// Longest spellings first so that "<=" is not read as "<".
constexpr OperatorName kOperators[] = {{"!=", ZD_OP_NE}, {"<=", ZD_OP_LE}, {">=", ZD_OP_GE},
                                       {"=", ZD_OP_EQ},  {"<", ZD_OP_LT},  {">", ZD_OP_GT}};

// Only 0..32767 fits, so negative values are rejected as well.
bool fits16(long long v) {
    return v >= 0 && v <= 0x7FFF;
}

// High byte first: 300 is written as 0x01 0x2C.
void put16(std::vector<uint8_t>& out, int v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

}  // namespace

std::optional<FilterCondition> parseCondition(const std::string& field, const std::string& op,
                                              const std::string& value, std::string& error) {
    FilterCondition c;
    // FIELD[:OFFSET[:MAXLEN[:DECIMALS]]]
    std::vector<std::string> parts;
    // "3:10:5" gives the parts "3", "10" and "5": field 3, offset 10, maxLength 5, with decimals
    // left as the FilterCondition default. An empty part such as in "3::5" fails parseInteger.
    size_t start = 0;
    for (;;) {
        const size_t colon = field.find(':', start);
        parts.push_back(field.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() > 4) {
        error = "bad field \"" + field + "\"";
        return std::nullopt;
    }
    int* targets[] = {&c.field, &c.offset, &c.maxLength, &c.decimals};
    for (size_t i = 0; i < parts.size(); ++i) {
        auto v = parseInteger(parts[i]);
        // The field number must be at least 1, while offset, length and decimals may be 0.
        if (!v || !fits16(*v) || (i == 0 && *v < 1)) {
            error = "bad field \"" + field + "\" (FIELD[:OFFSET[:MAXLEN[:DECIMALS]]], 0 to 32767)";
            return std::nullopt;
        }
        *targets[i] = static_cast<int>(*v);
    }
    std::string o = op;
    // A leading 'n' marks the comparison as numeric: "n>=" is ZD_COND_NUMERIC plus ZD_OP_GE. A
    // lone "n" leaves an empty operator, which is refused.
    if (!o.empty() && o[0] == 'n') {
        c.opFlags |= ZD_COND_NUMERIC;
        o.erase(0, 1);
    }
    bool known = false;
    // Each entry is compared with the whole remaining text, so at most one entry matches.
    for (const auto& name : kOperators) {
        if (o == name.text) {
            c.opFlags |= name.op;
            known = true;
        }
    }
    if (!known) {
        error = "bad operator \"" + op + "\" (one of = != <= < >= >, n before it for numbers)";
        return std::nullopt;
    }
    auto bytes = keyArgument(value);
    if (!bytes) {
        error = "bad hex value \"" + value + "\"";
        return std::nullopt;
    }
    c.value = std::move(*bytes);
    if (c.value.size() > 0x7FFF) {
        error = "value too long";
        return std::nullopt;
    }
    // The library would take a value that is no number as failing every
    // record; say so instead of printing nothing.
    double number = 0;
    if ((c.opFlags & ZD_COND_NUMERIC) &&
        !tnl::parseFilterNumber(reinterpret_cast<const char*>(c.value.data()), c.value.size(),
                                number)) {
        error = "value \"" + value + "\" of a numeric condition is not a number";
        return std::nullopt;
    }
    return c;
}

std::optional<FilterCondition> parseCondition(const std::string& text, std::string& error) {
    // Only the first two spaces split the text, so the value may hold spaces. "3 n>= 12.50" gives
    // "3", "n>=" and "12.50"; a doubled space leaves an empty operator.
    const size_t a = text.find(' ');
    const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
        error = "condition \"" + text + "\" is not FIELD OP VALUE";
        return std::nullopt;
    }
    return parseCondition(text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1),
                          error);
}

std::optional<std::vector<uint8_t>> buildReadFirstRequest(
    const std::vector<FilterCondition>& conditions, const std::vector<uint8_t>& startKey,
    int keyNumber, std::string& error) {
    if (conditions.size() > 50) {
        error = "at most 50 conditions";
        return std::nullopt;
    }
    if (startKey.size() > 0x7FFF || !fits16(keyNumber)) {
        error = "start key or key number out of range";
        return std::nullopt;
    }
    // Layout: the condition count, then for each condition field, offset, maxLength, opFlags,
    // decimals and value length followed by the value bytes, then the start key length, the key
    // number and the start key bytes. One condition with a 2-byte value and a 4-byte key gives 2 +
    // 14 + 4 + 4 = 24 bytes.
    std::vector<uint8_t> out;
    put16(out, static_cast<int>(conditions.size()));
    for (const auto& c : conditions) {
        put16(out, c.field);
        put16(out, c.offset);
        put16(out, c.maxLength);
        put16(out, c.opFlags);
        put16(out, c.decimals);
        put16(out, static_cast<int>(c.value.size()));
        out.insert(out.end(), c.value.begin(), c.value.end());
    }
    put16(out, static_cast<int>(startKey.size()));
    put16(out, keyNumber);
    out.insert(out.end(), startKey.begin(), startKey.end());
    return out;
}

}  // namespace tnlutil
