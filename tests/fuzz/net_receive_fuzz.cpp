// Feeds arbitrary bytes to receive_message as a peer would send them, then
// decodes the received body as every request and every reply and as the
// packed result areas.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/channel.h"
#include "net/compression.h"
#include "net/requests.h"
#include "net/result_areas.h"

namespace {

using namespace tnl::net;

template <class Request>
void decodeBoth(Channel& ch) {
    Request request;
    decode_request(ch, request);
    typename Request::Reply reply;
    if constexpr (requires { reply.recordSize; }) reply.recordSize = 8;
    if constexpr (requires { reply.wantKeys; }) {
        reply.wantKeys = true;
        reply.wantSegments = true;
        reply.firstKey = -3;
    }
    decode_reply(ch, reply);
}

template <class... T>
void decodeAll(Channel& ch, TypeList<T...>) {
    (decodeBoth<T>(ch), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool zlib = load_zlib();
    (void)zlib;
    if (size < 1) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The first byte picks the receiver's compression settings.
    uint8_t setup = data[0];
    ++data;
    --size;
    size_t written = 0;
    while (written < size) {
        ssize_t w = ::send(fds[0], data + written, size - written, MSG_NOSIGNAL);
        if (w <= 0) break;
        written += static_cast<size_t>(w);
    }
    ::shutdown(fds[0], SHUT_WR);
    Channel* ch = create_channel(fds[1], true);
    if (ch != nullptr) {
        ch->max_message_length = 1 << 20;
        ch->small_limit = setup & 0x3F;
        ch->zlib_limit = (setup & 0x40) ? 16 : 1024;
        ch->compression_mode = (setup & 0x80) ? kCompressionZlib : kCompressionPackOnly;
        ch->startup_messages = (setup & 0x01) ? 2 : 0;
        for (int i = 0; i < 4 && receive_message(*ch); ++i) {
            decodeAll(*ch, AllRequests{});
            // The packed areas of the batch replies, as the client splits them.
            std::vector<BulkReadEntry> bulk;
            parse_bulk_area(ch->buffer, static_cast<size_t>(ch->length), setup, bulk);
            std::vector<ReadAllEntry> all;
            parse_read_all_area(ch->buffer, static_cast<size_t>(ch->length),
                                static_cast<int32_t>(ch->length), all);
        }
        close_channel(ch, false);
    }
    ::close(fds[0]);
    return 0;
}
