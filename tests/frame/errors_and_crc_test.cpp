/*
 * Checks the CRC-16 routine against the known check value for the digits 1 to 9, an empty input, a
 * nonzero start value and a two-piece run, and checks that the error table gives a message for
 * each number from 0 to 45 except 25, while other numbers get the unknown text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "frame/crc16.h"
#include "frame/errors.h"

namespace tnl {
namespace {

TEST(Crc16, MatchesTheArcCheckValueAndChainsFromAStartValue) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
    EXPECT_EQ(crc16(0, "", 0), 0);
    EXPECT_EQ(crc16(0xFFFF, digits, 9), 0x4B37);  // CRC-16/MODBUS uses the same polynomial
    // Passing the CRC of the first four digits as the start value for the last five must give the
    // same value as one pass over all nine.
    EXPECT_EQ(crc16(crc16(0, digits, 4), digits + 4, 5), 0xBB3D) << "computes in pieces";
}

TEST(ErrorTable, EveryNumberHasItsFixedMessage) {
    EXPECT_STREQ(errorMessage(5), "Bad file type -- Not a KEYED file");
    EXPECT_STREQ(errorMessage(23), "File header or record busy -- retry later");
    EXPECT_STREQ(errorMessage(42), "No more file handles available (too many open files)");
    for (int n = 0; n <= 45; ++n) {
        if (n != 25) {
            EXPECT_STRNE(errorMessage(n), "Unknown error") << n;
        }
    }
    for (int n : {25, 46, 48, -1, 1000}) EXPECT_STREQ(errorMessage(n), "Unknown error") << n;
}

}  // namespace
}  // namespace tnl
