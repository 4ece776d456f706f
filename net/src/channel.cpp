/*
 * Carries framed messages over a socket or a TLS session. A sender calls begin_message, appends
 * big-endian fields with the put_* functions, then calls send_message, which fills in the header:
 * the number of bytes on the wire, then the body length, each as an int32. The sender may compress
 * the body after its first byte. receive_message reads that header and the body into the same
 * buffer, unpacks the body when it came shorter than stated, and leaves position 0 for the get_*
 * readers. The readers share a sticky `malformed` flag: after one bad read, every later read
 * returns 0.
 */
#include "net/channel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "net/compression.h"
#include "net/tls.h"

namespace tnl::net {

namespace {

// Keep-alive so that a dead peer is noticed in about a minute.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 60000;
constexpr int kSendTimeoutSeconds = 60;

// calloc zero-fills, so a fresh block reads as zeros until it is written.
uint8_t* allocateBlock(uint64_t size) {
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
}

// The home block lives as long as the channel and is freed only in close_channel. Any other block
// is freed here, and null is ignored.
void freeBlock(Channel& ch, uint8_t* block) {
    if (block != nullptr && block != ch.home_buffer) std::free(block);
}

void storeBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t loadBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A read may return fewer bytes than asked, so this loops. Each call is capped at 2^30 bytes so
// the count fits raw_read's int result. An error or end of stream (r == 0) returns false, and the
// bytes read so far stay in `into`.
bool readExactly(Channel& ch, uint8_t* into, uint64_t n) {
    uint64_t got = 0;
    while (got < n) {
        uint64_t want = n - got;
        if (want > (1u << 30)) want = 1u << 30;
        int r = raw_read(ch, into + got, static_cast<size_t>(want));
        if (r <= 0) return false;
        got += static_cast<uint64_t>(r);
    }
    return true;
}

// Partial sends are looped the same way, also in chunks of at most 2^30 bytes.
bool writeAll(Channel& ch, const uint8_t* from, uint64_t n) {
    uint64_t sent = 0;
    while (sent < n) {
        uint64_t want = n - sent;
        if (want > (1u << 30)) want = 1u << 30;
        int r = raw_write(ch, from + sent, static_cast<size_t>(want));
        if (r <= 0) return false;
        sent += static_cast<uint64_t>(r);
    }
    return true;
}

// While startup_messages is above zero, compression_choice uses the pack-only rule. Both ends must
// therefore count every message they send and receive in the same way.
void countMessage(Channel& ch) {
    if (ch.startup_messages > 0) --ch.startup_messages;
}

// The position > length test comes first so that length - position cannot wrap around. The flag
// never clears here; only begin_message and receive_message reset it.
bool readable(Channel& ch, uint64_t n) {
    if (ch.malformed || ch.position > ch.length || n > ch.length - ch.position) {
        ch.malformed = true;
        return false;
    }
    return true;
}

// Maps compression_choice's result to a method: 2 means zlib, and any other nonzero choice means
// run-length.
int methodOf(int choice) {
    return choice == 2 ? kMethodZlib : kMethodRunLength;
}

}  // namespace

Channel* create_channel(int socket, bool is_server) {
    // If either allocation fails, nothing is leaked and the result is null.
    auto* ch = new (std::nothrow) Channel();
    if (ch == nullptr) return nullptr;
    ch->home_buffer = allocateBlock(kHomeBlockSize);
    if (ch->home_buffer == nullptr) {
        delete ch;
        return nullptr;
    }
    ch->buffer = ch->home_buffer;
    ch->capacity = kHomeBlockSize;
    ch->socket = socket;
    ch->is_server = is_server ? 1 : 0;
    return ch;
}

void close_channel(Channel* ch, bool owns_tls_context) {
    if (ch == nullptr) return;
    constexpr uint32_t kDeallocEnvCode = 39;
    // The on_closed callback runs unless the last request had code 39.
    if (ch->last_request != kDeallocEnvCode && ch->on_closed != nullptr) ch->on_closed(*ch);
    if (ch->tls_session != nullptr || ch->peer_certificate != nullptr) tls_close(*ch);
    if (ch->socket >= 0) ::close(ch->socket);
    ch->socket = -1;
    // A client channel always frees its context, because it made its own in tls_setup. An accepted
    // server channel shares the listener's context, so it frees that context only when the caller
    // says it owns it.
    tls_free(*ch, owns_tls_context || ch->is_server == 0);
    // freeBlock skips the home block, so the next line frees that block only once.
    freeBlock(*ch, ch->buffer);
    std::free(ch->home_buffer);
    delete ch;
}

// Buffer sizing. Small messages (up to 4096 bytes) always use the home block;
// a large message gets a block of its own size class (a multiple of 4096), and
// the first small message after it returns to the home block.
bool ensure_capacity(Channel& ch, uint64_t size, bool keep) {
    // A null buffer, left by a failed allocation below, falls back to the home block.
    if (ch.buffer == nullptr) {
        ch.buffer = ch.home_buffer;
        ch.capacity = ch.home_buffer != nullptr ? kHomeBlockSize : 0;
        ch.length = ch.position = 0;
    }
    if (!keep) ch.length = ch.position = 0;
    // With `keep`, the request must fit strictly below the capacity to leave the buffer as it is.
    if (keep && size < ch.capacity) return ch.buffer != nullptr;
    bool small = size <= kHomeBlockSize;
    bool bigCurrent = ch.capacity > kHomeBlockSize;
    if (small && !bigCurrent) return ch.buffer != nullptr;
    if (small && bigCurrent) {
        freeBlock(ch, ch.buffer);
        ch.buffer = ch.home_buffer;
        ch.capacity = kHomeBlockSize;
        ch.length = ch.position = 0;
        return ch.buffer != nullptr;
    }
    // A big block whose size class already covers `size` is reused. For example, with capacity
    // 12288 and size 9000: 8192 < 9000 < 12288, so the block is kept.
    if (bigCurrent && ch.capacity - kHomeBlockSize < size && size < ch.capacity) return true;
    // Rounds up to a multiple of the home block size. For example, 9000 becomes 3 x 4096 = 12288,
    // and 4097 becomes 8192.
    uint64_t newSize = (size + kHomeBlockSize - 1) / kHomeBlockSize * kHomeBlockSize;
    if (newSize == ch.capacity) return true;
    if (keep && newSize < ch.capacity) return true;  // a kept buffer never shrinks
    uint8_t* block = allocateBlock(newSize);
    if (block == nullptr) {
        // On failure the old contents are lost and the buffer is null; the next call starts again
        // from the home block.
        freeBlock(ch, ch.buffer);
        ch.buffer = nullptr;
        ch.capacity = 0;
        return false;
    }
    if (keep && ch.length > 0) std::memcpy(block, ch.buffer, static_cast<size_t>(ch.length));
    freeBlock(ch, ch.buffer);
    ch.buffer = block;
    ch.capacity = newSize;
    return true;
}

void begin_message(Channel& ch) {
    // Position and length start past the header, so the put_* calls append the body after it and
    // send_message fills the header in.
    if (ch.buffer == nullptr) ensure_capacity(ch, kHeaderSize, false);
    ch.length = ch.position = kHeaderSize;
    ch.malformed = false;
}

namespace {
bool append(Channel& ch, const void* bytes, uint64_t n) {
    // Grows with `keep` set, so the bytes already written survive a move to a larger block.
    if (!ensure_capacity(ch, ch.length + n, true)) return false;
    if (n > 0) std::memcpy(ch.buffer + ch.length, bytes, static_cast<size_t>(n));
    ch.length += n;
    return true;
}
}  // namespace

bool put_byte(Channel& ch, uint8_t value) {
    return append(ch, &value, 1);
}

bool put_int16(Channel& ch, int32_t value) {
    // Only the low 16 bits are sent. For example, 70000 (0x11170) goes out as 0x1170, which is
    // 4464.
    uint16_t v = static_cast<uint16_t>(value);
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return append(ch, b, 2);
}

bool put_int32(Channel& ch, int64_t value) {
    uint8_t b[4];
    storeBigEndian32(b, static_cast<uint32_t>(value));
    return append(ch, b, 4);
}

bool put_blob(Channel& ch, const void* bytes, int32_t n) {
    // kTextLength asks for strlen + 1, so the NUL is sent too. A null pointer then becomes a
    // zero-length blob.
    if (n == kTextLength) {
        n = bytes == nullptr
                ? 0
                : static_cast<int32_t>(std::strlen(static_cast<const char*>(bytes)) + 1);
    }
    if (n < 0) n = 0;
    if (bytes == nullptr && n > 0) return false;
    return put_int32(ch, n) && append(ch, bytes, static_cast<uint64_t>(n));
}

bool put_string(Channel& ch, const char* text) {
    static const char kEmpty[] = "";
    // A null text is sent as the empty string: length 1, holding only the NUL.
    return put_blob(ch, text != nullptr ? text : kEmpty, kTextLength);
}

bool put_flag(Channel& ch, bool value) {
    // get_flag reads any byte other than 'T' as false.
    return put_byte(ch, value ? 'T' : 'F');
}

uint8_t get_byte(Channel& ch) {
    if (!readable(ch, 1)) return 0;
    return ch.buffer[ch.position++];
}

int16_t get_int16(Channel& ch) {
    if (!readable(ch, 2)) return 0;
    const uint8_t* p = ch.buffer + ch.position;
    ch.position += 2;
    // The sign comes from the 16-bit cast. For example, the bytes 0xFF 0xFE give -2.
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

int32_t get_int32(Channel& ch) {
    if (!readable(ch, 4)) return 0;
    uint32_t v = loadBigEndian32(ch.buffer + ch.position);
    ch.position += 4;
    return static_cast<int32_t>(v);
}

bool get_flag(Channel& ch) {
    return get_byte(ch) == 'T';
}

bool get_blob(Channel& ch, void* destination, size_t capacity, int32_t* n) {
    int32_t len = get_int32(ch);
    // The length is checked against `capacity` and the unread body before anything is copied, so
    // `destination` cannot be overrun.
    if (ch.malformed || len < 0 || static_cast<uint64_t>(len) > capacity ||
        !readable(ch, static_cast<uint64_t>(len))) {
        ch.malformed = true;
        if (n != nullptr) *n = 0;
        return false;
    }
    if (len > 0) std::memcpy(destination, ch.buffer + ch.position, static_cast<size_t>(len));
    ch.position += static_cast<uint64_t>(len);
    if (n != nullptr) *n = len;
    return true;
}

bool get_blob_copy(Channel& ch, uint8_t** block, int32_t* n, size_t limit) {
    *block = nullptr;
    uint64_t start = ch.position;
    int32_t len = get_int32(ch);
    if (ch.malformed || len < 0 || static_cast<uint64_t>(len) > limit ||
        !readable(ch, static_cast<uint64_t>(len))) {
        ch.malformed = true;
        if (n != nullptr) *n = 0;
        return false;
    }
    // The caller owns the block and frees it with delete[]. A zero length still yields a one-byte
    // zeroed block, so *block is non-null on success.
    auto* copy = new (std::nothrow) uint8_t[len == 0 ? 1 : static_cast<size_t>(len)]();
    if (copy == nullptr) {
        // An allocation failure rewinds past the length and does not set `malformed`, so the same
        // blob can be read again.
        ch.position = start;
        return false;
    }
    if (len > 0) std::memcpy(copy, ch.buffer + ch.position, static_cast<size_t>(len));
    ch.position += static_cast<uint64_t>(len);
    *block = copy;
    if (n != nullptr) *n = len;
    return true;
}

uint64_t remaining(const Channel& ch) {
    return ch.position < ch.length ? ch.length - ch.position : 0;
}

// Returns 0 for none, 1 for run-length and 2 for zlib, decided from the body length alone. The
// receiver calls it with the stated body length and so picks the same method. For example, with
// small_limit 100 and zlib_limit 1000, a body of 50 bytes gives 0, 500 gives 1 and 5000 gives 1 in
// pack-only mode or 2 in zlib mode.
int compression_choice(const Channel& ch, uint64_t n) {
    if (ch.startup_messages > 0 || ch.compression_mode == kCompressionPackOnly) {
        return n > ch.small_limit ? 1 : 0;
    }
    if (ch.compression_mode != kCompressionZlib) return 0;
    if (n > ch.zlib_limit) return 2;
    return n > ch.small_limit ? 1 : 0;
}

bool send_message(Channel& ch) {
    if (ch.buffer == nullptr || ch.length < kHeaderSize) return false;
    uint64_t bodyLength = ch.length - kHeaderSize;
    if (bodyLength > ch.max_message_length) return false;
    // The header's second int32 holds the uncompressed body length. It is written before packing
    // so that the receiver knows the full size.
    storeBigEndian32(ch.buffer + 4, static_cast<uint32_t>(bodyLength));

    const uint8_t* out = ch.buffer;
    uint64_t outLength = ch.length;
    uint8_t local[kHomeBlockSize];
    std::unique_ptr<uint8_t[]> heap;
    int choice = compression_choice(ch, bodyLength);
    // The first body byte is always sent unpacked, so a body of one byte is never packed.
    if (choice != 0 && ch.length > kHeaderSize + 1) {
        uint8_t* scratch = local;
        // Small messages pack into a buffer on the stack; larger ones use the heap, with 33 spare
        // bytes.
        if (ch.length + 1 > kHomeBlockSize) {
            heap.reset(new (std::nothrow) uint8_t[static_cast<size_t>(ch.length) + 33]);
            if (!heap) return false;
            scratch = heap.get();
        }
        std::memcpy(scratch, ch.buffer, kHeaderSize + 1);
        uint64_t inLength = ch.length - (kHeaderSize + 1);
        int64_t d =
            pack(scratch + kHeaderSize + 1, static_cast<size_t>(inLength),
                 ch.buffer + kHeaderSize + 1, static_cast<size_t>(inLength), methodOf(choice));
        // Packed data is used only when it is strictly shorter. A receiver therefore reads wire
        // length == body length as unpacked and anything shorter as packed.
        if (d >= 0 && static_cast<uint64_t>(d) < inLength) {
            out = scratch;
            outLength = static_cast<uint64_t>(d) + kHeaderSize + 1;
        }
    }
    uint8_t* header = const_cast<uint8_t*>(out);
    // The wire length goes into the first int32 of whichever buffer is sent.
    storeBigEndian32(header, static_cast<uint32_t>(outLength - kHeaderSize));
    if (!writeAll(ch, out, outLength)) return false;
    ch.length = outLength;
    ch.position = outLength;
    countMessage(ch);
    return true;
}

bool receive_message(Channel& ch) {
    uint8_t header[kHeaderSize];
    // An error or a closed stream during the header returns false with the buffer untouched.
    if (!readExactly(ch, header, 4) || !readExactly(ch, header + 4, 4)) return false;
    uint32_t wireLength = loadBigEndian32(header);
    uint32_t bodyLength = loadBigEndian32(header + 4);
    // A stated length above the maximum, or more bytes on the wire than the
    // body holds, is malformed: nothing more is read.
    if (bodyLength > ch.max_message_length || wireLength > bodyLength) {
        ch.length = ch.position = 0;
        return false;
    }
    // The buffer is sized for the full body, because the unpacked copy is written back into it.
    if (!ensure_capacity(ch, bodyLength, false)) return false;
    ch.malformed = false;
    // The body is stored without its header, at offset 0, which is where the get_* readers start.
    if (!readExactly(ch, ch.buffer, wireLength)) {
        ch.length = ch.position = 0;
        return false;
    }
    ch.length = wireLength;
    ch.position = 0;
    if (ch.length < bodyLength) {
        // A shorter body must be compressed by the method both ends agreed;
        // anything else (or a size other than the stated one) is malformed.
        int choice = compression_choice(ch, bodyLength);
        // A short body is accepted only when this end also expects compression for the stated
        // length.
        if (choice == 0 || ch.length == 0) {
            ch.length = 0;
            return false;
        }
        uint8_t local[kHomeBlockSize];
        std::unique_ptr<uint8_t[]> heap;
        uint8_t* scratch = local;
        if (uint64_t{bodyLength} + 1 > kHomeBlockSize) {
            heap.reset(new (std::nothrow) uint8_t[size_t{bodyLength} + 33]);
            if (!heap) return false;
            scratch = heap.get();
        }
        scratch[0] = ch.buffer[0];
        int64_t d = unpack(scratch + 1, bodyLength - 1, ch.buffer + 1,
                           static_cast<size_t>(ch.length - 1), methodOf(choice));
        // Unpacking must yield exactly the stated length minus the one unpacked first byte.
        if (d != int64_t{bodyLength} - 1) {
            ch.length = 0;
            return false;
        }
        std::memcpy(ch.buffer, scratch, bodyLength);
        ch.length = bodyLength;
    }
    countMessage(ch);
    return true;
}

bool transact(Channel& ch) {
    // The reply replaces the request in the same buffer.
    return send_message(ch) && receive_message(ch);
}

int peek(Channel& ch, void* bytes, size_t n) {
    return raw_peek(ch, bytes, n);
}

namespace {
int clampSize(size_t n) {
    // Caps a count at 2^30 so that it fits the int that the TLS calls and these wrappers return.
    return n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
}
}  // namespace

int raw_read(Channel& ch, void* bytes, size_t n) {
    if (ch.tls_session != nullptr) return tls_read(ch, bytes, clampSize(n));
    for (;;) {
        ssize_t r = ::recv(ch.socket, bytes, static_cast<size_t>(clampSize(n)), 0);
        // An interrupted call is retried. Any other error returns -1, and 0 means the peer closed
        // the stream.
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<int>(r);
    }
}

int raw_peek(Channel& ch, void* bytes, size_t n) {
    if (ch.tls_session != nullptr) return tls_peek(ch, bytes, clampSize(n));
    for (;;) {
        ssize_t r = ::recv(ch.socket, bytes, static_cast<size_t>(clampSize(n)), MSG_PEEK);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<int>(r);
    }
}

int raw_write(Channel& ch, const void* bytes, size_t n) {
    if (ch.tls_session != nullptr) return tls_write(ch, bytes, clampSize(n));
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer return -1 instead of raising SIGPIPE.
        ssize_t r = ::send(ch.socket, bytes, static_cast<size_t>(clampSize(n)), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<int>(r);
    }
}

void configure_data_socket(int socket) {
    // TCP_NODELAY sends small messages without delay. With a 30 s idle time and 3 probes 10 s
    // apart, a silent peer is dropped after about 60 s. The 60 s user timeout covers data that is
    // never acknowledged. Errors from setsockopt are ignored.
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, count = kKeepCount;
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    unsigned userTimeout = kUserTimeoutMs;
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

Channel* connect_channel(const char* host, int port, bool use_tls) {
    if (host == nullptr || port <= 0 || port > 65535) return nullptr;
    if (use_tls && !load_tls()) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as a decimal string, and AI_NUMERICSERV stops it from being looked up as
    // a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return nullptr;
    }
    int fd = -1;
    // Tries each resolved address in turn until one connects. SOCK_CLOEXEC keeps the socket out of
    // child processes.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return nullptr;
    configure_data_socket(fd);
    Channel* ch = create_channel(fd, false);
    if (ch == nullptr) {
        ::close(fd);
        return nullptr;
    }
    // The host name is kept so that the TLS handshake can check the server certificate against it.
    ch->peer_host = host;
    if (use_tls && tls_setup_limited(*ch, nullptr, nullptr, kTlsHandshakeLimit) != kTlsOk) {
        // Passing true frees the context that the client made for itself in tls_setup.
        close_channel(ch, true);
        return nullptr;
    }
    return ch;
}

}  // namespace tnl::net
