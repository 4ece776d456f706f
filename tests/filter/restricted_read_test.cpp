// The filtered read through its exports, over the in-memory keyed engine:
// the bound, the conditions, read_ODBC, read_FIRST and the key output area.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter_forwarders.h"
#include "frame/errors.h"
#include "memory_keyed_engine.h"
#include "packed_request.h"
#include "tnlio.h"

namespace {

using tnl::test::makeMemoryFile;
using tnl::test::MemoryFilePtr;
using tnl::test::PackedRequest;

const std::string kSep(1, static_cast<char>(0x8A));

std::string fields(std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out += kSep;
        out += p;
        first = false;
    }
    return out;
}

// Keys of letters and digits; field 1 a name, field 2 an amount, field 3 a code.
MemoryFilePtr sampleFile() {
    return makeMemoryFile({
        {"A001", fields({"ALPHA", "10.00", "X"})},
        {"A002", fields({"ABACUS", "250.50", ""})},
        {"B001", fields({"BRAVO", "99.99", "Y"})},
        {"B002", fields({"BETA", "abc", "X"})},
        {"C001", fields({"CHARLIE", "5", "Z"})},
        {"D001", fields({"DELTA", "1,000", "X"})},
    });
}

// Reads with the given export until it stops; returns the keys read and the
// final result.
struct Scan {
    std::vector<std::string> keys;
    int32_t end = 0;
    int32_t err = 0;
};

Scan scanRestricted(File* f, int32_t filterFlags, int32_t firstFlags = 1) {
    Scan s;
    int32_t flags = firstFlags;
    for (int i = 0; i < 100; ++i) {
        char buf[128] = {};
        const int32_t r = ZDK_RestrictedRead(f, buf, sizeof buf, flags, nullptr, nullptr, nullptr,
                                             0, 0, filterFlags);
        if (r < 0) {
            s.end = r;
            s.err = ZDK_geterrno(f);
            return s;
        }
        s.keys.emplace_back(buf, 4);
        flags = 2;
    }
    return s;
}

void put(File* f, int32_t slot, int32_t field, int32_t opFlags, const std::string& value,
         int32_t decimals = 0) {
    ZDRestrictInfo info{
        field, 0, 100, opFlags, decimals, static_cast<int32_t>(value.size()), 0, value.c_str()};
    ASSERT_EQ(ZDK_PutRestrictInfo(f, slot, &info), 0);
}

using Keys = std::vector<std::string>;

TEST(RestrictedRead, OneLetterBoundStopsAboveItWithMinusFour) {
    auto f = sampleFile();
    // The bound is given in external form and converted with keyAdjust.
    ASSERT_EQ(ZDK_PutMaxKeyInfo(f.get(), "b", 1), 0);
    ZDK_seek(f.get(), "A", 1, 1);
    const Scan s = scanRestricted(f.get(), 0);
    EXPECT_EQ(s.keys, (Keys{"A001", "A002", "B001", "B002"}));
    EXPECT_EQ(s.end, -4);
    EXPECT_GE(f->keyAdjusts, 1);

    // read_ODBC stops at the same place even with conditions stored.
    put(f.get(), 0, 1, ZD_OP_EQ, "NOPE");
    ZDK_seek(f.get(), "A", 1, 1);
    Keys odbc;
    int32_t flags = 1;
    for (;;) {
        char buf[64];
        const int32_t r = ZDK_read_ODBC(f.get(), buf, sizeof buf, flags, nullptr, nullptr, 0, 0);
        if (r < 0) {
            EXPECT_EQ(r, -4);
            break;
        }
        odbc.emplace_back(buf, 4);
        flags = 2;
    }
    EXPECT_EQ(odbc, (Keys{"A001", "A002", "B001", "B002"}));
}

