#include "internal/collectors/mysql/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zelvora::collectors::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(MySQLWatchdogTest, CutsABlockedReadAtTheDeadlineOnly) {
  Watchdog wd;
  Pair cut;
  Pair spared;
  auto start = Clock::now();
  uint64_t id = wd.Arm(cut.fds[0], start + 200ms);
  uint64_t sparedID = wd.Arm(spared.fds[0], start + 10s);
  char b = 0;
  // Blocks until the watchdog shuts the socket down, then reads the end.
  EXPECT_EQ(::read(cut.fds[0], &b, 1), 0);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(wd.Disarm(id));
  EXPECT_FALSE(wd.Disarm(sparedID));
  EXPECT_FALSE(wd.Disarm(sparedID)) << "a second disarm knows nothing of it";
  // The disarmed socket still works both ways.
  ASSERT_EQ(::write(spared.fds[1], "x", 1), 1);
  EXPECT_EQ(::read(spared.fds[0], &b, 1), 1);
}

TEST(MySQLWatchdogTest, DeadlineAlreadyPastCutsAtOnceAndDestructionEndsTheThread) {
  Pair p;
  {
    Watchdog wd;
    uint64_t id = wd.Arm(p.fds[0], Clock::now() - 1s);
    char b = 0;
    EXPECT_EQ(::read(p.fds[0], &b, 1), 0);
    EXPECT_TRUE(wd.Disarm(id));
  }
  // Never armed: no thread to end.
  Watchdog idle;
}

}  // namespace
}  // namespace zelvora::collectors::mysql
