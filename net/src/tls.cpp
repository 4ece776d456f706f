/*
 * Gives channels TLS through OpenSSL libraries opened at run time rather than linked. load_tls
 * opens libcrypto and libssl and loads the default provider, and only then marks the libraries
 * usable. Each OpenSSL function is found by name on first use and cached in an atomic table; call
 * and callVoid turn a missing function into a fallback value. tls_setup builds a per-channel
 * context and, for a client, runs the verified handshake, while for a server a later call creates
 * the session and accepts. tls_read, tls_peek and tls_write carry the data, tls_close sends the
 * shutdown while the session exists, and tls_free releases it.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <link.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/channel.h"
#include "net/diagnostics_log.h"
#include "platform/dynamic_library.h"
#include "platform/wait_limits.h"

namespace tnl::net {

namespace {

// Every OpenSSL function this layer calls, resolved by name on first use.
enum Function : int {
    // libcrypto
    kErrClearError,
    kProviderLoad,
    kX509Free,
    kVerifyErrorString,
    kVerifyParamSetIp,
    // libssl
    kServerMethod,
    kClientMethod,
    kCtxNew,
    kCtxFree,
    kCtxUseChainFile,
    kCtxUseKeyFile,
    kCtxCheckKey,
    kCtxLoadVerifyLocations,
    kCtxSetDefaultVerifyPaths,
    kSslNew,
    kSslFree,
    kSslSetFd,
    kSslAccept,
    kSslConnect,
    kSslCtrl,
    kGetPeerCertificate,
    kGetVerifyResult,
    kGetError,
    kSslRead,
    kSslPeek,
    kSslWrite,
    kSslShutdown,
    kSslSet1Host,
    kSslGet0Param,
    kFunctionCount
};

constexpr int kFirstSslFunction = kServerMethod;

// Indexed by Function, so every enum entry needs its name at the same position here.
constexpr const char* kFunctionNames[kFunctionCount] = {
    "ERR_clear_error",
    "OSSL_PROVIDER_load",
    "X509_free",
    "X509_verify_cert_error_string",
    "X509_VERIFY_PARAM_set1_ip_asc",
    "TLS_server_method",
    "TLS_client_method",
    "SSL_CTX_new",
    "SSL_CTX_free",
    "SSL_CTX_use_certificate_chain_file",
    "SSL_CTX_use_PrivateKey_file",
    "SSL_CTX_check_private_key",
    "SSL_CTX_load_verify_locations",
    "SSL_CTX_set_default_verify_paths",
    "SSL_new",
    "SSL_free",
    "SSL_set_fd",
    "SSL_accept",
    "SSL_connect",
    "SSL_ctrl",
    "SSL_get1_peer_certificate",
    "SSL_get_verify_result",
    "SSL_get_error",
    "SSL_read",
    "SSL_peek",
    "SSL_write",
    "SSL_shutdown",
    "SSL_set1_host",
    "SSL_get0_param",
};

// SSL_ctrl codes and values used (named as in OpenSSL's headers, which only
// provide them as macros that would call SSL_ctrl directly).
constexpr int kCtrlMode = SSL_CTRL_MODE;
// Lets SSL_read and SSL_write retry internally after handling non-application records instead of
// returning a want-read result.
constexpr long kModeAutoRetry = SSL_MODE_AUTO_RETRY;
constexpr int kCtrlSetHostName = SSL_CTRL_SET_TLSEXT_HOSTNAME;
constexpr long kHostNameType = TLSEXT_NAMETYPE_host_name;

// Process-wide library state. mutex serialises load_tls and guards description and clientCaFile,
// while the handles and function table are atomics read without it. ssl is stored last in
// load_tls, so a non-null ssl means both libraries and the provider are ready.
struct TlsLibraries {
    std::mutex mutex;
    std::atomic<void*> crypto{nullptr};
    std::atomic<void*> ssl{nullptr};
    std::string description;
    std::atomic<void*> functions[kFunctionCount] = {};
    std::string clientCaFile;
};

TlsLibraries& libs() {
    static TlsLibraries l;
    return l;
}

// Returns the cached address, or looks the name up in the library its enum position belongs to. A
// missing name is logged but not cached, so each later call looks it up and logs again.
void* resolve(Function f) {
    TlsLibraries& l = libs();
    void* address = l.functions[f].load();
    if (address != nullptr) return address;
    bool inSsl = f >= kFirstSslFunction;
    void* library = inSsl ? l.ssl.load() : l.crypto.load();
    address = platform::findSymbol(library, kFunctionNames[f]);
    if (address == nullptr) {
        log_line(inSsl ? "Could not locate entry point '%s' in libssl library.\r\nLikely an "
                         "incompatible SSL Interface."
                       : "Could not locate entry point '%s' in libcrypto library.\r\nLikely an "
                         "incompatible SSL Interface.",
                 kFunctionNames[f]);
        return nullptr;
    }
    l.functions[f].store(address);
    return address;
}

// Calls an OpenSSL function by its table entry; `fallback` when it is missing.
template <typename Signature, typename Result, typename... Args>
Result call(Function f, Result fallback, Args... args) {
    // Signature must match the C function exactly, since the address is cast to it; fallback also
    // fixes Result, hence the explicitly cast nullptr values at call sites.
    void* address = resolve(f);
    if (address == nullptr) return fallback;
    return reinterpret_cast<Signature*>(address)(args...);
}

void clearErrors();

// Like call, for functions without a result; a missing function is skipped after resolve's log
// line.
template <typename Signature, typename... Args>
void callVoid(Function f, Args... args) {
    void* address = resolve(f);
    if (address != nullptr) reinterpret_cast<Signature*>(address)(args...);
}

void clearErrors() {
    callVoid<void()>(kErrClearError);
}

// The data access library's file name; its folder is what "~" names in the
// OpenSSL library names, also when this code is linked into the server.
constexpr const char* kLibraryModuleName = "libtnlio.so";

// dl_iterate_phdr callback that stops the walk, by returning nonzero, at a module whose base name
// is libtnlio.so, optionally followed by a dot, and stores its folder in out. For example,
// /opt/x/lib/libtnlio.so.1 gives /opt/x/lib, /libtnlio.so gives /, and a bare name gives '.';
// libtnlio.sox does not match.
int findLibraryModule(dl_phdr_info* info, size_t, void* out) {
    const char* path = info->dlpi_name;
    if (path == nullptr || *path == 0) return 0;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    size_t n = std::strlen(kLibraryModuleName);
    // libtnlio.so, or a versioned name such as libtnlio.so.1.
    if (std::strncmp(base, kLibraryModuleName, n) != 0 || (base[n] != 0 && base[n] != '.')) {
        return 0;
    }
    std::string* folder = static_cast<std::string*>(out);
    if (slash == nullptr) {
        *folder = ".";
    } else {
        *folder = slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
    }
    return 1;
}

// The configured file when the variable is set; otherwise the module's
// folder, then the system search path.
void* loadOne(const char* variable, const char* fileName, std::string* used) {
    // A set, non-empty variable is the only name tried, with no fallback; in every case used
    // records the name of the last attempt.
    if (const char* configured = std::getenv(variable); configured != nullptr && *configured) {
        *used = configured;
        return platform::loadLibrary(configured);
    }
    std::string folder = tls_module_folder();
    if (!folder.empty()) {
        std::string path = folder + "/" + fileName;
        if (void* h = platform::loadLibrary(path)) {
            *used = path;
            return h;
        }
    }
    *used = fileName;
    return platform::loadLibrary(fileName);
}

// Only regular files count, so a directory given as a certificate path is reported as not found.
bool fileExists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that went
// away would raise SIGPIPE and end the host process. Each OpenSSL call that
// may write blocks SIGPIPE on its thread and swallows one it raised.
class SigpipeGuard {
  public:
    // Records whether SIGPIPE was already pending before blocking it; the previous mask goes into
    // saved_.
    SigpipeGuard() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved_);
    }
    // Consumes a SIGPIPE only if it became pending during the guarded call, using a zero-timeout
    // sigtimedwait. One that was pending beforehand is left to be delivered once the saved mask is
    // restored.
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipeOnly;
                sigemptyset(&pipeOnly);
                sigaddset(&pipeOnly, SIGPIPE);
                timespec none{0, 0};
                sigtimedwait(&pipeOnly, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t saved_{};
    bool wasPending_ = false;
};

SSL_CTX* contextOf(Channel& ch) {
    return static_cast<SSL_CTX*>(ch.tls_context);
}
SSL* sessionOf(Channel& ch) {
    return static_cast<SSL*>(ch.tls_session);
}

// Each free helper nulls the channel's pointer even when the free function could not be resolved,
// so calling it again does nothing.
void freeContext(Channel& ch) {
    if (ch.tls_context != nullptr) callVoid<void(SSL_CTX*)>(kCtxFree, contextOf(ch));
    ch.tls_context = nullptr;
}

void freeSession(Channel& ch) {
    if (ch.tls_session != nullptr) callVoid<void(SSL*)>(kSslFree, sessionOf(ch));
    ch.tls_session = nullptr;
}

void freeCertificate(Channel& ch) {
    if (ch.peer_certificate != nullptr) {
        callVoid<void(X509*)>(kX509Free, static_cast<X509*>(ch.peer_certificate));
    }
    ch.peer_certificate = nullptr;
}

// Logs text and returns kNetworkError, so each failure path ends in a single return.
int fail(const char* text) {
    log_line("%s", text);
    return kNetworkError;
}

// A path from set_client_ca_file takes precedence over the environment variable; an empty result
// means no extra CA file.
std::string clientCaFile() {
    TlsLibraries& l = libs();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.clientCaFile.empty()) return l.clientCaFile;
    }
    const char* fromEnvironment = std::getenv(kClientCaFileVariable);
    return fromEnvironment != nullptr ? fromEnvironment : "";
}

// Asks the handshake to check the server's name (or address) and sends it
// as the server name indication.
bool requestHostCheck(Channel& ch) {
    const std::string& host = ch.peer_host;
    // With no host name there is no name check, though clientHandshake still requires a passing
    // chain verification.
    if (host.empty()) return true;
    // Sixteen bytes hold either address form; the parsed address is discarded, since only whether
    // parsing succeeds matters.
    unsigned char address[16];
    bool isAddress = ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
                     ::inet_pton(AF_INET6, host.c_str(), address) == 1;
    // An address literal is matched against the certificate's IP entries and is not sent as a
    // server name indication.
    if (isAddress) {
        auto* param = call<X509_VERIFY_PARAM*(SSL*)>(
            kSslGet0Param, static_cast<X509_VERIFY_PARAM*>(nullptr), sessionOf(ch));
        return param != nullptr && call<int(X509_VERIFY_PARAM*, const char*)>(
                                       kVerifyParamSetIp, 0, param, host.c_str()) == 1;
    }
    // Sets the server name indication; its result is ignored, and only SSL_set1_host's name check
    // decides the return value.
    call<long(SSL*, int, long, void*)>(kSslCtrl, 0L, sessionOf(ch), kCtrlSetHostName, kHostNameType,
                                       const_cast<char*>(host.c_str()));
    return call<int(SSL*, const char*)>(kSslSet1Host, 0, sessionOf(ch), host.c_str()) == 1;
}

// Client side, after the context exists: adds the default and optional extra trust anchors, then
// creates the session, requests the host check and connects. It then requires a peer certificate
// and a passing verification result. Each failure frees what was created and returns
// kNetworkError; on success the session, context and peer certificate stay on the channel.
int clientHandshake(Channel& ch) {
    SSL_CTX* ctx = contextOf(ch);
    // The result is ignored: without default paths, verification can still succeed through the
    // extra CA file.
    call<int(SSL_CTX*)>(kCtxSetDefaultVerifyPaths, 0, ctx);
    std::string caFile = clientCaFile();
    if (!caFile.empty() && call<int(SSL_CTX*, const char*, const char*)>(
                               kCtxLoadVerifyLocations, 0, ctx, caFile.c_str(),
                               static_cast<const char*>(nullptr)) != 1) {
        freeContext(ch);
        return fail("Cannot read CA's in certificate");
    }
    ch.tls_session = call<SSL*(SSL_CTX*)>(kSslNew, static_cast<SSL*>(nullptr), ctx);
    if (ch.tls_session == nullptr) {
        freeContext(ch);
        return fail("Unable to create new SSL connection");
    }
    // The host check must be requested before SSL_connect, because the handshake applies it while
    // verifying.
    if (!requestHostCheck(ch) ||
        call<int(SSL*, int)>(kSslSetFd, 0, sessionOf(ch), ch.socket) != 1 ||
        call<int(SSL*)>(kSslConnect, 0, sessionOf(ch)) != 1) {
        freeSession(ch);
        freeContext(ch);
        return fail("Unable to connect securely");
    }
    // get1 returns an owned reference, which freeCertificate later releases.
    ch.peer_certificate =
        call<X509*(const SSL*)>(kGetPeerCertificate, static_cast<X509*>(nullptr), sessionOf(ch));
    // If SSL_get_verify_result cannot be resolved, the fallback X509_V_ERR_UNSPECIFIED makes the
    // check fail.
    long verdict =
        call<long(const SSL*)>(kGetVerifyResult, long{X509_V_ERR_UNSPECIFIED}, sessionOf(ch));
    if (ch.peer_certificate == nullptr || verdict != X509_V_OK) {
        const char* reason = ch.peer_certificate == nullptr
                                 ? "no certificate"
                                 : call<const char*(long)>(kVerifyErrorString, "unknown", verdict);
        // Name and address mismatches get their own log line, which names the expected host.
        if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            log_line("Certificate does not match the host name <%s>:%s ", ch.peer_host.c_str(),
                     reason);
        } else {
            log_line("Certificate validation error:%s ", reason);
        }
        freeSession(ch);
        freeContext(ch);
        freeCertificate(ch);
        return kNetworkError;
    }
    return kTlsOk;
}

}  // namespace

// Returns at once after a success. crypto is stored before the provider lookup because resolve
// reads libcrypto through l.crypto, and resolve runs here with the mutex held without taking it
// itself. ssl is stored only after the provider loads, so a failure leaves load_tls able to run
// again.
bool load_tls() {
    TlsLibraries& l = libs();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.ssl.load() != nullptr) return true;
    std::string cryptoName, sslName;
    void* crypto = loadOne("TNL_CRYPTO_LIB", "libcrypto.so.3", &cryptoName);
    if (crypto == nullptr) {
        log_line("Unable to locate SSL library (libcrypto)");
        return false;
    }
    void* ssl = loadOne("TNL_SSL_LIB", "libssl.so.3", &sslName);
    if (ssl == nullptr) {
        // Nothing from libcrypto has been stored yet, so it can be unloaded here.
        platform::unloadLibrary(crypto);
        log_line("Unable to locate SSL library (libssl)");
        return false;
    }
    l.crypto.store(crypto);
    // Resolved like every other function, so a missing entry point is logged
    // by name before the provider failure.
    auto* providerLoad =
        reinterpret_cast<OSSL_PROVIDER* (*)(OSSL_LIB_CTX*, const char*)>(resolve(kProviderLoad));
    if (providerLoad == nullptr || providerLoad(nullptr, "default") == nullptr) {
        log_line("Unable to load default SSL provider");
        // Kept loaded: a later call tries the provider again.
        l.crypto.store(nullptr);
        return false;
    }
    l.ssl.store(ssl);
    // Holds the names actually loaded, as "crypto name, ssl name", for tls_library_text.
    l.description = cryptoName + ", " + sslName;
    return true;
}

// Prefers the folder of a loaded libtnlio.so module; when none is found, falls back to the folder
// of the module holding this code, located through the address of a local static.
std::string tls_module_folder() {
    std::string folder;
    if (::dl_iterate_phdr(findLibraryModule, &folder) != 0) return folder;
    static const int anchor = 0;
    return platform::folderOfModule(&anchor);
}

std::string tls_library_text() {
    std::lock_guard<std::mutex> lock(libs().mutex);
    return libs().description;
}

void set_client_ca_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(libs().mutex);
    libs().clientCaFile = path;
}

// Blocks SIGPIPE for the whole setup, since handshakes write to the socket. A server channel that
// already has a context gets a new session accepted on ch.socket. Otherwise a new context is made
// from the server or client method and optionally loaded with a certificate and key, after which a
// client goes on to clientHandshake. A server's first call thus returns kTlsOk with only the
// context built.
int tls_setup(Channel& ch, const char* certificate_file, const char* key_file) {
    SigpipeGuard noSigpipe;
    // A non-null ssl means load_tls fully succeeded.
    if (libs().ssl.load() == nullptr) return fail("Unable to locate SSL library (libssl)");
    // Clears any error queue left by earlier calls, so failures here are not blamed on them.
    clearErrors();
    bool server = ch.is_server != 0;
    if (server && ch.tls_context != nullptr) {
        ch.tls_session = call<SSL*(SSL_CTX*)>(kSslNew, static_cast<SSL*>(nullptr), contextOf(ch));
        if (ch.tls_session == nullptr) return fail("Unable to create new SSL connection");
        call<int(SSL*, int)>(kSslSetFd, 0, sessionOf(ch), ch.socket);
        // The handshake's result is not examined: a failed handshake fails
        // the connection's first read.
        call<int(SSL*)>(kSslAccept, 0, sessionOf(ch));
        // Auto-retry is set after the handshake and applies to later reads and writes.
        call<long(SSL*, int, long, void*)>(kSslCtrl, 0L, sessionOf(ch), kCtrlMode, kModeAutoRetry,
                                           static_cast<void*>(nullptr));
        return kTlsOk;
    }
    const SSL_METHOD* method = call<const SSL_METHOD*()>(server ? kServerMethod : kClientMethod,
                                                         static_cast<const SSL_METHOD*>(nullptr));
    if (method != nullptr) {
        ch.tls_context =
            call<SSL_CTX*(const SSL_METHOD*)>(kCtxNew, static_cast<SSL_CTX*>(nullptr), method);
    }
    if (ch.tls_context == nullptr) {
        return fail(server ? "Unable to define Server methods" : "Unable to define Client CTX");
    }
    // A certificate is optional; when one is given, its file also supplies the trust anchors for
    // verifying the peer.
    if (certificate_file != nullptr && *certificate_file != 0) {
        const char* problem = nullptr;
        // Without a key file the key is read from the certificate file, for example a single PEM
        // holding both; its existence check is then skipped, since the certificate file was
        // already checked.
        const char* keyFile = key_file != nullptr && *key_file != 0 ? key_file : certificate_file;
        SSL_CTX* ctx = contextOf(ch);
        if (!fileExists(certificate_file)) {
            problem = "Can not find certificate file";
        } else if (call<int(SSL_CTX*, const char*)>(kCtxUseChainFile, 0, ctx, certificate_file) !=
                   1) {
            problem = "Can not use certificate on file";
        } else if (keyFile != certificate_file && !fileExists(keyFile)) {
            problem = "Can not find private key file";
        } else if (call<int(SSL_CTX*, const char*, int)>(kCtxUseKeyFile, 0, ctx, keyFile,
                                                         SSL_FILETYPE_PEM) != 1) {
            problem = "Can not use PrivateKey";
        } else if (call<int(const SSL_CTX*)>(kCtxCheckKey, 0, ctx) != 1) {
            problem = "Private key does not match the certificate";
        } else if (call<int(SSL_CTX*, const char*, const char*)>(
                       kCtxLoadVerifyLocations, 0, ctx, certificate_file,
                       static_cast<const char*>(nullptr)) != 1) {
            problem = "Cannot read CA's in certificate";
        }
        // A failed step frees the new context, leaving the channel without one.
        if (problem != nullptr) {
            freeContext(ch);
            return fail(problem);
        }
    }
    if (server) return kTlsOk;
    return clientHandshake(ch);
}

// Runs tls_setup on a helper thread and waits at most limit * 10 ms, scaled by
// platform::scaledLimit; for example, limit 50 gives 500 ms before scaling. The helper captures ch
// and shared by reference, so the function joins it before returning, also after a timeout.
int tls_setup_limited(Channel& ch, const char* certificate_file, const char* key_file, int limit) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int result = kNetworkError;
    } shared;
    std::thread helper([&] {
        int r = tls_setup(ch, certificate_file, key_file);
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.result = r;
        shared.finished = true;
        shared.done.notify_all();
    });
    auto wait = platform::scaledLimit(std::chrono::milliseconds(int64_t{limit} * 10));
    bool timedOut;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        // The predicate covers a helper that finished before the wait began, as well as spurious
        // wakeups.
        timedOut = !shared.done.wait_for(lock, wait, [&] { return shared.finished; });
    }
    // With no socket there is nothing to shut down, and the join below waits for the helper
    // however long it takes.
    if (timedOut && ch.socket >= 0) {
        // Closing alone does not wake a thread blocked on the socket; shutting
        // it down makes the handshake fail. The descriptor is closed only
        // after the helper has ended, so its number cannot be reused meanwhile.
        ::shutdown(ch.socket, SHUT_RDWR);
    }
    helper.join();
    // A handshake cut short counts as failed even where the helper reported
    // success (the server side does not examine its handshake): the socket
    // is shut down and the connection must end before any request. No line
    // of its own is logged; a client's helper logs its failed connect.
    if (timedOut) return kNetworkError;
    return shared.result;
}

namespace {

using IoFunction = int(SSL*, void*, int);

// Returns OpenSSL's result unchanged: a positive value is a byte count, otherwise SSL_get_error
// classifies it. Only SSL_ERROR_SSL, SSL_ERROR_SYSCALL and codes above 8 are logged, so want-read,
// want-write and zero-return results reach the caller without a log line. A missing SSL_get_error
// yields SSL_ERROR_SSL, so the failure is logged.
int tlsIo(Channel& ch, Function f, void* bytes, int n) {
    SigpipeGuard noSigpipe;
    clearErrors();
    int r = call<IoFunction>(f, -1, sessionOf(ch), bytes, n);
    if (r > 0) return r;
    int reason = call<int(const SSL*, int)>(kGetError, SSL_ERROR_SSL, sessionOf(ch), r);
    if (reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL || reason > 8) {
        log_line("SSL Chkerror socket %d sts %d yields %d", ch.socket, r, reason);
    }
    return r;
}

}  // namespace

int tls_read(Channel& ch, void* bytes, int n) {
    return tlsIo(ch, kSslRead, bytes, n);
}
// Like tls_read, but leaves the bytes in OpenSSL's buffer for the next read.
int tls_peek(Channel& ch, void* bytes, int n) {
    return tlsIo(ch, kSslPeek, bytes, n);
}

// Same handling as tlsIo, kept separate because the buffer is const while IoFunction takes void*.
int tls_write(Channel& ch, const void* bytes, int n) {
    SigpipeGuard noSigpipe;
    clearErrors();
    int r = call<int(SSL*, const void*, int)>(kSslWrite, -1, sessionOf(ch), bytes, n);
    if (r > 0) return r;
    int reason = call<int(const SSL*, int)>(kGetError, SSL_ERROR_SSL, sessionOf(ch), r);
    if (reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL || reason > 8) {
        log_line("SSL Chkerror socket %d sts %d yields %d", ch.socket, r, reason);
    }
    return r;
}

// Frees the peer certificate and sends a close notification once. The result is ignored, so the
// peer's reply is not awaited, and the session itself stays until tls_free.
void tls_close(Channel& ch) {
    freeCertificate(ch);
    if (ch.tls_session != nullptr) {
        SigpipeGuard noSigpipe;
        clearErrors();
        call<int(SSL*)>(kSslShutdown, 0, sessionOf(ch));
    }
}

// The session is always freed, the context only when free_context is set. The channel's context
// pointer is cleared either way, so a context kept with free_context false can no longer be
// reached through this channel.
void tls_free(Channel& ch, bool free_context) {
    freeSession(ch);
    if (free_context) freeContext(ch);
    ch.tls_context = nullptr;
}

}  // namespace tnl::net
