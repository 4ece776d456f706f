// Every request and reply layout: generic round trips (encode, decode,
// re-encode, and every truncation refused), hand-built byte fixtures for the
// layouts with conditional fields, and the limits on received texts and keys.
#include "net/requests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "channel_pair.h"

namespace tnl::net {
namespace {

// Walks a layout as a reader would and fills every field with values built
// from `seed`, so that conditional fields follow the values put before them.
class Filler {
  public:
    // Acts as a reader for layout(), so a message's layout walks its fields in wire order and this
    // fills each one. Values depend only on the seed, so positive, zero and negative seeds reach
    // different conditional fields.
    explicit Filler(int32_t seed) : seed_(seed) {}
    static constexpr bool reading() { return true; }
    // Never reports a failure, so layout() goes on to fill each field it reaches.
    bool ok() const { return true; }
    void u8(uint8_t& v) { v = static_cast<uint8_t>(seed_); }
    void i16(int16_t& v) { v = static_cast<int16_t>(seed_); }
    void i32(int32_t& v) { v = seed_; }
    // Flags are set only for positive seeds, so seed 0 and the negative seeds leave flagged fields
    // out.
    void flag(bool& v) { v = seed_ > 0; }
    // At most three bytes of 0xA5, and fewer when the field's limit is smaller.
    void blob(Bytes& v, size_t limit) { v.assign(std::min<size_t>(limit, 3), 0xA5); }
    void text(std::string& v, size_t) { v = "t" + std::to_string(seed_); }
    // Counted texts are empty unless the seed is positive; flagged texts below are likewise absent
    // then.
    void counted(std::string& v, size_t) { v = seed_ > 0 ? "c" + std::to_string(seed_) : ""; }
    void flagged(std::optional<std::string>& v, size_t) {
        if (seed_ > 0) {
            v = "f";
        } else {
            v.reset();
        }
    }
    template <size_t N>
    void fixed(char (&field)[N]) {
        std::memset(field, 0, N);
        field[0] = 'x';
    }
    void rest(Bytes& v) { v = {1, 2, 3}; }
    // Lists get two entries for positive seeds and none otherwise; checkCount leaves the count as
    // filled.
    void count(int32_t& n, size_t) { n = seed_ > 0 ? 2 : 0; }
    void checkCount(int32_t&, size_t) {}

