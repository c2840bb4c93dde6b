/*
 * Connects without blocking to one address after another, sends a hand-built TLS or MongoDB hello
 * on the first that accepts, and judges the server by the first 3 or 16 bytes it sends back. Probe
 * drives this: HelloBytes supplies what to send, Needed how much to read, and Classify turns the
 * bytes into a Seen without touching a socket. One absolute time limit goes into each wait, so
 * neither a long address list nor a reply that trickles in extends the total.
 */
#include "internal/collectors/mongodb/probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zelvora::collectors::mongodb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpMsg = 2013;
// A hello reply takes a few hundred bytes; a header announcing more than a
// server's largest message is not one.
constexpr int64_t kLargestMessage = 48000000;

// Owns one descriptor for one turn of Probe's loop, so that each early exit closes it. A copy
// would close the same number twice, and by then it may belong to another socket.
class Socket {
 public:
  // Nonblocking, so that connect returns at once and the waiting is left to WaitFor, which knows
  // the limit.
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `until`; false when the time ran out.
bool WaitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    // Worked out anew on each turn, so a signal that interrupts poll does not restart the wait.
    // The cast drops fractions: 0.9 ms left counts as run out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Also true for an error or a hang-up on the descriptor, so callers still have to ask the
    // socket what happened.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(u >> shift));
}

void PutBig16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void SetInt32At(std::vector<uint8_t>& out, size_t at, size_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t Int32At(std::span<const uint8_t> b, size_t at) {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; i++) u |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return static_cast<int32_t>(u);
}

std::vector<uint8_t> TLSHello() {
  std::vector<uint8_t> body = {0x03, 0x03};  // TLS 1.2 in the hello; a 1.3-only server answers with an alert
  for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(0x5a ^ i));  // random: nothing is derived from it
  body.push_back(0);  // no session id
  const std::vector<uint8_t> suites = {0x13, 0x01, 0x13, 0x02, 0xc0, 0x2f, 0xc0, 0x2b, 0x00, 0x9c};
  PutBig16(body, suites.size());
  body.insert(body.end(), suites.begin(), suites.end());
  body.insert(body.end(), {0x01, 0x00});  // no compression
  const std::vector<uint8_t> extensions = {
      0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x1d,                          // groups: P-256, X25519
      0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                                                  // point formats
      0x00, 0x0d, 0x00, 0x0a, 0x00, 0x08, 0x04, 0x01, 0x08, 0x04, 0x04, 0x03, 0x05, 0x01,  // signatures
  };
  PutBig16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());
  // The top byte of the length is fixed at 0, so the body must stay below 65536 bytes. The 81
  // bytes built here give the length 0, 0, 81; the record around them announces 85, and 90 bytes
  // are sent.
  std::vector<uint8_t> handshake = {0x01, 0x00};  // ClientHello, then a 24-bit length
  PutBig16(handshake, body.size());
  handshake.insert(handshake.end(), body.begin(), body.end());
  std::vector<uint8_t> record = {0x16, 0x03, 0x01};
  PutBig16(record, handshake.size());
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

std::vector<uint8_t> WireHello() {
  std::vector<uint8_t> doc;
  PutInt32(doc, 0);  // its length, below
  doc.push_back(0x10);  // int32
  for (char ch : std::string_view("isMaster")) doc.push_back(static_cast<uint8_t>(ch));
  doc.push_back(0);
  PutInt32(doc, 1);
  doc.push_back(0);
  SetInt32At(doc, 0, doc.size());

  std::vector<uint8_t> out;
  PutInt32(out, 0);  // the message length, below
  PutInt32(out, kProbeRequestId);
  PutInt32(out, 0);
  PutInt32(out, kOpQuery);
  PutInt32(out, 0);  // flags
  for (char ch : std::string_view("admin.$cmd")) out.push_back(static_cast<uint8_t>(ch));
  out.push_back(0);
  PutInt32(out, 0);   // to skip
  PutInt32(out, -1);  // to return
  out.insert(out.end(), doc.begin(), doc.end());
  // The document takes 19 bytes (4 length, 1 type, 9 name, 4 value, 1 end) and what stands before
  // it 39, so 58 is written here.
  SetInt32At(out, 0, out.size());
  return out;
}

// How many bytes Classify needs to decide.
size_t Needed(Ask ask) { return ask == Ask::kTLSHello ? 3 : 16; }

}  // namespace

Seen Classify(Ask ask, std::span<const uint8_t> first) {
  // The code below indexes up to byte 2 or byte 15 with no check of its own.
  if (first.size() < Needed(ask)) return Seen::kUnknown;
  switch (ask) {
    case Ask::kTLSHello:
      // A record of the handshake (the server's hello) or an alert (a
      // server that refuses this hello still speaks TLS).
      if ((first[0] == 0x16 || first[0] == 0x15) && first[1] == 0x03 && first[2] <= 0x04) return Seen::kTLS;
      return Seen::kUnknown;
    case Ask::kWireHello: {
      // Signed on the wire: a length with its top bit set comes out negative and fails the lower
      // bound.
      const int64_t length = Int32At(first, 0);
      const int32_t opcode = Int32At(first, 12);
      if (length >= 16 && length <= kLargestMessage && Int32At(first, 8) == kProbeRequestId &&
          (opcode == kOpReply || opcode == kOpMsg)) {
        return Seen::kPlain;
      }
      return Seen::kUnknown;
    }
    case Ask::kConnect:
      break;
  }
  return Seen::kUnknown;
}

std::vector<uint8_t> HelloBytes(Ask ask) {
  switch (ask) {
    case Ask::kTLSHello:
      return TLSHello();
    case Ask::kWireHello:
      return WireHello();
    case Ask::kConnect:
      break;
  }
  return {};
}

Seen Probe(const std::vector<net::Address>& addresses, Ask ask, Clock::time_point until) {
  size_t refused = 0;
  for (const auto& address : addresses) {
    if (Clock::now() >= until) break;
    Socket s(address.Sockaddr()->sa_family);
    if (s.Fd() < 0) continue;
    int err = 0;
    if (::connect(s.Fd(), address.Sockaddr(), static_cast<socklen_t>(address.bytes.size())) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Leaving the loop here ends in kUnknown: this address was not counted as refused, so the
        // count stays below the list's size.
        if (!WaitFor(s.Fd(), POLLOUT, until)) break;
        // Writable only means that the connect has ended; SO_ERROR tells how, with 0 for success.
        socklen_t len = sizeof err;
        if (::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == ECONNREFUSED) {
      refused++;
      continue;
    }
    // Another failure, such as an unreachable network, moves on to the next address but rules out
    // kRefused for the whole call.
    if (err != 0) continue;
    if (ask == Ask::kConnect) return Seen::kUnknown;
    const std::vector<uint8_t> hello = HelloBytes(ask);
    if (::send(s.Fd(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
      return Seen::kUnknown;
    }
    std::vector<uint8_t> got(Needed(ask));
    size_t have = 0;
    while (have < got.size()) {
      if (!WaitFor(s.Fd(), POLLIN, until)) return Seen::kUnknown;
      const ssize_t n = ::recv(s.Fd(), got.data() + have, got.size() - have, 0);
      if (n == 0) return Seen::kUnknown;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Seen::kUnknown;
      }
      have += static_cast<size_t>(n);
    }
    return Classify(ask, got);
  }
  // Two addresses need two refusals; the check for an empty list keeps 0 == 0 from passing as a
  // refusal.
  return !addresses.empty() && refused == addresses.size() ? Seen::kRefused : Seen::kUnknown;
}

}  // namespace zelvora::collectors::mongodb
