// The same filtered reads on a classic keyed file and on an indexed file that
// hold the same six records: every operator, text and numeric comparison, the
// bound, the empty-field rule and read_FIRST must select the same records in
// both engines.  The keyed file's external key is the record number as eight
// digits, so that both files share one key form; the indexed file is built
// byte by byte from its layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/keyed/keyed_creator.h"
#include "indexed_fixture.h"
#include "packed_request.h"
#include "temp_dir.h"
#include "tnlio.h"

namespace {

using tnl::test::PackedRequest;
using Rows = std::vector<int>;

const char kSep = static_cast<char>(0x8A);

// Fields: name, amount (two implied decimals), code; a closing separator
// keeps the code field apart from the indexed record's zero padding.
std::string row(const std::string& name, const std::string& amount, const std::string& code) {
    return name + kSep + amount + kSep + code + kSep;
}

const std::vector<std::string>& sampleRows() {
    static const std::vector<std::string> rows = {
        row("ALPHA", "1000", "X"), row("BRAVO", "", "Q"),       row("CHARLIE", "abc", "X"),
        row("DELTA", "99", ""),    row("ECHO", "500000", "XY"), row("FOXTROT", "0", "X"),
    };
    return rows;
}

std::string keyOf(int n) {
    std::string k = std::to_string(n);
    return std::string(8 - k.size(), '0') + k;
}

enum class Engine { Keyed, Indexed };

class EngineFilterTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        env_ = ZDK_AllocEnv();
        if (GetParam() == Engine::Keyed) {
            tnl::keyed::KeyedSchema schema;
            schema.extKeyLength = 8;
            schema.maxDataLength = 40;
            schema.segments = {{0, 0xFF, 0, 8}};
            const std::string path = dir_.file("keyed.dat");
            ASSERT_EQ(tnl::keyed::createKeyedFile(path, schema), 0);
            f_ = ZDK_OpenExt(env_, path.c_str(), nullptr, 0, 0, nullptr);
            ASSERT_NE(f_, ZD_NO_FILE);
            for (size_t i = 0; i < sampleRows().size(); ++i) {
                const std::string& data = sampleRows()[i];
                const std::string key = keyOf(static_cast<int>(i));
                ASSERT_EQ(
                    ZDK_insert(f_, data.data(), static_cast<int32_t>(data.size()), key.data(), 8),
                    0);
            }
        } else {
            const std::string path =
                dir_.write("indexed.dat", tnl::test::indexedFile(24, sampleRows()));
            f_ = ZDK_OpenExt(env_, path.c_str(), nullptr, 0, 0, nullptr);
            ASSERT_NE(f_, ZD_NO_FILE);
        }
    }
    void TearDown() override { ZDK_DeAllocEnv(env_); }

    // ZDK_read_FIRST from the start key with read-current, then filtered
    // read-next until the range ends; the record numbers read.
    Rows scan(const PackedRequest& request, const std::string& bound = "") {
        Rows got;
        char buf[64];
        int32_t r =
            ZDK_read_FIRST(f_, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, nullptr,
                           bound.data(), static_cast<int32_t>(bound.size()), request.bytes.data(),
                           static_cast<int32_t>(request.bytes.size()));
        while (r >= 0) {
            got.push_back(std::stoi(std::string(buf, 8)));
            r = ZDK_RestrictedRead(f_, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, nullptr, 0,
                                   0, 2);
        }
        end_ = r;
        return got;
    }

    tnl::test::TempDir dir_;
    ZDEnv* env_ = nullptr;
    ZDFile* f_ = nullptr;
    int32_t end_ = 0;
};

struct Case {
    int32_t field;
    int32_t opFlags;
    const char* value;
    int32_t decimals;
    Rows expected;
};

TEST_P(EngineFilterTest, EveryOperatorOnTextAndNumbers) {
    const int32_t n = ZD_COND_NUMERIC;
    const Case cases[] = {
        // Text: value-length bytes compared, ties of < and > broken by length.
        {1, ZD_OP_ALWAYS, "x", 0, {0, 1, 2, 3, 4, 5}},
        {1, ZD_OP_EQ, "CHARLIE", 0, {2}},
        {1, ZD_OP_EQ, "CH", 0, {2}},
        {1, ZD_OP_NE, "DELTA", 0, {0, 1, 2, 4, 5}},
        {1, ZD_OP_LE, "CHARLIE", 0, {0, 1, 2}},
        {1, ZD_OP_LT, "CHARLIE", 0, {0, 1}},
        {1, ZD_OP_GE, "DELTA", 0, {3, 4, 5}},
        {1, ZD_OP_GT, "DELTA", 0, {4, 5}},
        {3, ZD_OP_GT, "X", 0, {4}},               // XY is longer than X
        {3, ZD_OP_LT, "XY", 0, {0, 1, 2, 3, 5}},  // X shorter, Q lower, empty lowest
        {2, ZD_OP_LT, "0", 0, {1}},               // the empty field compares lower
        // Numbers with two implied decimals; "abc" fails whatever the operator.
        {2, ZD_OP_EQ | n, "10", 2, {0}},
        {2, ZD_OP_NE | n, "10.00", 2, {1, 3, 4, 5}},
        {2, ZD_OP_LE | n, "0.99", 2, {1, 3, 5}},
        {2, ZD_OP_LT | n, "0.99", 2, {1, 5}},
        {2, ZD_OP_GE | n, "$5,000", 2, {4}},
        {2, ZD_OP_GT | n, "0.5", 2, {0, 3, 4}},
        {2, ZD_OP_ALWAYS | n, "0", 2, {0, 1, 3, 4, 5}},
        // Sent through the packed request the numeric flag carries 0x10000:
        // an empty amount equals an all-'0' value.
        {2, ZD_OP_EQ | n, "0", 2, {1, 5}},
        {2, ZD_OP_LE | n, "00", 0, {1, 5}},
        {2, ZD_OP_LT | n, "0", 0, {}},
    };
    for (const Case& c : cases) {
        PackedRequest p;
        p.u16(1).condition(c.field, c.opFlags, c.value, 30, 0, c.decimals).startKey(keyOf(0), 1);
        EXPECT_EQ(scan(p), c.expected)
            << "field " << c.field << " op 0x" << std::hex << c.opFlags << " " << c.value;
        EXPECT_EQ(end_, -4);
    }
}

