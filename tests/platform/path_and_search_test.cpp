/*
 * Checks resolving relative paths against the working directory, joining paths given with
 * backslashes, wildcard searches in a folder, and scaling of wait limits by a percentage.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/dir_search.h"
#include "platform/path.h"
#include "platform/wait_limits.h"
#include "temp_dir.h"

namespace tnl::platform {
namespace {

TEST(Path, RelativePathsJoinTheCurrentDirectory) {
    test::TempDir dir;
    std::string old = currentDirectory();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The directory is read back after chdir because it may be spelled differently from the
    // TempDir path.
    std::string cwd = currentDirectory();
    EXPECT_EQ(resolvePath("data/file.dat"), cwd + "/data/file.dat");
    EXPECT_EQ(resolvePath("/abs/file"), "/abs/file");
    ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(Path, JoinAcceptsBackslashesFromWindowsDefinitions) {
    EXPECT_EQ(joinPath("/data", "sub\\file.dat"), "/data/sub/file.dat");
    EXPECT_EQ(joinPath("/data/", "file"), "/data/file");
    // An absolute second part replaces the first entirely.
    EXPECT_EQ(joinPath("C:\\x", "/abs"), "/abs");
    EXPECT_EQ(joinPath("", "rel"), "rel");
}

TEST(DirSearch, MatchesThePatternAndSkipsOthers) {
    test::TempDir dir;
    // .hidden.dat matches *.dat but must still be left out.
    for (const char* n : {"a.dat", "b.dat", "c.txt", ".hidden.dat"}) dir.write(n, "");
    std::string name;
    auto s = DirSearch::first(dir.file("*.dat"), name);
    ASSERT_TRUE(s);
    std::set<std::string> seen{name};
    while (s->next(name)) seen.insert(name);
    EXPECT_EQ(seen, (std::set<std::string>{"a.dat", "b.dat"}));
    EXPECT_FALSE(DirSearch::first(dir.file("*.none"), name));
    EXPECT_FALSE(DirSearch::first(dir.file("nodir/*"), name));
}

TEST(WaitLimits, ScaleShortensTheDesignLimits) {
    int old = waitScalePercent();
    setWaitScalePercent(1);
    // At 1 percent, 60000 ms becomes 600 ms and 3000 becomes 30, while 10 ms would give 0.1 ms and
    // is raised to the 1 ms floor.
    EXPECT_EQ(scaledLimit(std::chrono::milliseconds(60000)).count(), 600);
    EXPECT_EQ(scaledCount(3000), 30);
    EXPECT_EQ(scaledLimit(std::chrono::milliseconds(10)).count(), 1) << "never below 1 ms";
    setWaitScalePercent(100);
    EXPECT_EQ(scaledLimit(std::chrono::milliseconds(60000)).count(), 60000);
    setWaitScalePercent(old);
}

}  // namespace
}  // namespace tnl::platform
