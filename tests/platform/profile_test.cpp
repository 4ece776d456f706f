/*
 * Checks the profile reader that mimics the system profile call: section and key lookup without
 * regard to case, trimming and quote removal, lists of section or key names separated by NULs,
 * truncation to the buffer size, and defaults when the file is missing.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace tnl::platform {
namespace {

// The text mixes CRLF and LF endings, padding around keys and values, a quoted value and a section
// name with inner blanks.
const char* kIni =
    "; comment\n"
    "[Tables]\r\n"
    "  Customer =  CUST.DAT  \n"
    "Quoted=\"  padded  \"\n"
    "[ second ]\n"
    "a=1\n"
    "B=2\n";

class ProfileTest : public ::testing::Test {
  protected:
    std::string get(const char* section, const char* key, const char* def, uint32_t size = 64) {
        // Filling with 'x' lets the tests see exactly what was written; the result keeps only the
        // n bytes the call reports.
        std::string buf(size, 'x');
        uint32_t n = getPrivateProfileString(section, key, def, buf.data(), size, path_.c_str());
        last_ = n;
        return std::string(buf.data(), n);
    }
    test::TempDir dir_;
    std::string path_ = dir_.write("t.ini", kIni);
    uint32_t last_ = 0;
};

TEST_F(ProfileTest, ValuesAreFoundWithoutRegardToCaseAndTrimmed) {
    EXPECT_EQ(get("tables", "CUSTOMER", "def"), "CUST.DAT");
    EXPECT_EQ(get("SECOND", "b", "def"), "2");
    EXPECT_EQ(get("Tables", "Quoted", ""), "  padded  ") << "surrounding quotes are dropped";
    EXPECT_EQ(get("Tables", "Missing", "  fallback \t "), "  fallback")
        << "the default loses only its trailing blanks";
    EXPECT_EQ(get("Nope", "a", nullptr), "");
}

TEST_F(ProfileTest, NullSectionAndNullKeyListNames) {
    std::string all = get(nullptr, nullptr, "");
    // Each name ends in a NUL, and the section name " second " is returned trimmed.
    EXPECT_EQ(all, std::string("Tables\0second\0", 14));
    std::string keys = get("second", nullptr, "");
    EXPECT_EQ(keys, std::string("a\0B\0", 4));
}

TEST_F(ProfileTest, TruncationFollowsTheSystemCall) {
    EXPECT_EQ(get("tables", "customer", "", 5), "CUST");
    // A 5-byte buffer takes four characters plus the terminator, and the count excludes the
    // terminator.
    EXPECT_EQ(last_, 4u);  // size - 1
    std::string buf(8, 'x');
    uint32_t n = getPrivateProfileString(nullptr, nullptr, "", buf.data(), 8, path_.c_str());
    // An 8-byte buffer holds "Tables", its NUL and the list's final NUL, so 6 is returned.
    EXPECT_EQ(n, 6u);  // size - 2
    EXPECT_EQ(buf, std::string("Tables\0\0", 8));
    // A null buffer of size 0 returns 0.
    EXPECT_EQ(getPrivateProfileString("a", "b", "c", nullptr, 0, path_.c_str()), 0u);
}

TEST_F(ProfileTest, MissingFileGivesDefaultsAndEmptyLists) {
    std::string buf(16, 'x');
    EXPECT_EQ(getPrivateProfileString("s", "k", "dflt", buf.data(), 16, dir_.file("none").c_str()),
              4u);
    EXPECT_STREQ(buf.c_str(), "dflt");
    EXPECT_EQ(
        getPrivateProfileString(nullptr, nullptr, "", buf.data(), 16, dir_.file("none").c_str()),
        0u);
    // A missing file yields an empty list written as two NULs.
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\0');
}

}  // namespace
}  // namespace tnl::platform
