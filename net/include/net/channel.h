// The Channel: one per TCP connection, with its message buffer, the framing
// of messages on the wire, the value encodings inside a message body and the
// raw transfer over a plain socket or a TLS session.
//
// Message on the wire: int32 wire_length, int32 body_length (both big-endian),
// then wire_length body bytes. Bytes 1 onwards of the body are compressed
// when wire_length < body_length; the method follows from compression_choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tnl::net {

inline constexpr uint64_t kHomeBlockSize = 4096;
inline constexpr uint64_t kHeaderSize = 8;
// Largest body a Channel accepts or sends unless configured otherwise.
inline constexpr uint32_t kDefaultMaxMessageLength = 64u * 1024u * 1024u;
// Number of messages at the start of a session limited to run-length packing.
inline constexpr int32_t kStartupMessages = 2;
inline constexpr uint32_t kDefaultSmallLimit = 64;
inline constexpr uint32_t kDefaultZlibLimit = 1024;
// compression_mode values.
inline constexpr uint32_t kCompressionPackOnly = 0;
inline constexpr uint32_t kCompressionZlib = 100;
// The library's network error number, returned by the TLS set-up on failure.
inline constexpr int kNetworkError = 43;
// The length argument of put_blob that means "a NUL-terminated text".
inline constexpr int32_t kTextLength = -3;

struct Channel;
// Called by close_channel unless the last request was REQ_DEALLOC_ENV; the
// server points it at the library's ZD_SocketClosed for the connection serial.
using ChannelClosedHook = void (*)(Channel& channel);

struct Channel {
    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    uint64_t length = 0;
    uint64_t position = 0;
    uint8_t* home_buffer = nullptr;
    int socket = -1;
    char client_name[128] = {};
    int64_t bound_environment = 0;
    uint32_t small_limit = 0;
    uint32_t zlib_limit = 0;
    uint32_t last_request = 0;
    uint32_t compression_mode = kCompressionPackOnly;
    int32_t startup_messages = kStartupMessages;
    uint32_t is_server = 0;
    void* tls_context = nullptr;       // SSL_CTX*
    void* tls_session = nullptr;       // SSL*
    void* peer_certificate = nullptr;  // X509*

    // Largest stated body length accepted by receive_message and sent by
    // send_message; longer messages end the connection.
    uint32_t max_message_length = kDefaultMaxMessageLength;
    // Set by any get_* that would read past `length` or into a too-small
    // destination; a decoder checks it once after reading all fields.
    bool malformed = false;
    // Unique value of this connection (descriptor numbers are reused at once).
    int64_t connection_serial = 0;
    ChannelClosedHook on_closed = nullptr;
    // Client side: the host name the server's certificate must carry.
    std::string peer_host;
};

// Creates a Channel for a connected socket, its home block allocated and
// current. Returns nullptr when memory runs out (the socket stays open).
Channel* create_channel(int socket, bool is_server);
// Sends the TLS close notification, closes the socket and frees everything;
// see ChannelClosedHook. The TLS context is freed for client Channels and
// when owns_tls_context is set.
void close_channel(Channel* channel, bool owns_tls_context);

// Buffer sizing: see the .cpp for the rules. False when memory ran out.
bool ensure_capacity(Channel& channel, uint64_t size, bool keep);

// Building a message (no I/O). Every put returns false only when the buffer
// cannot grow.
void begin_message(Channel& channel);
bool put_byte(Channel& channel, uint8_t value);
bool put_int16(Channel& channel, int32_t value);
bool put_int32(Channel& channel, int64_t value);
// n == kTextLength: `bytes` is a NUL-terminated text sent with its NUL.
bool put_blob(Channel& channel, const void* bytes, int32_t n);
bool put_string(Channel& channel, const char* text);
bool put_flag(Channel& channel, bool value);

// Reading a received body at `position`. A read past `length` returns 0 /
// false and sets `malformed`.
uint8_t get_byte(Channel& channel);
int16_t get_int16(Channel& channel);
int32_t get_int32(Channel& channel);
bool get_flag(Channel& channel);
// Reads int32 n and copies n bytes to `destination`. Refused (false,
// `malformed` set, nothing copied) when n is negative, above `capacity` or
// longer than what is left of the body.
bool get_blob(Channel& channel, void* destination, size_t capacity, int32_t* n);
// Reads a blob of at most `limit` bytes into a new zero-filled block (1 byte
// when n is 0) that the caller frees with delete[].
bool get_blob_copy(Channel& channel, uint8_t** block, int32_t* n, size_t limit);
// Bytes left to read in the received body.
uint64_t remaining(const Channel& channel);

// 0 none, 1 run-length packing, 2 zlib, for a body of n bytes.
int compression_choice(const Channel& channel, uint64_t n);

// Transfer.
bool send_message(Channel& channel);
bool receive_message(Channel& channel);
bool transact(Channel& channel);
int peek(Channel& channel, void* bytes, size_t n);

// Raw transfer over the socket or the TLS session.
int raw_read(Channel& channel, void* bytes, size_t n);
int raw_peek(Channel& channel, void* bytes, size_t n);
int raw_write(Channel& channel, const void* bytes, size_t n);

// Sets the options of a data connection: TCP_NODELAY, a 60 s send timeout,
// keep-alive with short probes and TCP_USER_TIMEOUT. Used by the client's
// connect and by the server for accepted connections.
void configure_data_socket(int socket);

// Client side: resolves `host` (IPv4, IPv6 or a name), connects to `port`,
// and with use_tls runs the TLS handshake under its time limit. Returns
// nullptr on failure.
Channel* connect_channel(const char* host, int port, bool use_tls);

}  // namespace tnl::net
