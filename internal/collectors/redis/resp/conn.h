// One connection to a Redis server: a TCP stream (optionally in TLS) or a
// Unix-domain stream socket, with a read buffer and the reply parser on top.
// Every blocking step waits with poll against a time limit the caller gives
// and against the caller's token: its deadline ends the wait too, and its
// cancellation ends it at once, so nothing here can hang or outlast the
// command it serves. A Conn is used by one thread at a time; the pool hands
// it from one command to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/redis/resp/reply.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/net/resolver.h"
#include "internal/platform/result/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zelvora::resp {

using Clock = std::chrono::steady_clock;

// A failed step's error says by its kind what the client makes of it:
// kUnavailable (the transport failed or the peer closed it) and kTimeout (a
// step's own limit, or no turn in the pool within the pool's wait) are worth
// another attempt; kRefused is the server's error reply, and the connection
// stays usable; kCancelled means the caller's token ended the command (its
// deadline or a cancellation). A reply that is not one, a pool that may open
// no more connections and a closed client are kOther, and so is a peer that
// does not speak the transport asked of it (TLS of a plain server), which
// another attempt would not change.

// Host name lookups bounded in time, shared by every dial of one client.
using Resolver = net::Resolver;

struct Endpoint {
  bool unixSocket = false;
  std::string host;  // TCP: a name or a literal address, without brackets
  std::string port;
  std::string path;     // Unix-domain socket
  SSL_CTX* tls = nullptr;  // wrap the TCP stream in TLS when set
  std::string serverName;  // TLS: sent as the server name and checked against the certificate
};

class Conn {
 public:
  // Opens the transport: the lookup, the connect and the TLS handshake all
  // end at `until` or the token's deadline, whichever is earlier, and at once
  // when the token is cancelled. `ep.tls` must outlive this call only.
  static Result<std::unique_ptr<Conn>> Dial(const Endpoint& ep, Clock::time_point until,
                                             const cancel::Token& token, Resolver& resolver);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all of `data` before `until` and the token's deadline. A write
  // cut short leaves the connection out of step: discard it.
  Result<void> Write(std::string_view data, Clock::time_point until, const cancel::Token& token);
  // Reads the next reply that is not a push, before `until` and the token's
  // deadline. An error reply is returned as a reply of Type::kError, not as
  // a failure; a reply that is not what `expect` asks for is a protocol
  // failure, found as soon as its type byte arrives.
  Result<Reply> Read(Clock::time_point until, const cancel::Token& token, Expect expect = Expect::kAny);
  // True when reply bytes were received and not yet consumed.
  [[nodiscard]] bool HasUnreadData() const;
  // A quick look, without waiting, at an idle connection: false when the
  // peer closed it or sent bytes nobody asked for.
  [[nodiscard]] bool LooksAlive() const;
  // What a plain connection's peer sent before its first reply failed:
  // nothing at all, or the start of a TLS record (an alert, a server that
  // speaks only TLS).
  [[nodiscard]] bool SentNothing() const { return !received_; }
  [[nodiscard]] bool SentTLSRecord() const;

  // Whether the server at `ep` answers a TLS greeting in TLS: asked of a
  // port that closed a plain connection without a word, to tell a TLS port
  // from a server that went away. Opens a connection of its own, bounded as
  // Dial, and closes it before returning; `tls` is the context to greet with.
  [[nodiscard]] static bool AnswersTLS(const Endpoint& ep, SSL_CTX* tls, Clock::time_point until,
                                       const cancel::Token& token, Resolver& resolver);

  Clock::time_point created;
  Clock::time_point usedAt;

 private:
  explicit Conn(int fd) : fd_(fd) {}
  static Result<SSL*> NewSession(const Endpoint& ep, size_t padding);
  Result<void> Handshake(const Endpoint& ep, Clock::time_point until, const cancel::Token& token);
  Result<void> FlushTLS(Clock::time_point until, const cancel::Token& token);
  Result<size_t> RecvSome(char* buf, size_t cap, Clock::time_point until, const cancel::Token& token);
  Result<void> SendAll(std::string_view data, Clock::time_point until, const cancel::Token& token);
  Result<void> Fill(Clock::time_point until, const cancel::Token& token);

  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;  // received, not yet parsed
  size_t off_ = 0;   // start of the unparsed bytes in buf_
  bool received_ = false;  // any reply byte arrived since the connection opened
  std::string scratch_;  // encrypted bytes on their way to or from the socket
};

// A TLS client context: TLS 1.2 at least, peers verified against the
// system's trusted authorities (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR). Null, with the reason in `error`, when
// OpenSSL cannot make one.
SSL_CTX* NewTLSContext(std::string& error);
void FreeTLSContext(SSL_CTX* ctx);

// Longest reply a connection accepts; a reply announced or grown beyond it is
// rejected as a protocol error. The replies asked for take a few kilobytes;
// one at the limit costs its bytes twice (the read buffer and the parsed
// copy), so a larger limit would let a server double the agent's size.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

}  // namespace zelvora::resp