TEST_P(EngineFilterTest, EmptyFieldRuleStoredDirectly) {
    // A text condition with 0x10000 (only ZDK_PutRestrictInfo can give it).
    const ZDRestrictInfo zero{3, 0, 30, ZD_OP_EQ | ZD_COND_ZERO_MATCHES_EMPTY, 0, 2, 0, "00"};
    ASSERT_EQ(ZDK_PutRestrictInfo(f_, 0, &zero), 0);
    ASSERT_EQ(ZDK_seek(f_, keyOf(0).data(), 8, 1), 0);
    char buf[64];
    ASSERT_GT(ZDK_RestrictedRead(f_, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, nullptr, 0,
                                 0, 2),
              0);
    EXPECT_EQ(std::string(buf, 8), keyOf(3));
    EXPECT_EQ(
        ZDK_RestrictedRead(f_, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, nullptr, 0, 0, 2),
        -4);
    // Without the flag the same value finds nothing: the empty field is lower.
    const ZDRestrictInfo plain{3, 0, 30, ZD_OP_EQ, 0, 2, 0, "00"};
    ASSERT_EQ(ZDK_PutRestrictInfo(f_, 0, &plain), 0);
    ASSERT_EQ(ZDK_seek(f_, keyOf(0).data(), 8, 1), 0);
    EXPECT_EQ(ZDK_RestrictedRead(f_, buf, sizeof buf, ZD_READ_CURRENT, nullptr, nullptr, nullptr, 0,
                                 0, 2),
              -4);
}

TEST_P(EngineFilterTest, TheBoundEndsTheRangeWithMinusFour) {
    PackedRequest none;
    none.u16(0).startKey(keyOf(1), 1);
    EXPECT_EQ(scan(none, keyOf(3)), (Rows{1, 2, 3}));
    EXPECT_EQ(end_, -4);
    // A shorter bound compares over its own length: "0000000" covers all.
    EXPECT_EQ(scan(none, "0000000"), (Rows{1, 2, 3, 4, 5}));
    // Bound and conditions together; the conditions then end with the bound.
    PackedRequest x;
    x.u16(1).condition(3, ZD_OP_EQ, "X").startKey(keyOf(0), 1);
    EXPECT_EQ(scan(x, keyOf(4)), (Rows{0, 2, 4}));
    EXPECT_EQ(scan(x, keyOf(1)), (Rows{0}));
    // A bound whose first byte is 0 (and second not 0xFF) is no bound.
    EXPECT_EQ(scan(x, std::string("\0\x30", 2)), (Rows{0, 2, 4, 5}));
    // read_ODBC keeps the bound and ignores the conditions just stored.
    ASSERT_EQ(ZDK_PutMaxKeyInfo(f_, keyOf(2).data(), 8), 0);
    ASSERT_EQ(ZDK_seek(f_, keyOf(1).data(), 8, 1), 0);
    char buf[64];
    Rows odbc;
    for (int32_t flags = ZD_READ_CURRENT;; flags = ZD_READ_NEXT) {
        const int32_t r = ZDK_read_ODBC(f_, buf, sizeof buf, flags, nullptr, nullptr, 0, 0);
        if (r < 0) {
            EXPECT_EQ(r, -4);
            break;
        }
        odbc.push_back(std::stoi(std::string(buf, 8)));
    }
    EXPECT_EQ(odbc, (Rows{1, 2}));
}

TEST_P(EngineFilterTest, ReadFirstReplacesTheConditionsOfAnEarlierRequest) {
    PackedRequest two;
    two.u16(2).condition(3, ZD_OP_EQ, "X").condition(1, ZD_OP_GE, "E").startKey(keyOf(0), 1);
    EXPECT_EQ(scan(two), (Rows{4, 5}));
    PackedRequest one;
    one.u16(1).condition(3, ZD_OP_EQ, "X").startKey(keyOf(0), 1);
    EXPECT_EQ(scan(one), (Rows{0, 2, 4, 5}));
    // Bad input: a field the records lack ends with -1 and error 0, an
    // operator 7 with 34.
    PackedRequest missing;
    missing.u16(1).condition(9, ZD_OP_EQ, "X").startKey(keyOf(0), 1);
    EXPECT_EQ(scan(missing), Rows{});
    EXPECT_EQ(end_, -1);
    EXPECT_EQ(ZDK_geterrno(f_), 0);
    PackedRequest seven;
    seven.u16(1).condition(1, 7, "X").startKey(keyOf(0), 1);
    EXPECT_EQ(scan(seven), Rows{});
    EXPECT_EQ(end_, -1);
    EXPECT_EQ(ZDK_geterrno(f_), 34);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, EngineFilterTest,
                         ::testing::Values(Engine::Keyed, Engine::Indexed),
                         [](const ::testing::TestParamInfo<Engine>& param) {
                             return param.param == Engine::Keyed ? std::string("Keyed")
                                                                 : std::string("Indexed");
                         });

}  // namespace
