/*
 * Checks parseFilterNumber, which reads a field of a given length as a number and writes the
 * output only when it accepts the text. Accepted forms include a sign in front or behind, a dollar
 * sign, comma groups, blanks, and an exponent written with its sign (E+ or E-). Refused texts must
 * leave the output at its seeded value. Input ends at the given length or at the first zero byte,
 * whichever comes first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "filter/number_parser.h"

namespace {

struct Good {
    const char* text;
    double value;
};

TEST(FilterNumber, AcceptsTheWrittenForms) {
    // A trailing sign may stand before the exponent, so "12- E+1" is -12 times 10, which is -120.
    // Blanks inside the number are skipped, so "2 E + 1" is 20.
    const Good cases[] = {
        {"12345", 12345},      {"  12 345 ", 12345}, {"-12.5", -12.5},   {"+7", 7},
        {"$1,234.50", 1234.5}, {"-$3", -3},          {"$-3", -3},        {"12.50-", -12.5},
        {"12.5 +", 12.5},      {".5", 0.5},          {"5.", 5},          {"1.5E+3", 1500},
        {"1.5e-2", 0.015},     {"2 E + 1", 20},      {"1,000,000", 1e6}, {"0", 0},
        {"12- E+1", -120},
    };
    for (const auto& c : cases) {
        double v = -999;
        EXPECT_TRUE(tnl::parseFilterNumber(c.text, std::strlen(c.text), v)) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
}

TEST(FilterNumber, RefusesEverythingElse) {
    const char* cases[] = {
        "",     "   ",     "$",     "-",   "abc", "12a",   "1.2.3",    "--1",
        "$$1",  "-1-",     "1E3",   "1E+", "1e",  ",1",    "1,",       "1,,2",
        "1 , ", "1E+3E+3", "1E+3x", "+-1", ".",   "12 3x", "1e+99999",
    };
    // Each refused text must leave v at its seed of 42, so a failed parse writes nothing. The case
    // "1e+99999" shows that an overflowing result is refused as well.
    for (const char* c : cases) {
        double v = 42;
        EXPECT_FALSE(tnl::parseFilterNumber(c, std::strlen(c), v)) << c;
        EXPECT_EQ(v, 42) << c;
    }
}

TEST(FilterNumber, StopsAtTheGivenLength) {
    // The field "12" sits in front of more bytes; only the given length counts,
    // and nothing past it is read (the buffer is exactly that long).
    auto bytes = std::make_unique<char[]>(2);
    bytes[0] = '1';
    bytes[1] = '2';
    double v = 0;
    ASSERT_TRUE(tnl::parseFilterNumber(bytes.get(), 2, v));
    EXPECT_EQ(v, 12);
    // A null pointer with length 0 is an empty field and is refused, the same as "".
    EXPECT_FALSE(tnl::parseFilterNumber(nullptr, 0, v));
}

TEST(FilterNumber, EndsAtTheFirstZeroByte) {
    struct Case {
        std::string text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {std::string("12\0\0\0", 5), true, 12}, {std::string("-1.5E+1\0", 8), true, -15},
        {std::string("7\0x", 3), true, 7},  // what follows the zero is not looked at
        {std::string("\0\0", 2), false, 0},     {std::string("1,\0", 3), false, 0},
    };
    // A text whose first byte is zero is empty and refused. "1," fails because the zero byte ends
    // the field right after the comma, before any digit group.
    for (const Case& c : cases) {
        double v = 42;
        EXPECT_EQ(tnl::parseFilterNumber(c.text.data(), c.text.size(), v), c.ok) << c.text.size();
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value);
        }
    }
}

}  // namespace
