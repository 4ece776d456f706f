// Operations of the classic keyed engine through the exported API.
#include <cstring>

#include "engines/keyed/keyed_format.h"
#include "keyed_test_support.h"

using namespace keyed_test;
using tnl::keyed::KeyedSchema;

// Each test below runs twice: the bool goes to basicSchema, and the instantiation further down
// names false "Direct" and true "Blocked".
class KeyedStorage : public ::testing::TestWithParam<bool> {};

// One file is carried through insert, error cases, keyed and alternate-order reads, positions, key
// extraction, removal and reopen, and each step relies on the state the previous one left.
TEST_P(KeyedStorage, InsertReadSeekAndStep) {
    const std::string path = tempPath("basic");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(GetParam())), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    // Keys go in from K9 down to K0, so key order differs from insertion order; Ki gets "alt" + (9
    // - i) as its first field, e.g. i = 9 gives "K9" with "alt0|data9", which makes the alternate
    // order the reverse of key 0.
    for (int i = 9; i >= 0; --i)
        ASSERT_EQ(put(f, "K" + std::to_string(i),
                      "alt" + std::to_string(9 - i) + "|data" + std::to_string(i)),
                  0)
            << ZDK_geterrno(f);
    // Mode -4 is read here as the record count: 10 after these inserts, 9 after the removal below
    // and 301 in the transaction test.
    EXPECT_EQ(ZDGetEnvMode(f, -4), 10);
    // Insert of an existing key: 26; replace of a missing key: 3.
    EXPECT_EQ(put(f, "K3", "x", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 26);
    EXPECT_EQ(put(f, "K99", "x", 2), -1);
    EXPECT_EQ(ZDK_geterrno(f), 3);
    EXPECT_EQ(put(f, "K3", "alt6|replaced", 3), 0);

    // Key number 1 is key 0 and key number 2 is the alternate key; 0 means an exact match was
    // found.
    ASSERT_EQ(ZDK_seek(f, "K0", 2, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt9|data0");
    std::vector<std::string> keys;
    // A null key of length -1 fails the seek with -1 but still leaves the position before the
    // first key, so the loop below starts at K0.
    ASSERT_EQ(ZDK_seek(f, nullptr, -1, 1), -1);  // empty key: before the first
    while (true) {
        std::string d = get(f, ZD_READ_NEXT);
        // get gives "<err N>" instead of data when the read fails; end of file is error 4 and ends
        // the loop.
        if (d.rfind("<err", 0) == 0) {
            EXPECT_EQ(d, "<err 4>");
            break;
        }
        keys.push_back(extOf(f));
    }
    // The keys are collected through extOf, and the checks expect all ten, running from K0 up to
    // K9.
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_EQ(keys.front(), "K0");
    EXPECT_EQ(keys.back(), "K9");
    // The failed next read leaves the position on K9, so previous gives K8, whose alternate value
    // is "alt1".
    EXPECT_EQ(get(f, ZD_READ_PREVIOUS), "alt1|data8");

    // Alternate key order is the reverse of key 0.
    ASSERT_EQ(ZDK_seek(f, nullptr, -1, 2), -1);
    // "alt0" sorts first among the alternate values and belongs to K9.
    EXPECT_EQ(get(f, ZD_READ_NEXT), "alt0|data9");
    // Failed seek: the next read continues from the searched value.
    EXPECT_EQ(ZDK_seek(f, "K35", 3, 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 3);
    // "K35" sorts between "K3" and "K4" as text, so after the failed seek the next record is K4,
    // whose data is "alt5|data4".
    EXPECT_EQ(get(f, ZD_READ_NEXT), "alt5|data4");
    // Previous at the first record: 4.
    ASSERT_EQ(ZDK_seek(f, "K0", 2, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_PREVIOUS), "<err 4>");
    // getpos / setpos / direct read.
    ASSERT_EQ(ZDK_seek(f, "K7", 2, 1), 0);
    // A position must be positive; setpos after seeking K1 must restore K7 exactly.
    const int32_t pos = ZDK_getpos(f);
    ASSERT_GT(pos, 0);
    ASSERT_EQ(ZDK_seek(f, "K1", 2, 1), 0);
    ASSERT_EQ(ZDK_setpos(f, pos), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt2|data7");
    char buf[64];
    // The direct read returns 20 bytes: the 10-byte external key of this schema followed by the 10
    // data bytes, the same key-then-data layout the long-record test reads with its offset of 10.
    EXPECT_EQ(ZDK_ExtReadDirect(f, buf, sizeof buf, 0, 0, pos), 20);
    // getKey of key 0 in external form.
    char key[32] = {};
    // The result is the full 10-byte key length; STREQ on "K7" also requires the byte after "K7"
    // to be zero.
    EXPECT_EQ(ZDK_GetKey(f, key, sizeof key, 0), 10);
    EXPECT_STREQ(key, "K7");
    // A 5-byte buffer cannot hold the 10-byte key, so the call fails with 7 and copies nothing
    // usable.
    EXPECT_EQ(ZDK_GetKey(f, key, 5, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), 7);

    // Remove by key, then the record is gone.
    ASSERT_EQ(ZDK_remove(f, "K7", 2), 0);
    EXPECT_EQ(ZDK_seek(f, "K7", 2, 1), -1);
    EXPECT_EQ(ZDGetEnvMode(f, -4), 9);
    // A second remove of the same key fails with 3, the same error as a seek for a missing key.
    EXPECT_EQ(ZDK_remove(f, "K7", 2), -1);
    EXPECT_EQ(ZDK_geterrno(f), 3);
    ZDK_close(f);

    // Everything survives a reopen.
    f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDK_seek(f, "K3", 2, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "alt6|replaced");
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST_P(KeyedStorage, UniqueKeyRefusalLeavesFileUnchanged) {
    const std::string path = tempPath("unique");
    // The second argument marks the alternate key unique: "B" is a new key 0, yet "same|2" repeats
    // the alternate value and is refused with 26.
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(GetParam(), true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(put(f, "A", "same|1"), 0);
    ZDK_close(f);
    // The snapshot is taken after close, so it holds what is on disk before the refused insert.
    const auto before = readBytes(path);
    f = e.open(path);
    EXPECT_EQ(put(f, "B", "same|2"), -1);
    EXPECT_EQ(ZDK_geterrno(f), 26);
    ZDK_close(f);
    auto after = readBytes(path);
    // Only the change counter (and its check bytes) may move.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        // Every other byte must match, so the refusal may not leave a partial key entry, record or
        // space-map change behind.
        if ((i >= 36 && i < 40) || i == 253 || i == 254) continue;
        ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
    std::remove(path.c_str());
}

// 2000 inserts and 1000 removals grow and then shrink the index; zero-padded keys make text order
// equal numeric order.
TEST_P(KeyedStorage, ManyRecordsSplitAndMerge) {
    const std::string path = tempPath("many");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(GetParam())), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    char key[16];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(key, sizeof key, "%06d", i);
        ASSERT_EQ(put(f, key, std::string("v|") + key), 0) << i << " " << ZDK_geterrno(f);
    }
    // Only the even keys are removed, so exactly the 1000 odd records should remain.
    for (int i = 0; i < 2000; i += 2) {
        std::snprintf(key, sizeof key, "%06d", i);
        ASSERT_EQ(ZDK_remove(f, key, 6), 0) << i << " " << ZDK_geterrno(f);
    }
    int count = 0;
    ZDK_seek(f, nullptr, -1, 1);
    while (ZDK_read(f, nullptr, 0, ZD_READ_NEXT) >= 0) ++count;
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(ZDK_geterrno(f), 4);
    ZDK_close(f);
    std::remove(path.c_str());
}

// The name lambda turns the bool into readable test names instead of an index.
INSTANTIATE_TEST_SUITE_P(Both, KeyedStorage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Blocked" : "Direct";
                         });

// Both compression kinds use the blocked schema with long records enabled, so one record can be
// larger than the buffer sizes used elsewhere.
TEST(KeyedEngine, CompressionAndLongRecords) {
    for (auto compression : {tnl::keyed::Compression::RunLength, tnl::keyed::Compression::Zlib}) {
        KeyedSchema s = basicSchema(true);
        s.compression = compression;
        s.longRecords = true;
        const std::string path = tempPath("long");
        ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_NE(f, nullptr);
        std::string big = "x|";
        // The 5000 data bytes follow letter index i * 7919 mod 26, so the record is 5002 bytes
        // with its "x|" field.
        for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
        ASSERT_EQ(put(f, "LONG", big), 0) << ZDK_geterrno(f);
        // A record of 150 zero bytes is stored next to the long one and must read back as exactly
        // 150 zeros.
        ASSERT_EQ(put(f, "ZERO", std::string(150, '\0')), 0);
        EXPECT_EQ(ZDGetEnvMode(f, -9), 1);
        ASSERT_EQ(ZDK_seek(f, "LONG", 4, 1), 0);
        std::vector<char> buf(8000);
        // The read returns the 10-byte external key plus the data, which is why the data
        // comparison starts at offset 10.
        EXPECT_EQ(ZDK_read(f, buf.data(), static_cast<int32_t>(buf.size()), ZD_READ_CURRENT),
                  10 + static_cast<int32_t>(big.size()));
        EXPECT_EQ(std::string(buf.data() + 10, big.size()), big);
        // A buffer too small: -2 and the first part.
        EXPECT_EQ(ZDK_read(f, buf.data(), 100, ZD_READ_CURRENT), -2);
        // An offset past the end copies nothing.
        EXPECT_EQ(ZDK_ExtReadDirect(f, buf.data(), 100, ZD_READ_CURRENT, 100000, 0), 0);
        ASSERT_EQ(ZDK_seek(f, "ZERO", 4, 1), 0);
        EXPECT_EQ(get(f, ZD_READ_CURRENT), std::string(150, '\0'));
        ZDK_close(f);
        std::remove(path.c_str());
    }
}

TEST(KeyedEngine, RecordLengthAndPositionChecks) {
    const std::string path = tempPath("len");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(false)), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    // 201 data bytes are over the schema's maximum data length and are refused with 13.
    EXPECT_EQ(put(f, "A", std::string(201, 'x')), -1);
    EXPECT_EQ(ZDK_geterrno(f), 13);
    // A 12-character key is longer than the 10-byte external key, so error 12.
    EXPECT_EQ(put(f, "AAAAAAAAAAAA", "x"), -1);
    EXPECT_EQ(ZDK_geterrno(f), 12);
    // Position + length beyond the maximum, computed without wrapping.
    EXPECT_EQ(ZDK_ExtWrite(f, "abc", 3, "A", 1, 3, 0x7FFFFFFE), -1);
    EXPECT_EQ(ZDK_geterrno(f), 13);
    ASSERT_EQ(put(f, "A", "0123456789"), 0);
    // Writing "XY" at offset 12 of a 10-byte record fills bytes 10 and 11 with zeros, so the
    // record becomes 14 bytes.
    ASSERT_EQ(ZDK_ExtWrite(f, "XY", 2, "A", 1, 3, 12), 0);
    ASSERT_EQ(ZDK_seek(f, "A", 1, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), std::string("0123456789\0\0XY", 14));
    ZDK_close(f);
    std::remove(path.c_str());
}

// An automatic-number segment over the first 6 characters fills in numbers when the inserted value
// is zero or empty.
TEST(KeyedEngine, AutomaticNumbers) {
    KeyedSchema s;
    s.blocked = true;
    s.maxDataLength = 100;
    s.separator = '|';
    s.segments.push_back({0, 1, 0, 6, tnl::keyed::SEG_TYPE_AUTO_ZERO, 0, false});
    const std::string path = tempPath("auto");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    // Traced: "000000" becomes 000001, an empty field becomes 000002, the explicit 000500 is kept,
    // and "0" becomes 000501, one past the highest stored number.
    ASSERT_EQ(ZDK_insert(f, "000000|a", 8, nullptr, 0), 0) << ZDK_geterrno(f);
    ASSERT_EQ(ZDK_insert(f, "|b", 2, nullptr, 0), 0) << ZDK_geterrno(f);
    ASSERT_EQ(ZDK_insert(f, "000500|c", 8, nullptr, 0), 0);
    ASSERT_EQ(ZDK_insert(f, "0|d", 3, nullptr, 0), 0);
    ASSERT_EQ(ZDK_seek(f, nullptr, -1, 1), -1);
    EXPECT_EQ(get(f, ZD_READ_NEXT, 0), "000001|a");
    EXPECT_EQ(get(f, ZD_READ_NEXT, 0), "000002|b");
    EXPECT_EQ(get(f, ZD_READ_NEXT, 0), "000500|c");
    EXPECT_EQ(get(f, ZD_READ_NEXT, 0), "000501|d");
    ZDK_close(f);
    std::remove(path.c_str());

    // Text that does not fit 32 bits is refused, not wrapped.
    s.segments[0].length = 12;
    const std::string path2 = tempPath("auto2");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path2, s), 0);
    f = e.open(path2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZDK_insert(f, "004294967296|x", 14, nullptr, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), 4);
    ZDK_close(f);
    std::remove(path2.c_str());
}

