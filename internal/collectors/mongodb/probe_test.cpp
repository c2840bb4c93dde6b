/*
 * Tests the probe at three depths: Classify on literal bytes, HelloBytes by reading back the
 * lengths and ids in its messages, and Probe over real loopback connections. For the last, each
 * row either picks a port without a listener or starts a Peer, whose thread answers one connection
 * with fixed bytes or stays silent. A Peer is built and torn down within its row, so no thread or
 * connection leaks into the next.
 */
#include "internal/collectors/mongodb/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/loopback_listener.h"

namespace zelvora::collectors::mongodb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A wire header: length, request id, the id answered, opcode.
Bytes Header(int32_t length, int32_t responseTo, int32_t opcode) {
  Bytes out;
  // The 9 is a filler for the request id, which Classify does not look at.
  for (int32_t v : {length, 9, responseTo, opcode}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
  }
  return out;
}

TEST(MongoProbeTest, FirstBytesTellTLSFromTheWireProtocol) {
  struct Case {
    std::string name;
    Ask ask;
    Bytes first;
    Seen want;
  };
  // The rejected lengths lie one step outside the range: 15 below 16, 48000001 above 48000000. The
  // TLS record in the wire rows is 16 bytes long so that it passes the size check. Read as a
  // length, its first four bytes give 197397, which is in range; what rejects it is the 0 found
  // where the probe's id should be.
  const std::vector<Case> cases = {
      {"a server hello record", Ask::kTLSHello, {0x16, 0x03, 0x03}, Seen::kTLS},
      {"an alert: a TLS server refusing this hello", Ask::kTLSHello, {0x15, 0x03, 0x01}, Seen::kTLS},
      {"too few bytes to tell", Ask::kTLSHello, {0x16, 0x03}, Seen::kUnknown},
      {"a record of another version", Ask::kTLSHello, {0x16, 0x02, 0x00}, Seen::kUnknown},
      {"application data first is no answer to a hello", Ask::kTLSHello, {0x17, 0x03, 0x03}, Seen::kUnknown},
      {"a wire reply after a TLS hello", Ask::kTLSHello, Header(100, kProbeRequestId, 1), Seen::kUnknown},
      {"an HTTP answer", Ask::kTLSHello, {'H', 'T', 'T', 'P'}, Seen::kUnknown},
      {"an OP_REPLY to the probe", Ask::kWireHello, Header(300, kProbeRequestId, 1), Seen::kPlain},
      {"an OP_MSG to the probe", Ask::kWireHello, Header(300, kProbeRequestId, 2013), Seen::kPlain},
      {"a reply to another request", Ask::kWireHello, Header(300, kProbeRequestId + 1, 1), Seen::kUnknown},
      {"a length shorter than a header", Ask::kWireHello, Header(15, kProbeRequestId, 1), Seen::kUnknown},
      {"a length beyond any server's message", Ask::kWireHello, Header(48000001, kProbeRequestId, 1), Seen::kUnknown},
      {"a request's opcode", Ask::kWireHello, Header(300, kProbeRequestId, 2004), Seen::kUnknown},
      {"half a header", Ask::kWireHello, Bytes(8, 0), Seen::kUnknown},
      {"a TLS record after a wire hello", Ask::kWireHello, {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Seen::kUnknown},
      {"a connect-only probe reads nothing", Ask::kConnect, Header(300, kProbeRequestId, 1), Seen::kUnknown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Classify(tc.ask, tc.first), tc.want);
  }
}

int32_t Int32At(const Bytes& b, size_t at) {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; i++) u |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return static_cast<int32_t>(u);
}

TEST(MongoProbeTest, TheHellosAreWholeMessagesOfTheirProtocols) {
  const Bytes hello = HelloBytes(Ask::kWireHello);
  // Stops the test here, since the reads below index up to byte 15 unchecked.
  ASSERT_GE(hello.size(), 16u);
  EXPECT_EQ(Int32At(hello, 0), static_cast<int32_t>(hello.size())) << "the length counts the whole message";
  EXPECT_EQ(Int32At(hello, 4), kProbeRequestId) << "the id a reply echoes";
  EXPECT_EQ(Int32At(hello, 12), 2004) << "OP_QUERY";
  const std::string text(hello.begin(), hello.end());
  // The explicit 11 takes in the closing zero, at which a plain literal would end.
  EXPECT_NE(text.find(std::string("admin.$cmd\0", 11)), std::string::npos);
  EXPECT_NE(text.find("isMaster"), std::string::npos);
  const Bytes tls = HelloBytes(Ask::kTLSHello);
  ASSERT_GE(tls.size(), 9u);
  EXPECT_EQ(tls[0], 0x16);
  // The record header takes 5 bytes and the handshake header 4 more, so for a 90-byte hello the
  // two lengths are 85 and 81.
  EXPECT_EQ(static_cast<size_t>(tls[3] << 8 | tls[4]), tls.size() - 5) << "record length";
  EXPECT_EQ(tls[5], 0x01) << "a ClientHello";
  EXPECT_EQ(static_cast<size_t>(tls[6] << 16 | tls[7] << 8 | tls[8]), tls.size() - 9) << "handshake length";
  EXPECT_TRUE(HelloBytes(Ask::kConnect).empty());
}

