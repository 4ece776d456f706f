// The compression settings of a session and how REQ_NEGOTIATE makes both
// ends agree on them. The receiver of a message infers its compression from
// these settings alone, so client and server must hold the same values.
//
// Client: the wish is 100 (zlib) when the Environment's zlib mode is on and
// zlib loads, else 0; ZDK_COMPRESSION_MODE, when set, overrides it (above 0
// means 100, anything else 0). small_limit is ZDK_TCP_MTU and zlib_limit
// ZDK_TCP_ZLIB (defaults 64 and 1024; values of 0 or less give the default).
// Server: takes both limits from the request and agrees zlib only when it was
// wished and the server itself has zlib.
#pragma once

#include <cstdint>

#include "net/channel.h"
#include "net/requests.h"

namespace tnl::net {

// The bits of a REQ_NEGOTIATE reply that switch zlib on; any other bit set
// makes the reply a failure.
inline constexpr uint8_t kNegotiateZlibBits = 0x64;

inline constexpr const char* kCompressionModeVariable = "ZDK_COMPRESSION_MODE";
inline constexpr const char* kSmallLimitVariable = "ZDK_TCP_MTU";
inline constexpr const char* kZlibLimitVariable = "ZDK_TCP_ZLIB";

// Client: starts a session on `channel` (its limits from the environment,
// the startup message count, packing only until the reply) and returns the
// REQ_NEGOTIATE to send. `zlib_mode_on` is the Environment's zlib mode.
NegotiateRequest begin_client_session(Channel& channel, bool zlib_mode_on);

// Client: applies the reply byte of REQ_NEGOTIATE. False when the byte has a
// bit outside kNegotiateZlibBits (the opening then fails).
bool apply_negotiate_reply(Channel& channel, uint8_t reply);

// Server: takes the client's limits and answers 100 when the client wished
// for zlib and zlib loads here, else 0; compression_mode follows the answer.
NegotiateRequest::Reply answer_negotiate(Channel& channel, const NegotiateRequest& request);

}  // namespace tnl::net
