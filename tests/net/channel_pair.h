// Two Channels joined by a local stream socket pair, for framing tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "net/channel.h"

namespace tnl::net {

struct ChannelPair {
    Channel* client = nullptr;
    Channel* server = nullptr;
    ChannelPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            client = create_channel(fds[0], false);
            server = create_channel(fds[1], true);
        }
    }
    ~ChannelPair() {
        close_channel(client, false);
        close_channel(server, false);
    }
    ChannelPair(const ChannelPair&) = delete;
    ChannelPair& operator=(const ChannelPair&) = delete;

    // Writes raw bytes to the server's end, as a peer would.
    void sendRaw(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w =
                ::send(client->socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }
    // Reads exactly n raw bytes arriving at the server's end.
    std::vector<uint8_t> readRaw(size_t n) {
        std::vector<uint8_t> out(n);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::recv(server->socket, out.data() + done, n - done, 0);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        out.resize(done);
        return out;
    }
};

}  // namespace tnl::net
