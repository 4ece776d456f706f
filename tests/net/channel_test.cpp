// Value encodings, buffer sizing and message framing of the Channel, checked
// against hand-built wire bytes.
#include "net/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "channel_pair.h"
#include "net/compression.h"

namespace tnl::net {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes built(const Channel& ch) {
    // Only the body is returned. begin_message has already left length at 8 for the header.
    return Bytes(ch.buffer + kHeaderSize, ch.buffer + ch.length);
}

// Puts `body` at the server end as a received message would leave it.
void loadBody(Channel& ch, const Bytes& body) {
    // A received body carries no header, so it goes at offset 0. position and malformed are reset
    // so that every case starts fresh.
    ensure_capacity(ch, body.size(), false);
    std::memcpy(ch.buffer, body.data(), body.size());
    ch.length = body.size();
    ch.position = 0;
    ch.malformed = false;
}

Bytes frame(uint32_t wire, uint32_t body, const Bytes& bytes) {
    // The header is two big-endian 32-bit lengths: wire bytes, then body bytes. For example
    // frame(3, 71, …) starts 0,0,0,3,0,0,0,71.
    Bytes f = {static_cast<uint8_t>(wire >> 24), static_cast<uint8_t>(wire >> 16),
               static_cast<uint8_t>(wire >> 8),  static_cast<uint8_t>(wire),
               static_cast<uint8_t>(body >> 24), static_cast<uint8_t>(body >> 16),
               static_cast<uint8_t>(body >> 8),  static_cast<uint8_t>(body)};
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
}

TEST(ChannelEncoding, PutsWriteTheDocumentedBytes) {
    ChannelPair p;
    Channel& ch = *p.client;
    begin_message(ch);
    EXPECT_EQ(ch.length, 8u);
    put_byte(ch, 0x45);
    put_int16(ch, -2);
    put_int32(ch, -1);
    put_int32(ch, 0x01020304);
    put_blob(ch, "ab", 2);
    put_string(ch, "xy");
    put_blob(ch, "hi", kTextLength);
    put_flag(ch, true);
    put_flag(ch, false);
    // Tracing the puts: int16 -2 is FF FE. A blob is a 4-byte length and then its bytes.
    // put_string and a kTextLength blob both count and send a terminating 0, so "xy" and "hi" each
    // carry length 3. Flags are the characters 'T' and 'F'.
    Bytes expected = {0x45, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1,   2, 3,   4,
                      0,    0,    0,    2,    'a',  'b',  0,    0,   0, 3,   'x',
                      'y',  0,    0,    0,    0,    3,    'h',  'i', 0, 'T', 'F'};
    EXPECT_EQ(built(ch), expected);
}

TEST(ChannelEncoding, GetsReadBackAndFlagsAreStrict) {
    ChannelPair p;
    Channel& ch = *p.server;
    // 0x80 0 0 0 decodes to INT32_MIN. Only 'T' reads as true, so 'F', lowercase 't' and 0 all
    // read as false. The blob "ok" exactly fills the 2-byte destination.
    loadBody(ch, {0x45, 0xFF, 0xFE, 0x80, 0, 0, 0, 'T', 'F', 't', 0x00, 0, 0, 0, 2, 'o', 'k'});
    EXPECT_EQ(get_byte(ch), 0x45);
    EXPECT_EQ(get_int16(ch), -2);
    EXPECT_EQ(get_int32(ch), INT32_MIN);
    EXPECT_TRUE(get_flag(ch));
    EXPECT_FALSE(get_flag(ch));
    EXPECT_FALSE(get_flag(ch));
    EXPECT_FALSE(get_flag(ch));
    char dest[2];
    int32_t n = -1;
    EXPECT_TRUE(get_blob(ch, dest, sizeof dest, &n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::memcmp(dest, "ok", 2), 0);
    EXPECT_FALSE(ch.malformed);
    // Reading past the body returns 0 and marks the message malformed.
    EXPECT_EQ(get_byte(ch), 0);
    EXPECT_TRUE(ch.malformed);
}

TEST(ChannelEncoding, BlobsAreCheckedAgainstDestinationAndBody) {
    struct Case {
        const char* name;
        Bytes body;
        size_t capacity;
    };
    // The cases are: 5 bytes for 4 of room; 9 stated with 3 left; 0xFFFFFFFD, which is -3; only 2
    // of the 4 length bytes present; and 0x7FFFFFFF with unlimited room, which only the body check
    // can refuse.
    const Case cases[] = {
        {"longer than the destination", {0, 0, 0, 5, 1, 2, 3, 4, 5}, 4},
        {"longer than the body", {0, 0, 0, 9, 1, 2, 3}, 100},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFD, 1}, 100},
        {"length cut short", {0, 0}, 100},
        {"huge length", {0x7F, 0xFF, 0xFF, 0xFF, 1}, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        loadBody(*p.server, c.body);
        Bytes dest(8, 0xEE);
        int32_t n = -1;
        EXPECT_FALSE(get_blob(*p.server, dest.data(), c.capacity, &n));
        EXPECT_TRUE(p.server->malformed);
        // The 0xEE sentinel shows that nothing was copied on failure.
        EXPECT_EQ(dest, Bytes(8, 0xEE));
        // The body is reloaded because the failed get_blob consumed it and marked it malformed.
        loadBody(*p.server, c.body);
        uint8_t* block = nullptr;
        EXPECT_FALSE(get_blob_copy(*p.server, &block, &n, c.capacity));
        EXPECT_EQ(block, nullptr);
    }
}

TEST(ChannelEncoding, BlobCopyOfZeroBytesIsOneZeroByte) {
    ChannelPair p;
    loadBody(*p.server, {0, 0, 0, 0});
    uint8_t* block = nullptr;
    int32_t n = -1;
    // A zero-length blob still gets a one-byte block holding 0. The caller frees it with delete[].
    ASSERT_TRUE(get_blob_copy(*p.server, &block, &n, 10));
    EXPECT_EQ(n, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    delete[] block;
}

TEST(ChannelBuffer, LargeMessagesUseTheirOwnBlockAndSmallOnesReturnHome) {
    ChannelPair p;
    Channel& ch = *p.client;
    begin_message(ch);
    Bytes big(100 * 1024, 'z');
    // 100 KiB cannot fit the home block, so the message moves to its own block.
    ASSERT_TRUE(put_blob(ch, big.data(), static_cast<int32_t>(big.size())));
    EXPECT_NE(ch.buffer, ch.home_buffer);
    EXPECT_EQ(ch.capacity % kHomeBlockSize, 0u);
    // The 8-byte header plus the 4-byte blob length puts the blob data at offset 12.
    EXPECT_GE(ch.capacity, big.size() + 12);
    EXPECT_EQ(std::memcmp(ch.buffer + 12, big.data(), big.size()), 0);
    // A small request moves the channel back to the home block at its standard size.
    ASSERT_TRUE(ensure_capacity(ch, 20, false));
    EXPECT_EQ(ch.buffer, ch.home_buffer);
    EXPECT_EQ(ch.capacity, kHomeBlockSize);
}

TEST(ChannelFraming, SendsHandBuiltFramesAndHonoursTheThresholds) {
    struct Case {
        const char* name;
        Bytes body;
        uint32_t smallLimit;
        Bytes wire;  // expected on the wire
    };
    // The body is a code byte 7 and then 70 spaces. The code byte is sent as it stands, and the
    // spaces pack to the single item 128 + 70.
    Bytes runBody = {7};
    runBody.insert(runBody.end(), 70, ' ');
    // At 64 bytes the body equals small_limit, and only bodies above the limit are packed.
    Bytes atLimit = {7};
    atLimit.insert(atLimit.end(), 63, ' ');
    // Packing would add a literal count byte, which makes the result longer.
    Bytes noGain = {1, 'a', 'b', 'c'};
    // A A A B packs to (131, A) (1, B): as long as the input, so not used.
    Bytes sameSize = {1, 'A', 'A', 'A', 'B'};
    const Case cases[] = {
        {"code byte only", {38}, 0, frame(1, 1, {38})},
        {"above the limit is packed", runBody, 64, frame(3, 71, {7, 128 + 70, ' '})},
        {"exactly the limit is not", atLimit, 64, frame(64, 64, atLimit)},
        {"no gain goes unpacked", noGain, 0, frame(4, 4, noGain)},
        {"equal size goes unpacked", sameSize, 0, frame(5, 5, sameSize)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        p.client->small_limit = c.smallLimit;
        begin_message(*p.client);
        for (uint8_t b : c.body) put_byte(*p.client, b);
        ASSERT_TRUE(send_message(*p.client));
        EXPECT_EQ(p.readRaw(c.wire.size()), c.wire);
        // One send leaves the counter at 1. With the zlib test below ending at 0 after three
        // sends, the counter starts at 2 and each send decrements it.
        EXPECT_EQ(p.client->startup_messages, 1);
    }
}

TEST(ChannelFraming, ReceivesHandBuiltFrames) {
    struct Case {
        const char* name;
        Bytes wire;
        Bytes body;
    };
    Bytes spaces = {7};
    spaces.insert(spaces.end(), 70, ' ');
    const Case cases[] = {
        {"empty body", frame(0, 0, {}), {}},
        {"plain", frame(3, 3, {1, 2, 3}), {1, 2, 3}},
        {"packed", frame(3, 71, {7, 128 + 70, ' '}), spaces},
        {"packed zeros", frame(5, 401, {9, 240, 255, 162, 0}),
         [] {
             Bytes b = {9};
             b.insert(b.end(), 400, 0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        // The packed cases state bodies above 64, so the limit admits them.
        p.server->small_limit = 64;
        p.sendRaw(c.wire);
        ASSERT_TRUE(receive_message(*p.server));
        // A received message is read from its start.
        EXPECT_EQ(p.server->position, 0u);
        EXPECT_EQ(Bytes(p.server->buffer, p.server->buffer + p.server->length), c.body);
    }
}

TEST(ChannelFraming, RefusesMalformedFrames) {
    struct Case {
        const char* name;
        Bytes wire;
        uint32_t maxLength;
        bool closeAfter;
    };
    Bytes zeros(200, 0);
    const Case cases[] = {
        {"stated body above the maximum", frame(4, 70000, {1, 2, 3, 4}), 65536, false},
        {"stated body above the default 64 MiB", frame(4, 0x04000001, {1, 2, 3, 4}),
         kDefaultMaxMessageLength, false},
        {"stated lengths of 4 GiB", frame(0xFFFFFFFF, 0xFFFFFFFF, {1}), kDefaultMaxMessageLength,
         false},
        {"wire longer than body", frame(5, 4, {1, 2, 3, 4, 5}), kDefaultMaxMessageLength, false},
        {"body shorter than stated", frame(10, 10, {1, 2, 3}), kDefaultMaxMessageLength, true},
        {"header cut short", {0, 0, 0}, kDefaultMaxMessageLength, true},
        {"short body without compression", frame(3, 50, {1, 2, 3}), kDefaultMaxMessageLength,
         false},
        {"unpacks to fewer bytes", frame(3, 71, {7, 128 + 60, ' '}), kDefaultMaxMessageLength,
         false},
        {"unpacks to more bytes", frame(3, 71, {7, 128 + 90, ' '}), kDefaultMaxMessageLength,
         false},
        {"invalid control byte", frame(3, 71, {7, 250, ' '}), kDefaultMaxMessageLength, false},
        {"empty wire, stated body", frame(0, 100, {}), kDefaultMaxMessageLength, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        // Only this case raises the limit, making a 50-byte body too small to arrive packed. The
        // other cases use 0, so that the packing checks themselves do the refusing.
        p.server->small_limit = c.name == std::string("short body without compression") ? 64 : 0;
        p.server->max_message_length = c.maxLength;
        p.sendRaw(c.wire);
        // Closing the write side lets a receiver waiting for missing bytes see end of stream
        // instead of blocking.
        if (c.closeAfter) ::shutdown(p.client->socket, SHUT_WR);
        EXPECT_FALSE(receive_message(*p.server));
        // A refused frame leaves no body behind.
        EXPECT_EQ(p.server->length, 0u);
    }
}

TEST(ChannelFraming, RefusesToSendABodyAboveTheMaximum) {
    ChannelPair p;
    p.client->max_message_length = 100;
    begin_message(*p.client);
    for (int i = 0; i < 101; ++i) put_byte(*p.client, static_cast<uint8_t>(i));
    EXPECT_FALSE(send_message(*p.client));
    begin_message(*p.client);
    for (int i = 0; i < 100; ++i) put_byte(*p.client, static_cast<uint8_t>(i));
    EXPECT_TRUE(send_message(*p.client));
    // The accepted 100-byte body has no runs, so it goes unpacked with wire equal to body.
    EXPECT_EQ(p.readRaw(8), Bytes({0, 0, 0, 100, 0, 0, 0, 100}));
}

TEST(ChannelFraming, HeaderBytesArrivingOneByOneAreAssembled) {
    ChannelPair p;
    Bytes wire = frame(2, 2, {5, 6});
    std::thread writer([&] {
        for (uint8_t b : wire) {
            // Sending one byte every 2 ms forces many short reads, which receive_message must join
            // into the header and body.
            p.sendRaw({b});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    bool ok = receive_message(*p.server);
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(p.server->buffer, p.server->buffer + p.server->length), Bytes({5, 6}));
}

TEST(ChannelFraming, LargeBodiesRoundTripWithEachMethod) {
    ASSERT_TRUE(load_zlib());
    // The modes are pack only, zlib, and the plain value 7.
    for (uint32_t mode : {kCompressionPackOnly, kCompressionZlib, 7u}) {
        SCOPED_TRACE(mode);
        ChannelPair p;
        for (Channel* ch : {p.client, p.server}) {
            ch->compression_mode = mode;
            ch->small_limit = 64;
            ch->zlib_limit = 1024;
            // Clearing the startup count lets the chosen mode apply from the first message.
            ch->startup_messages = 0;
        }
        begin_message(*p.client);
        Bytes body(150000);
        // 150000 bytes in runs of 300 equal values, cycling from 0 to 6, give both methods
        // something to compress.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>((i / 300) % 7);
        for (uint8_t b : body) put_byte(*p.client, b);
        // The send may block until the receiver drains the socket, so it runs on its own thread.
        std::thread sender([&] { EXPECT_TRUE(send_message(*p.client)); });
        bool ok = receive_message(*p.server);
        sender.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(Bytes(p.server->buffer, p.server->buffer + p.server->length), body);
        // The next small message goes back into the home block.
        begin_message(*p.client);
        for (int i = 0; i < 20; ++i) put_byte(*p.client, 1);
        ASSERT_TRUE(send_message(*p.client));
        ASSERT_TRUE(receive_message(*p.server));
        EXPECT_EQ(p.server->buffer, p.server->home_buffer);
        EXPECT_EQ(p.server->length, 20u);
    }
}

TEST(ChannelCompression, ChoiceFollowsModeLimitsAndStartup) {
    struct Case {
        uint32_t mode;
        int32_t startup;
        uint64_t n;
        int expected;
    };
    const Case cases[] = {
        {kCompressionZlib, 2, 5000, 1},
        {kCompressionZlib, 0, 5000, 2},
        {kCompressionZlib, 0, 1024, 1},
        {kCompressionZlib, 0, 64, 0},
        {kCompressionPackOnly, 0, 5000, 1},
        {kCompressionPackOnly, 0, 65, 1},
        {kCompressionPackOnly, 0, 64, 0},
        {5, 0, 5000, 0},
        {5, 1, 5000, 1},
    };
    for (const Case& c : cases) {
        Channel ch;
        ch.compression_mode = c.mode;
        ch.startup_messages = c.startup;
        ch.small_limit = 64;
        ch.zlib_limit = 1024;
        // The cases expect the following: 0 at or below small_limit 64; 1 above it; 2 only in zlib
        // mode above zlib_limit 1024 once no startup messages remain. A startup count above 0
        // turns 2 into 1, and mode 5 gives 0 unless a startup message remains.
        EXPECT_EQ(compression_choice(ch, c.n), c.expected)
            << "mode " << c.mode << " startup " << c.startup << " n " << c.n;
    }
}

TEST(ChannelFraming, StartupMessagesNeverUseZlib) {
    ASSERT_TRUE(load_zlib());
    ChannelPair p;
    for (Channel* ch : {p.client, p.server}) {
        ch->compression_mode = kCompressionZlib;
        ch->small_limit = 64;
        ch->zlib_limit = 1024;
    }
    // Two startup messages each way would be packed with run-length items;
    // the third goes through zlib (whose stream starts with 0x78).
    Bytes body(3000, 'k');
    // Byte 8 is the body's code byte 'k', so byte 9 is the first item of the packed or compressed
    // rest.
    Bytes firstBytes;
    for (int i = 0; i < 3; ++i) {
        begin_message(*p.client);
        for (uint8_t b : body) put_byte(*p.client, b);
        ASSERT_TRUE(send_message(*p.client));
        Bytes head = p.readRaw(10);
        firstBytes.push_back(head[9]);
        uint32_t wire = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                        (uint32_t{head[2]} << 8) | head[3];
        // The rest of the frame is drained so that the next read starts at a header. 10 bytes were
        // already taken, 2 of them from the wire part.
        p.readRaw(wire - 2);
    }
    // 239 is 128 + 111, the longest repeat item.
    EXPECT_EQ(firstBytes[0], 239);
    EXPECT_EQ(firstBytes[1], 239);
    EXPECT_EQ(firstBytes[2], 0x78);
    // The counter stops at 0 instead of going negative.
    EXPECT_EQ(p.client->startup_messages, 0);
}

TEST(ChannelFraming, PeerClosedAndSendAfterCloseFail) {
    ChannelPair p;
    ::shutdown(p.client->socket, SHUT_WR);
    // The peer's closed write side ends the receive with failure.
    EXPECT_FALSE(receive_message(*p.server));
    ::close(p.server->socket);
    // -1 marks the socket as closed so that the channel does not use the old descriptor.
    p.server->socket = -1;
    begin_message(*p.client);
    put_byte(*p.client, 1);
    EXPECT_FALSE(send_message(*p.client));  // no SIGPIPE: the test would die
}

// The hook lambda captures nothing, so it counts calls through this file-scope variable.
int closedHookCalls = 0;

TEST(ChannelClose, ReportsTheConnectionUnlessTheEnvironmentWasFreed) {
    for (uint32_t last : {0u, 39u}) {
        closedHookCalls = 0;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Channel* ch = create_channel(fds[0], true);
        ch->on_closed = [](Channel&) { ++closedHookCalls; };
        ch->last_request = last;
        close_channel(ch, false);
        ::close(fds[1]);
        // A last request of 39 suppresses the hook, while 0 calls it once.
        EXPECT_EQ(closedHookCalls, last == 39 ? 0 : 1);
    }
}

}  // namespace
}  // namespace tnl::net
