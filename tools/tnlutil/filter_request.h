// The filtered dump's conditions and the packed request of ZDK_read_FIRST.
//
// Request layout (every integer 16-bit big-endian):
//   condition count
//   per condition: field number, offset, maximum length, operator and flags,
//                  decimals, value length, then the value bytes
//   start key length (0 = empty key), key number, then the start key bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tnlutil {

struct FilterCondition {
    int field = 1;           // 1 = the first data field
    int offset = 0;          // bytes skipped at the start of the field
    int maxLength = 0x7FFF;  // most bytes of the field compared
    int opFlags = 0;         // operator 0..6, 0x8000 numeric
    int decimals = 0;        // implied decimals of a numeric field
    std::vector<uint8_t> value;
};

// Parses "FIELD OP VALUE".  FIELD is the field number, optionally followed by
// ":OFFSET", ":OFFSET:MAXLEN" or ":OFFSET:MAXLEN:DECIMALS"; OP is one of
// = != <= < >= >, preceded by "n" for a numeric comparison; VALUE is text or
// 0x-prefixed hex.  On error, `error` describes the problem.
std::optional<FilterCondition> parseCondition(const std::string& field, const std::string& op,
                                              const std::string& value, std::string& error);
// The same from one argument holding the three parts separated by spaces
// (the value may itself contain spaces).
std::optional<FilterCondition> parseCondition(const std::string& text, std::string& error);

// Builds the packed request; nullopt (with `error`) when a value does not fit
// the 16-bit fields.
std::optional<std::vector<uint8_t>> buildReadFirstRequest(
    const std::vector<FilterCondition>& conditions, const std::vector<uint8_t>& startKey,
    int keyNumber, std::string& error);

}  // namespace tnlutil
