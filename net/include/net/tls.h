// The TLS layer on OpenSSL 3, which is never linked: libcrypto and libssl are
// loaded at run time and every function is resolved by name on first use.
//
// Library names: TNL_CRYPTO_LIB / TNL_SSL_LIB when set (used as given);
// otherwise "libcrypto.so.3" / "libssl.so.3" in the folder of the data access
// library libtnlio.so (see tls_module_folder), then on the system search path.
//
// Trusting a private CA or a self-signed server certificate: a client
// verifies the server's chain against OpenSSL's default trusted locations
// plus the PEM file named by the environment variable TNL_TLS_CA_FILE (or
// set with set_client_ca_file). It also checks that the certificate was
// issued for the host name (or IP address) it connected to.
#pragma once

#include <cstdint>
#include <string>

namespace tnl::net {

struct Channel;

// The handshake limit of every call site, in units of 10 ms (15 s).
inline constexpr int kTlsHandshakeLimit = 1500;
// tls_setup's success result (its failure result is kNetworkError).
inline constexpr int kTlsOk = -1;
// The environment variable naming an extra PEM file of trusted CAs.
inline constexpr const char* kClientCaFileVariable = "TNL_TLS_CA_FILE";

bool load_tls();
// The folder searched first for the OpenSSL libraries: that of the loaded
// libtnlio.so, or of the module holding this code when none is loaded.
std::string tls_module_folder();
// A short text naming the loaded libraries, or empty when not loaded.
std::string tls_library_text();

// Server listener: certificate (and key) file makes the shared context.
// Accepted connection (is_server, tls_context set): runs the server handshake.
// Client: makes its own context and runs the client handshake with checks.
// Returns kTlsOk or kNetworkError.
int tls_setup(Channel& channel, const char* certificate_file, const char* key_file);
// tls_setup on a helper thread, waiting up to limit x 10 ms (scaled by the
// wait-limit setting). On time-out the socket is shut down so that the
// handshake fails, the helper is joined, and kNetworkError is returned.
int tls_setup_limited(Channel& channel, const char* certificate_file, const char* key_file,
                      int limit);

int tls_read(Channel& channel, void* bytes, int n);
int tls_peek(Channel& channel, void* bytes, int n);
int tls_write(Channel& channel, const void* bytes, int n);
// Frees the peer certificate and sends the close notification once.
void tls_close(Channel& channel);
// Frees the session, and the context when `free_context` is set.
void tls_free(Channel& channel, bool free_context);

// Overrides TNL_TLS_CA_FILE for this process (empty = use the variable).
void set_client_ca_file(const std::string& path);

}  // namespace tnl::net
