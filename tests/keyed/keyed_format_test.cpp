// Byte-level format of classic keyed files: hand-built fixtures read through
// the engine, key encoding, record compression, the cipher and the creator.
#include <cstring>

#include "engines/keyed/key_encoding.h"
#include "engines/keyed/keyed_format.h"
#include "engines/keyed/keyed_protection.h"
#include "engines/keyed/record_codec.h"
#include "keyed_test_support.h"

using namespace keyed_test;
using namespace tnl::keyed;

namespace {

// A direct-storage file built by hand: 1024-byte blocks, an empty key table
// (key 0 = the 4-byte external key), maximum data length `maxData`, one
// leaf at 512 and record slots from 512 + block size.
std::vector<uint8_t> handBuiltDirect(int code, int maxData, const std::vector<std::string>& keys,
                                     const std::string& data) {
    // The block size code n gives (n + 1) * 1024 bytes; a slot holds a key-length byte, the 4-byte
    // key, a 2-byte data length and maxData data bytes, e.g. 13 for maxData 6.
    const int bs = (code + 1) * 1024;
    const int slot = 4 + maxData + 3;
    std::vector<uint8_t> f(static_cast<size_t>(512 + bs + slot * static_cast<int>(keys.size())), 0);
    std::memcpy(f.data(), "[Zedkey]", 8);
    // Header fields: maximum data length at 8, record count at 14, external key length at 18, file
    // size at 32, key 0's root at 40 and the block size code at 240.
    putU16(f.data() + 8, static_cast<uint32_t>(maxData));
    putU32(f.data() + 14, static_cast<uint32_t>(keys.size()));
    putU16(f.data() + 18, 4);
    putU32(f.data() + 32, static_cast<uint32_t>(f.size()));
    putU32(f.data() + 40, 512);
    putU32(f.data() + 232, 777);
    f[240] = static_cast<uint8_t>(code);
    uint8_t* node = f.data() + 512;
    // The node holds type 254, its own address and a 16-bit entry count in bytes 4 and 5.
    node[0] = 254;
    putU32(node + 1, 512);
    // The count includes the end marker: 300 keys give 301 = 0x12D, so byte 4 is 1 and byte 5 is
    // 45.
    const int count = static_cast<int>(keys.size()) + 1;
    node[5] = static_cast<uint8_t>(count & 0xFF);
    node[4] = static_cast<uint8_t>(count >> 8);  // high byte of a 16-bit count
    for (size_t i = 0; i < keys.size(); ++i) {
        uint8_t* e = node + 6 + 9 * i;
        const int32_t address = 512 + bs + slot * static_cast<int>(i);
        // A key entry stores the record slot's address negated, followed by its key length and
        // key.
        putU32(e, static_cast<uint32_t>(-address));
        e[4] = 4;
        std::memcpy(e + 5, keys[i].data(), 4);
        uint8_t* s = f.data() + address;
        s[0] = 4;
        std::memcpy(s + 1, keys[i].data(), 4);
        putU16(s + 5, static_cast<uint32_t>(data.size()));
        std::memcpy(s + 7, data.data(), data.size());
    }
    // The end marker has key length 4, an all-0xFF key and a zero address left from the zeroed
    // buffer.
    uint8_t* marker = node + 6 + 9 * keys.size();
    marker[4] = 4;
    std::memset(marker + 5, 0xFF, 4);
    return f;
}

}  // namespace

TEST(KeyedFormat, HandBuiltDirectFileReadsAndGrowsAsLaidOut) {
    const std::string path = tempPath("hand");
    writeBytes(path, handBuiltDirect(0, 6, {"AAAA", "BBBB"}, "xyz"));
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    char buf[32];
    ASSERT_EQ(ZDK_seek(f, nullptr, -1, 1), -1);
    // A read returns the 4-byte key followed by the 3 data bytes.
    ASSERT_EQ(ZDK_read(f, buf, sizeof buf, ZD_READ_NEXT), 7);
    EXPECT_EQ(std::string(buf, 7), "AAAAxyz");
    ASSERT_EQ(ZDK_read(f, buf, sizeof buf, ZD_READ_NEXT), 7);
    EXPECT_EQ(std::string(buf, 7), "BBBBxyz");
    EXPECT_EQ(ZDK_read(f, buf, sizeof buf, ZD_READ_NEXT), -1);
    EXPECT_EQ(ZDK_geterrno(f), 4);
    // 9 bytes are one key entry (address, length, key) and 13 bytes one record slot for maxData 6.
    EXPECT_EQ(ZDGetEnvMode(f, -2), 9 + 13);  // key entry + record buffer
    // Remove the first record: its slot starts the deleted chain.
    ASSERT_EQ(ZDK_remove(f, "AAAA", 4), 0);
    ZDK_close(f);
    auto bytes = readBytes(path);
    // 1536 is 512 + 1024, the first slot; a freed slot begins with 0xFF and a 4-byte link, here 0
    // because the chain has no other slot.
    EXPECT_EQ(getU32(bytes.data() + kHdrFirstDeleted), 1536u);
    EXPECT_EQ(bytes[1536], 0xFF);
    EXPECT_EQ(getU32(bytes.data() + 1537), 0u);
    EXPECT_EQ(getU32(bytes.data() + kHdrRecordCount), 1u);
    // The next insert reuses that slot, written as the record image.
    f = e.open(path);
    ASSERT_EQ(ZDK_insert(f, "hi", 2, "CCCC", 4), 0);
    ZDK_close(f);
    bytes = readBytes(path);
    // The slot is rewritten as length 4, "CCCC", big-endian data length 2, "hi", and zeros for the
    // rest of the 6-byte data area.
    const uint8_t expected[] = {4, 'C', 'C', 'C', 'C', 0, 2, 'h', 'i', 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data() + 1536, expected, sizeof expected), 0);
    EXPECT_EQ(getU32(bytes.data() + kHdrFirstDeleted), 0u);
    std::remove(path.c_str());
}

