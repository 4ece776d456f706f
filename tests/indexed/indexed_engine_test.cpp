// The indexed engine over hand-built files: open, seek, read in every mode,
// write with the header count, getKey, the slots it lacks, the negative modes
// and the record lock that a write takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fork_child.h"
#include "frame/errors.h"
#include "indexed_fixture.h"
#include "platform/byte_range_lock.h"
#include "platform/file_io.h"
#include "temp_dir.h"

namespace {

using namespace tnl::test;

// Whole-file byte read used to inspect headers and record bytes after writes.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads at the given address and mode; a failure becomes "error N result R", so errors and data
// compare in one EXPECT_EQ.
std::string readString(ZDFile* f, int32_t flags, int32_t address = 0, int32_t length = 64) {
    char buf[64] = {};
    const int32_t r = ZDK_ExtReadDirect(f, buf, length, flags, 0, address);
    if (r < 0) return "error " + std::to_string(ZDK_geterrno(f)) + " result " + std::to_string(r);
    return std::string(buf, static_cast<size_t>(r));
}

// Pads to the fixed record length 10 with NULs, as the records come back.
std::string rec10(const std::string& s) {
    std::string r = s;
    r.resize(10, '\0');
    return r;
}

TEST(IndexedOpen, MagicsAndShortHeaders) {
    TempDir dir;
    for (const char* magic : {"[Zedind]", "[Rezido]"}) {
        Opened o(dir.write("a.dat", indexedFile(4, {"abcd"}, 0, 0, 0, magic)));
        ASSERT_TRUE(o.ok()) << magic << " err " << o.err;
        // -4 follows the record count (it reads 6 after the sixth record in
        // AppendsGrowTheHeaderCount) and -5 matches the record length 4 given to indexedFile.
        EXPECT_EQ(ZDGetEnvMode(o.file, -4), 1);
        EXPECT_EQ(ZDGetEnvMode(o.file, -5), 4);
        EXPECT_EQ(ZDGetEnvMode(o.file, -6), 8);
        EXPECT_EQ(ZDGetEnvMode(o.file, -3), 32);
        EXPECT_EQ(ZDGetEnvMode(o.file, -2), 32 + 4 + 9);
        EXPECT_EQ(ZDGetEnvMode(o.file, -8), 8);
        EXPECT_EQ(ZDGetEnvMode(o.file, -9), 0);
    }
    // Fewer than 20 header bytes: error 5, no File.
    Opened shortHeader(dir.write("s.dat", std::string("[Zedind]") + std::string(5, '\0')));
    // The magic plus five NULs is 13 bytes, under the 20 a header needs.
    EXPECT_FALSE(shortHeader.ok());
    EXPECT_EQ(shortHeader.err, tnl::kErrBadFileType);
    // A failed open leaves no file counted as open.
    EXPECT_EQ(GetNumOpenFiles(), 0);
}

TEST(IndexedOpen, SeparatorFromTheFlags) {
    TempDir dir;
    struct Case {
        uint8_t flags;
        uint8_t byte19;
        int64_t separator;
    };
    for (const Case& c :
         {Case{0, '|', 0x8A}, Case{0x08, '|', '|'}, Case{0x10, '|', -1}, Case{0x18, '|', -1}}) {
        // With no flags the separator is 0x8A, 0x08 takes it from byte 19, and 0x10 gives -1
        // whether or not 0x08 is set as well.
        Opened o(dir.write("s.dat", indexedFile(4, {}, 0, c.flags, c.byte19)));
        ASSERT_TRUE(o.ok());
        EXPECT_EQ(ZDGetEnvMode(o.file, -10), c.separator) << int(c.flags);
    }
}

TEST(IndexedRead, CurrentNextPreviousAndDirect) {
    TempDir dir;
    std::vector<std::string> records;
    for (int i = 0; i < 43; ++i) records.push_back("rec" + std::to_string(i));
    Opened o(dir.write("r.dat", indexedFile(10, records)));
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;

    // Each read returns 18 bytes: the record number as eight digits, then the whole 10-byte record
    // with its zero padding.
    EXPECT_EQ(readString(f, ZD_READ_CURRENT), "00000000" + rec10("rec0"));
    EXPECT_EQ(readString(f, ZD_READ_NEXT), "00000001" + rec10("rec1"));
    EXPECT_EQ(readString(f, ZD_READ_PREVIOUS), "00000000" + rec10("rec0"));
    // PREVIOUS at record 0 fails with error 4 and leaves the position at 0.
    EXPECT_EQ(readString(f, ZD_READ_PREVIOUS), "error 4 result -1");
    EXPECT_EQ(ZDK_getpos(f), 0);
    // Record 42 of a file with R = 10: the 18 bytes 00000042 and the record.
    EXPECT_EQ(readString(f, ZD_READ_CURRENT, 42), "00000042" + rec10("rec42"));
    // A direct read at address 42 moves the position there.
    EXPECT_EQ(ZDK_getpos(f), 42);
    // 42 is the last of records 0 to 42, so NEXT runs off the end.
    EXPECT_EQ(readString(f, ZD_READ_NEXT), "error 4 result -1");
    // Key of the current record through mode -7.
    const auto* key = reinterpret_cast<const char*>(ZDGetEnvMode(f, -7));
    // Mode -7 returns a pointer to the current record's key, its eight digits.
    EXPECT_EQ(std::string(key, 8), "00000042");

    // Bad modes and offsets.
    char buf[32];
    EXPECT_EQ(ZDK_ExtReadDirect(f, buf, 32, 4, 0, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrFunctionCode);
    EXPECT_EQ(ZDK_ExtReadDirect(f, buf, 32, 1, 3, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrRecordOffset);
    EXPECT_EQ(ZDK_ExtReadDirect(f, buf, 32, 1, 0, -3), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrEndOfFile);

    // Short buffers: the first bytes and -2; no buffer: the full length.
    ZDK_setpos(f, 5);
    // Record 5 is 18 bytes: a 12-byte buffer takes the first 12 and returns -2, a null buffer with
    // length 0 returns the full 18, and a negative length is treated as too short.
    char small[12] = {};
    EXPECT_EQ(ZDK_read(f, small, 12, ZD_READ_CURRENT), -2);
    EXPECT_EQ(std::string(small, 12), "00000005rec5");
    EXPECT_EQ(ZDK_read(f, small, 4, ZD_READ_CURRENT), -2);
    EXPECT_EQ(std::string(small, 4), "0000");
    EXPECT_EQ(ZDK_read(f, nullptr, 0, ZD_READ_CURRENT), 18);
    EXPECT_EQ(ZDK_read(f, small, -5, ZD_READ_CURRENT), -2);
}

TEST(IndexedSeek, RecordNumberKeys) {
    TempDir dir;
    Opened o(dir.write("k.dat", indexedFile(4, {"a", "b", "c"})));
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;
    // A fresh File is at record 0.
    EXPECT_EQ(readString(f, ZD_READ_NEXT), "00000001" + std::string("b\0\0\0", 4));
    // Beyond the records: the seek succeeds, the read gives error 4.
    EXPECT_EQ(ZDK_seek(f, "12", 2, 0), 0);
    // Seeking past the three records succeeds; the error comes only when reading record 12.
    EXPECT_EQ(ZDK_getpos(f), 12);
    EXPECT_EQ(readString(f, ZD_READ_CURRENT), "error 4 result -1");
    // Key number 1 is accepted like 0 and parses the digits as a record number.
    EXPECT_EQ(ZDK_seek(f, "2", 1, 1), 0);
    EXPECT_EQ(readString(f, ZD_READ_CURRENT).substr(0, 9), "00000002c");
    // A null key with length -1 seeks to record 0.
    EXPECT_EQ(ZDK_seek(f, nullptr, -1, 0), 0);
    EXPECT_EQ(ZDK_getpos(f), 0);

    struct Bad {
        const char* key;
        int32_t length;
        int32_t keyNumber;
        int32_t err;
    };
    // Key numbers 2 or -1 and non-digit keys give error 6, nine digits give 7, and an eight-digit
    // key with leading zeros is accepted.
    for (const Bad& b : {Bad{"1", 1, 2, 6}, Bad{"1", 1, -1, 6}, Bad{"1a", 2, 0, 6},
                         Bad{"123456789", 9, 0, 7}, Bad{"00000001", 8, 0, 0}}) {
        const int32_t rc = ZDK_seek(f, b.key, b.length, b.keyNumber);
        EXPECT_EQ(rc, b.err == 0 ? 0 : -1) << b.key;
        if (b.err != 0) {
            EXPECT_EQ(ZDK_geterrno(f), b.err) << b.key;
        }
    }
}

TEST(IndexedGetKey, EightDigitsAndANul) {
    TempDir dir;
    Opened o(dir.write("g.dat", indexedFile(4, {"a", "b", "c"})));
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;
    ZDK_setpos(f, 2);
    char key[9];
    std::memset(key, 'x', sizeof key);
    // The 9-byte buffer holds eight digits and a NUL; key number 5 is accepted here.
    EXPECT_EQ(ZDK_GetKey(f, key, 9, 5), 8);
    EXPECT_STREQ(key, "00000002");
    // Eight bytes leave no room for the NUL, so the call fails with kErrLength.
    EXPECT_EQ(ZDK_GetKey(f, key, 8, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrLength);
    EXPECT_EQ(ZDK_GetKey(f, nullptr, 9, 0), -1);
    // Nine digits: 0 and nothing written.
    ZDK_setpos(f, 123456789);
    // Position 123456789 needs nine digits, so GetKey returns 0 and leaves the buffer untouched.
    std::memset(key, 'x', sizeof key);
    EXPECT_EQ(ZDK_GetKey(f, key, 9, 0), 0);
    EXPECT_EQ(key[0], 'x');
}

TEST(IndexedWrite, AppendsGrowTheHeaderCount) {
    TempDir dir;
    const std::string path = dir.write("w.dat", indexedFile(4, {"r0", "r1", "r2", "r3", "r4"}, 8));
    Opened o(path);
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;
    // Key 5 equals the count of 5, so the write appends at 512 + 5 * 4 = 532 and the count at
    // bytes 14 to 17 becomes 6.
    EXPECT_EQ(ZDK_write(f, "new5", 4, "5", 1), 0);
    EXPECT_EQ(ZDK_getpos(f), 5);
    std::string bytes = slurp(path);
    EXPECT_EQ(bytes.substr(14, 4), be32(6));
    EXPECT_EQ(bytes.substr(512 + 5 * 4, 4), "new5");
    EXPECT_EQ(ZDGetEnvMode(f, -4), 6);

    // Key 7 with 6 records: error 4, nothing written.
    EXPECT_EQ(ZDK_write(f, "xxxx", 4, "7", 1), -1);
    // Key 7 lies past the count of 6; only a key equal to the count appends.
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrEndOfFile);
    // Replacing a record zero-fills the rest of it.
    EXPECT_EQ(ZDK_write(f, "Z", 1, "00000001", 8), 0);
    // Record 1 becomes Z and three NULs, and replacing leaves the count at 6.
    bytes = slurp(path);
    EXPECT_EQ(bytes.substr(512 + 4, 4), std::string("Z\0\0\0", 4));
    EXPECT_EQ(bytes.substr(14, 4), be32(6));
    // Without a key the record is appended at the count.
    EXPECT_EQ(ZDK_write(f, "tail", 4, nullptr, 0), 0);
    // Position and count agree: record 6 is written and the file ends at 512 + 7 * 4 = 540.
    EXPECT_EQ(ZDK_getpos(f), 6);
    bytes = slurp(path);
    EXPECT_EQ(bytes.substr(14, 4), be32(7));
    EXPECT_EQ(bytes.substr(512 + 6 * 4, 4), "tail");
    EXPECT_EQ(bytes.size(), 512u + 7 * 4);

    struct Bad {
        const char* data;
        int32_t length;
        const char* key;
        int32_t keyLength;
        int32_t err;
    };
    // Five bytes over R = 4 and a negative length give 13, "x" and "-1" give 6, and nine digits
    // give 7.
    for (const Bad& b :
         {Bad{"12345", 5, "1", 1, 13}, Bad{"a", 1, "x", 1, 6}, Bad{"a", 1, "000000001", 9, 7},
          Bad{"a", 1, "-1", 2, 6}, Bad{"a", -1, "1", 1, 13}}) {
        EXPECT_EQ(ZDK_write(f, b.data, b.length, b.key, b.keyLength), -1) << b.key;
        EXPECT_EQ(ZDK_geterrno(f), b.err) << b.key;
    }
    // The maximum of 8 records: 7 then full.
    EXPECT_EQ(ZDK_write(f, "r7", 2, "7", 1), 0);
    EXPECT_EQ(ZDK_write(f, "r8", 2, "8", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrFileFull);
    // Header bytes 8 to 17: record length 4 in two bytes, then the maximum 8 and the count 8 in
    // four bytes each.
    EXPECT_EQ(slurp(path).substr(8, 10), be16(4) + be32(8) + be32(8));
}

TEST(IndexedWrite, SeesACountGrownByAnotherWriter) {
    TempDir dir;
    const std::string path = dir.write("two.dat", indexedFile(2, {"a0"}));
    Opened one(path);
    Opened two(path);
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_EQ(ZDK_write(one.file, "b1", 2, nullptr, 0), 0);
    // The second handle takes the count the first one raised to 2 and appends at record 2.
    EXPECT_EQ(ZDK_write(two.file, "c2", 2, nullptr, 0), 0);  // not over b1
    EXPECT_EQ(ZDK_write(two.file, "d3", 2, "3", 1), 0);
    const std::string bytes = slurp(path);
    // d3 at key 3 equals the count 3, so it appends and brings the count to 4.
    EXPECT_EQ(bytes.substr(14, 4), be32(4));
    EXPECT_EQ(bytes.substr(512), "a0b1c2d3");
}

TEST(IndexedWrite, ReadOnlyOpensRefuseWrites) {
    TempDir dir;
    Opened o(dir.write("ro.dat", indexedFile(2, {"a0"})), ZD_OPEN_READONLY);
    ASSERT_TRUE(o.ok());
    // The read-only open is refused even for a replacement of an existing record.
    EXPECT_EQ(ZDK_write(o.file, "zz", 2, "0", 1), -1);
    EXPECT_EQ(ZDK_geterrno(o.file), tnl::kErrReadOnly);
}

TEST(IndexedWrite, OffsetsAboveFourGigabytesAreNotWrapped) {
    TempDir dir;
    // R = 65535 and record 70000: offset 512 + 70000 * 65535 = 4587450512,
    // above 2^32.  The header claims 70000 records; the file stays sparse.
    const std::string path = dir.write("big.dat", indexedHeader(65535, 0, 70000));
    // 4587450512 - 2^32 = 292483216 is where a 32-bit offset would wrap; the probes below check
    // both places.
    Opened o(path);
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(ZDK_write(o.file, "far away", 8, "70000", 5), 0);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char probe[8] = {};
    const uint64_t offset = 512ull + 70000ull * 65535ull;
    EXPECT_EQ(tnl::platform::readAt(fd, probe, 8, offset), 8);
    EXPECT_EQ(std::string(probe, 8), "far away");
    EXPECT_EQ(tnl::platform::readAt(fd, probe, 8, offset & 0xFFFFFFFFull), 8);
    EXPECT_EQ(std::string(probe, 8), std::string(8, '\0'));
    ::close(fd);
    std::string got(8 + 65535, '\0');
    // The direct read returns eight digits plus the full 65535-byte record, the text followed by
    // zero fill.
    EXPECT_EQ(ZDK_ExtReadDirect(o.file, got.data(), static_cast<int32_t>(got.size()), 1, 0, 70000),
              8 + 65535);
    EXPECT_EQ(got.substr(0, 16), "00070000far away");
}

TEST(IndexedSlots, WhatTheEngineLacksIsErrorFive) {
    TempDir dir;
    Opened o(dir.write("u.dat", indexedFile(2, {"a0"})));
    ASSERT_TRUE(o.ok());
    ZDFile* f = o.file;
    char buf[8];
    char key[8] = "1";
    EXPECT_EQ(ZDK_remove(f, "0", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrBadFileType);
    EXPECT_EQ(ZDK_dict(f, 0, buf, 8), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrBadFileType);
    EXPECT_EQ(ZDK_keyadjust(f, key, 1, 0), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrBadFileType);
    EXPECT_EQ(ZDK_dict_add(f, 0, "x", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), tnl::kErrBadFileType);
    // Unlocking is not in the list of failing calls: it returns 0 here.
    EXPECT_EQ(ZDK_UnlockRecord(f, 0), 0);
    EXPECT_EQ(ZDK_close(f), 0);
    // Cleared because the handle was closed by hand just above.
    o.file = nullptr;
    EXPECT_EQ(GetNumOpenFiles(), 0);
}

TEST(IndexedLocks, AWriteWaitsForTheRecordLockOfAnotherProcess) {
    TempDir dir;
    const std::string path = dir.write("l.dat", indexedFile(4, {"r0", "r1"}));
    // The child holds the lock of record 1 (0x80000000 + 512 + 1 * 4) until
    // told to let go.
    Child child([&](int up, int down) {
        // Lock offsets are 0x80000000 plus the record's byte offset, 512 + 1 * 4 = 516 for record
        // 1, over R = 4 bytes; receive() waits until the child holds the lock.
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || !tnl::platform::tryLockRange(fd, 0x80000000ull + 516, 4)) return 1;
        Child::signal(up);
        Child::await(down);
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(child.receive(), 1);
    Opened o(path);
    ASSERT_TRUE(o.ok());
    // The locks are per record, so record 0 is still writable while record 1 is held.
    ZDSetEnvMode(o.env, 3, 4);  // a busy record fails at once
    EXPECT_EQ(ZDK_write(o.file, "busy", 4, "1", 1), -1);
    EXPECT_EQ(ZDK_geterrno(o.file), tnl::kErrRecordBusy);
    EXPECT_EQ(ZDK_write(o.file, "free", 4, "0", 1), 0);  // another record
    ZDSetEnvMode(o.env, 3, 2);
    // With the back-off (limits scaled for tests) the wait ends with 23 too.
    EXPECT_EQ(ZDK_write(o.file, "busy", 4, "1", 1), -1);
    // The child still holds the lock, so the waiting write gives up with the same error.
    EXPECT_EQ(ZDK_geterrno(o.file), tnl::kErrRecordBusy);
    child.send(1);
    EXPECT_EQ(child.wait(), 0);
    // Record 0 holds free, and record 1 takes done once the child has let go.
    EXPECT_EQ(ZDK_write(o.file, "done", 4, "1", 1), 0);
    EXPECT_EQ(slurp(path).substr(512), "freedone");
    // The write released its lock: another process can take it now.
    const int fd = ::open(path.c_str(), O_RDWR);
    // Taking the same range from a fresh descriptor succeeds only because the write no longer
    // holds it.
    EXPECT_TRUE(tnl::platform::tryLockRange(fd, 0x80000000ull + 516, 4));
    ::close(fd);
}

}  // namespace
