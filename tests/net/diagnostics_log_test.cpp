// The diagnostics log: nothing without a configured folder, the opening
// lines, truncation on reopen, and no following of a planted symlink.
#include "net/diagnostics_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tnl::net {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as bytes; binary mode keeps the \r\n line ends intact for the exact
// comparisons below.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DiagnosticsLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps this folder apart from other runs of the test at the same time.
        dir_ = fs::temp_directory_path() / ("tnl-log-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    // Closing the log and clearing the folder leaves logging off, so the next test starts from the
    // same state whatever this one did.
    void TearDown() override {
        log_close();
        set_log_directory("");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(DiagnosticsLogTest, WritesFlushedLinesAndTruncatesOnReopen) {
    // With no folder set, the line is dropped and no file is created.
    set_log_directory("");
    log_line("dropped %d", 1);
    EXPECT_FALSE(fs::exists(dir_ / kLogFileName));

    set_log_directory(dir_.string());
    log_line("SSL Chkerror socket %d sts %d yields %d", 5, -1, 1);
    fs::path file = dir_ / kLogFileName;
    // The first line logged opens the file, which starts with an empty line and "Opened Log file";
    // every line ends with \r\n.
    EXPECT_EQ(readFile(file), "\r\nOpened Log file\r\nSSL Chkerror socket 5 sts -1 yields 1\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back. The file mode
    // must be 0640 less the bits the mask removes.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(mask));
    log_close();
    EXPECT_EQ(readFile(file),
              "\r\nOpened Log file\r\nSSL Chkerror socket 5 sts -1 yields 1\r\nAbout to close Log "
              "file\r\n");
    // The first line after log_close reopens and truncates the file, so only the opening line and
    // the new 2000-character line remain, and the long line is written whole.
    log_line("%s", std::string(2000, 'w').c_str());
    EXPECT_EQ(readFile(file), "\r\nOpened Log file\r\n" + std::string(2000, 'w') + "\r\n");
}

TEST_F(DiagnosticsLogTest, DoesNotFollowASymlink) {
    fs::path target = dir_ / "elsewhere.txt";
    std::ofstream(target) << "keep";
    // A symlink planted under the log name points at another file; logging must leave that file's
    // contents untouched.
    fs::create_symlink(target, dir_ / kLogFileName);
    set_log_directory(dir_.string());
    log_line("line");
    EXPECT_EQ(readFile(target), "keep");
}

}  // namespace
}  // namespace tnl::net