// A listener on 127.0.0.1 that accepts one connection, reads what comes
// and answers `answer` (nothing: stays silent) until the test ends.
class Peer {
 public:
  // The thread starts last, as Serve reads the pipe end set just before.
  explicit Peer(std::optional<Bytes> answer) : answer_(std::move(answer)) {
    int p[2] = {-1, -1};
    if (::pipe2(p, O_CLOEXEC) == 0) {
      stopR_ = p[0];
      stopW_ = p[1];
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the write end is the stop signal: the read end then reports a hang-up, which ends
  // either poll in Serve. The read end itself is closed only after the join, when the thread can
  // no longer be polling it.
  ~Peer() {
    listener_.Shutdown();
    ::close(stopW_);
    thread_.join();
    ::close(stopR_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  [[nodiscard]] uint16_t Port() const { return static_cast<uint16_t>(listener_.Port()); }

 private:
  void Serve() {
    pollfd p[2] = {{listener_.Fd(), POLLIN, 0}, {stopR_, POLLIN, 0}};
    // Leaves without accepting when the Peer is being destroyed or nothing has connected within 10
    // s.
    if (::poll(p, 2, 10000) <= 0 || (p[1].revents != 0)) return;
    const int conn = listener_.Accept();
    if (conn < 0) return;
    uint8_t buf[512];
    if (::recv(conn, buf, sizeof buf, 0) > 0 && answer_) ::send(conn, answer_->data(), answer_->size(), MSG_NOSIGNAL);
    // Holds the connection open after the answer, or without one, so a silent row runs into the
    // probe's own limit and not into a close.
    pollfd s{stopR_, POLLIN, 0};
    ::poll(&s, 1, 10000);
    ::close(conn);
  }

  std::optional<Bytes> answer_;
  testsupport::LoopbackListener listener_{0, 4};
  int stopR_ = -1;
  int stopW_ = -1;
  std::thread thread_;
};

std::vector<net::Address> Loopback(uint16_t port) {
  net::Resolver resolver;
  auto found = resolver.Resolve("127.0.0.1", std::to_string(port), cancel::Token::Root());
  return found ? *found : std::vector<net::Address>{};
}

TEST(MongoProbeTest, ProbesSeeRefusalsAndWhichProtocolAnswers) {
  const Bytes tlsAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
  Bytes wireReply = Header(36, kProbeRequestId, 1);
  // Filled up to the 36 bytes its header announces, though the probe reads just the first 16.
  wireReply.resize(36, 0);
  struct Case {
    std::string name;
    std::optional<std::optional<Bytes>> peer;  // none: a closed port; then the peer's answer
    Ask ask;
    bool twice;  // the same address given twice
    Seen want;
  };
  // An empty std::optional of Bytes still fills the outer optional, so it gives a listener that
  // stays silent; only std::nullopt gives a closed port.
  const std::vector<Case> cases = {
      {"a closed port refuses", std::nullopt, Ask::kConnect, false, Seen::kRefused},
      {"a closed port refuses whatever is to be asked", std::nullopt, Ask::kTLSHello, false, Seen::kRefused},
      {"every address refuses", std::nullopt, Ask::kWireHello, true, Seen::kRefused},
      {"a listener does not refuse", std::optional<Bytes>{}, Ask::kConnect, false, Seen::kUnknown},
      {"a TLS server answers a TLS hello", tlsAlert, Ask::kTLSHello, false, Seen::kTLS},
      {"a plain server answers a wire hello", wireReply, Ask::kWireHello, false, Seen::kPlain},
      {"a plain server's reply is no TLS answer", wireReply, Ask::kTLSHello, false, Seen::kUnknown},
      {"a silent listener, until the limit", std::optional<Bytes>{}, Ask::kWireHello, false, Seen::kUnknown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<Peer> peer;
    uint16_t port = 0;
    if (tc.peer) {
      peer.emplace(*tc.peer);
      port = peer->Port();
    } else {
      port = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
    }
    auto addresses = Loopback(port);
    ASSERT_FALSE(addresses.empty());
    // Both entries have to be counted: 2 refusals for 2 addresses.
    if (tc.twice) addresses.push_back(addresses.front());
    const auto t0 = Clock::now();
    EXPECT_EQ(Probe(addresses, tc.ask, t0 + 300ms), tc.want);
    // Leaves room for a slow machine, yet stays far below the 10 s for which a silent Peer would
    // hold the connection.
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  EXPECT_EQ(Probe({}, Ask::kConnect, Clock::now() + 300ms), Seen::kUnknown) << "no address is no refusal";
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