TEST(RestrictedRead, AFailedBoundConversionIsNotAnErrorOfTheRead) {
    // keyAdjust fails: the bound "b" stays unconverted, every upper-case key
    // is below it, and the read runs to the end of the file.
    auto f = sampleFile();
    f->failKeyAdjustWith = tnl::kErrLength;
    ASSERT_EQ(ZDK_PutMaxKeyInfo(f.get(), "b", 1), 0);
    ZDK_seek(f.get(), "A", 1, 1);
    const Scan s = scanRestricted(f.get(), 0);
    EXPECT_EQ(s.keys.size(), 6u);
    EXPECT_EQ(s.end, -4);
    EXPECT_EQ(s.err, tnl::kErrEndOfFile);
    EXPECT_EQ(f->keyAdjusts, 7);  // one conversion per call
}

TEST(RestrictedRead, BoundThatMeansNoBoundAndEndOfFile) {
    auto f = sampleFile();
    const uint8_t noBound[] = {0x00, 0x41};
    ZDK_PutMaxKeyInfo(f.get(), noBound, 2);
    ZDK_seek(f.get(), "C", 1, 1);
    Scan s = scanRestricted(f.get(), 0);
    EXPECT_EQ(s.keys, (Keys{"C001", "D001"}));
    EXPECT_EQ(s.end, -4);  // end of file, not -1
    EXPECT_EQ(s.err, tnl::kErrEndOfFile);

    // 0x00 0xFF is a real bound: every key is above it.
    const uint8_t zeroKey[] = {0x00, 0xFF};
    ZDK_PutMaxKeyInfo(f.get(), zeroKey, 2);
    ZDK_seek(f.get(), "A", 1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 0).keys, Keys{});

    // A read error other than end of file passes through as -1.
    ZDK_PutMaxKeyInfo(f.get(), nullptr, 0);
    f->failReadsWith = tnl::kErrRead;
    s = scanRestricted(f.get(), 0);
    EXPECT_EQ(s.end, -1);
    EXPECT_EQ(s.err, tnl::kErrRead);
}

TEST(RestrictedRead, ConditionsSkipRecordsOnlyWithFilterFlagTwo) {
    auto f = sampleFile();
    put(f.get(), 0, 3, ZD_OP_EQ, "X");
    put(f.get(), 1, 2, ZD_OP_GT | ZD_COND_NUMERIC, "9.5");
    ZDK_seek(f.get(), "", -1, 1);
    // B002's amount "abc" does not parse: that record fails, nothing more.
    EXPECT_EQ(scanRestricted(f.get(), 2).keys, (Keys{"A001", "D001"}));
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 0).keys.size(), 6u);
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 3).keys.size(), 6u);  // bit 0 overrides

    // Implied decimals: "250.50" with 2 decimals is 2.505.
    put(f.get(), 1, 2, ZD_OP_GE | ZD_COND_NUMERIC, "2.505", 2);
    put(f.get(), 0, 1, ZD_OP_GE, "AB");
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 2).keys, (Keys{"A002", "D001"}));
}

TEST(RestrictedRead, EmptyFieldRuleThroughTheExport) {
    auto f = sampleFile();
    put(f.get(), 0, 3, ZD_OP_EQ | ZD_COND_ZERO_MATCHES_EMPTY, "00");
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 2).keys, (Keys{"A002"}));
    put(f.get(), 0, 3, ZD_OP_LT, "A");
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 2).keys, (Keys{"A002"}));
}

