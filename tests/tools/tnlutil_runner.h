// Runs the built tnlutil program with arguments and standard input, and
// collects its output and exit status.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tnl::test {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the program's output goes when not to the default files.
struct ToolOutput {
    std::string stdoutPath;       // empty: a file read back into `out`
    bool stderrTerminal = false;  // standard error on a pseudo-terminal
};

// Reads what the program wrote to the terminal until it is closed.
inline std::string drainTerminal(int master) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program's side is closed
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

inline ToolResult runTool(const TempDir& dir, const std::vector<std::string>& args,
                          const std::string& input = "", const ToolOutput& output = {}) {
    const std::string in = dir.write(".stdin", input);
    const std::string out = output.stdoutPath.empty() ? dir.file(".stdout") : output.stdoutPath;
    const std::string err = dir.file(".stderr");
    int master = -1;
    std::string slaveName;
    if (output.stderrTerminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
        slaveName = ::ptsname(master);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fi = ::open(in.c_str(), O_RDONLY);
        const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fe = output.stderrTerminal
                           ? ::open(slaveName.c_str(), O_RDWR | O_NOCTTY)
                           : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fi < 0 || fo < 0 || fe < 0) ::_exit(127);
        ::dup2(fi, 0);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(TNLUTIL_PATH));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TNLUTIL_PATH, argv.data());
        ::_exit(127);
    }
    ToolResult r;
    int status = 0;
    if (output.stderrTerminal) {
        // Keep one reference to the terminal's far side open until the
        // program has ended, so that reading does not stop early.
        const int keep = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ::waitpid(pid, &status, 0);
        if (keep >= 0) ::close(keep);
        r.err = drainTerminal(master);
        ::close(master);
    } else {
        ::waitpid(pid, &status, 0);
        r.err = readWhole(err);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (output.stdoutPath.empty()) r.out = readWhole(out);
    return r;
}

inline std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) lines.push_back(line);
    return lines;
}

}  // namespace tnl::test