TEST(KeyedFormat, NodeWithSixteenBitCountIsRead) {
    std::vector<std::string> keys;
    char k[8];
    for (int i = 0; i < 300; ++i) {
        std::snprintf(k, sizeof k, "%04d", i);
        keys.push_back(k);
    }
    // Code 2 gives 3072-byte blocks, large enough for 6 + 301 * 9 = 2715 bytes of entries; maxData
    // 0 makes each read return only the 4-byte key.
    const auto image = handBuiltDirect(2, 0, keys, "");
    ASSERT_EQ(image[512 + 5], 45);  // 301 entries with the marker
    ASSERT_EQ(image[512 + 4], 1);
    const std::string path = tempPath("n300");
    writeBytes(path, image);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    ZDK_seek(f, nullptr, -1, 1);
    int n = 0;
    char buf[8];
    while (ZDK_read(f, buf, sizeof buf, ZD_READ_NEXT) == 4) {
        std::snprintf(k, sizeof k, "%04d", n++);
        ASSERT_EQ(std::string(buf, 4), k);
    }
    EXPECT_EQ(n, 300);
    ZDK_close(f);
    std::remove(path.c_str());
}

TEST(KeyedFormat, RunLengthRecordCodes) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> zeros40(40, 0), zeros200(200, 0);
    ASSERT_TRUE(encodeRecordData(false, zeros40.data(), zeros40.size(), out));
    // Expected encodings for runs of 40 and 200 zeros, and for five mixed bytes stored as 0xF1
    // followed by the raw bytes.
    EXPECT_EQ(out, (std::vector<uint8_t>{0xA8, 0x00}));
    ASSERT_TRUE(encodeRecordData(false, zeros200.data(), zeros200.size(), out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0xF0, 89}));
    const std::vector<uint8_t> mixed{1, 2, 3, 4, 5};
    ASSERT_TRUE(encodeRecordData(false, mixed.data(), mixed.size(), out));
    std::vector<uint8_t> raw{0xF1, 1, 2, 3, 4, 5};
    EXPECT_EQ(out, raw);
    std::vector<uint8_t> back;
    ASSERT_TRUE(decodeRecordData(false, raw.data(), raw.size(), 100, back));
    EXPECT_EQ(back, mixed);
    // Invalid codes, and output beyond the limit, fail.
    const std::vector<uint8_t> bad{0x05, 1, 0xF3, 0};
    EXPECT_FALSE(decodeRecordData(false, bad.data(), bad.size(), 100, back));
    const std::vector<uint8_t> big{0xF0, 200};
    EXPECT_FALSE(decodeRecordData(false, big.data(), big.size(), 100, back));
}

TEST(KeyedFormat, NumericTextAndCaseMaps) {
    uint8_t neg[6], zero[6];
    // Arguments are text, its length, the output width 6 and 2 decimals; "-5" becomes "005.00"
    // with every byte XORed with 0x3F.
    encodeNumericText(reinterpret_cast<const uint8_t*>("-5"), 2, 6, 2, neg);
    encodeNumericText(reinterpret_cast<const uint8_t*>("0"), 1, 6, 2, zero);
    uint8_t expected[6];
    std::memcpy(expected, "005.00", 6);
    for (uint8_t& b : expected) b ^= 0x3F;
    EXPECT_EQ(std::memcmp(neg, expected, 6), 0);
    EXPECT_EQ(std::memcmp(zero, "000.00", 6), 0);
    // '0' (0x30) XOR 0x3F is 0x0F, so an encoded negative compares below the encoded zero in plain
    // memcmp.
    EXPECT_LT(std::memcmp(neg, zero, 6), 0);
    uint8_t text[6];
    decodeNumericText(neg, 6, 2, text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 6), " -5.00");
    // Sign anywhere among the characters, surrounding spaces.
    uint8_t pos[6];
    // Spaces around " 12.3 " are dropped and the value is padded to "012.30".
    encodeNumericText(reinterpret_cast<const uint8_t*>(" 12.3 "), 6, 6, 2, pos);
    EXPECT_EQ(std::memcmp(pos, "012.30", 6), 0);

    // These are Windows-1252 case pairs; 0xF7 has no uppercase and stays the same, and 0xFF maps
    // up to 0x9F.
    EXPECT_EQ(toUpper1252('a'), 'A');
    EXPECT_EQ(toUpper1252(0xE9), 0xC9);
    EXPECT_EQ(toUpper1252(0xF7), 0xF7);
    EXPECT_EQ(toUpper1252(0xFF), 0x9F);
    EXPECT_EQ(toUpper1252(0x9A), 0x8A);
    EXPECT_EQ(toLower1252(0xC9), 0xE9);
    EXPECT_EQ(stripAccent1252(0xC7), 'C');
    EXPECT_EQ(stripAccent1252(0xE6), 'a');
    EXPECT_EQ(stripAccent1252(0x9F), 'Y');

    int prefix = 0;
    int64_t length = 0;
    const uint8_t typed[] = {242, 0x01, 0x00};
    // Traced from the checks: prefix 242 followed by the bytes 0x01 0x00 gives length 256 over a
    // 3-byte prefix, while the single byte 0x93 gives length 4.
    ASSERT_TRUE(typedFieldPrefix(typed, typed + 3, prefix, length));
    EXPECT_EQ(length, 256);
    EXPECT_EQ(prefix, 3);
    const uint8_t small[] = {0x93};
    ASSERT_TRUE(typedFieldPrefix(small, small + 1, prefix, length));
    EXPECT_EQ(length, 4);
}

