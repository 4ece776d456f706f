// Decoding the packed request of ZDK_read_FIRST, byte by byte, and refusing
// requests whose counts and lengths do not fit the bytes given.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/read_first_request.h"
#include "packed_request.h"

namespace {

using tnl::ReadFirstRequest;
using tnl::test::PackedRequest;

// Parses a heap copy of exactly `n` bytes (an over-read shows under ASan).
// The copy stays alive until the next parse: decoded values point into it.
std::unique_ptr<uint8_t[]> lastCopy;
bool parse(const std::vector<uint8_t>& bytes, size_t n, ReadFirstRequest& out) {
    lastCopy = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
    if (n > 0) std::memcpy(lastCopy.get(), bytes.data(), n);
    return tnl::parseReadFirstRequest(n == 0 ? nullptr : lastCopy.get(), static_cast<int32_t>(n),
                                      out);
}

TEST(ReadFirstRequest, DecodesAHandBuiltRequest) {
    // count 1; field 2, offset 1, max 5, op 0x8001, decimals 2, value "12"; key "AB", key no 3
    const std::vector<uint8_t> bytes = {0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x05,
                                        0x80, 0x01, 0x00, 0x02, 0x00, 0x02, '1',  '2',
                                        0x00, 0x02, 0x00, 0x03, 'A',  'B'};
    ReadFirstRequest r;
    ASSERT_TRUE(parse(bytes, bytes.size(), r));
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.conditions[0].field, 2);
    EXPECT_EQ(r.conditions[0].offset, 1);
    EXPECT_EQ(r.conditions[0].maxLength, 5);
    // 16-bit values are widened with their sign: 0x8001 keeps operator 1 and
    // the numeric flag (and with it the empty-is-zero bit).
    EXPECT_EQ(r.conditions[0].opFlags & 0x7FFF, 1);
    EXPECT_NE(r.conditions[0].opFlags & 0x8000, 0);
    EXPECT_NE(r.conditions[0].opFlags & 0x10000, 0);
    EXPECT_EQ(r.conditions[0].decimals, 2);
    ASSERT_EQ(r.conditions[0].valueLength, 2);
    EXPECT_EQ(std::string(r.conditions[0].value, 2), "12");
    EXPECT_EQ(r.startKeyLength, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.startKey), 2), "AB");
    EXPECT_EQ(r.keyNumber, 3);
}

TEST(ReadFirstRequest, EmptyAndNegativeLengths) {
    PackedRequest p;
    p.u16(1).u16(1).u16(0).u16(10).u16(1).u16(0).u16(0xFFFF);  // value length -1: no bytes
    p.u16(0xFFF0).u16(1);                                      // key length -16: empty key
    ReadFirstRequest r;
    ASSERT_TRUE(parse(p.bytes, p.bytes.size(), r));
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.conditions[0].valueLength, 0);
    EXPECT_EQ(r.startKeyLength, -1);
    EXPECT_EQ(r.startKey, nullptr);

    PackedRequest none;
    none.u16(0).startKey("");
    ASSERT_TRUE(parse(none.bytes, none.bytes.size(), r));
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.startKeyLength, -1);
}

TEST(ReadFirstRequest, EveryTruncationIsRefused) {
    PackedRequest p;
    p.u16(2).condition(1, 1, "ABC").condition(2, 6, "XYZW").startKey("KEY1");
    ReadFirstRequest r;
    ASSERT_TRUE(parse(p.bytes, p.bytes.size(), r));
    for (size_t n = 0; n < p.bytes.size(); ++n) EXPECT_FALSE(parse(p.bytes, n, r)) << n;
    // Trailing bytes after the key are ignored.
    PackedRequest longer = p;
    longer.raw("junk");
    EXPECT_TRUE(parse(longer.bytes, longer.bytes.size(), r));
}

TEST(ReadFirstRequest, CountsAndLengthsThatDoNotAddUpAreRefused) {
    ReadFirstRequest r;
    // More conditions than slots.
    PackedRequest tooMany;
    tooMany.u16(51);
    for (int i = 0; i < 51; ++i) tooMany.condition(1, 1, "A");
    tooMany.startKey("");
    EXPECT_FALSE(parse(tooMany.bytes, tooMany.bytes.size(), r));
    // A negative count.
    PackedRequest negative;
    negative.u16(0xFFFF).startKey("");
    EXPECT_FALSE(parse(negative.bytes, negative.bytes.size(), r));
    // A value length that runs past the end.
    PackedRequest value;
    value.u16(1).u16(1).u16(0).u16(10).u16(1).u16(0).u16(0x7FFF).raw("AB").startKey("");
    EXPECT_FALSE(parse(value.bytes, value.bytes.size(), r));
    // A key length larger than what follows.
    PackedRequest key;
    key.u16(0).u16(40).u16(0).raw("SHORT");
    EXPECT_FALSE(parse(key.bytes, key.bytes.size(), r));
    // Fifty conditions fill every slot and are accepted.
    PackedRequest full;
    full.u16(50);
    for (int i = 0; i < 50; ++i) full.condition(1, 1, "A");
    full.startKey("");
    ASSERT_TRUE(parse(full.bytes, full.bytes.size(), r));
    EXPECT_EQ(r.count, 50);
    // A negative total length and a null request are refused.
    EXPECT_FALSE(tnl::parseReadFirstRequest(full.bytes.data(), -1, r));
    EXPECT_FALSE(tnl::parseReadFirstRequest(nullptr, 100, r));
}

}  // namespace