TEST(KeyedEngine, PasswordsAndProtection) {
    // Each case gives a protection mode, the password offered at open, the expected open error,
    // and whether the File comes out read-only.
    struct Case {
        int mode;
        const char* given;
        int openError;
        bool readOnly;
    } cases[] = {
        {0, nullptr, 31, false}, {0, "secret", 0, false}, {0, "wrong", 31, false},
        {1, nullptr, 0, true},   {1, "secret", 0, false}, {5, nullptr, 0, false},
    };
    // Read from the table: mode 0 needs the right password (31 otherwise), mode 1 opens without it
    // but read-only, and mode 5 opens writable without it.
    for (const Case& c : cases) {
        KeyedSchema s = basicSchema(true);
        s.password = "secret";
        s.protectionMode = c.mode;
        const std::string path = tempPath("pw");
        ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
        Env e;
        int32_t err = 0;
        ZDFile* f = e.open(path, c.given, 0, &err);
        EXPECT_EQ(err, c.openError) << c.mode << " " << (c.given ? c.given : "-");
        if (f) {
            // put must succeed exactly when the File is writable; a read-only File reports 19.
            EXPECT_EQ(put(f, "A", "x") == 0, !c.readOnly);
            if (c.readOnly) {
                EXPECT_EQ(ZDK_geterrno(f), 19);
            }
            // A File limited to reading cannot remove the password either.
            if (c.readOnly) {
                EXPECT_EQ(ZDK_SetPswd(f, "", 0, 9), -1);
                EXPECT_EQ(ZDK_geterrno(f), 19);
            }
            ZDK_close(f);
        }
        std::remove(path.c_str());
    }
}

