// Filtered reads on real classic keyed files: the bound in stored key form,
// conditions on separated fields, read_ODBC and read_FIRST.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/keyed/keyed_creator.h"
#include "packed_request.h"
#include "temp_dir.h"
#include "tnlio.h"

namespace {

// The 0x8A byte separates the fields inside each record's data.
const std::string kSep(1, static_cast<char>(0x8A));
using Keys = std::vector<std::string>;

// Each test gets a fresh keyed file holding six records. Besides the external key, the file has a
// second key on the name field.
class KeyedFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tnl::keyed::KeyedSchema schema;
        // Rows insert only 4 key bytes, and scan keeps the first 4 bytes of each record read as
        // its key.
        schema.extKeyLength = 6;
        schema.maxDataLength = 80;
        schema.segments = {{0, 0xFF, 0, 6}};
        schema.segments.push_back({1, 1, 0, 10});  // key 1: the name field
        path_ = dir_.file("filter.dat");
        ASSERT_EQ(tnl::keyed::createKeyedFile(path_, schema), 0);
        env_ = ZDK_AllocEnv();
        f_ = ZDK_OpenExt(env_, path_.c_str(), nullptr, 0, 0, nullptr);
        ASSERT_NE(f_, ZD_NO_FILE);
        // A002 has an empty code field, B002 an amount that is not a number and D001 an amount
        // with a thousands comma; the condition cases rely on these.
        const std::pair<const char*, std::string> rows[] = {
            {"A001", "ALPHA" + kSep + "10.00" + kSep + "X"},
            {"A002", "ABACUS" + kSep + "250.50" + kSep},
            {"B001", "BRAVO" + kSep + "99.99" + kSep + "Y"},
            {"B002", "BETA" + kSep + "abc" + kSep + "X"},
            {"C001", "CHARLIE" + kSep + "12345" + kSep + "Z"},
            {"D001", "DELTA" + kSep + "1,000" + kSep + "X"},
        };
        // The key length of 4 is the row's key text. A failure prints the key and the file's error
        // number.
        for (const auto& [key, data] : rows)
            ASSERT_EQ(ZDK_insert(f_, data.data(), static_cast<int32_t>(data.size()), key, 4), 0)
                << key << " " << ZDK_geterrno(f_);
    }
    void TearDown() override { ZDK_DeAllocEnv(env_); }

    // One ZDK_read_FIRST, then ZDK_RestrictedRead with the same filter until
    // the range ends; returns the keys read (external key, trimmed).
    Keys scan(const tnl::test::PackedRequest& request, const std::string& bound,
              int32_t* end = nullptr, int32_t* err = nullptr) {
        Keys keys;
        char buf[128];
        uint8_t keyOutLen = 20;
        char keyOut[20];
        int32_t pos = 0;
        int32_t r = ZDK_read_FIRST(f_, buf, sizeof buf, 2, keyOut, &keyOutLen, &pos, bound.data(),
                                   static_cast<int32_t>(bound.size()), request.bytes.data(),
                                   static_cast<int32_t>(request.bytes.size()));
        const int32_t filterFlags = request.bytes.size() > 1 && request.bytes[1] != 0 ? 2 : 0;
        while (r >= 0) {
            keys.push_back(std::string(buf, 4));
            // The position that each read reports must agree with ZDK_getpos on the file
            // afterwards.
            EXPECT_EQ(pos, ZDK_getpos(f_));
            // keyOutLen is passed by pointer on every read, so it is set back to the 20-byte
            // buffer size each time.
            keyOutLen = 20;
            r = ZDK_RestrictedRead(f_, buf, sizeof buf, 2, keyOut, &keyOutLen, &pos, 0, 0,
                                   filterFlags);
        }
        // end receives the negative code that stopped the loop: -4 when the range or file ends, -1
        // on an error. err receives the file's error number after it.
        if (end) *end = r;
        if (err) *err = ZDK_geterrno(f_);
        return keys;
    }

    tnl::test::TempDir dir_;
    std::string path_;
    ZDEnv* env_ = nullptr;
    ZDFile* f_ = nullptr;
};

TEST_F(KeyedFilterTest, TheBoundStopsTheRangeWithMinus4) {
    tnl::test::PackedRequest req;
    req.u16(0).startKey("A", 1);
    int32_t end = 0;
    // The one-byte bound "B" compares over its own length, so B001 and B002 are inside the range
    // and C001 ends it.
    EXPECT_EQ(scan(req, "B", &end), (Keys{"A001", "A002", "B001", "B002"}));
    EXPECT_EQ(end, -4);
    tnl::test::PackedRequest all;
    all.u16(0).startKey("", 1);
    EXPECT_EQ(scan(all, std::string("\0\1", 2), &end).size(), 6u) << "00 xx = no bound";
    EXPECT_EQ(end, -4) << "end of file is -4 too";
}

