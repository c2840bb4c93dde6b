/*
 * Checks the kernel's received-byte count on real sockets: a loopback TCP pair, where it must
 * follow arrivals and ignore reads, and cases that have no count. Everything runs on one thread,
 * with the kernel's buffers holding the data in between.
 */
#include "internal/platform/net/received.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zelvora::net {
namespace {

using namespace std::chrono_literals;

// Closes its descriptor at the end of the scope, also when an ASSERT returns early; -1 means there
// is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected pair of TCP sockets on 127.0.0.1.
void tcpPair(Fd& client, Fd& server) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one, and getsockname below reads it back for
  // connect.
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen queue, so connect returns before accept4 is
  // called and no second thread is needed.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server.fd, 0);
}

// The count covers what arrived, read or not: what a library reading the
// socket could have taken at most.
TEST(BytesReceived, CountsWhatArrivedWhetherReadOrNot) {
  Fd client, server;
  tcpPair(client, server);
  // The fallback of 99 makes a missing count fail here and not pass as zero.
  ASSERT_EQ(BytesReceived(client.fd).value_or(99), 0u);
  const std::string data(100000, 'x');
  ASSERT_EQ(::send(server.fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  // Loopback delivers at once, but give it a moment on a busy machine.
  auto until = std::chrono::steady_clock::now() + 5s;
  // A missing count reads as 0 and keeps the loop waiting, at most until the deadline; the check
  // below then reports it.
  while (BytesReceived(client.fd).value_or(0) < data.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(BytesReceived(client.fd).value_or(0), data.size()) << "nothing read yet";
  char buf[4096];
  ASSERT_GT(::recv(client.fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(BytesReceived(client.fd).value_or(0), data.size()) << "reading changes nothing";
  EXPECT_EQ(BytesReceived(server.fd).value_or(99), 0u) << "each direction counts apart";
}

TEST(BytesReceived, NoCountWhereTheKernelKeepsNone) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a{pair[0]}, b{pair[1]};
  // A byte is waiting to be read, so the missing count is not just a sign of an idle socket.
  ASSERT_EQ(::send(b.fd, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_FALSE(BytesReceived(a.fd).has_value()) << "Unix-domain socket";
  EXPECT_FALSE(BytesReceived(-1).has_value()) << "no socket at all";
}

}  // namespace
}  // namespace zelvora::net