  private:
    int32_t seed_;
};

// Encodes the message into the channel's buffer and returns the body: the bytes after the
// kHeaderSize header, up to length. The request branch compiles only for types that have a code.
template <class Message>
Bytes encodedBody(Channel& ch, Message& m, bool request) {
    if (request) {
        if constexpr (requires { Message::code; }) encode_request(ch, m);
    } else {
        encode_reply(ch, m);
    }
    return Bytes(ch.buffer + kHeaderSize, ch.buffer + ch.length);
}

// Places a bare body at the start of the buffer, with no header, and rewinds position to 0 as the
// decoders expect. ensure_capacity runs first so the copy fits, and an empty body skips memcpy.
void load(Channel& ch, const Bytes& body) {
    ensure_capacity(ch, body.size(), false);
    if (!body.empty()) std::memcpy(ch.buffer, body.data(), body.size());
    ch.length = body.size();
    ch.position = 0;
}

// Types without a code have no request decoder, so decoding one as a request reports failure.
template <class Message>
bool decodeAs(Channel& ch, Message& m, bool request) {
    if (request) {
        if constexpr (requires { Message::code; }) return decode_request(ch, m);
        return false;
    }
    return decode_reply(ch, m);
}

template <class Message>
void checkRoundTrip(const char* name, Message original, bool request, bool truncationsFail) {
    SCOPED_TRACE(name);
    ChannelPair p;
    Bytes wire = encodedBody(*p.client, original, request);
    load(*p.server, wire);
    Message decoded = original;  // keeps reply context fields (not on the wire)
    // Resetting clears every field, so the values checked later come from decoding alone. The
    // context fields copied next are the ones the reply decoders need but do not read from the
    // body.
    decoded = Message{};
    if constexpr (requires { original.recordSize; }) decoded.recordSize = original.recordSize;
    if constexpr (requires { original.noneValue; }) decoded.noneValue = original.noneValue;
    if constexpr (requires {
                      original.firstKey;
                      original.wantKeys;
                  }) {
        decoded.firstKey = original.firstKey;
        decoded.wantKeys = original.wantKeys;
        decoded.wantSegments = original.wantSegments;
    }
    // size is copied only for types without a code.
    if constexpr (
        requires { original.size; } && !requires { Message::code; }) {
        decoded.size = original.size;
    }
    ASSERT_TRUE(decodeAs(*p.server, decoded, request));
    // The client's REQ_DICT area and REQ_SEEK's empty key follow the fields
    // the server reads.
    bool trailing = false;
    // A DictRequest always has trailing bytes; a SeekRequest has them only when keyLength is 0.
    if constexpr (std::is_same_v<Message, DictRequest>) trailing = true;
    if constexpr (std::is_same_v<Message, SeekRequest>) trailing = original.keyLength == 0;
    // position after decoding is the number of body bytes the decoder read.
    size_t consumed = p.server->position;
    if (trailing) {
        EXPECT_LT(consumed, wire.size());
    } else {
        EXPECT_EQ(consumed, wire.size()) << "fields left unread";
    }
    // Re-encoding the decoded message must give the same bytes, so no field is lost or altered in
    // the round trip.
    EXPECT_EQ(encodedBody(*p.client, decoded, request), wire);
    if (!truncationsFail) return;
    // Every prefix shorter than what the decoder read must be refused. For 13 bytes read, cuts 1
    // to 12 are tried, plus 0 for replies; the empty request body is tested on its own below.
    for (size_t cut = request ? 1 : 0; cut < consumed; ++cut) {
        load(*p.server, Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
        Message partial = decoded;
        EXPECT_FALSE(decodeAs(*p.server, partial, request)) << "accepted " << cut << " bytes";
    }
}

template <class Request>
void roundTripBoth(int32_t seed) {
    // The request's name labels the trace for both its request and its reply.
    const char* name = request_name(Request::code);
    Request request;
    Filler filler(seed);
    request.layout(filler);
    // Echo requests have no fields to cut, so their truncation check is off; the echo and
    // set-errno replies likewise.
    bool hasFields = !std::is_same_v<Request, EchoRequest>;
    checkRoundTrip(name, request, true, hasFields);
    typename Request::Reply reply;
    Filler replyFiller(seed);
    reply.layout(replyFiller);
    bool replyHasFields =
        !std::is_same_v<Request, EchoRequest> && !std::is_same_v<Request, SetErrnoRequest>;
    checkRoundTrip(name, reply, false, replyHasFields);
}

// The fold expression runs roundTripBoth for each type in the list, in order.
template <class... T>
void roundTripAll(TypeList<T...>, int32_t seed) {
    (roundTripBoth<T>(seed), ...);
}

TEST(Requests, EveryLayoutRoundTripsAndRefusesTruncation) {
    // Positive, zero and negative seeds take different conditional branches of the layouts.
    for (int32_t seed : {3, 0, -1, -2, -4, 1, 2}) {
        SCOPED_TRACE(seed);
        roundTripAll(AllRequests{}, seed);
    }
}

TEST(Requests, TableCoversEveryCodeOnce) {
    std::set<int> codes;
    // insert gives false in .second for a code already seen, and the message names the duplicate
    // entry.
    for (const RequestInfo& r : kRequests) EXPECT_TRUE(codes.insert(r.code).second) << r.name;
    // 54 distinct codes, the smallest REQ_CLOSE and the largest REQ_CATALOG_INFO.
    EXPECT_EQ(codes.size(), 54u);
    EXPECT_EQ(*codes.begin(), REQ_CLOSE);
    EXPECT_EQ(*codes.rbegin(), REQ_CATALOG_INFO);
    for (int code : codes) {
        int seen = 0;
        // visit_request calls the templated lambda with the message type for the code; that type's
        // own code must be the one asked for.
        EXPECT_TRUE(visit_request(code, [&]<class R>() { seen = R::code; }));
        EXPECT_EQ(seen, code);
    }
    // Codes with no table entry must make visit_request return false.
    for (int missing : {0, 1, 6, 45, 46, 47, 71, 99, 255}) {
        EXPECT_FALSE(visit_request(missing, []<class R>() {})) << missing;
    }
}

// ---- Hand-built fixtures ------------------------------------------------

template <class Message>
Bytes requestBytes(Message m) {
    ChannelPair p;
    return encodedBody(*p.client, m, true);
}

template <class Message>
Bytes replyBytes(Message m) {
    ChannelPair p;
    return encodedBody(*p.client, m, false);
}

TEST(RequestFixtures, RequestsMatchHandBuiltBytes) {
    NegotiateRequest negotiate;
    negotiate.wish = 100;
    negotiate.smallLimit = 64;
    negotiate.zlibLimit = 1024;
    // The negotiate body: the code 69, the wish byte, then 64 and 1024 as big-endian int32.
    EXPECT_EQ(requestBytes(negotiate), Bytes({69, 100, 0, 0, 0, 64, 0, 0, 4, 0}));

    OpenRequest open;
    open.environment = 1;
    open.path = "a.dat";
    open.passwordLength = 2;
    open.password = "pw";
    open.openFlags = -1;
    // Texts go as a four-byte big-endian length that counts the closing NUL, then the bytes and
    // the NUL: "a.dat" goes as 6 and "pw" as 3.
    EXPECT_EQ(requestBytes(open),
              Bytes({40, 0, 0, 0, 1, 0, 0, 0,   6,   'a', '.',  'd',  'a', 't', 0, 0,
                     0,  0, 2, 0, 0, 0, 3, 'p', 'w', 0,   0xFF, 0xFF, 0,   0,   0, 0}));
    open.passwordLength = 64;  // too long to send: the text is left out
    // The 25 bytes are the 32 above less the 7 taken by "pw" and its length.
    EXPECT_EQ(requestBytes(open).size(), 1u + 4 + 10 + 4 + 2 + 4);

    SeekRequest seek;
    seek.file = 2;
    seek.keyNumber = 1;
    seek.keyLength = 0;
    // With keyLength 0 the body still ends in bytes the server does not read, which checkRoundTrip
    // treats as trailing.
    EXPECT_EQ(requestBytes(seek), Bytes({5, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0}));

    RemoveRequest remove;
    remove.file = 2;
    EXPECT_EQ(requestBytes(remove), Bytes({7, 0, 0, 0, 2, 0, 0}));

    IdentifyRequest identify;
    identify.user = "u";
    identify.clientName = "c";
    EXPECT_EQ(requestBytes(identify), Bytes({66, 0, 1, 0, 0, 0, 2, 'u', 0, 0, 0,   0, 0,
                                             0,  0, 0, 0, 0, 1, 0, 0,   0, 2, 'c', 0}));

    GetTablesRequest tables;
    tables.session = 3;
    tables.texts[1] = "ab";
    tables.flag = 1;
    EXPECT_EQ(requestBytes(tables), Bytes({55, 0, 0, 0,   3,   0, 0, 0, 0, 0, 0, 0, 2, 0,
                                           0,  0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 1}));

    SetEnvModeRequest textMode;
    textMode.environment = 1;
    textMode.mode = 6;
    textMode.text = "d";
    // The mode decides what follows it. With mode 6 it is the text "d", as length 2 and its bytes;
    // with mode 2 it is the int32 value -1.
    EXPECT_EQ(requestBytes(textMode), Bytes({37, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 2, 'd', 0}));
    SetEnvModeRequest numberMode;
    numberMode.environment = 1;
    numberMode.mode = 2;
    numberMode.value = -1;
    EXPECT_EQ(requestBytes(numberMode),
              Bytes({37, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}));

    RawReadModeRequest raw;
    raw.file = 1;
    raw.flag = true;
    // The flag goes as the single byte 'T'.
    EXPECT_EQ(requestBytes(raw), Bytes({51, 0, 0, 0, 1, 'T'}));
}

TEST(RequestFixtures, RepliesMatchHandBuiltBytes) {
    DictReply dict;
    dict.status = -1;
    dict.area = {1, 2};
    // A negative status is sent alone and the area is left out.
    EXPECT_EQ(replyBytes(dict), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));

    BulkRestrictedReadRequest::Reply bulk;
    bulk.total = 4;
    bulk.area = {0xFF, 0xFF, 0xFF, 0xFC};
    // Two int32 fields of 4 come first, then the area's four bytes unchanged.
    EXPECT_EQ(replyBytes(bulk), Bytes({0, 0, 0, 4, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFC}));

    ReadAllRequest::Reply empty;
    empty.entrySize = 30;
    EXPECT_EQ(replyBytes(empty), Bytes({0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0}));

    CatalogInfoRequest::Reply notFound;
    EXPECT_EQ(replyBytes(notFound),
              Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));