TEST_F(KeyedFilterTest, ConditionsOnFields) {
    struct Case {
        int32_t field;
        int32_t op;
        std::string value;
        int32_t decimals;
        Keys expected;
    };
    // Text compares the value's length only: "AB" matches ABACUS and not ALPHA. In the numeric
    // cases, "abc" in B002 never passes. "1,000" parses as 1000, and with 2 decimals "12345" reads
    // as 123.45.
    const Case cases[] = {
        {1, ZD_OP_EQ, "AB", 0, {"A002"}},
        {1, ZD_OP_GT, "BRAVO", 0, {"C001", "D001"}},
        {3, ZD_OP_EQ, "X", 0, {"A001", "B002", "D001"}},
        {3, ZD_OP_LT, "A", 0, {"A002"}},  // the empty field compares lower
        {2, ZD_OP_GE | ZD_COND_NUMERIC, "100", 0, {"A002", "C001", "D001"}},
        {2, ZD_OP_EQ | ZD_COND_NUMERIC, "123.45", 2, {"C001"}},
        {2, ZD_OP_NE | ZD_COND_NUMERIC, "10", 0, {"A002", "B001", "C001", "D001"}},
    };
    for (const auto& c : cases) {
        tnl::test::PackedRequest req;
        // Every case starts at the empty key on key number 1 with no bound, so the whole file is
        // scanned.
        req.u16(1).condition(c.field, c.op, c.value, 100, 0, c.decimals).startKey("", 1);
        EXPECT_EQ(scan(req, ""), c.expected) << c.field << " op " << c.op << " " << c.value;
    }
}

TEST_F(KeyedFilterTest, ReadOdbcKeepsTheBoundButIgnoresConditions) {
    // A condition only DELTA passes, with a bound of "A". Getting A001 and A002 shows the bound
    // applies and the condition does not.
    ZDRestrictInfo info{1, 0, 100, ZD_OP_EQ, 0, 5, 0, "DELTA"};
    ASSERT_EQ(ZDK_PutRestrictInfo(f_, 0, &info), 0);
    ASSERT_EQ(ZDK_PutMaxKeyInfo(f_, "A", 1), 0);
    // The empty key is not found: the position is before the first record.
    ASSERT_EQ(ZDK_seek(f_, "", -1, 1), -1);
    ASSERT_EQ(ZDK_geterrno(f_), 3);
    char buf[64];
    uint8_t len = 0;
    Keys keys;
    for (;;) {
        // Reading next from where the failed seek left the position yields A001 first.
        int32_t r = ZDK_read_ODBC(f_, buf, sizeof buf, 2, nullptr, &len, 0, 0);
        if (r < 0) {
            EXPECT_EQ(r, -4);
            break;
        }
        keys.push_back(std::string(buf, 4));
    }
    EXPECT_EQ(keys, (Keys{"A001", "A002"}));
}

TEST_F(KeyedFilterTest, UnknownOperatorIsError34) {
    tnl::test::PackedRequest req;
    req.u16(1).condition(1, 7, "A").startKey("", 1);
    int32_t end = 0, err = 0;
    EXPECT_TRUE(scan(req, "", &end, &err).empty());
    EXPECT_EQ(end, -1);
    EXPECT_EQ(err, 34);
}

TEST_F(KeyedFilterTest, AlternateKeyRangeAndMissingField) {
    tnl::test::PackedRequest req;
    req.u16(0).startKey("B", 2);  // key number 2 = key 1, the name
    // The name key puts BETA before BRAVO, so B002 comes before B001. CHARLIE matches the bound
    // "C" over its one byte and is read too.
    EXPECT_EQ(scan(req, "C"), (Keys{"B002", "B001", "C001"}));
    tnl::test::PackedRequest missing;
    missing.u16(1).condition(5, ZD_OP_EQ, "X").startKey("", 1);
    int32_t end = 0, err = -1;
    EXPECT_TRUE(scan(missing, "", &end, &err).empty());
    EXPECT_EQ(end, -1);
    EXPECT_EQ(err, 0) << "a record without the field ends the read with error 0";
}

}  // namespace
