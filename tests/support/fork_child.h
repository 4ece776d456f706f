// Runs a function in a forked child process and reports its exit status.  The
// child talks to the parent through a pipe so tests can sequence the two.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tnl::test {

class Child {
  public:
    // body(writeFd, readFd) runs in the child; its return value is the exit code.
    explicit Child(const std::function<int(int toParent, int fromParent)>& body) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int rc = body(up[1], down[0]);
            ::_exit(rc);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
    }
    ~Child() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0 && !waited_) wait();
    }
    // Blocks until the child sends one byte; returns it (or -1 when it died).
    int receive() {
        char c;
        return ::read(fromChild_, &c, 1) == 1 ? c : -1;
    }
    void send(char c) { (void)!::write(toChild_, &c, 1); }
    // Waits for the child and returns its exit code (-1 when it crashed).
    int wait() {
        int status = 0;
        waited_ = true;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Helpers for the child's side.
    static void signal(int fd, char c = 1) { (void)!::write(fd, &c, 1); }
    static int await(int fd) {
        char c;
        return ::read(fd, &c, 1) == 1 ? c : -1;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool waited_ = false;
};

}  // namespace tnl::test
