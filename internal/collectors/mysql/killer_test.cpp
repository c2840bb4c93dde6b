#include "internal/collectors/mysql/killer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvora::collectors::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server as the kills see it: records each kill, answers with `fail` while
// that is set, and holds every kill while `hold` is set, until released or
// until its token ends when `honourToken`.
struct FakeServer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> killed;  // guarded by mu
  std::string fail;              // guarded by mu
  bool hold = false;             // guarded by mu
  bool honourToken = true;       // guarded by mu
  int inFlight = 0;              // guarded by mu
  int mostInFlight = 0;          // guarded by mu

  Killer::SendFn Fn() {
    return [this](const cancel::Token& token, uint64_t id) -> Status {
      std::unique_lock lock(mu);
      mostInFlight = std::max(mostInFlight, ++inFlight);
      while (hold) {
        if (honourToken && token.Cancelled()) break;
        cv.wait_for(lock, 5ms);
      }
      inFlight--;
      if (hold) return Err(token.Reason());
      if (!fail.empty()) return Err(fail);
      killed.push_back(id);
      return {};
    };
  }
  void Set(std::string f, bool h, bool honour = true) {
    std::lock_guard lock(mu);
    fail = std::move(f);
    hold = h;
    honourToken = honour;
  }
  std::vector<uint64_t> Killed() {
    std::lock_guard lock(mu);
    return killed;
  }
};

cancel::Token Within(std::chrono::milliseconds d) { return cancel::Token::WithTimeout(cancel::Token::Root(), d); }

// A fake server and a killer sending to it with a second for each attempt;
// a test of another limit makes its own killer for the same server.
class KillerTest : public testing::Test {
 protected:
  FakeServer server_;
  Killer killer_{server_.Fn(), 1000ms};  // after server_: it is gone first
};

TEST_F(KillerTest, NoStatementStartsBeforeTheAbandonedOneIsKilled) {
  // Nothing abandoned: nothing to wait for, nothing sent.
  EXPECT_TRUE(killer_.Clear(Within(100ms), 50));
  EXPECT_EQ(killer_.GetStats().attempts, 0u);

  killer_.Abandoned(41);
  auto cleared = killer_.Clear(Within(1000ms), 50);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(server_.Killed(), std::vector<uint64_t>{41});
  EXPECT_EQ(killer_.GetStats().confirmed, 1u);
}

TEST_F(KillerTest, RefusedKillKeepsTheNextStatementBackAndIsAskedAgain) {
  server_.Set("Error 1095 (HY000): You are not owner of thread 7", false);
  killer_.Abandoned(7);
  auto cleared = killer_.Clear(Within(1000ms), 9);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "KILL QUERY 7: Error 1095 (HY000): You are not owner of thread 7");
  EXPECT_EQ(cleared.error().kind, ErrorKind::kUnavailable);
  // The attempt started at the abandonment failed, and so did the one this
  // statement made; no more than that.
  EXPECT_EQ(killer_.GetStats().attempts, 2u);
  EXPECT_TRUE(server_.Killed().empty());

  // The next statement asks again, and goes ahead once the server agrees.
  server_.Set("", false);
  auto again = killer_.Clear(Within(1000ms), 9);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(server_.Killed(), std::vector<uint64_t>{7});
  EXPECT_TRUE(killer_.Clear(Within(100ms), 9));
  EXPECT_EQ(killer_.GetStats().attempts, 3u);
}

TEST_F(KillerTest, IdsOfARestartedServerAreNotKilled) {
  server_.Set("connecting to 127.0.0.1:3306: connection refused", false);
  killer_.Abandoned(500);
  ASSERT_FALSE(killer_.Clear(Within(1000ms), 600));
  // The server came back and counts its connections from the start again:
  // id 500, at or above the new connection's 12, ended with the old server
  // and may now name somebody else's connection.
  server_.Set("", false);
  EXPECT_TRUE(killer_.Clear(Within(100ms), 12));
  EXPECT_TRUE(server_.Killed().empty());
}

TEST_F(KillerTest, StuckKillIsWaitedForUnderTheCallersTokenAloneAndCounted) {
  // A kill held where its token does not reach, as in a name lookup.
  server_.Set("", true, false);
  auto k = std::make_unique<Killer>(server_.Fn(), 100ms);
  k->Abandoned(3);
  k->Abandoned(4);  // the attempt under way takes it along; no second one starts

  auto start = Clock::now();
  auto cleared = k->Clear(Within(500ms), 10);
  auto took = Clock::now() - start;
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "KILL QUERY 3: context deadline exceeded");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  // Past its limit and still running: counted once, however often asked.
  EXPECT_EQ(k->GetStats().stuck, 1u);
  EXPECT_FALSE(k->Clear(Within(50ms), 10));
  auto stats = k->GetStats();
  EXPECT_EQ(stats.stuck, 1u);
  EXPECT_EQ(stats.attempts, 1u);

  // Destroying it waits for no stuck attempt.
  start = Clock::now();
  k.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  server_.Set("", false);
  for (int i = 0; i < 200; i++) {
    if (server_.Killed().size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  // The abandoned attempt ends on its own, and only one ever ran at once.
  EXPECT_EQ(server_.Killed(), (std::vector<uint64_t>{3, 4}));
  std::lock_guard lock(server_.mu);
  EXPECT_EQ(server_.mostInFlight, 1);
}

TEST_F(KillerTest, DestroyingItLetsAKillUnderWayFinishWithinItsLimit) {
  server_.Set("", true, true);
  auto k = std::make_unique<Killer>(server_.Fn(), 300ms);
  k->Abandoned(8);
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    server_.Set("", false);
  });
  k.reset();
  release.join();
  EXPECT_EQ(server_.Killed(), std::vector<uint64_t>{8});
}

}  // namespace
}  // namespace zelvora::collectors::mysql
