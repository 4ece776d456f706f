/*
 * Works out a channel's compression mode during session negotiation. The client fills a request
 * with its wish and size limits, and the server stores the limits and the agreed mode. The client
 * then applies the server's reply byte. The server agrees to zlib only when the client asked for
 * it and the server's own zlib loads.
 */
#include "net/negotiation.h"

#include <cstdlib>

#include "net/compression.h"

namespace tnl::net {

namespace {

// The variable's value as a number; `unset` when it is not set.
long variableValue(const char* name, long unset) {
    const char* text = std::getenv(name);
    if (text == nullptr) return unset;
    return std::strtol(text, nullptr, 10);
}

// Unset, zero, negative or non-numeric values (strtol gives 0) use fallback; larger values are
// capped at UINT32_MAX.
uint32_t limitFromVariable(const char* name, uint32_t fallback) {
    long v = variableValue(name, 0);
    if (v <= 0) return fallback;
    return v > long{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v);
}

}  // namespace

NegotiateRequest begin_client_session(Channel& channel, bool zlib_mode_on) {
    // zlib is loaded when the wish is worked out, also when the variable
    // decides it, so that agreed zlib bodies can be unpacked.
    bool zlib = load_zlib();
    bool wantZlib = zlib_mode_on && zlib;
    // A set variable overrides both the caller's flag and zlib's availability: any value above 0
    // asks for zlib, anything else for pack-only.
    if (std::getenv(kCompressionModeVariable) != nullptr) {
        wantZlib = variableValue(kCompressionModeVariable, 0) > 0;
    }
    channel.small_limit = limitFromVariable(kSmallLimitVariable, kDefaultSmallLimit);
    channel.zlib_limit = limitFromVariable(kZlibLimitVariable, kDefaultZlibLimit);
    // Stays pack-only until apply_negotiate_reply records the server's answer.
    channel.compression_mode = kCompressionPackOnly;
    channel.startup_messages = kStartupMessages;

    NegotiateRequest request;
    request.wish = static_cast<uint8_t>(wantZlib ? kCompressionZlib : kCompressionPackOnly);
    request.smallLimit = static_cast<int32_t>(channel.small_limit);
    request.zlibLimit = static_cast<int32_t>(channel.zlib_limit);
    return request;
}

bool apply_negotiate_reply(Channel& channel, uint8_t reply) {
    // A reply with any bit outside kNegotiateZlibBits is refused and leaves the channel's mode
    // unchanged.
    if ((reply & ~kNegotiateZlibBits) != 0) return false;
    channel.compression_mode =
        (reply & kNegotiateZlibBits) != 0 ? kCompressionZlib : kCompressionPackOnly;
    return true;
}

NegotiateRequest::Reply answer_negotiate(Channel& channel, const NegotiateRequest& request) {
    channel.small_limit = static_cast<uint32_t>(request.smallLimit);
    channel.zlib_limit = static_cast<uint32_t>(request.zlibLimit);
    bool agreed = request.wish == kCompressionZlib && load_zlib();
    channel.compression_mode = agreed ? kCompressionZlib : kCompressionPackOnly;
    NegotiateRequest::Reply reply;
    reply.mode = static_cast<uint8_t>(agreed ? kCompressionZlib : kCompressionPackOnly);
    return reply;
}

}  // namespace tnl::net
