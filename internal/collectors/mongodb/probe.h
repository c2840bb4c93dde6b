// A second, short connection to a server whose own connection failed, made
// only to word that failure: libmongoc drops the system's error number of a
// failed connect, and a TLS handshake with a plain server (or a hello sent in
// the clear to a TLS one) fails as any broken connection would. The probe
// tells a refused connect, a server that answers a TLS hello with a TLS
// record, and one that answers a wire-protocol hello with a wire message.
// Every call ends by its `until`; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/platform/net/resolver.h"

namespace zelvora::collectors::mongodb {

// What the server was seen to be.
enum class Seen {
  kRefused,  // every address refused the connect (ECONNREFUSED)
  kTLS,      // it answered the TLS hello with a TLS record
  kPlain,    // it answered the wire-protocol hello with a reply to it
  kUnknown,  // anything else: silence, a close, other bytes, the time ran out
};

// What the probe sends once connected.
enum class Ask {
  kConnect,    // nothing: only whether the connect is refused
  kTLSHello,   // a TLS ClientHello
  kWireHello,  // an OP_QUERY isMaster on admin.$cmd, which every server answers before any log-in
};

// The request id the wire hello carries, which a reply to it echoes.
inline constexpr int32_t kProbeRequestId = 0x7a6c7601;

// What the first bytes a server sent say, for a probe that asked `ask`:
// a TLS record header (handshake or alert, version 3.x) after a TLS hello, a
// message header answering kProbeRequestId after a wire hello.
[[nodiscard]] Seen Classify(Ask ask, std::span<const uint8_t> first);

// The bytes sent for `ask` (empty for kConnect).
[[nodiscard]] std::vector<uint8_t> HelloBytes(Ask ask);

// Connects to `addresses` in order and asks `ask` of the first that accepts;
// kRefused only when every one of them refused.
[[nodiscard]] Seen Probe(const std::vector<net::Address>& addresses, Ask ask,
                         std::chrono::steady_clock::time_point until);

}  // namespace zelvora::collectors::mongodb