// Setting a password afterwards must make later opens ask for it, and a File without write access
// must not be able to change it.
TEST(KeyedEngine, SetPasswordThenOpenNeedsIt) {
    const std::string path = tempPath("setpw");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    // Enciphering modes on plain blocks are refused.
    EXPECT_EQ(ZDK_SetPswd(f, "pw", 2, 2), -1);
    EXPECT_EQ(ZDK_SetPswd(f, "pw", 2, 0), 0);
    // A second call on the same open File returns 50, not 0 or -1; the test pins that value.
    EXPECT_EQ(ZDK_SetPswd(f, "other", 5, 0), 50);
    ZDK_close(f);
    int32_t err = 0;
    // After close, an open without the password fails with 31 and returns no File.
    EXPECT_EQ(e.open(path, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, 31);
    f = e.open(path, "pw", 0, &err);
    ASSERT_NE(f, nullptr);
    ZDK_close(f);
    // Without write access: 35.
    f = e.open(path, "pw", ZD_OPEN_READONLY, &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZDK_SetPswd(f, "x", 1, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), 35);
    EXPECT_EQ(ZDK_dict_add(f, 5, "x", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 35);
    ZDK_close(f);
    std::remove(path.c_str());
}

// With protection mode 2 the blocks are enciphered on disk, and the password restores the plain
// text.
TEST(KeyedEngine, EncipheredFileRoundTrip) {
    KeyedSchema s = basicSchema(true);
    s.password = "pw";
    s.protectionMode = 2;
    const std::string path = tempPath("cipher");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
    Env e;
    ZDFile* f = e.open(path, "pw");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(put(f, "PLAINTEXTK", "visible|text"), 0);
    ZDK_close(f);
    const auto bytes = readBytes(path);
    const std::string all(bytes.begin(), bytes.end());
    // Neither the data nor the key text may appear anywhere in the raw file bytes.
    EXPECT_EQ(all.find("visible"), std::string::npos);
    EXPECT_EQ(all.find("PLAINTEXTK"), std::string::npos);
    f = e.open(path, "pw");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZDK_seek(f, "PLAINTEXTK", 10, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "visible|text");
    ZDK_close(f);
    std::remove(path.c_str());
}

// Dictionary entries are read, refused and replaced by index, and the changes must survive a
// reopen.
TEST(KeyedEngine, DictionaryEntries) {
    KeyedSchema s = basicSchema(false);
    s.dictionary = {{3, 'a', 'b', 'c'}};
    const std::string path = tempPath("dict");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    char buf[64];
    // The schema entry {3, 'a', 'b', 'c'} is returned byte for byte, so its length is 4.
    EXPECT_EQ(ZDK_dict(f, 0, buf, sizeof buf), 4);
    // Slot 1 is empty in the new file, so reading it fails with 3; adding at index 3 is refused
    // with 4.
    EXPECT_EQ(ZDK_dict(f, 1, buf, sizeof buf), -1);
    EXPECT_EQ(ZDK_geterrno(f), 3);
    EXPECT_EQ(ZDK_dict_add(f, 3, "zz", 2), -1);
    EXPECT_EQ(ZDK_geterrno(f), 4);
    ASSERT_EQ(ZDK_dict_add(f, 1, "second", 6), 0);
    // Replacing entry 0 with a 15-byte value, longer than the old one, must still keep entry 1
    // intact.
    ASSERT_EQ(ZDK_dict_add(f, 0, "new first entry", 15), 0);
    ZDK_close(f);
    f = e.open(path);
    EXPECT_EQ(ZDK_dict(f, 0, buf, sizeof buf), 15);
    EXPECT_EQ(std::string(buf, 15), "new first entry");
    EXPECT_EQ(ZDK_dict(f, 1, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "second");
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedEngine, TransactionsCommitAndRollback) {
    const std::string path = tempPath("tx");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    // Environment mode 1 is set to 1 for the transaction part and back to 0 before the final
    // close.
    ZDSetEnvMode(e.env, 1, 1);
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(put(f, "KEEP", "a|1"), 0);
    ASSERT_EQ(ZDK_BeginTX(e.env), 0);
    ASSERT_EQ(put(f, "GONE", "b|2"), 0);
    ASSERT_EQ(ZDK_remove(f, "KEEP", 4), 0);
    // Rollback must undo both the insert of GONE and the removal of KEEP, leaving the count at 1.
    ASSERT_EQ(ZDK_RollbackTX(e.env), 0);
    ASSERT_EQ(ZDK_seek(f, "KEEP", 4, 1), 0);
    EXPECT_EQ(ZDK_seek(f, "GONE", 4, 1), -1);
    EXPECT_EQ(ZDGetEnvMode(f, -4), 1);

    ASSERT_EQ(ZDK_BeginTX(e.env), 0);
    // 300 inserts make the transaction large, and a second File is opened and closed while it is
    // still running.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(put(f, "T" + std::to_string(i), "t|" + std::to_string(i)), 0);
    ZDFile* g = e.open(path);
    ASSERT_NE(g, nullptr);
    ZDK_close(g);  // closed for good when the transaction ends
    ASSERT_EQ(ZDK_CommitTX(e.env), 0);
    ZDSetEnvMode(e.env, 1, 0);
    ZDK_close(f);
    // A fresh Environment reads the file itself and must see 301 records: KEEP plus the 300
    // committed ones.
    Env other;
    f = other.open(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZDGetEnvMode(f, -4), 301);
    ASSERT_EQ(ZDK_seek(f, "T299", 4, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "t|299");
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedEngine, PhysicalOrderReading) {
    const std::string path = tempPath("phys");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(put(f, "P" + std::to_string(i), "p|" + std::to_string(i)), 0);
    // Key number -1000 selects physical order; the seek returns 0 and then READ_NEXT visits all 50
    // records once.
    ASSERT_EQ(ZDK_seek(f, nullptr, 0, -1000), 0);
    int n = 0;
    while (ZDK_read(f, nullptr, 0, ZD_READ_NEXT) >= 0) ++n;
    EXPECT_EQ(n, 50);
    EXPECT_EQ(ZDK_geterrno(f), 4);
    ZDK_close(f);
    std::remove(path.c_str());
    const std::string direct = tempPath("phys2");
    ASSERT_EQ(tnl::keyed::createKeyedFile(direct, basicSchema(false)), 0);
    f = e.open(direct);
    // Direct storage has no physical order, so the same seek fails with 6.
    EXPECT_EQ(ZDK_seek(f, nullptr, 0, -1000), -1);
    EXPECT_EQ(ZDK_geterrno(f), 6);
    ZDK_close(f);
    std::remove(direct.c_str());
}

// Values read from the file are checked before they size anything.
TEST(KeyedEngine, DamagedHeadersAreRefused) {
    std::vector<uint8_t> image;
    ASSERT_EQ(tnl::keyed::buildKeyedFileImage(basicSchema(true), image), 0);
    struct Case {
        const char* what;
        int offset;
        std::vector<uint8_t> bytes;
        int error;
    } cases[] = {
        {"negative block size code", tnl::keyed::kHdrBlockSizeCode, {0x80}, 11},
        {"maximum data length above 32767", tnl::keyed::kHdrMaxDataLength, {0x80, 0x00}, 11},
        {"key table without end", tnl::keyed::kHdrKeyTable + 8, std::vector<uint8_t>(120, 0x01),
         11},
        {"key of 251 bytes",
         tnl::keyed::kHdrKeyTable,
         {0x00, 0xFF, 0x00, 0x7F, 0x00, 0x01, 0x00, 0x7F, 0x00, 0x02, 0x00, 0x79, 0xFF, 0xFF, 0xFF,
          0xFF},
         11},
    };
    for (const Case& c : cases) {
        auto bad = image;
        // Each case overwrites bytes of a valid image in place at its header offset, so only the
        // damaged field differs.
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
        const std::string path = tempPath("bad");
        writeBytes(path, bad);
        Env e;
        int32_t err = 0;
        // Open itself must fail with 11 and return no File.
        EXPECT_EQ(e.open(path, nullptr, 0, &err), nullptr) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
        std::remove(path.c_str());
    }
}

TEST(KeyedEngine, DamagedNodeCountAndMissingSegment) {
    const std::string path = tempPath("node");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    {
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_EQ(put(f, "A", "a|a"), 0);
        ZDK_close(f);
    }
    auto bytes = readBytes(path);
    const uint32_t root = tnl::keyed::getU32(bytes.data() + tnl::keyed::kHdrRoots);
    ASSERT_GT(root, 0u);
    // Open still succeeds; the overrun count is only met at the first seek that reads the root
    // node, which fails with 11.
    bytes[root + 5] = 200;  // 200 entries of 19 bytes overrun a 1024-byte block
    writeBytes(path, bytes);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZDK_seek(f, "A", 1, 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 11);
    ZDK_close(f);

    // A segment link whose path does not resolve: 28.
    auto seg = readBytes(path);
    // The header now claims one segment file, and ".001" holds a link whose path names a file that
    // does not exist.
    seg[tnl::keyed::kHdrSegmentFiles] = 1;
    std::vector<uint8_t> link(512, ' ');
    std::memcpy(link.data(), "[Zedlnk]", 8);
    std::memcpy(link.data() + 8, "/nonexistent/segment.001", 24);
    // Key 1's root moves into segment 1 (address bits 8 and up of the offset).
    const uint32_t r1 = tnl::keyed::getU32(seg.data() + tnl::keyed::kHdrRoots + 4);
    tnl::keyed::putU32(seg.data() + tnl::keyed::kHdrRoots + 4, r1 + 0x100);
    writeBytes(path, seg);
    writeBytes(path + ".001", link);
    f = e.open(path);
    ASSERT_NE(f, nullptr);
    // Key number 2 uses the moved root of key 1, so the missing segment shows up here as 28 while
    // open succeeds.
    EXPECT_EQ(ZDK_seek(f, nullptr, -1, 2), -1);
    EXPECT_EQ(ZDK_geterrno(f), 28);
    ZDK_close(f);
    std::remove((path + ".001").c_str());
    std::remove(path.c_str());
}

// Found by fuzzing: a slot position that points past the block.
TEST(KeyedEngine, DamagedSlotPositionInPhysicalOrderIsError9) {
    const std::string path = tempPath("badslot");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    {
        Env e;
        ZDFile* f = e.open(path);
        ASSERT_EQ(put(f, "K1", "one|1"), 0);
        ZDK_close(f);
    }
    std::vector<uint8_t> bytes = readBytes(path);
    size_t block = 512;
    while (block + 1024 <= bytes.size() && bytes[block] != 128) block += 1024;
    ASSERT_LT(block + 1024, bytes.size() + 1) << "no data block";
    bytes[block + 8] = 0xFF;  // slot 1's position, relative to byte 6
    bytes[block + 9] = 0xF0;
    writeBytes(path, bytes);
    Env e;
    ZDFile* f = e.open(path);
    // The physical-order seek succeeds; the damage is met by the first read, which fails with 9.
    ASSERT_EQ(ZDK_seek(f, nullptr, 0, -1000), 0);
    EXPECT_EQ(ZDK_read(f, nullptr, 0, ZD_READ_NEXT), -1);
    EXPECT_EQ(ZDK_geterrno(f), 9);
    ZDK_close(f);
    std::remove(path.c_str());
}

// Found by fuzzing (undefined behaviour on empty buffers): records with no
// data, and direct storage without an external key.
TEST(KeyedEngine, EmptyDataAndKeylessDirectRecords) {
    const std::string path = tempPath("empty");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    // A record with no data must be stored and read back as an empty string.
    EXPECT_EQ(put(f, "E", ""), 0) << ZDK_geterrno(f);
    ASSERT_EQ(ZDK_seek(f, "E", 1, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT), "");
    ZDK_close(f);
    std::remove(path.c_str());

    tnl::keyed::KeyedSchema s;
    s.blocked = false;
    s.maxDataLength = 40;
    s.separator = '|';
    // The direct schema has no external key length, so the key comes from the first 6 characters
    // of the record itself.
    s.segments.push_back({0, 1, 0, 6, 0, 0, false});
    const std::string direct = tempPath("keyless");
    ASSERT_EQ(tnl::keyed::createKeyedFile(direct, s), 0);
    f = e.open(direct);
    const std::string data = "abc|x";
    // ZDK_write gets no key, and the record is then found by its leading "abc".
    EXPECT_EQ(ZDK_write(f, data.data(), 5, nullptr, 0), 0) << ZDK_geterrno(f);
    ASSERT_EQ(ZDK_seek(f, "abc", 3, 1), 0);
    EXPECT_EQ(get(f, ZD_READ_CURRENT, 0), data);
    ZDK_close(f);
    std::remove(direct.c_str());
}

// A read-only File and a writable File of one Environment share a
// FileControl: the writable one must still write.
TEST(KeyedEngine, AWritableFileAfterAReadOnlyOneCanWrite) {
    const std::string path = tempPath("rothenrw");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    // The read-only File is opened first, and the writable File opened after it must still be able
    // to write.
    ZDFile* reader = e.open(path, nullptr, ZD_OPEN_READONLY);
    ZDFile* writer = e.open(path);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(put(writer, "W1", "w|1"), 0) << ZDK_geterrno(writer);
    // The reader is refused with 35 but still sees the writer's record through the shared control.
    EXPECT_EQ(put(reader, "R1", "r|1"), -1);
    EXPECT_EQ(ZDK_geterrno(reader), 35);
    ASSERT_EQ(ZDK_seek(reader, "W1", 2, 1), 0);
    EXPECT_EQ(get(reader, ZD_READ_CURRENT), "w|1");
    ZDK_close(reader);
    ZDK_close(writer);
    std::remove(path.c_str());
}

// A damaged index whose second leaf starts below the first: reading forward
// would go back to earlier keys for ever.  The engine refuses it (11).
TEST(KeyedEngine, KeysGoingBackwardsAreADamagedIndex) {
    const std::string path = tempPath("backwards");
    tnl::keyed::KeyedSchema s;
    s.extKeyLength = 4;
    s.maxDataLength = 20;
    s.segments.push_back({0, 0xFF, 0, 4, 0, 0, false});
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
    {
        Env e;
        ZDFile* f = e.open(path);
        for (int i = 100; i < 400; ++i) ASSERT_EQ(put(f, "K" + std::to_string(i), "abc"), 0);
        ZDK_close(f);
    }
    std::vector<uint8_t> bytes = readBytes(path);
    // Offset 40 holds key 0's root, and node type 254 is the kind handBuiltDirect also writes for
    // its node.
    const uint32_t root = tnl::keyed::getU32(bytes.data() + 40);
    ASSERT_EQ(bytes[root], 254);
    // Node entries are 9 bytes here (4-byte address, length byte, 4-byte key), so root + 6 + 9 is
    // the second entry's child address.
    const uint32_t second = tnl::keyed::getU32(bytes.data() + root + 6 + 9);
    ASSERT_EQ(bytes[second], 254);
    bytes[second + 6 + 5] = 'A';  // the first key of the second child: "A..." < "K..."
    writeBytes(path, bytes);

    Env e;
    ZDFile* f = e.open(path);
    int n = 0;
    while (n < 1000 && ZDK_read(f, nullptr, 0, ZD_READ_NEXT) >= 0) ++n;
    EXPECT_LT(n, 300);
    EXPECT_EQ(ZDK_geterrno(f), 11);

    // The restriction compares for equality with "zzz", which no "abc" record matches, so the
    // restricted read keeps walking the index and must meet the damage as 11.
    ZDRestrictInfo none{1, 0, 10, ZD_OP_EQ, 0, 3, 0, "zzz"};
    ASSERT_EQ(ZDK_PutRestrictInfo(f, 0, &none), 0);
    ZDK_seek(f, "", -1, 1);
    char buf[64];
    EXPECT_EQ(ZDK_RestrictedRead(f, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, nullptr, 0, 0,
                                 2),
              -1);
    EXPECT_EQ(ZDK_geterrno(f), 11);
    ZDK_close(f);
    std::remove(path.c_str());
}

// A data block with 255 slot-table entries is full in its space map, even
// after a record in the middle of it is removed.
TEST(KeyedEngine, ABlockWith255SlotsIsFullInItsMap) {
    const std::string path = tempPath("slots255");
    tnl::keyed::KeyedSchema s;
    s.blockSize = 4096;
    s.extKeyLength = 2;
    s.maxDataLength = 4;
    s.segments.push_back({0, 0xFF, 0, 2, 0, 0, false});
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
    int64_t block = 0;
    {
        Env e;
        ZDFile* f = e.open(path);
        // 256 two-letter keys from "Aa" to "Jv" with 4-byte data fill one 4096-byte data block up
        // to 255 slot-table entries.
        for (int i = 0; i < 256; ++i) {
            const std::string key{static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26)};
            ASSERT_EQ(put(f, key, "x"), 0) << i;
        }
        ASSERT_EQ(ZDK_seek(f, "Ab", 2, 1), 0);
        // A position carries the slot number in its low 8 bits, as the dictionary pointer in the
        // creator test also shows, so masking them gives the block offset.
        block = ZDK_getpos(f) & ~0xFF;
        ASSERT_EQ(ZDK_remove(f, "Ab", 2), 0);
        ZDK_close(f);
    }
    const std::vector<uint8_t> bytes = readBytes(path);
    ASSERT_EQ(bytes[static_cast<size_t>(block) + 5], 255) << "slot-table entries";
    // The space map at 512 has its entries from byte 6, one byte for each 4096-byte block after
    // the header.
    const size_t mapEntry = 512 + 6 + static_cast<size_t>((block - 512) / 4096);
    // The removal leaves a freed entry, but the slot table still has 255 entries, so the map must
    // keep the full value.
    EXPECT_EQ(bytes[mapEntry], 129);
    std::remove(path.c_str());
}

// A file this Environment has open already cannot be opened exclusively.
TEST(KeyedEngine, ExclusiveOpenOfAFileAlreadyOpenIsRefused) {
    const std::string path = tempPath("exclshared");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, basicSchema(true)), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    int32_t err = 0;
    EXPECT_EQ(e.open(path, nullptr, ZD_OPEN_EXCLUSIVE, &err), nullptr);
    // The exclusive open fails with 1 and must leave the shared File working.
    EXPECT_EQ(err, 1);
    EXPECT_EQ(put(f, "K1", "still|works"), 0);
    ZDK_close(f);
    // Once the only File is closed, an exclusive open succeeds.
    ZDFile* x = e.open(path, nullptr, ZD_OPEN_EXCLUSIVE, &err);
    EXPECT_NE(x, nullptr) << "free once closed: " << err;
    if (x != nullptr) ZDK_close(x);
    std::remove(path.c_str());
}