TEST(KeyedFormat, CipherRoundTripAndSettings) {
    std::vector<uint8_t> block(1019);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
    const auto original = block;
    BlockCipher cipher;
    cipher.encipher(block.data(), block.size());
    EXPECT_NE(block, original);
    auto enciphered = block;
    cipher.decipher(block.data(), block.size());
    EXPECT_EQ(block, original);
    // Changing one byte of the global cipher state must change the output; the reset restores the
    // global settings for later tests.
    ProtectionSettings other = keyedProtectionSettings();
    other.cipherState[0] ^= 1;
    setKeyedProtectionSettings(other);
    BlockCipher changed;
    auto again = original;
    changed.encipher(again.data(), again.size());
    EXPECT_NE(again, enciphered);
    resetKeyedProtectionSettings();
}

TEST(KeyedFormat, CreatorLayout) {
    KeyedSchema s = basicSchema(true);
    s.blockSize = 2048;
    s.compression = Compression::RunLength;
    s.dictionary = {{1, 'X'}};
    std::vector<uint8_t> image;
    ASSERT_EQ(buildKeyedFileImage(s, image), 0);
    // The image has the 512-byte header and two 2048-byte blocks: the first space map and the
    // dictionary block.
    ASSERT_EQ(image.size(), 512u + 2 * 2048u);
    EXPECT_EQ(std::memcmp(image.data(), "[Zedkey]", 8), 0);
    EXPECT_EQ(getU16(image.data() + 8), 200u);
    EXPECT_EQ(getU16(image.data() + 18), 10u);
    EXPECT_EQ(getU32(image.data() + 32), 512u + 2 * 2048u);
    // Code 1 means (1 + 1) * 1024 = 2048 bytes.
    EXPECT_EQ(image[240], 1);
    EXPECT_EQ(image[241], kFlagBlocked | kFlagSeparatorByte | kFlagCounterCheck);
    EXPECT_EQ(image[247], '|');
    EXPECT_EQ(image[255], kFlagRunLength);
    EXPECT_EQ(getU32(image.data() + 232), 12345u);
    // Key table: key 0 external 10 bytes, key 1 field 1 8 bytes, end.
    const uint8_t table[] = {0x00, 0xFF, 0x00, 10, 0x01, 0x01, 0x00, 8, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(image.data() + 104, table, sizeof table), 0);
    // The first space map, then a dictionary block with one entry in slot 1.
    EXPECT_EQ(image[512], kBlockSpaceMap);
    // The map records its own address 512, and its entries from byte 6 list itself and then the
    // dictionary block.
    EXPECT_EQ(getU32(image.data() + 513), 512u);
    EXPECT_EQ(image[512 + 6], kBlockSpaceMap);
    EXPECT_EQ(image[512 + 7], kBlockDictionary);
    // The dictionary pointer is the block address 2560 with slot 1 in its low bits.
    EXPECT_EQ(getU32(image.data() + 243), (512u + 2048u) | 1u);
    const uint8_t* d = image.data() + 512 + 2048;
    EXPECT_EQ(d[0], kBlockDictionary);
    EXPECT_EQ(d[5], 1);
    // Slot offsets count from byte 6, and the single entry ends at the block's end: it takes 12
    // bytes, 10 before the two stored bytes 1 and 'X'.
    const int at = 6 + getU16(d + 8);
    EXPECT_EQ(at, 2048 - 12);
    EXPECT_EQ(getU16(d + at + 8), 12u);
    EXPECT_EQ(d[at + 10], 1);
    EXPECT_EQ(d[at + 11], 'X');
    // Check bytes of the change counter.
    EXPECT_TRUE(counterCheckMatches(image.data()));
}
