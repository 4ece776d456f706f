// Client connect over IPv4, IPv6 and a host name on the loopback, the data
// socket options, and a request/reply exchange across real TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "net/channel.h"

namespace tnl::net {
namespace {

// Opens a listening TCP socket on the loopback of the given family. It returns the descriptor, or
// -1 when socket, bind or listen fails, and the test takes -1 to mean that family is unavailable.
// The address is zero-filled, so its port is 0 and the kernel picks a free one, which getsockname
// reads back into *port after listen.
int listenOn(int family, int* port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 2) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return fd;
}

// Reads one int socket option. v starts at -1 and getsockopt's result is not checked, so a failed
// read shows up as -1 and fails each expectation below that wants 1 or a positive value.
int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST(Connect, ReachesLoopbackByAddressAndNameWithTheDataOptions) {
    struct Case {
        const char* host;
        int family;
    };
    const Case cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"localhost", AF_INET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int port = 0;
        int listener = listenOn(c.family, &port);
        // GTEST_SKIP returns from the whole test body, so a missing family also skips every case
        // after it in the array.
        if (listener < 0) GTEST_SKIP() << "no loopback for this family";
        Channel* client = nullptr;
        // connect_channel runs on its own thread while this one blocks in accept4. The join comes
        // before any check, so the write to client, captured by reference, is complete and
        // visible.
        std::thread connecter([&] { client = connect_channel(c.host, port, false); });
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        connecter.join();
        ASSERT_NE(client, nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(client->is_server, 0u);
        EXPECT_EQ(client->buffer, client->home_buffer);
        EXPECT_EQ(intOption(client->socket, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(client->socket, SOL_SOCKET, SO_KEEPALIVE), 1);
        // Dead peers are noticed in about a minute, not after Linux's hours.
        int userTimeout = intOption(client->socket, IPPROTO_TCP, TCP_USER_TIMEOUT);
        EXPECT_GT(userTimeout, 0);
        EXPECT_LE(userTimeout, 120000);
        int idle = intOption(client->socket, IPPROTO_TCP, TCP_KEEPIDLE);
        int interval = intOption(client->socket, IPPROTO_TCP, TCP_KEEPINTVL);
        int count = intOption(client->socket, IPPROTO_TCP, TCP_KEEPCNT);
        EXPECT_GT(idle, 0);
        EXPECT_GT(interval, 0);
        EXPECT_GT(count, 0);
        // Keepalive gives up after about idle + interval × count seconds, so this caps it at two
        // minutes, the same bound as the 120000 ms user timeout. For example, idle 30, interval 10
        // and count 6 give 90 and pass.
        EXPECT_LE(idle + interval * count, 120);
        timeval sendTimeout{};
        socklen_t tvLength = sizeof sendTimeout;
        ::getsockopt(client->socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &tvLength);
        // Only whole seconds are compared; tv_usec is not checked.
        EXPECT_EQ(sendTimeout.tv_sec, 60);

        // The accepted descriptor is wrapped as the other end, and one message goes each way over
        // the real connection. The client sends a byte and two int32, which are read back in the
        // same order, and the server answers with one int32.
        Channel* server = create_channel(fd, true);
        begin_message(*client);
        put_byte(*client, 65);
        put_int32(*client, 1);
        put_int32(*client, 10);
        ASSERT_TRUE(send_message(*client));
        ASSERT_TRUE(receive_message(*server));
        EXPECT_EQ(get_byte(*server), 65);
        EXPECT_EQ(get_int32(*server), 1);
        EXPECT_EQ(get_int32(*server), 10);
        begin_message(*server);
        // 8200000 needs more than two bytes, so the reply checks that a value wider than 16 bits
        // survives the round trip.
        put_int32(*server, 8200000);
        ASSERT_TRUE(send_message(*server));
        ASSERT_TRUE(receive_message(*client));
        EXPECT_EQ(get_int32(*client), 8200000);
        close_channel(server, false);
        close_channel(client, false);
        ::close(listener);
    }
}

// Three targets that cannot be reached: a port whose listener was just closed, port 0 and a null
// host. Each must give nullptr.
TEST(Connect, FailsCleanlyForBadTargets) {
    int port = 0;
    int listener = listenOn(AF_INET, &port);
    ASSERT_GE(listener, 0);
    ::close(listener);  // nothing listens there now
    EXPECT_EQ(connect_channel("127.0.0.1", port, false), nullptr);
    EXPECT_EQ(connect_channel("127.0.0.1", 0, false), nullptr);
    EXPECT_EQ(connect_channel(nullptr, 20222, false), nullptr);
}

}  // namespace
}  // namespace tnl::net
