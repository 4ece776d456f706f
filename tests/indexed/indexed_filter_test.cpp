// The filtered read over indexed files: the 8-digit record number is the key
// the bound compares, field 1 starts after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/errors.h"
#include "indexed_fixture.h"
#include "packed_request.h"
#include "temp_dir.h"

namespace {

using namespace tnl::test;

const char kSep = static_cast<char>(0x8A);

std::string row(const std::string& name, const std::string& amount, const std::string& code) {
    return name + kSep + amount + kSep + code;
}

// Records 0-5: name, amount with two implied decimals, code.
std::string sample() {
    return indexedFile(
        24, {row("ALPHA", "1000", "X"), row("BRAVO", "", "Q"), row("CHARLIE", "abc", "X"),
             row("DELTA", "99", "Y"), row("ECHO", "500000", "X"), row("FOXTROT", "1", "X")});
}

std::vector<int> scan(ZDFile* f, int32_t filterFlags, int32_t* end) {
    std::vector<int> got;
    int32_t flags = ZD_READ_CURRENT;
    for (int i = 0; i < 50; ++i) {
        char buf[64];
        const int32_t r = ZDK_RestrictedRead(f, buf, sizeof buf, flags, nullptr, nullptr, nullptr,
                                             0, 0, filterFlags);
        if (r < 0) {
            *end = r;
            return got;
        }
        got.push_back(std::stoi(std::string(buf, 8)));
        flags = ZD_READ_NEXT;
    }
    return got;
}

void put(ZDFile* f, int32_t slot, int32_t field, int32_t opFlags, const std::string& value,
         int32_t decimals = 0) {
    ZDRestrictInfo info{
        field, 0, 30, opFlags, decimals, static_cast<int32_t>(value.size()), 0, value.c_str()};
    ASSERT_EQ(ZDK_PutRestrictInfo(f, slot, &info), 0);
}

TEST(IndexedFilter, ConditionsAndTheRecordNumberBound) {
    TempDir dir;
    Opened o(dir.write("f.dat", sample()));
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;
    int32_t end = 0;

    put(f, 0, 3, ZD_OP_EQ, "X");
    EXPECT_EQ(scan(f, 2, &end), (std::vector<int>{0, 2, 4, 5}));
    EXPECT_EQ(end, -4);

    // Numeric with implied decimals: amount / 100 >= 10.00.
    put(f, 1, 2, ZD_OP_GE | ZD_COND_NUMERIC, "10.00", 2);
    ZDK_setpos(f, 0);
    EXPECT_EQ(scan(f, 2, &end), (std::vector<int>{0, 4}));

    // The bound in the records' key form: up to record 3.
    ASSERT_EQ(ZDK_PutMaxKeyInfo(f, "00000003", 8), 0);
    ZDK_setpos(f, 0);
    EXPECT_EQ(scan(f, 2, &end), (std::vector<int>{0}));
    EXPECT_EQ(end, -4);
    ZDK_setpos(f, 0);
    EXPECT_EQ(scan(f, 0, &end), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(end, -4);

    // read_ODBC: the bound, not the conditions.
    ZDK_setpos(f, 2);
    char buf[64];
    EXPECT_GT(ZDK_read_ODBC(f, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(std::string(buf, 8), "00000002");

    // The empty-field rule on record 1's amount (a last field would run into
    // the zero padding of the fixed-length record and never be empty).
    ZDK_PutRestrictInfo(f, -1, nullptr);
    ZDK_PutMaxKeyInfo(f, nullptr, 0);
    put(f, 0, 2, ZD_OP_EQ | ZD_COND_ZERO_MATCHES_EMPTY, "0");
    ZDK_setpos(f, 0);
    EXPECT_EQ(scan(f, 2, &end), (std::vector<int>{1}));

    // A field the records lack: -1, error 0.  Operator 7: error 34.
    put(f, 0, 4, ZD_OP_ALWAYS, "x");
    ZDK_setpos(f, 0);
    scan(f, 2, &end);
    EXPECT_EQ(end, -1);
    EXPECT_EQ(ZDK_geterrno(f), 0);
    put(f, 0, 1, 7, "x");
    ZDK_setpos(f, 0);
    scan(f, 2, &end);
    EXPECT_EQ(end, -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrUnknownOperator);
}

TEST(IndexedFilter, OtherSeparatorsFromTheHeader) {
    TempDir dir;
    Opened o(dir.write("p.dat", indexedFile(8, {"A|1", "B|2", "C|1"}, 0, 0x08, '|')));
    ASSERT_TRUE(o.ok());
    put(o.file, 0, 2, ZD_OP_EQ, "1");
    int32_t end = 0;
    EXPECT_EQ(scan(o.file, 2, &end), (std::vector<int>{0, 2}));
}

TEST(IndexedFilter, ReadFirstStartsAtTheRecordNumberKey) {
    TempDir dir;
    Opened o(dir.write("r.dat", sample()));
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;
    PackedRequest p;
    p.u16(1).condition(3, ZD_OP_EQ, "X").startKey("2", 0);
    char buf[64];
    int32_t pos = -1;
    const std::string bound = "00000004";
    ASSERT_GT(ZDK_read_FIRST(f, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, &pos,
                             bound.data(), 8, p.bytes.data(), static_cast<int32_t>(p.bytes.size())),
              0);
    EXPECT_EQ(std::string(buf, 8), "00000002");
    EXPECT_EQ(pos, 2);
    ASSERT_GT(ZDK_RestrictedRead(f, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, &pos, 0, 0, 2),
              0);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(ZDK_RestrictedRead(f, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, &pos, 0, 0, 2),
              -4);

    // A start key that is not a record number: the seek's error is ignored
    // and the read goes on from the current position.
    PackedRequest bad;
    bad.u16(0).startKey("zz", 0);
    ZDK_setpos(f, 3);
    ASSERT_GT(ZDK_read_FIRST(f, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, &pos, nullptr,
                             0, bad.bytes.data(), static_cast<int32_t>(bad.bytes.size())),
              0);
    EXPECT_EQ(pos, 3);
}

TEST(IndexedFilter, NumericLastFieldInItsZeroPadding) {
    // R = 12: "A|1250" is followed by six zero bytes that belong to field 2.
    TempDir dir;
    Opened o(dir.write(
        "n.dat", indexedFile(12, {std::string("A") + kSep + "1250", std::string("B") + kSep + "99",
                                  std::string("C") + kSep + "x1"})));
    ASSERT_TRUE(o.ok());
    PackedRequest p;
    p.u16(1).condition(2, ZD_OP_GE | ZD_COND_NUMERIC, "0.99", 30, 0, 2).startKey("0", 0);
    char buf[32];
    ASSERT_GT(ZDK_read_FIRST(o.file, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, nullptr,
                             nullptr, 0, p.bytes.data(), static_cast<int32_t>(p.bytes.size())),
              0);
    EXPECT_EQ(std::string(buf, 9), "00000000A");
    ASSERT_GT(ZDK_RestrictedRead(o.file, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, nullptr,
                                 0, 0, 2),
              0);
    EXPECT_EQ(std::string(buf, 9), "00000001B");
    EXPECT_EQ(ZDK_RestrictedRead(o.file, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, nullptr,
                                 0, 0, 2),
              -4);
}

}  // namespace