TEST(RestrictedRead, BadInputEndsTheReadWithItsErrorNumbers) {
    auto f = sampleFile();
    // A field the record lacks: -1 with error number 0.
    f->errorNumber = 17;
    put(f.get(), 0, 9, ZD_OP_ALWAYS, "x");
    ZDK_seek(f.get(), "", -1, 1);
    Scan s = scanRestricted(f.get(), 2);
    EXPECT_EQ(s.end, -1);
    EXPECT_EQ(s.err, 0);

    // Operator 7: error 34.
    put(f.get(), 0, 1, 7, "x");
    ZDK_seek(f.get(), "", -1, 1);
    s = scanRestricted(f.get(), 2);
    EXPECT_EQ(s.end, -1);
    EXPECT_EQ(s.err, tnl::kErrUnknownOperator);
    EXPECT_STREQ(ZDK_strerr(f.get()), "Unknown operator in restrict routine");

    // A value of length 0 ends the evaluation: later slots are not looked at.
    put(f.get(), 0, 1, ZD_OP_EQ, "");
    put(f.get(), 1, 1, 7, "x");
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 2).keys.size(), 6u);

    // Handles: null and -1 give -1.
    EXPECT_EQ(ZDK_RestrictedRead(nullptr, nullptr, 0, 1, nullptr, nullptr, nullptr, 0, 0, 2), -1);
    EXPECT_EQ(ZDK_PutRestrictInfo(ZD_NO_FILE, 0, nullptr), -1);
    EXPECT_EQ(ZDK_PutMaxKeyInfo(nullptr, "A", 1), -1);
}

TEST(RestrictedRead, SlotsOutsideTheTableAreRefusedAndMinusOneClears) {
    auto f = sampleFile();
    ZDRestrictInfo info{1, 0, 100, ZD_OP_EQ, 0, 4, 0, "BETA"};
    for (int32_t slot : {-2, 50, 1000}) {
        EXPECT_EQ(ZDK_PutRestrictInfo(f.get(), slot, &info), -1) << slot;
        EXPECT_EQ(ZDK_geterrno(f.get()), tnl::kErrLength);
    }
    EXPECT_EQ(ZDK_PutRestrictInfo(f.get(), 0, nullptr), -1);
    EXPECT_EQ(ZDK_geterrno(f.get()), tnl::kErrInfoMissing);
    EXPECT_EQ(f->restrictOwner, nullptr);

    ASSERT_EQ(ZDK_PutRestrictInfo(f.get(), 49, &info), 0);
    ASSERT_EQ(ZDK_PutRestrictInfo(f.get(), 0, &info), 0);
    EXPECT_EQ(f->restrictMax, 49);
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 2).keys, (Keys{"B002"}));

    ASSERT_EQ(ZDK_PutRestrictInfo(f.get(), -1, nullptr), 0);
    EXPECT_EQ(f->restrictOwner, nullptr);
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_EQ(scanRestricted(f.get(), 2).keys.size(), 6u);

    // A long value gets a buffer that holds it.
    const std::string longValue(300, 'Q');
    put(f.get(), 3, 1, ZD_OP_NE, longValue);
    EXPECT_GE(f->restrict[3].valueCapacity, 301);
    EXPECT_EQ(std::string(f->restrict[3].value), longValue);
}