    OpenRequest::Reply failed;
    failed.file = -1;
    failed.error = 12;
    // -1 and 12 as big-endian int32.
    EXPECT_EQ(replyBytes(failed), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 12}));

    UnknownReply unknown;
    // Both replies are a single int16: 0 for unknown, and 0xFFFE, that is -2, for refused.
    EXPECT_EQ(replyBytes(unknown), Bytes({0, 0}));
    RefusedRequest::Reply refused;
    EXPECT_EQ(replyBytes(refused), Bytes({0xFF, 0xFE}));

    RecordKeyReply endOfRange;
    endOfRange.status = -4;
    endOfRange.recordSize = 10;
    // Status -4 is sent alone, even though recordSize is 10.
    EXPECT_EQ(replyBytes(endOfRange), Bytes({0xFF, 0xFF, 0xFF, 0xFC}));
    RecordKeyReply found;
    found.status = 2;
    found.recordSize = 2;
    found.record = {'h', 'i'};
    found.keyLength = 1;
    found.key = {'k'};
    found.position = 7;
    EXPECT_EQ(replyBytes(found),
              Bytes({0, 0, 0, 2, 0, 0, 0, 2, 'h', 'i', 1, 0, 0, 0, 1, 'k', 0, 0, 0, 7}));

    LogonRequest::Reply logon;
    logon.status = 1;
    logon.resultKind = 2;
    logon.pluginName = "p";
    logon.message = "";
    // Each text counts its NUL in its length, so "p" goes as 2, and the empty message goes as
    // length 1 and a lone NUL.
    EXPECT_EQ(replyBytes(logon),
              Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 'p', 0, 0, 0, 0, 1, 0}));

    // Each key: three int32, a byte, a 25-byte fixed name. Each segment:
    // flags, attribute, then the offset (the description's last field)
    // before the field number and the length.
    WireKeyDescription key{10, 1, 3, 0, "#0"};
    WireSegmentDescription segment{1, 2, 255, 4, 8};
    DescribeIndexRequest::Reply index;
    index.status = 1;
    index.keyCount = 1;
    index.segmentCount = 1;
    index.keys = {key};
    index.segments = {segment};
    index.wantKeys = true;
    index.wantSegments = true;
    Bytes expected = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,  10,  0,  0,
                      0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 25, '#', '0'};
    // "#0" plus 23 NUL bytes fills the 25-byte name.
    expected.insert(expected.end(), 23, 0);
    expected.insert(expected.end(), {0, 0, 0, 1, 1, 2, 0, 0, 0, 8, 0, 0, 0, 255, 0, 0, 0, 4});
    EXPECT_EQ(replyBytes(index), expected);
    ChannelPair p;
    load(*p.server, expected);
    DescribeIndexRequest::Reply back;
    back.wantKeys = true;
    back.wantSegments = true;
    // Decoding must put 8 back into offset, even though offset travels before the field number and
    // the length.
    ASSERT_TRUE(decode_reply(*p.server, back));
    ASSERT_EQ(back.segments.size(), 1u);
    EXPECT_EQ(back.segments[0].offset, 8);
    EXPECT_EQ(back.segments[0].fieldNumber, 255);
    EXPECT_EQ(back.segments[0].length, 4);
    ASSERT_EQ(back.keys.size(), 1u);
    EXPECT_STREQ(back.keys[0].name, "#0");

    // A logon without a data block sends the length 0 and no blob.
    LogonRequest::Reply noBlock;
    noBlock.status = 0;
    noBlock.dataLength = 12;
    noBlock.resultKind = 1;
    noBlock.message = "m";
    EXPECT_EQ(replyBytes(noBlock), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'm', 0}));
}

