// The packed result areas of REQ_BULK_RESTRICTED_READ and REQ_READ_ALL,
// checked against hand-built bytes, and damaged areas refused.
#include "net/result_areas.h"

#include <gtest/gtest.h>

namespace tnl::net {
namespace {

// Builds an area by appending each entry in order; every append must succeed.
Bytes bulkArea(const std::vector<BulkReadEntry>& entries) {
    Bytes area;
    for (const BulkReadEntry& e : entries) EXPECT_TRUE(append_bulk_entry(area, e));
    return area;
}

TEST(BulkArea, EntriesMatchHandBuiltBytes) {
    struct Case {
        const char* name;
        std::vector<BulkReadEntry> entries;
        int32_t recordSize;
        Bytes area;
    };
    // A status of -4 or -1 is sent alone. A record status is followed by the position, that many
    // record bytes, a key-length byte and the key. -2 carries recordSize bytes instead, here 2,
    // and position -1 ends the entry after the status and position.
    const Case cases[] = {
        {"first read ends the range", {{-4, 0, {}, {}}}, 10, {0xFF, 0xFF, 0xFF, 0xFC}},
        {"a record, then the end",
         {{3, 0x10, {'a', 'b', 'c'}, {'k'}}, {-4, 0, {}, {}}},
         10,
         {0, 0, 0, 3, 0, 0, 0, 0x10, 'a', 'b', 'c', 1, 'k', 0xFF, 0xFF, 0xFF, 0xFC}},
        {"a record longer than the buffer carries the record size",
         {{-2, 7, {'x', 'y'}, {}}},
         2,
         {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 7, 'x', 'y', 0}},
        {"no position ends the batch", {{5, -1, {}, {}}}, 10, {0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"an error status", {{-1, 0, {}, {}}}, 10, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bulkArea(c.entries), c.area);
        std::vector<BulkReadEntry> back;
        ASSERT_TRUE(parse_bulk_area(c.area.data(), c.area.size(), c.recordSize, back));
        ASSERT_EQ(back.size(), c.entries.size());
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].status, c.entries[i].status);
            // Fields after a status that ends the entry are not on the wire, so they are not
            // compared.
            if (bulkEntryEndsAtStatus(back[i].status)) continue;
            EXPECT_EQ(back[i].position, c.entries[i].position);
            EXPECT_EQ(back[i].record, c.entries[i].record);
            EXPECT_EQ(back[i].key, c.entries[i].key);
        }
    }
}

TEST(BulkArea, DamagedAreasAreRefused) {
    struct Case {
        const char* name;
        Bytes area;
        int32_t recordSize;
    };
    // Each area stops short or states a length past its end. 0x7FFFFFFF as a status asks for far
    // more record bytes than the area has, and -5 is a status that states no length.
    const Case cases[] = {
        {"status cut short", {0, 0, 0}, 10},
        {"position cut short", {0, 0, 0, 1, 0, 0}, 10},
        {"record runs past the area", {0, 0, 0, 9, 0, 0, 0, 1, 'a', 'b'}, 10},
        {"-2 record runs past the area", {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 'a', 0}, 100},
        {"key runs past the area", {0, 0, 0, 1, 0, 0, 0, 1, 'a', 5, 'k'}, 10},
        {"missing key length", {0, 0, 0, 1, 0, 0, 0, 1, 'a'}, 10},
        {"status states no length", {0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 1, 0}, 10},
        {"bytes after an entry cut short", {0xFF, 0xFF, 0xFF, 0xFC, 0}, 10},
        {"huge status", {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BulkReadEntry> back;
        EXPECT_FALSE(parse_bulk_area(c.area.data(), c.area.size(), c.recordSize, back));
    }
}

TEST(ReadAllArea, EntriesMatchHandBuiltBytesAndDamageIsRefused) {
    Bytes area;
    ASSERT_TRUE(append_read_all_entry(area, {{'K', '1'}, {'x', 'y', 'z'}}));
    ASSERT_TRUE(append_read_all_entry(area, {{}, {}}));
    // Each entry is a key-length byte, the key, a two-byte big-endian record length and the
    // record. The empty entry is therefore three zero bytes, and the two entries take 11.
    const Bytes expected = {2, 'K', '1', 0, 3, 'x', 'y', 'z', 0, 0, 0};
    EXPECT_EQ(area, expected);

    // The blob is n x d bytes; only the first `used` hold entries.
    Bytes blob = expected;
    blob.resize(40, 0);
    std::vector<ReadAllEntry> back;
    // 11 of the 40 bytes are used, and the zero padding after them is not read as entries.
    ASSERT_TRUE(parse_read_all_area(blob.data(), blob.size(), 11, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].key, Bytes({'K', '1'}));
    EXPECT_EQ(back[0].record, Bytes({'x', 'y', 'z'}));
    EXPECT_TRUE(back[1].key.empty());
    EXPECT_TRUE(back[1].record.empty());
    // An empty File: no entries, 0 bytes used.
    EXPECT_TRUE(parse_read_all_area(nullptr, 0, 0, back));
    EXPECT_TRUE(back.empty());

    // Refused: 41 used in a 40-byte blob, a negative count, 7 bytes that cut the first record, a
    // record length of 0xFFFF with one byte behind it, and a 256-byte key whose length cannot fit
    // in one byte.
    EXPECT_FALSE(parse_read_all_area(blob.data(), blob.size(), 41, back)) << "used past the blob";
    EXPECT_FALSE(parse_read_all_area(blob.data(), blob.size(), -1, back));
    EXPECT_FALSE(parse_read_all_area(expected.data(), expected.size(), 7, back))
        << "record cut short";
    const Bytes longRecord = {0, 0xFF, 0xFF, 'a'};
    EXPECT_FALSE(parse_read_all_area(longRecord.data(), longRecord.size(), 4, back));
    EXPECT_FALSE(append_read_all_entry(area, {Bytes(256, 'k'), {}}));
}

}  // namespace
}  // namespace tnl::net
