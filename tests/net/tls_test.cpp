// The TLS layer against the openssl command line tools on 127.0.0.1, with a
// private CA and server certificates generated for each run: trusted and
// untrusted chains, a wrong host name, a certificate file without its key,
// our server side against s_client, and the shortened handshake limit.
#include "net/tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/channel.h"
#include "net/diagnostics_log.h"
#include "platform/wait_limits.h"

// OpenSSL's default provider stays loaded for the life of the process by
// design; what it holds is not a leak of ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this function at startup and reads its text as suppression rules; the
    // single "leak:" line hides every report whose stack passes through a module matching
    // libcrypto.so.
    return "leak:libcrypto.so\n";
}

namespace tnl::net {
namespace {

namespace fs = std::filesystem;

// std::system hands the command to the shell and returns a raw wait status, so callers only
// compare it with 0 for success.
int run(const std::string& command) {
    return std::system(command.c_str());
}

// Binary mode keeps NUL bytes, which the s_client output comparison depends on; a file that cannot
// be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
int listenLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // sin_port stays 0 from value-initialisation, so bind lets the kernel pick a free port, which
    // getsockname then reads back into *port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections complete into this backlog of four without accept, which
    // HandshakeLimitEndsASilentPeer relies on: both its client connection and its silent socket
    // wait here.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Learns a port number by binding a loopback listener and closing it, so s_server can be told
// which port to take.
int freePort() {
    int port = 0;
    int fd = listenLoopback(&port);
    ::close(fd);
    return port;
}

// Certificates are shared by the whole suite, the log directory is per test, and at most one
// s_server child runs at a time.
class TlsTest : public ::testing::Test {
  protected:
    // ok_ is chained with &&, so the first failing openssl command stops the rest and makes every
    // test skip in SetUp, for example when openssl is not on the PATH and the shell returns
    // nonzero.
    static void SetUpTestSuite() {
        // The process id in the name keeps concurrent runs from sharing certificate files.
        dir_ = fs::temp_directory_path() / ("tnl-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::string d = dir_.string();
        // The spaces on both ends let this be spliced between arguments; -nodes leaves the private
        // keys unencrypted so they load without a passphrase.
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        std::ofstream(dir_ / "good.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        std::ofstream(dir_ / "other.ext") << "subjectAltName=DNS:otherhost.invalid\n";
        std::string q = " >/dev/null 2>&1";
        // The CA is self-signed and valid for two days, enough for one run.
        ok_ = run("cd " + d + " && openssl req -x509" + ec +
                  "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" + q) == 0;
        // Each name gets a key and a request, then is signed by the CA with the subject
        // alternative names from its matching .ext file; -CAcreateserial makes the serial file on
        // first use.
        for (std::string name : {"good", "other"}) {
            ok_ = ok_ &&
                  run("cd " + d + " && openssl req -new" + ec + "-keyout " + name + ".key -out " +
                      name + ".csr -subj /CN=" + name + q) == 0 &&
                  run("cd " + d + " && openssl x509 -req -in " + name +
                      ".csr -CA ca.pem -CAkey ca.key "
                      "-CAcreateserial -days 2 -out " +
                      name + ".pem -extfile " + name + ".ext" + q) == 0;
        }
        // combined.pem holds the certificate followed by its key, for setups that pass no separate
        // key file; good.pem alone lacks the key, which CertificateFileProblemsAreLogged depends
        // on.
        ok_ = ok_ && run("cd " + d + " && cat good.pem good.key > combined.pem") == 0;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // At 1 percent the waits are shortened, e.g. a 60000 ms limit becomes 600 ms; tests raise it
    // to 100 only around real handshakes.
    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
        ASSERT_TRUE(load_tls());
        platform::setWaitScalePercent(1);
        // Naming the log folder after the test keeps each test reading only its own log text.
        logDir_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(logDir_);
        // Closing first makes the next log write open a file in the new folder instead of going to
        // one left open by an earlier test.
        log_close();
        set_log_directory(logDir_.string());
        // An empty path means no private CA is trusted, so the untrusted-chain case starts from a
        // known state.
        set_client_ca_file("");
    }
    // Resets the process-wide log and CA settings and kills any server left running when an
    // assertion ended the test early.
    void TearDown() override {
        log_close();
        set_log_directory("");
        set_client_ca_file("");
        stopServer();
    }

    std::string log() { return readFile(logDir_ / kLogFileName); }

    // Starts `openssl s_server` with the named certificate and waits until it
    // accepts connections (it serves one connection at a time until stopped).
    void startServer(const std::string& cert) {
        port_ = freePort();
        std::string certPath = (dir_ / (cert + ".pem")).string();
        std::string keyPath = (dir_ / (cert + ".key")).string();
        std::string accept = "127.0.0.1:" + std::to_string(port_);
        // The child silences its standard streams and execs s_server; _exit(127) skips the
        // parent's exit handlers if exec fails.
        server_ = ::fork();
        if (server_ == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                     certPath.c_str(), "-key", keyPath.c_str(), "-quiet",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls up to 400 times at 25 ms, about 10 seconds, until a plain TCP connect succeeds;
        // the probe connection is closed at once, and if the server never comes up the test fails
        // later at connect_channel.
        for (int i = 0; i < 400; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // Resetting server_ to -1 makes the call from TearDown do nothing when the test already
    // stopped the server.
    void stopServer() {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
        server_ = -1;
    }

    static inline fs::path dir_;
    static inline bool ok_ = false;
    fs::path logDir_;
    // -1 means no s_server child is running.
    pid_t server_ = -1;
    int port_ = 0;
};

TEST_F(TlsTest, ClientTrustsAPrivateCaAndChecksTheHostName) {
    // trustCa says whether the private CA is configured; logText is text the log must contain, or
    // nullptr when the log is not checked.
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        bool trustCa;
        bool connects;
        const char* logText;
    };
    // The untrusted case presents a good certificate with no CA configured; the two other cases
    // present a certificate whose names match neither localhost nor 127.0.0.1.
    const Case cases[] = {
        {"trusted, by name", "good", "localhost", true, true, nullptr},
        {"trusted, by address", "good", "127.0.0.1", true, true, nullptr},
        {"untrusted chain", "good", "localhost", false, false, "Certificate validation error:"},
        {"wrong host name", "other", "localhost", true, false,
         "Certificate does not match the host name <localhost>"},
        {"wrong address", "other", "127.0.0.1", true, false,
         "Certificate does not match the host name <127.0.0.1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_close();  // the next line starts a fresh log
        startServer(c.cert);
        // An empty path configures no CA, as in SetUp.
        set_client_ca_file(c.trustCa ? (dir_ / "ca.pem").string() : "");
        platform::setWaitScalePercent(100);  // a real handshake, not the shortened limit
        Channel* ch = connect_channel(c.host, port_, true);
        platform::setWaitScalePercent(1);
        EXPECT_EQ(ch != nullptr, c.connects);
        if (ch != nullptr) {
            EXPECT_NE(ch->tls_session, nullptr);
            EXPECT_NE(ch->peer_certificate, nullptr);
            // Sending one byte shows that the established session carries application data.
            begin_message(*ch);
            put_byte(*ch, 38);
            EXPECT_TRUE(send_message(*ch));
            close_channel(ch, false);
        }
        if (c.logText != nullptr) {
            EXPECT_NE(log().find(c.logText), std::string::npos) << log();
            // For host-name failures the chain itself was accepted, so the log must report the
            // mismatch without also reporting a validation error.
            if (std::string(c.logText).find("host name") != std::string::npos) {
                EXPECT_EQ(log().find("Certificate validation error"), std::string::npos);
            }
        }
        // Stopping here gives the next case a fresh server with its own certificate.
        stopServer();
    }
}

TEST_F(TlsTest, ServerAnswersOpensslClient) {
    // A channel without a socket only holds the server context that the accepted channel below
    // borrows.
    Channel* listener = create_channel(-1, true);
    ASSERT_NE(listener, nullptr);
    platform::setWaitScalePercent(100);
    // combined.pem with no key file exercises loading the key from the certificate file.
    int made =
        tls_setup_limited(*listener, (dir_ / "combined.pem").c_str(), nullptr, kTlsHandshakeLimit);
    platform::setWaitScalePercent(1);
    ASSERT_EQ(made, kTlsOk);
    int port = 0;
    int listenFd = listenLoopback(&port);
    ASSERT_GE(listenFd, 0);
    fs::path out = dir_ / "s_client.out";
    // The piped bytes must be read back below as one message of length 1 holding byte 38;
    // -verify_return_error aborts on an unverified chain, -ign_eof keeps s_client reading after
    // stdin ends so the reply reaches the file, and timeout bounds the run at 20 seconds.
    std::string command =
        "printf '\\000\\000\\000\\001\\000\\000\\000\\001\\046' | timeout 20 openssl "
        "s_client -connect 127.0.0.1:" +
        std::to_string(port) + " -CAfile " + (dir_ / "ca.pem").string() +
        " -verify_return_error -quiet -ign_eof 2>/dev/null > " + out.string();
    // The client runs on its own thread so this thread can accept and perform the server
    // handshake.
    std::thread client([&] { run(command); });
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    Channel* ch = create_channel(fd, true);
    // With the context already set, tls_setup_limited gets no certificate file and only performs
    // the server handshake.
    ch->tls_context = listener->tls_context;
    platform::setWaitScalePercent(100);
    EXPECT_EQ(tls_setup_limited(*ch, nullptr, nullptr, kTlsHandshakeLimit), kTlsOk);
    platform::setWaitScalePercent(1);
    ASSERT_TRUE(receive_message(*ch));
    EXPECT_EQ(ch->length, 1u);
    EXPECT_EQ(get_byte(*ch), 38);
    begin_message(*ch);
    put_int32(*ch, 7);
    EXPECT_TRUE(send_message(*ch));
    close_channel(ch, false);  // shares the listener's context
    client.join();
    // The 12 expected bytes are the frame send_message wrote around the int32 value 7; the
    // explicit length keeps the embedded NULs.
    EXPECT_EQ(readFile(out), std::string("\0\0\0\4\0\0\0\4\0\0\0\7", 12));
    ::close(listenFd);
    // The listener goes last, after the channel that borrowed its context.
    close_channel(listener, true);
}

TEST_F(TlsTest, CertificateFileProblemsAreLogged) {
    struct Case {
        const char* file;
        const char* text;
    };
    // good.pem holds only the certificate, so loading a key from it fails; missing.pem is never
    // created.
    std::string noKey = (dir_ / "good.pem").string();
    std::string missing = (dir_ / "missing.pem").string();
    const Case cases[] = {
        {noKey.c_str(), "Can not use PrivateKey"},
        {missing.c_str(), "Can not find certificate file"},
    };
    for (const Case& c : cases) {
        Channel* listener = create_channel(-1, true);
        EXPECT_EQ(tls_setup(*listener, c.file, nullptr), kNetworkError);
        // A failed setup keeps no context on the channel.
        EXPECT_EQ(listener->tls_context, nullptr);
        EXPECT_NE(log().find(c.text), std::string::npos) << log();
        close_channel(listener, true);
    }
}

TEST_F(TlsTest, HandshakeLimitEndsASilentPeer) {
    // Client side: a server that accepts and never answers.
    int port = 0;
    // This socket never accepts and never answers, so the client handshake can only end by its
    // shortened limit.
    int listenFd = listenLoopback(&port);
    ASSERT_GE(listenFd, 0);
    set_client_ca_file((dir_ / "ca.pem").string());
    auto start = std::chrono::steady_clock::now();
    Channel* ch = connect_channel("127.0.0.1", port, true);
    EXPECT_EQ(ch, nullptr);
    // At the 1 percent scale from SetUp the attempt must give up well within 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The shut-down socket fails the handshake, which logs its own text.
    EXPECT_NE(log().find("Unable to connect securely"), std::string::npos) << log();

    // Server side: a client that connects and sends nothing. The socket is
    // shut down, the helper joined, and the descriptor stays ours until close.
    Channel* listener = create_channel(-1, true);
    ASSERT_EQ(tls_setup(*listener, (dir_ / "combined.pem").c_str(), nullptr), kTlsOk);
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int fd = -1;
    // The accepted connection is matched to the silent socket by comparing the peer port with the
    // silent socket's local port; the queued client connection is closed and skipped.
    for (;;) {  // skip the connection the client check above left behind
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        sockaddr_in mine{};
        len = sizeof mine;
        ::getsockname(silent, reinterpret_cast<sockaddr*>(&mine), &len);
        if (peer.sin_port == mine.sin_port) break;
        ::close(fd);
    }
    Channel* accepted = create_channel(fd, true);
    accepted->tls_context = listener->tls_context;
    EXPECT_EQ(tls_setup_limited(*accepted, nullptr, nullptr, kTlsHandshakeLimit), kNetworkError);
    // fcntl still returning FD_CLOEXEC, set by accept4, shows the descriptor is open; a closed
    // descriptor would make fcntl return -1.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "descriptor closed before close_channel";
    close_channel(accepted, false);
    close_channel(listener, true);
    ::close(silent);
    ::close(listenFd);
}

// "~" in the OpenSSL library names is the folder of the data access
// library, also when this code is linked into another program.
TEST(TlsLoading, ModuleFolderIsThatOfTheDataAccessLibrary) {
    // With nothing loaded under the library's name, the folder is that of this test executable,
    // into which the code is linked.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(tls_module_folder(), exe.parent_path().string());

    // Any shared object loaded under the library's name stands in for it.
    fs::path dir = fs::temp_directory_path() / ("tnl-module-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A copy of libz under the library's file name is enough, since only the loaded module's name
    // and folder matter.
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", dir / "libtnlio.so",
                  fs::copy_options::overwrite_existing);
    // RTLD_LOCAL keeps the copy's symbols out of the global namespace.
    void* stand_in = ::dlopen((dir / "libtnlio.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(stand_in, nullptr) << ::dlerror();
    EXPECT_EQ(tls_module_folder(), dir.string());
    ::dlclose(stand_in);
    fs::remove_all(dir);
}

// Runs in a fresh process (started by the test below), so that nothing is
// loaded yet.
TEST(TlsLoading, ChildWithMissingCryptoLibrary) {
    // The parent sets this variable, so a normal run of the whole suite skips this test.
    const char* dir = std::getenv("TNL_TLS_CHILD_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs only as a child of ConfiguredLibraryNamesWin";
    set_log_directory(dir);
    // Fails because the parent pointed TNL_CRYPTO_LIB at a path that does not exist.
    EXPECT_FALSE(load_tls());
    // Closing the log first ensures its text is in the file before it is read.
    log_close();
    EXPECT_NE(
        readFile(fs::path(dir) / kLogFileName).find("Unable to locate SSL library (libcrypto)"),
        std::string::npos);
}

// Forking and exec'ing this test binary gives a process in which load_tls has not run yet, with
// the variables set only there.
TEST(TlsLoading, ConfiguredLibraryNamesWin) {
    fs::path dir = fs::temp_directory_path() / ("tnl-tls-load-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TNL_CRYPTO_LIB", "/nonexistent/libcrypto.so.3", 1);
        ::setenv("TNL_TLS_CHILD_DIR", dir.c_str(), 1);
        ::execl("/proc/self/exe", "net_tls_test",
                "--gtest_filter=TlsLoading.ChildWithMissingCryptoLibrary",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 0 means the child's filtered test passed or skipped; the log file check below
    // shows it really ran rather than skipped.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(dir / kLogFileName));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tnl::net