TEST(RequestFixtures, ColumnRecordSendsANulOperatorAsZeroDigit) {
    RecordListReply<WireColumn> reply;
    reply.records.resize(1);
    std::strcpy(reply.records[0].name, "AMOUNT");
    reply.records[0].type = 'N';
    ChannelPair p;
    Bytes wire = encodedBody(*p.client, reply, false);
    // The body is 4 bytes followed by one column of kMinWireBytes. The NUL operator goes out as
    // the digit '0' in the last byte and comes back as 0.
    ASSERT_EQ(wire.size(), 4 + WireColumn::kMinWireBytes);
    EXPECT_EQ(wire.back(), '0');
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 14),
              Bytes({0, 0, 0, 64, 'A', 'M', 'O', 'U', 'N', 'T'}));
    load(*p.server, wire);
    RecordListReply<WireColumn> back;
    ASSERT_TRUE(decode_reply(*p.server, back));
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].mustBeOperator, 0);
    EXPECT_STREQ(back.records[0].name, "AMOUNT");
}

// ---- Limits of received fields -----------------------------------------

TEST(RequestLimits, OversizedOrRunawayFieldsAreMalformed) {
    struct Case {
        const char* name;
        Bytes body;
        int code;
    };
    // Each case has a length or count past its limit: 301 key bytes, a 256-character path with its
    // NUL, a 64-character user, a key length running past the body, a length of -1, and condition
    // and identify texts over their limits.
    Bytes longKey = {5, 0, 0, 0, 1, 0, 1, 1, 45, 0, 0, 1, 45};
    longKey.insert(longKey.end(), 301, 'k');
    Bytes longPath = {40, 0, 0, 0, 1, 0, 0, 1, 2};
    longPath.insert(longPath.end(), 257, 'p');
    longPath.back() = 0;
    longPath.insert(longPath.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes longLogon = {67, 0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 64};
    longLogon.insert(longLogon.end(), 64, 'u');
    const Case cases[] = {
        {"seek key over 256 bytes", longKey, REQ_SEEK},
        {"open path over 255 characters", longPath, REQ_OPEN},
        {"logon user over 63 characters", longLogon, REQ_LOGON},
        {"remove key runs past the body", {7, 0, 0, 0, 1, 0, 4, 0, 0, 0, 4, 'a'}, REQ_REMOVE},
        {"negative blob length",
         {35, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
         REQ_EXT_WRITE},
        {"condition text over 4095",
         {21, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0,    0, 0,
          0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0x20, 0},
         REQ_PUT_RESTRICT_INFO},
        {"identify text over its limit", {66, 0, 1, 0, 0, 0, 66}, REQ_IDENTIFY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        load(*p.server, c.body);
        // decoded starts true, so a code visit_request cannot find also fails the check.
        bool decoded = true;
        visit_request(c.code, [&]<class R>() {
            R request;
            decoded = decode_request(*p.server, request);
        });
        EXPECT_FALSE(decoded);
    }
}

TEST(RequestLimits, AnEmptyBodyDecodesAsNoRequest) {
    // Found by fuzzing: the raw-bytes field of REQ_ECHO read from past the end.
    ChannelPair p;
    // An empty body must be refused by every request type in the table.
    load(*p.server, {});
    int accepted = 0;
    for (const RequestInfo& r : kRequests) {
        visit_request(r.code, [&]<class R>() {
            R request;
            if (decode_request(*p.server, request)) ++accepted;
        });
    }
    EXPECT_EQ(accepted, 0);
}

TEST(RequestLimits, HugeRecordCountsAreRefusedBeforeAllocating) {
    ChannelPair p;
    // A record count of 0x7FFFFFFF followed by only two bytes must fail and leave the list empty,
    // so nothing was sized from the count.
    load(*p.server, {0x7F, 0xFF, 0xFF, 0xFF, 0, 0});
    RecordListReply<WireTable> tables;
    EXPECT_FALSE(decode_reply(*p.server, tables));
    EXPECT_TRUE(tables.records.empty());
    load(*p.server, {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0});
    DescribeIndexRequest::Reply index;
    index.wantKeys = true;
    // The same huge count comes after a status, here with a negative first key.
    index.firstKey = -5;
    EXPECT_FALSE(decode_reply(*p.server, index));
}

TEST(RequestLimits, TrailingFieldsAreIgnored) {
    // REQ_DICT carries the caller's area after the size; the server reads
    // only the three fields before it.
    DictRequest dict;
    dict.file = 9;
    dict.entry = 2;
    dict.size = 3;
    dict.callerArea = {1, 2, 3};
    ChannelPair p;
    Bytes wire = encodedBody(*p.client, dict, true);
    // The three fields, then the three area bytes after them.
    EXPECT_EQ(wire, Bytes({3, 0, 0, 0, 9, 0, 2, 0, 3, 0, 0, 0, 3, 1, 2, 3}));
    load(*p.server, wire);
    DictRequest back;
    ASSERT_TRUE(decode_request(*p.server, back));
    EXPECT_EQ(back.file, 9);
    EXPECT_EQ(back.size, 3);
    // The server does not read the area, so it stays empty.
    EXPECT_TRUE(back.callerArea.empty());
}

}  // namespace
}  // namespace tnl::net

namespace tnl::net {
namespace {

// REQ_ECHO has no handler: the reply is the request body from its ninth
// byte on, or empty for a shorter body.
TEST(RequestFixtures, EchoRepliesWithTheRequestFromItsNinthByte) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"eleven bytes", {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {8, 9, 10}},
        {"exactly eight bytes", {16, 1, 2, 3, 4, 5, 6, 7}, {}},
        {"code only", {16}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        p.server->small_limit = p.client->small_limit = 64;
        uint32_t n = static_cast<uint32_t>(c.request.size());
        // A hand-built header holding the body length twice; lengths here are at most 11, so one
        // byte carries them.
        Bytes wire = {0, 0, 0, static_cast<uint8_t>(n), 0, 0, 0, static_cast<uint8_t>(n)};
        wire.insert(wire.end(), c.request.begin(), c.request.end());
        p.sendRaw(wire);
        ASSERT_TRUE(receive_message(*p.server));
        prepare_echo_reply(*p.server);
        ASSERT_TRUE(send_message(*p.server));
        ASSERT_TRUE(receive_message(*p.client));
        // After receiving, the client's buffer from 0 to length holds only the reply body.
        EXPECT_EQ(Bytes(p.client->buffer, p.client->buffer + p.client->length), c.reply);
    }
}

}  // namespace
}  // namespace tnl::net
