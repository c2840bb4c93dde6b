#include "internal/collectors/postgres/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/loopback_listener.h"

namespace zelvora::collectors::postgres {
namespace {

using namespace std::chrono_literals;

// A connected TCP pair on 127.0.0.1: `lib` stands for libpq's socket (non-blocking,
// as libpq keeps it), `server` for the server's.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      testsupport::LoopbackListener listener(0, 1);
      ASSERT_NE(listener.Port(), 0);
      lib_ = testsupport::DialLoopback(listener.Port());
      ASSERT_GE(lib_, 0);
      server_ = listener.Accept();
    }
    ASSERT_GE(server_, 0);
    ASSERT_EQ(::fcntl(lib_, F_SETFL, O_NONBLOCK), 0);
    auto r = Relay::Insert(lib_);
    ASSERT_TRUE(r) << r.error().message;
    relay_ = std::move(*r);
  }

  void TearDown() override {
    relay_.reset();
    if (lib_ >= 0) ::close(lib_);
    if (server_ >= 0) ::close(server_);
  }

  static cancel::Token Soon(std::chrono::milliseconds d = 2000ms) {
    return cancel::Token::WithTimeout(cancel::Token::Root(), d);
  }

  static void SendAll(int fd, const std::string& data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }

  // What libpq could read now, without waiting; "EOF" at the end of stream.
  std::string LibReads() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(lib_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return out + "EOF";
      if (n < 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Pumps until libpq has read `want` bytes or the pump stops moving.
  Relay::Pumped PumpUntilLibHas(size_t want, std::string& got) {
    for (;;) {
      Relay::Pumped p = relay_->Pump(Soon());
      got += LibReads();
      if (p != Relay::Pumped::kMoved || got.size() >= want) return p;
    }
  }

  int lib_ = -1;
  int server_ = -1;
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, CarriesBothWaysUnderTheSameDescriptor) {
  relay_->Allow(1000);
  SendAll(lib_, "Q statement");
  ASSERT_EQ(relay_->Pump(Soon()), Relay::Pumped::kMoved);
  char buf[64];
  ASSERT_EQ(::recv(server_, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf, 11), "Q statement");

  SendAll(server_, "T row Z");
  std::string got;
  EXPECT_EQ(PumpUntilLibHas(7, got), Relay::Pumped::kMoved);
  EXPECT_EQ(got, "T row Z");
  EXPECT_TRUE(relay_->Quiet());
}

// However much the server sends, libpq gets the allowance and not a byte
// more; the pump then says the server went over.
TEST_F(RelayTest, HandsOverTheAllowanceAndNotAByteMore) {
  struct Case {
    const char* name;
    size_t allowance;
    size_t sent;
    Relay::Pumped last;
  };
  const Case cases[] = {
      {"answer within the allowance", 100000, 60000, Relay::Pumped::kTimeout},
      {"answer exactly the allowance", 60000, 60000, Relay::Pumped::kTimeout},
      {"answer one byte over", 60000, 60001, Relay::Pumped::kOverLimit},
      {"answer far over", 50000, 400000, Relay::Pumped::kOverLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    relay_->Allow(c.allowance);
    // Sent from the side, so that no send waits on a relay not yet pumping.
    std::string data(c.sent, 'd');
    size_t at = 0;
    std::string got;
    Relay::Pumped p = Relay::Pumped::kMoved;
    while (p == Relay::Pumped::kMoved) {
      if (at < data.size()) {
        ssize_t n = ::send(server_, data.data() + at, data.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) at += static_cast<size_t>(n);
      }
      p = relay_->Pump(Soon(at < data.size() ? 2000ms : 200ms));
      got += LibReads();
    }
    EXPECT_EQ(p, c.last);
    EXPECT_EQ(got.size(), std::min(c.allowance, c.sent));
  }
}

TEST_F(RelayTest, TheServersEndOfStreamReachesLibpqAfterItsBytes) {
  relay_->Allow(1000);
  SendAll(server_, "E bye");
  ::shutdown(server_, SHUT_WR);
  std::string got;
  PumpUntilLibHas(8, got);
  EXPECT_EQ(got, "E byeEOF");
  EXPECT_FALSE(relay_->Quiet());
}

TEST_F(RelayTest, ASilentServerEndsThePumpWithTheToken) {
  relay_->Allow(1000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(relay_->Pump(Soon(150ms)), Relay::Pumped::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(RelayTest, BytesTheServerSentUnaskedMakeItNotQuiet) {
  EXPECT_TRUE(relay_->Quiet());
  SendAll(server_, "N");
  // Loopback delivers at once; give a busy machine a moment all the same.
  for (int i = 0; i < 100 && relay_->Quiet(); i++) ::usleep(1000);
  EXPECT_FALSE(relay_->Quiet());
}

// The relay knows its pair's end by what it is, not by its number: a socket
// libpq opens later under the same number is not it.
TEST_F(RelayTest, ServesItsOwnEndOnly) {
  EXPECT_TRUE(relay_->Serves(lib_));
  EXPECT_FALSE(relay_->Serves(server_));
  ::close(lib_);
  lib_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(relay_->Serves(lib_)) << "a new socket, likely under the old number";
}

// libpq's farewell, written as it closes its end, still reaches the server.
TEST_F(RelayTest, FlushSendsWhatLibpqWroteBeforeClosing) {
  SendAll(lib_, "X");
  ::close(lib_);
  lib_ = -1;
  relay_->Flush();
  char buf[8];
  pollfd p{server_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_EQ(::recv(server_, buf, sizeof buf, 0), 1);
  EXPECT_EQ(buf[0], 'X');
}

}  // namespace
}  // namespace zelvora::collectors::postgres