TEST(RestrictedRead, MaxKeyKeepsAtMost256BytesAndKeyOutputStaysInItsCapacity) {
    auto f = sampleFile();
    std::vector<uint8_t> huge(1000, 'Z');
    ASSERT_EQ(ZDK_PutMaxKeyInfo(f.get(), huge.data(), 1000), 0);
    EXPECT_EQ(f->maxKeyLen, 256);
    ZDK_PutMaxKeyInfo(f.get(), huge.data(), -5);
    EXPECT_EQ(f->maxKeyLen, 0);
    ZDK_PutMaxKeyInfo(f.get(), nullptr, 12);  // no key bytes: no bound
    EXPECT_EQ(f->maxKeyLen, 0);
    ZDK_PutMaxKeyInfo(f.get(), huge.data(), 256);

    // The server's key area is 241 bytes; here a heap area of 10 bytes with
    // capacity 10 must be cleared without writing past it.
    auto keyOut = std::make_unique<uint8_t[]>(10);
    std::memset(keyOut.get(), 0x55, 10);
    uint8_t capacity = 10;
    char buf[64];
    ZDK_seek(f.get(), "", -1, 1);
    EXPECT_GT(
        ZDK_RestrictedRead(f.get(), buf, sizeof buf, 1, keyOut.get(), &capacity, nullptr, 0, 0, 0),
        0);
    EXPECT_EQ(capacity, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(keyOut[i], 0);

    // Capacity 0: as many bytes as the bound is long.
    std::vector<uint8_t> area(300, 0x55);
    capacity = 0;
    ZDK_RestrictedRead(f.get(), buf, sizeof buf, 1, area.data(), &capacity, nullptr, 0, 0, 0);
    EXPECT_EQ(area[255], 0);
    EXPECT_EQ(area[256], 0x55);
}

TEST(RestrictedRead, PositionOutReceivesTheRecordAddress) {
    auto f = sampleFile();
    ZDK_seek(f.get(), "B001", 4, 1);
    int32_t pos = -7;
    char buf[64];
    ASSERT_GT(ZDK_RestrictedRead(f.get(), buf, sizeof buf, 1, nullptr, nullptr, &pos, 0, 0, 0), 0);
    EXPECT_EQ(pos, 3);
    // -2: the buffer holds the first part; conditions see only those bytes.
    char small[6];
    EXPECT_EQ(
        ZDK_RestrictedRead(f.get(), small, sizeof small, 1, nullptr, nullptr, nullptr, 0, 0, 0),
        -2);
}

int32_t readFirst(File* f, const PackedRequest& p, char* buf, int32_t* pos,
                  const std::string& bound = "") {
    return ZDK_read_FIRST(f, buf, 64, 1, nullptr, nullptr, pos, bound.data(),
                          static_cast<int32_t>(bound.size()), p.bytes.data(),
                          static_cast<int32_t>(p.bytes.size()));
}

TEST(ReadFirst, StoresConditionsBoundAndStartKeyThenReads) {
    auto f = sampleFile();
    PackedRequest p;
    p.u16(1).condition(3, ZD_OP_EQ, "X").startKey("A002", 1);
    char buf[64] = {};
    int32_t pos = 0;
    ASSERT_GT(readFirst(f.get(), p, buf, &pos, "C"), 0);
    EXPECT_EQ(std::string(buf, 4), "B002");
    EXPECT_EQ(pos, 4);
    // The rest of the range through ZDK_RestrictedRead: D001 is above the bound.
    EXPECT_EQ(ZDK_RestrictedRead(f.get(), buf, 64, 2, nullptr, nullptr, nullptr, 0, 0, 2), -4);

    // A start key that is not found starts at the next higher key; the bound
    // length is the low byte of its argument.
    PackedRequest q;
    q.u16(0).startKey("B0015");
    const std::string bound = "C";
    ASSERT_GT(ZDK_read_FIRST(f.get(), buf, 64, 2, nullptr, nullptr, &pos, bound.data(), 0x101,
                             q.bytes.data(), static_cast<int32_t>(q.bytes.size())),
              0);
    EXPECT_EQ(std::string(buf, 4), "B002");
}

TEST(ReadFirst, FewerConditionsThanBeforeClearTheRest) {
    auto f = sampleFile();
    PackedRequest two;
    two.u16(2).condition(3, ZD_OP_EQ, "X").condition(1, ZD_OP_EQ, "DELTA").startKey("");
    char buf[64];
    ASSERT_GT(readFirst(f.get(), two, buf, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "D001");

    PackedRequest one;
    one.u16(1).condition(3, ZD_OP_EQ, "X").startKey("");
    ASSERT_GT(readFirst(f.get(), one, buf, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "A001");  // the DELTA condition is gone

    PackedRequest none;
    none.u16(0).startKey("B");
    ASSERT_GT(readFirst(f.get(), none, buf, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "B001");
    EXPECT_EQ(f->restrictOwner, nullptr);
}

TEST(ReadFirst, MalformedRequestsAreRefusedAndChangeNothing) {
    auto f = sampleFile();
    put(f.get(), 0, 3, ZD_OP_EQ, "Y");
    PackedRequest good;
    good.u16(2).condition(1, ZD_OP_EQ, "ALPHA").condition(3, ZD_OP_EQ, "X").startKey("A001");
    const int readsBefore = f->reads;
    for (size_t n = 0; n < good.bytes.size(); ++n) {
        auto copy = std::make_unique<uint8_t[]>(n + 1);
        std::memcpy(copy.get(), good.bytes.data(), n);
        char buf[64];
        EXPECT_EQ(ZDK_read_FIRST(f.get(), buf, 64, 1, nullptr, nullptr, nullptr, nullptr, 0,
                                 copy.get(), static_cast<int32_t>(n)),
                  -1)
            << n;
        EXPECT_EQ(ZDK_geterrno(f.get()), tnl::kErrLength);
    }
    EXPECT_EQ(f->reads, readsBefore);
    EXPECT_EQ(std::string(f->restrict[0].value), "Y");
    EXPECT_EQ(f->restrictMax, 0);
    EXPECT_EQ(
        ZDK_read_FIRST(f.get(), nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 10),
        -1);
}

// A stand-in for the Views library's conditions.
struct ViewCalls {
    std::vector<std::string> calls;  // "clear" or "field:op:value"
};
ViewCalls* viewCalls = nullptr;

class ViewForwarders {
  public:
    ViewForwarders() {
        saved_ = tnl::filterForwarders();
        tnl::filterForwarders().viewHasObject = [](File*) { return true; };
        tnl::filterForwarders().viewPutRestrict = [](File*, int32_t slot,
                                                     const ZDRestrictInfo* info) -> int32_t {
            if (slot == -1)
                viewCalls->calls.push_back("clear");
            else
                viewCalls->calls.push_back(std::to_string(info->field) + ":" +
                                           std::to_string(info->opFlags & 0x7FFF) + ":" +
                                           std::string(info->value, info->valueLength));
            return 0;
        };
        viewCalls = &calls;
    }
    ~ViewForwarders() {
        tnl::filterForwarders() = saved_;
        viewCalls = nullptr;
    }
    ViewCalls calls;

  private:
    tnl::FilterForwarders saved_;
};

TEST(ReadFirst, ConditionsOfAViewGoToTheViewsLibrary) {
    ViewForwarders views;
    auto f = sampleFile();
    f->kind = KIND_VIEW;
    PackedRequest p;
    p.u16(2).condition(3, ZD_OP_EQ, "X").condition(1, ZD_OP_GT | ZD_COND_NUMERIC, "5");
    p.startKey("A001", 1);
    char buf[64];
    ASSERT_GT(readFirst(f.get(), p, buf, nullptr), 0);
    EXPECT_EQ(views.calls.calls, (std::vector<std::string>{"clear", "3:1:X", "1:6:5"}));
    EXPECT_EQ(f->restrictOwner, nullptr) << "nothing is stored in the File's own slots";
    // ZDK_PutRestrictInfo takes the same way.
    ZDRestrictInfo info{2, 0, 10, ZD_OP_NE, 0, 1, 0, "Q"};
    ASSERT_EQ(ZDK_PutRestrictInfo(f.get(), 4, &info), 0);
    ASSERT_EQ(ZDK_PutRestrictInfo(f.get(), -1, nullptr), 0);
    EXPECT_EQ(views.calls.calls.back(), "clear");
    EXPECT_EQ(views.calls.calls[3], "2:2:Q");
}

TEST(ReadFirst, RemoteFilesWithoutAClientAnswerErrorFive) {
    auto f = sampleFile();
    f->kind = KIND_REMOTE;
    PackedRequest p;
    p.u16(0).startKey("");
    char buf[64];
    EXPECT_EQ(readFirst(f.get(), p, buf, nullptr), -1);
    EXPECT_EQ(ZDK_geterrno(f.get()), tnl::kErrBadFileType);
    ZDRestrictInfo info{1, 0, 10, 1, 0, 1, 0, "A"};
    EXPECT_EQ(ZDK_PutRestrictInfo(f.get(), 0, &info), -1);
    EXPECT_EQ(ZDK_geterrno(f.get()), tnl::kErrBadFileType);
}

}  // namespace
