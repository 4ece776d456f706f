/*
 * Tests how an open request is routed. A missing or unusable file, a header shorter than the
 * magic, or an unknown magic is refused before any engine opener runs, and no descriptor is left
 * open. Otherwise the first eight header bytes select the engine opener, and a name containing '@'
 * is sent to the view opener without a descriptor. The tests also cover relative and overlong
 * paths, remote path syntax, sharing of one FileControl per Environment, and exclusive, read-only
 * and fallback opens. Each engine opener is replaced with one that records which kind was called.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fake_engine.h"
#include "fork_child.h"
#include "frame/environment.h"
#include "frame/remote_path.h"
#include "platform/path.h"
#include "temp_dir.h"
#include "tnlio.h"

namespace tnl {
namespace {

// Counts the entries of /proc/self/fd. This includes "." and "..", and the directory handle
// itself, so the number is only useful as a before and after difference.
int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// Records the engine kind as a string such as "kind22", with ":nofd" added when the request
// carries no descriptor (fd < 0), then passes the request to the shared fake opener.
template <int Kind>
File* recordingOpen(const OpenRequest& r, int32_t* err) {
    test::recordCall("kind" + std::to_string(Kind) + (r.fd < 0 ? ":nofd" : ""));
    return test::openFake(r, err);
}

class OpenDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Swaps in a recording opener for each of the five engine slots, so a test can read from
        // fakeCalls which slot an open went to.
        engineOpeners() = EngineOpeners{recordingOpen<2>, recordingOpen<21>, recordingOpen<3>,
                                        recordingOpen<22>, recordingOpen<23>};
        env_ = ZDK_AllocEnv();
    }
    void TearDown() override { ZDK_DeAllocEnv(env_); }

    // Returns 0 when the open succeeds, closing the handle at once. Otherwise it returns the error
    // the library stored. err starts at -1, so a failed open that sets no error is visible.
    int32_t openError(const std::string& path, uint16_t flags = 0) {
        int32_t err = -1;
        ZDFile* f = ZDK_OpenExt(env_, path.c_str(), nullptr, 0, flags, &err);
        if (f != ZD_NO_FILE) {
            ZDK_close(f);
            return 0;
        }
        return err;
    }

    test::FakeEngineScope fake_;
    test::TempDir dir_;
    ZDEnv* env_ = nullptr;
};

TEST_F(OpenDispatchTest, MagicSelectsTheEngine) {
    struct Case {
        const char* magic;
        const char* engine;
    };
    // Two magics lead to kind 2, two lead to kind 3 and one leads to kind 21. The magic match is
    // exact and case-sensitive, as the lower-case case in the next test shows.
    for (Case c : {Case{"[Zedkey]", "kind2"},
                   {"[Ziradu]", "kind2"},
                   {"[Zedind]", "kind3"},
                   {"[Rezido]", "kind3"},
                   {"[Zedky2]", "kind21"}}) {
        std::string path = dir_.write("f", std::string(c.magic) + "rest of header");
        // The list is cleared before each open, so front() is the first opener call made for this
        // magic.
        test::fakeCalls().clear();
        EXPECT_EQ(openError(path), 0) << c.magic;
        ASSERT_FALSE(test::fakeCalls().empty());
        EXPECT_EQ(test::fakeCalls().front(), c.engine) << c.magic;
    }
}

TEST_F(OpenDispatchTest, DetectionErrorsLeaveNoDescriptorOpen) {
    // The error numbers are 33 for a missing file, 5 for a header that is too short, empty or has
    // no known magic, and 1 for a directory. In every one of these cases the descriptor count must
    // return to the starting value.
    const int before = openDescriptors();
    EXPECT_EQ(openError(dir_.file("missing.dat")), 33);
    EXPECT_EQ(openError(dir_.write("short", "[Zedke")), 5);
    EXPECT_EQ(openError(dir_.write("empty", "")), 5);
    EXPECT_EQ(openError(dir_.write("foreign", "[zedkey]lower case is not a magic")), 5);
    EXPECT_EQ(openError(dir_.path()), 1) << "a directory cannot be opened";
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(test::fakeCalls().empty()) << "no engine was called";
}

TEST_F(OpenDispatchTest, AtSignMeansAViewEvenWhenSuchAFileExists) {
    // The file exists and has a keyed magic, but the '@' in its name still routes the open to kind
    // 22 with no descriptor.
    std::string path = dir_.write("cust@view", "[Zedkey]xxxxxxxx");
    EXPECT_EQ(openError(path), 0);
    EXPECT_EQ(test::fakeCalls().front(), "kind22:nofd");
}

TEST_F(OpenDispatchTest, RelativePathsAreResolvedAgainstTheCurrentDirectory) {
    std::string old = platform::currentDirectory();
    ::mkdir(dir_.file("sub").c_str(), 0755);
    dir_.write("sub/f.dat", "[Zedkey]xxxxxxxx");
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ZDFile* f = ZDK_OpenExt(env_, "sub/f.dat", nullptr, 0, 0, nullptr);
    ASSERT_NE(f, ZD_NO_FILE);
    // The engine receives the absolute path, formed from the current directory, a slash and the
    // relative name.
    EXPECT_EQ(static_cast<test::FakeFile*>(f)->openedPath,
              platform::currentDirectory() + "/sub/f.dat");
    ZDK_close(f);
    ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST_F(OpenDispatchTest, OverlongPathsAreRefused) {
    // A 301-character absolute path is refused with error 1.
    EXPECT_EQ(openError("/" + std::string(300, 'a')), 1);
    std::string old = platform::currentDirectory();
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // Fits as given, but not once joined to the current directory.
    EXPECT_EQ(openError(std::string(255 - 2, 'b')), 1);
    ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST_F(OpenDispatchTest, RemotePathsAreParsedAndMalformedOnesRefused) {
    // A well-formed remote path fails with 5. The second case shows that the prefix is matched in
    // any letter case and that the path part may have any form.
    EXPECT_EQ(openError("[rmt:127.0.0.1;20222]/data/cust.dat"), 5) << "no remote client yet";
    EXPECT_EQ(openError("[RMT:localhost;1]c:\\x"), 5);
    // The cases are: a missing ';', an empty host, an empty port, a port above 65535, a six-digit
    // port, a missing ']', nothing after ']', a 127-character host and a 300-character path. Each
    // one gives 43, and no engine is called.
    for (std::string bad :
         {std::string("[rmt:host20222]/x"), std::string("[rmt:;20222]/x"),
          std::string("[rmt:h;]/x"), std::string("[rmt:h;99999]/x"),
          std::string("[rmt:h;123456]/x"), std::string("[rmt:h;80/x"), std::string("[rmt:h;80]"),
          "[rmt:" + std::string(127, 'h') + ";1]/x", "[rmt:h;1]/" + std::string(300, 'p')})
        EXPECT_EQ(openError(bad), 43) << bad;
    EXPECT_TRUE(test::fakeCalls().empty());

    RemotePath rp;
    // parseRemotePath takes the text after the "[rmt:" prefix. A 126-character host and port 65535
    // are the largest values these tests accept.
    ASSERT_TRUE(parseRemotePath((std::string(126, 'h') + ";65535]/d/f").c_str(), rp));
    EXPECT_EQ(rp.host.size(), 126u);
    EXPECT_EQ(rp.port, 65535);
    EXPECT_EQ(rp.path, "/d/f");
}

TEST_F(OpenDispatchTest, SamePathTwiceSharesOneFileControl) {
    std::string path = dir_.write("f", "[Zedkey]xxxxxxxx");
    ZDFile* a = ZDK_OpenExt(env_, path.c_str(), nullptr, 0, 0, nullptr);
    ZDFile* b = ZDK_OpenExt(env_, (dir_.path() + "/./f").c_str(), nullptr, 0, 0, nullptr);
    ASSERT_NE(a, ZD_NO_FILE);
    ASSERT_NE(b, ZD_NO_FILE);
    // Two opens of one file in one Environment give distinct handles that share one FileControl,
    // and that control's self pointer refers to the control itself.
    EXPECT_NE(ZDGetFileId(a), ZDGetFileId(b));
    EXPECT_EQ(a->control, b->control);
    EXPECT_EQ(a->control->self, a->control);
    ZDEnv* other = ZDK_AllocEnv();
    ZDFile* c = ZDK_OpenExt(other, path.c_str(), nullptr, 0, 0, nullptr);
    EXPECT_NE(c->control, a->control) << "another Environment has its own";
    ZDK_close(a);
    ZDK_close(b);
    ZDK_DeAllocEnv(other);
}

TEST_F(OpenDispatchTest, ExclusiveOpenKeepsOtherOpenersOut) {
    std::string path = dir_.write("f", "[Zedkey]xxxxxxxx");
    // While one Environment holds the file open exclusively, an open from another Environment
    // fails with 1. The same open succeeds once the exclusive handle is closed.
    ZDFile* a = ZDK_OpenExt(env_, path.c_str(), nullptr, 0, ZD_OPEN_EXCLUSIVE, nullptr);
    ASSERT_NE(a, ZD_NO_FILE);
    ZDEnv* other = ZDK_AllocEnv();
    int32_t err = 0;
    EXPECT_EQ(ZDK_OpenExt(other, path.c_str(), nullptr, 0, 0, &err), ZD_NO_FILE);
    EXPECT_EQ(err, 1);
    ZDK_close(a);
    ZDFile* b = ZDK_OpenExt(other, path.c_str(), nullptr, 0, 0, &err);
    EXPECT_NE(b, ZD_NO_FILE) << "free again once closed";
    ZDK_DeAllocEnv(other);
}

TEST_F(OpenDispatchTest, ReadOnlyFlagMakesWritesFailWith35) {
    std::string path = dir_.write("f", "[Zedkey]xxxxxxxx");
    // ZD_OPEN_READONLY makes the open succeed, but any later write fails with 35.
    ZDFile* f = ZDK_OpenExt(env_, path.c_str(), nullptr, 0, ZD_OPEN_READONLY, nullptr);
    ASSERT_NE(f, ZD_NO_FILE);
    EXPECT_EQ(ZDK_write(f, "r", 1, "k", 1), -1);
    EXPECT_EQ(ZDK_geterrno(f), 35);
    ZDK_close(f);
}

TEST_F(OpenDispatchTest, Mode4FallsBackToReadOnlyWhenWritingIsDenied) {
    // The file is made read-only (0444), so a normal open fails with 1. With mode 4 set to 1 the
    // open falls back to a read-only handle, and writes on it give 35.
    std::string path = dir_.write("ro.dat", "[Zedkey]xxxxxxxx");
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(path.c_str(), 0444);
    // The body runs in a child process, so the change of user and the Environment stay out of the
    // test process. Return codes 10 to 13 show which step failed.
    test::Child child([&](int, int) {
        // Root may write anything: drop to an unprivileged user first.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        ZDEnv* env = ZDK_AllocEnv();
        int32_t err = 0;
        if (ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, &err) != ZD_NO_FILE || err != 1)
            return 11;
        ZDSetEnvMode(env, 4, 1);
        ZDFile* f = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, &err);
        if (f == ZD_NO_FILE) return 12;
        if (ZDK_write(f, "r", 1, "k", 1) != -1 || ZDK_geterrno(f) != 35) return 13;
        ZDK_DeAllocEnv(env);
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace tnl
