/*
 * Exercises the zdk_callback table on local paths. findFirst, findNext and findClose walk a
 * directory by wildcard pattern, and fileMode returns the system mode word of a path. Bracketed
 * remote names need a remote client, so with none present the calls on them give their failure
 * values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "temp_dir.h"
#include "tnlio.h"

namespace {

TEST(Callback, FindsLocalNamesByPattern) {
    tnl::test::TempDir dir;
    for (const char* n : {"cust.dat", "item.dat", "notes.txt"}) dir.write(n, "x");
    ZDEnv* env = ZDK_AllocEnv();
    char name[256] = {};
    intptr_t h = zdk_callback.findFirst(env, dir.file("*.dat").c_str(), name);
    ASSERT_NE(h, -1);
    std::set<std::string> seen{name};
    while (zdk_callback.findNext(env, h, name) != 0) seen.insert(name);
    zdk_callback.findClose(env, h);
    EXPECT_EQ(seen, (std::set<std::string>{"cust.dat", "item.dat"}));
    EXPECT_EQ(zdk_callback.findFirst(env, dir.file("*.none").c_str(), name), -1);
    EXPECT_EQ(zdk_callback.findFirst(env, "[rmt:host;1]/x/*", name), -1) << "no remote client";
    // The -1 handle from a failed findFirst makes findNext return 0, and findClose accepts it.
    EXPECT_EQ(zdk_callback.findNext(env, -1, name), 0);
    zdk_callback.findClose(env, -1);
    ZDK_DeAllocEnv(env);
}

TEST(Callback, FileModeIsTheSystemModeWord) {
    tnl::test::TempDir dir;
    std::string f = dir.write("f.dat", "x");
    ::chmod(f.c_str(), 0640);
    EXPECT_EQ(zdk_callback.fileMode(nullptr, f.c_str()), static_cast<uint32_t>(S_IFREG | 0640));
    EXPECT_TRUE(S_ISDIR(zdk_callback.fileMode(nullptr, dir.path().c_str())));
    // 0xFFFF is the answer for a path that cannot be examined, whether it is missing or remote.
    EXPECT_EQ(zdk_callback.fileMode(nullptr, dir.file("missing").c_str()), 0xFFFFu);
    EXPECT_EQ(zdk_callback.fileMode(nullptr, "[rmt:h;1]/x"), 0xFFFFu);
    EXPECT_EQ(zdk_callback.remoteRequest(nullptr, "", "", "", "", "", ""), 0xFFFF);
}

}  // namespace
