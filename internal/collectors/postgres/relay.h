// Stands between libpq and the server from libpq's first read on (the set-up
// included), so that what the server sends reaches libpq only as far as the
// agent allows.
//
// libpq bounds neither a message nor a result: it sizes its input buffer by
// whatever length a message announces (a data row may announce up to 2 GiB),
// fills it as the bytes come, and within one read call goes on reading for
// as long as the next bytes of a long message are already there; it keeps
// every row of a result. Counting from outside between its reads cannot stop
// a peer that never lets the socket run dry. So libpq's socket is swapped,
// under the same descriptor number, for one end of a local socket pair: libpq
// reads and writes that end unaware, and the relay moves the bytes between
// the pair and the server's socket, handing libpq no more than its allowance.
// TLS runs inside libpq as before; the relay sees only the encrypted stream.
//
// Used by one thread at a time, like the connection that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::postgres {

class Relay {
 public:
  // Takes over libpq's socket `fd`: afterwards `fd` names libpq's end of a
  // socket pair and the relay owns the server's socket.
  [[nodiscard]] static Result<std::unique_ptr<Relay>> Insert(int fd);
  // Closes the server's socket and the relay's end of the pair; libpq closes
  // its own end.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // From now on at most `bytes` more of the server's bytes reach libpq.
  void Allow(uint64_t bytes) { allowance_ = bytes; }

  enum class Pumped {
    kMoved,      // bytes moved (or the server's end of stream was passed on): let libpq look
    kOverLimit,  // the allowance is spent and the server has more to say
    kTimeout,    // the token ended first
    kError,      // a socket failed or libpq closed its end
  };
  // Moves what can be moved both ways without waiting; when nothing could,
  // waits (no longer than the token allows) until something can and moves it.
  [[nodiscard]] Pumped Pump(const cancel::Token& token);

  // Sends on what libpq has written and not yet gone out, without waiting:
  // its farewell after PQfinish, say.
  void Flush();

  // True when the connection is idle: nothing held here and nothing from the
  // server waiting to be read.
  [[nodiscard]] bool Quiet() const;

  // True when `fd` is still libpq's end of this relay's pair, not a socket
  // libpq opened since (it dials the next address after a failed one, often
  // under the same number).
  [[nodiscard]] bool Serves(int fd) const;

 private:
  Relay(int server, int local, int poller) : server_(server), local_(local), poller_(poller) {}
  // One pass over one direction, without waiting; sets `moved` when any
  // byte went. kMoved also when nothing could move.
  Pumped ToServer(bool& moved);
  Pumped ToLib(bool& moved);

  int server_;  // the connection to the server
  int local_;   // the relay's end of the pair; libpq holds the other
  int poller_;  // an epoll set of both, so that one wait watches both
  std::string toServer_;  // from libpq, not yet sent on
  std::string toLib_;     // from the server, not yet handed to libpq
  uint64_t allowance_ = 0;
  uint64_t libDevice_ = 0;  // libpq's end of the pair, as fstat names it
  uint64_t libInode_ = 0;
  bool serverEnded_ = false;  // the server closed its side
  bool libEnded_ = false;     // libpq was told the server closed its side
};

}  // namespace zelvora::collectors::postgres
