/*
 * Exercises the listeners over real loopback sockets, with the test playing the client through
 * DialLoopback. ReadWithin turns what the socket does into a string, so data, silence and closing
 * are all checked by comparing text. The waits are bounded: generous where something should
 * arrive, short where silence is expected. The cases cover accepting, giving up, a released port
 * and a peer that holds its connections.
 */
#include "tests/support/loopback_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace zelvora::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What arrives on `fd` within `wait`: "closed" when the peer closed (a peer
// closing with our bytes unread resets instead), "" when nothing came.
std::string ReadWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A failed or interrupted poll also gives "", the same as a time-out.
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return "closed";
  return n < 0 ? "error" : std::string(buf, static_cast<size_t>(n));
}

TEST(LoopbackListenerTest, AcceptsOnTheFreeOrGivenPortItReports) {
  const int given = FreeLoopbackPort();
  ASSERT_NE(given, 0);
  // 0 lets the system choose; the given port takes the constructor's fixed-port branch.
  for (int asked : {0, given}) {
    SCOPED_TRACE("asked for port " + std::to_string(asked));
    LoopbackListener l(asked);
    ASSERT_NE(l.Port(), 0);
    if (asked != 0) {
      EXPECT_EQ(l.Port(), asked);
    }
    int client = DialLoopback(l.Port());
    ASSERT_GE(client, 0);
    int server = l.Accept(5s);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadWithin(server, 5s), "ping") << "the accepted end is the dialled one";
    ::close(server);
    EXPECT_EQ(ReadWithin(client, 5s), "closed");
    ::close(client);
  }
}

TEST(LoopbackListenerTest, AcceptGivesUpAtItsDeadlineOrWhenShutDown) {
  struct Case {
    std::string name;
    std::chrono::milliseconds wait;
    bool shutDownFromAnotherThread;
  };
  const Case cases[] = {
      {"nobody dials within the wait", 200ms, false},
      {"shut down while waiting without limit", -1ms, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackListener l;
    ASSERT_NE(l.Port(), 0);
    std::thread closer;
    // The thread uses `l` by reference, so it is joined below before `l` goes out of scope.
    if (tc.shutDownFromAnotherThread) closer = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        l.Shutdown();
      });
    const auto start = Clock::now();
    EXPECT_EQ(l.Accept(tc.wait), -1);
    const auto took = Clock::now() - start;
    if (closer.joinable()) closer.join();
    // The closer starts sleeping before `start` is taken, so its 200 ms can look slightly shorter
    // from here; 150 leaves slack for that.
    EXPECT_GE(took, 150ms) << "returned before the wait or the shutdown";
    EXPECT_LT(took, 10s);
  }
}

TEST(LoopbackListenerTest, NothingListensOnAClosedPort) {
  int port = 0;
  {
    // The inner scope destroys the listener, which closes its descriptor before the dial below.
    LoopbackListener l;
    port = l.Port();
    ASSERT_NE(port, 0);
  }
  EXPECT_EQ(DialLoopback(port), -1) << "the listener's port outlived it";
}

TEST(HoldingListenerTest, GreetsThenHoldsSilentUntilDestroyed) {
  for (std::string greeting : {std::string(), std::string("hello")}) {
    SCOPED_TRACE("greeting '" + greeting + "'");
    int client = -1;
    {
      HoldingListener h(greeting);
      ASSERT_NE(h.Port(), 0);
      client = DialLoopback(h.Port());
      ASSERT_GE(client, 0);
      // With no greeting, this read would only sit out its full 5 s.
      if (!greeting.empty()) {
        EXPECT_EQ(ReadWithin(client, 5s), greeting);
      }
      // The holder never reads these bytes, so its close may reach the client as a reset, which
      // ReadWithin also reports as "closed".
      ASSERT_EQ(::send(client, "query", 5, MSG_NOSIGNAL), 5);
      EXPECT_EQ(ReadWithin(client, 300ms), "") << "a held connection neither answers nor closes";
    }
    EXPECT_EQ(ReadWithin(client, 5s), "closed") << "destroying the peer closes what it held";
    ::close(client);
  }
}

}  // namespace
}  // namespace zelvora::testsupport
