// The compression settings of a session: the client's environment
// variables, the REQ_NEGOTIATE bytes, the reply byte rule on the client and
// the server's answer with and without zlib.
#include "net/negotiation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "channel_pair.h"
#include "net/compression.h"

namespace tnl::net {
namespace {

// Sets the variable, or removes it when no value is given, so each case sees only the variables it
// lists.
void setVariable(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(Negotiation, ClientSettingsComeFromModeAndEnvironment) {
    struct Case {
        const char* name;
        bool zlibMode;
        std::optional<std::string> mode, mtu, zlib;
        uint8_t wish;
        uint32_t smallLimit, zlibLimit;
    };
    // Each case gives the zlib mode argument, the three variables (unset when empty), and the
    // expected wish byte and limits. Unset, non-positive or unreadable limits fall back to 64 and
    // 1024.
    const Case cases[] = {
        {"defaults, zlib mode off", false, {}, {}, {}, 0, 64, 1024},
        {"defaults, zlib mode on", true, {}, {}, {}, 100, 64, 1024},
        {"variable above 0 wishes zlib", false, "1", {}, {}, 100, 64, 1024},
        {"variable 0 overrides the mode", true, "0", {}, {}, 0, 64, 1024},
        {"negative variable", true, "-3", {}, {}, 0, 64, 1024},
        {"limits from the variables", false, {}, "128", "4096", 0, 128, 4096},
        {"limits of 0 or less give the defaults", false, {}, "0", "-5", 0, 64, 1024},
        {"unreadable limits give the defaults", false, {}, "abc", "", 0, 64, 1024},
    };
    // Passing nullptr leaves zlib loadable, as the server test below relies on, so the wish here
    // depends only on the mode and the variables.
    testing::resetZlib(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setVariable(kCompressionModeVariable, c.mode);
        setVariable(kSmallLimitVariable, c.mtu);
        setVariable(kZlibLimitVariable, c.zlib);
        Channel ch;
        // These start at values begin_client_session must overwrite: each case expects 2 startup
        // messages and pack-only compression afterwards.
        ch.startup_messages = 0;
        ch.compression_mode = 7;
        NegotiateRequest request = begin_client_session(ch, c.zlibMode);
        EXPECT_EQ(request.wish, c.wish);
        EXPECT_EQ(ch.small_limit, c.smallLimit);
        EXPECT_EQ(ch.zlib_limit, c.zlibLimit);
        // The request carries the same limits the channel keeps, as signed int32.
        EXPECT_EQ(request.smallLimit, static_cast<int32_t>(c.smallLimit));
        EXPECT_EQ(request.zlibLimit, static_cast<int32_t>(c.zlibLimit));
        EXPECT_EQ(ch.startup_messages, 2);
        EXPECT_EQ(ch.compression_mode, kCompressionPackOnly);
    }
    // Environment variables are process-wide, so they are removed for the tests that follow.
    for (const char* v : {kCompressionModeVariable, kSmallLimitVariable, kZlibLimitVariable}) {
        ::unsetenv(v);
    }
}

TEST(Negotiation, ClientWithoutZlibDoesNotWishForIt) {
    ::unsetenv(kCompressionModeVariable);
    // A library name that cannot be loaded leaves the client without zlib, so even zlib mode
    // wishes for 0. The reset at the end makes zlib loadable again for later tests.
    testing::resetZlib("libdoes-not-exist-tnl.so.9");
    Channel ch;
    EXPECT_EQ(begin_client_session(ch, true).wish, 0);
    testing::resetZlib(nullptr);
}

TEST(Negotiation, ReplyByteBitsDecideTheClientMode) {
    struct Case {
        uint8_t reply;
        bool accepted;
        uint32_t mode;
    };
    // 100 is 0x64. 0x04 and 0x40 alone are accepted as zlib, while 0x65 (100 with the lowest bit
    // added), 0x80 and 0x01 are refused. A refused reply's mode is not checked.
    const Case cases[] = {
        {100, true, kCompressionZlib},
        {0, true, kCompressionPackOnly},
        {0x04, true, kCompressionZlib},
        {0x40, true, kCompressionZlib},
        {0x65, false, 0},
        {0x80, false, 0},
        {0x01, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply));
        Channel ch;
        EXPECT_EQ(apply_negotiate_reply(ch, c.reply), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(ch.compression_mode, c.mode);
        }
    }
}

TEST(Negotiation, ServerAgreesZlibOnlyWhenWishedAndLoaded) {
    struct Case {
        const char* name;
        uint8_t wish;
        bool serverHasZlib;
        uint8_t answer;
    };
    // Only the wish 100 with zlib loadable gets 100 back; a wish of 1 is answered like no wish.
    const Case cases[] = {
        {"wished and loaded", 100, true, 100},
        {"wished, no zlib here", 100, false, 0},
        {"not wished", 0, true, 0},
        {"any other wish", 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::resetZlib(c.serverHasZlib ? nullptr : "libdoes-not-exist-tnl.so.9");
        Channel ch;
        // A fresh channel's limit is 0. Whatever the answer, the server takes the client's limits,
        // 80 and 2000, and picks zlib only when it answers 100.
        EXPECT_EQ(ch.small_limit, 0u);
        NegotiateRequest request;
        request.wish = c.wish;
        request.smallLimit = 80;
        request.zlibLimit = 2000;
        EXPECT_EQ(answer_negotiate(ch, request).mode, c.answer);
        EXPECT_EQ(ch.compression_mode, c.answer == 100 ? kCompressionZlib : kCompressionPackOnly);
        EXPECT_EQ(ch.small_limit, 80u);
        EXPECT_EQ(ch.zlib_limit, 2000u);
    }
    testing::resetZlib(nullptr);
}

// The whole exchange over a socket pair, checked against hand-built bytes;
// afterwards both ends choose zlib for the same large body.
TEST(Negotiation, ExchangeOnTheWireLeavesBothEndsAgreeing) {
    ::setenv(kSmallLimitVariable, "64", 1);
    ::unsetenv(kZlibLimitVariable);
    ::setenv(kCompressionModeVariable, "1", 1);
    // The client's request is built from the variables set above. The variable "1" gives the wish
    // 100 even though zlib mode is off, and the unset zlib limit gives 1024.
    testing::resetZlib(nullptr);
    ChannelPair p;
    NegotiateRequest request = begin_client_session(*p.client, false);
    ASSERT_TRUE(encode_request(*p.client, request));
    ASSERT_TRUE(send_message(*p.client));
    // Eighteen bytes: an eight-byte header holding 10 twice, then the ten-byte body. The body is
    // the code 69, the wish 100, then 64 and 1024 (0,0,4,0) as big-endian int32.
    EXPECT_EQ(p.readRaw(18), Bytes({0, 0, 0, 10, 0, 0, 0, 10, 69, 100, 0, 0, 0, 64, 0, 0, 4, 0}));

    // The server receives the same bytes as its first message.
    p.sendRaw({0, 0, 0, 10, 0, 0, 0, 10, 69, 100, 0, 0, 0, 64, 0, 0, 4, 0});
    ASSERT_TRUE(receive_message(*p.server));
    NegotiateRequest received;
    ASSERT_TRUE(decode_request(*p.server, received));
    NegotiateRequest::Reply answer = answer_negotiate(*p.server, received);
    ASSERT_TRUE(encode_reply(*p.server, answer));
    ASSERT_TRUE(send_message(*p.server));
    ASSERT_TRUE(receive_message(*p.client));
    NegotiateRequest::Reply reply;
    ASSERT_TRUE(decode_reply(*p.client, reply));
    EXPECT_EQ(reply.mode, 100);
    ASSERT_TRUE(apply_negotiate_reply(*p.client, reply.mode));
    // Both ends' startup counters reach 0 once the exchange is done; the client's was 2 after
    // begin_client_session.
    EXPECT_EQ(p.client->startup_messages, 0);
    EXPECT_EQ(p.server->startup_messages, 0);
    // Sizes on each side of the limits 64 and 1024 must give the same choice on both ends.
    for (uint64_t n : {64ull, 65ull, 1024ull, 1025ull}) {
        EXPECT_EQ(compression_choice(*p.client, n), compression_choice(*p.server, n)) << n;
    }
    // 1025 is above the zlib limit of 1024, and with zlib agreed the choice for it is 2.
    EXPECT_EQ(compression_choice(*p.client, 1025), 2);
    ::unsetenv(kSmallLimitVariable);
    ::unsetenv(kCompressionModeVariable);
}

}  // namespace
}  // namespace tnl::net
