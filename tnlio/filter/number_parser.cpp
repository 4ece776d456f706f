#include "filter/number_parser.h"

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

namespace tnl {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Index of the next character that is not a space, or `length`.
size_t skipSpaces(const char* text, size_t length, size_t i) {
    while (i < length && text[i] == ' ') ++i;
    return i;
}

}  // namespace

bool parseFilterNumber(const char* text, size_t length, double& out) {
    if (text == nullptr) return false;
    // The text ends at its first NUL byte: values are kept NUL-terminated, and
    // fixed-length records (indexed files) pad their last field with zeros.
    if (const void* nul = std::memchr(text, 0, length); nul != nullptr)
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    bool negative = false;
    bool signSeen = false;
    bool dollarSeen = false;
    size_t i = skipSpaces(text, length, 0);

    // Leading '$' and sign, each at most once, in either order.
    while (i < length) {
        const char c = text[i];
        if (c == '$' && !dollarSeen) {
            dollarSeen = true;
        } else if ((c == '+' || c == '-') && !signSeen) {
            signSeen = true;
            negative = c == '-';
        } else {
            break;
        }
        i = skipSpaces(text, length, i + 1);
    }

    // Mantissa: digits, ',' between digits, one '.'.
    std::string mantissa;
    int digits = 0;
    bool point = false;
    char previous = 0;  // last character of the number that was not a space
    while (i < length) {
        const char c = text[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        if (isDigit(c)) {
            mantissa.push_back(c);
            ++digits;
        } else if (c == ',') {
            const size_t next = skipSpaces(text, length, i + 1);
            if (!isDigit(previous) || next >= length || !isDigit(text[next])) return false;
        } else if (c == '.' && !point) {
            point = true;
            mantissa.push_back('.');
        } else {
            break;
        }
        previous = c;
        ++i;
    }
    if (digits == 0) return false;

    // After the number: a trailing sign (when none came before) and an
    // exponent, each at most once.
    std::string exponent;
    bool exponentSeen = false;
    bool trailingSign = false;
    while (i < length) {
        const char c = text[i];
        if (c == ' ') {
            ++i;
        } else if ((c == '+' || c == '-') && !signSeen && !trailingSign) {
            trailingSign = true;
            negative = c == '-';
            ++i;
        } else if ((c == 'E' || c == 'e') && !exponentSeen) {
            exponentSeen = true;
            i = skipSpaces(text, length, i + 1);
            if (i >= length || (text[i] != '+' && text[i] != '-')) return false;
            exponent.push_back(text[i]);
            i = skipSpaces(text, length, i + 1);
            int exponentDigits = 0;
            while (i < length && (isDigit(text[i]) || text[i] == ' ')) {
                if (text[i] != ' ') {
                    exponent.push_back(text[i]);
                    ++exponentDigits;
                }
                ++i;
            }
            if (exponentDigits == 0) return false;
        } else {
            return false;
        }
    }

    std::string clean;
    if (negative) clean.push_back('-');
    if (mantissa.front() == '.') clean.push_back('0');
    clean += mantissa;
    if (clean.back() == '.') clean.push_back('0');
    if (exponentSeen) {
        clean.push_back('e');
        clean += exponent;
    }
    double value = 0.0;
    const char* end = clean.data() + clean.size();
    const auto [ptr, ec] = std::from_chars(clean.data(), end, value);
    if (ec != std::errc() || ptr != end) return false;
    out = value;
    return true;
}

}  // namespace tnl
