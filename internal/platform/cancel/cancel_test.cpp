/*
 * Exercises tokens, the ticker and descriptor waits against the real steady clock. Cancellation
 * often comes from a second thread after a short sleep while the test thread blocks; an upper
 * bound far below the requested wait shows that the wait was cut short, and a lower bound shows
 * that it really blocked. The threads capture locals by reference, so they are joined before those
 * locals go away.
 */
#include "internal/platform/cancel/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace zelvora::cancel {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, CancelFromAnotherThreadWakesWaiterAndIsIdempotent) {
  Token root = Token::Root();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_EQ(root.Reason(), "");
  // The sleep gives the waiter time to block first. Should the cancellation win the race anyway,
  // WaitFor sees the flag before sleeping and the test still passes.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    root.Cancel();
    root.Cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(root.WaitFor(30s));
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  EXPECT_TRUE(root.Cancelled());
  EXPECT_EQ(root.Reason(), "context canceled");
}

TEST(CancelTest, WaitTimesOutWithoutCancellation) {
  Token root = Token::Root();
  // False here means the bound of the call was reached while the token stayed live, as a root has
  // no deadline that could end it.
  EXPECT_FALSE(root.WaitFor(20ms));
  EXPECT_FALSE(root.Cancelled());
}

TEST(CancelTest, DeadlineEndsTheTokenAndBoundsWaits) {
  Token root = Token::Root();
  Token d = Token::WithTimeout(root, 50ms);
  EXPECT_FALSE(d.Cancelled());
  EXPECT_GT(d.Remaining(10s), 0s);
  EXPECT_LE(d.Remaining(10s), 50ms);
  // With a cap below the time left, the cap is returned: min(about 50 ms, 1 ms) is 1 ms.
  EXPECT_EQ(d.Remaining(1ms), 1ms);
  auto start = Clock::now();
  EXPECT_TRUE(d.WaitFor(30s));  // wakes at the deadline, not after 30 s
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(d.Cancelled());
  EXPECT_EQ(d.Reason(), "context deadline exceeded");
  EXPECT_EQ(d.Remaining(10s), 0s);
  EXPECT_FALSE(root.Cancelled()) << "a child's deadline must not end its parent";
}

TEST(SaturatingAddTest, SumsBeyondTheClocksRangeStopAtItsEnds) {
  using TP = Clock::time_point;
  using D = Clock::duration;
  const TP now = Clock::now();
  struct Case {
    const char* name;
    TP t;
    D d;
    TP want;
  };
  // With nanosecond ticks a 64-bit count ends near 2562047.79 h. So 2562047h added to zero still
  // fits, while added to 1h it would need 2562048 h and is held at max(). The last two rows join
  // opposite extremes, whose sum is -1 tick, and must not be clamped.
  const Case cases[] = {
      {"zero leaves the time as it is", now, D::zero(), now},
      {"an ordinary timeout", now, 5s, now + 5s},
      {"an ordinary step back", now, -5s, now - 5s},
      {"the longest timeout from now", now, D::max(), TP::max()},
      {"2562047h still fits from the clock's start", TP(), 2562047h, TP(2562047h)},
      {"2562047h from an hour later does not", TP(1h), 2562047h, TP::max()},
      {"landing exactly on the end", TP::max() - 1s, 1s, TP::max()},
      {"one tick past the end", TP::max() - 1s, 1s + D(1), TP::max()},
      {"already at the end", TP::max(), 1ns, TP::max()},
      {"the longest step back from the start", TP::min() + 1s, -2s, TP::min()},
      {"the most negative duration, a second before the clock's start", TP(-1s), D::min(), TP::min()},
      {"a long way that stays inside", TP::min(), D::max(), TP(D::min() + D::max())},
      {"back from the end stays inside", TP::max(), D::min(), TP(D::max() + D::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tick counts are compared, so a failure prints both sides as integers.
    EXPECT_EQ(SaturatingAdd(c.t, c.d).time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

TEST(CancelTest, LongestTimeoutMeansNoDeadlineRatherThanOneInThePast) {
  Token root = Token::Root();
  Token t = Token::WithTimeout(root, Clock::duration::max());
  EXPECT_FALSE(t.Cancelled());
  EXPECT_EQ(t.Reason(), "");
  // The deadline is still present, held at time_point::max(), so code that asks for it gets a
  // far-off time and not an empty optional.
  ASSERT_TRUE(t.Deadline().has_value());
  EXPECT_GT(*t.Deadline(), Clock::now() + 24h);
  EXPECT_EQ(t.Remaining(10s), 10s);

  // A wait with the longest bound still waits, and ends with cancellation.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    root.Cancel();
  });
  // Both the token's deadline and the bound of this wait are max(), so only the cancellation of
  // the parent can end it.
  EXPECT_TRUE(t.WaitFor(Clock::duration::max()));
  canceller.join();
  EXPECT_EQ(t.Reason(), "context canceled");
}

TEST(CancelTest, ParentCancellationReachesChildrenNotTheOtherWay) {
  Token root = Token::Root();
  Token child = Token::Child(root);
  Token grandchild = Token::WithTimeout(child, 1h);
  // Cancelling the middle token runs the callback the grandchild registered in it; the root holds
  // no link that leads back up.
  child.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());

  Token root2 = Token::Root();
  Token c2 = Token::WithTimeout(root2, 1h);
  root2.Cancel();
  EXPECT_TRUE(c2.Cancelled());
  // The hour has not run out, so the reason must name the cancellation although the token also
  // carries a deadline.
  EXPECT_EQ(c2.Reason(), "context canceled");

  Token cancelled = Token::Root();
  cancelled.Cancel();
  EXPECT_TRUE(Token::Child(cancelled).Cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelTest, ChildInheritsEarlierParentDeadline) {
  Token root = Token::Root();
  Token outer = Token::WithTimeout(root, 100ms);
  Token inner = Token::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  // Exact equality holds because the inner token copies the outer deadline when min() picks it
  // over its own, an hour away; nothing is computed again from the clock.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
}

TEST(CancelTest, CallbacksRunOnceAndNotAfterTheirRegistrationEnds) {
  Token root = Token::Root();
  std::atomic<int> kept{0}, dropped{0};
  // The handle must stay in a named variable until the cancellation: dropping it unregisters the
  // callback, which is what happens to the one in the block below.
  auto keep = root.OnCancel([&] { kept++; });
  { auto drop = root.OnCancel([&] { dropped++; }); }
  root.Cancel();
  root.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Nothing is registered in this case, so the handle comes back empty and its destruction has
  // nothing to remove.
  auto after = root.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

// Each round lets four threads derive a child and wait while three others cancel the root. A child
// may be made before, during or after the cancellation; in each order it must end cancelled,
// either through its callback or because registering on a cancelled parent runs it at once. That
// is why the count must be exactly 4.
TEST(CancelTest, ManyThreadsCancelAndWaitWithoutRace) {
  for (int round = 0; round < 20; round++) {
    Token root = Token::Root();
    std::vector<std::thread> threads;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        Token c = Token::WithTimeout(root, 1h);
        if (c.WaitFor(30s)) woke++;
      });
    }
    for (int i = 0; i < 3; i++) threads.emplace_back([&] { root.Cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke, 4);
  }
}

}  // namespace
}  // namespace zelvora::cancel

#include "internal/platform/cancel/ticker.h"

namespace zelvora::cancel {
namespace {

TEST(TickerTest, OverrunKeepsOnePendingTickAndDropsTheRest) {
  Token root = Token::Root();
  auto start = Clock::now();
  // The grid points are 100, 200, 300 ms and so on from start. The first Next returns at about 100
  // ms and the sleep ends near 450 ms, past 200, 300 and 400. The second call returns at once and
  // moves the next tick to 500 ms, so the third has to wait about 50 ms.
  Ticker ticker(100ms, start);
  ASSERT_TRUE(ticker.Next(root));
  EXPECT_GE(Clock::now() - start, 100ms);
  // Busy past three more grid points: one tick is pending, the others dropped.
  std::this_thread::sleep_for(350ms);
  auto before = Clock::now();
  ASSERT_TRUE(ticker.Next(root));
  EXPECT_LT(Clock::now() - before, 50ms) << "the pending tick fires at once";
  before = Clock::now();
  ASSERT_TRUE(ticker.Next(root));
  EXPECT_GT(Clock::now() - before, 20ms) << "no second pending tick";
}

TEST(TickerTest, CancellationEndsTheWaitAndBeatsAPendingTick) {
  Token root = Token::Root();
  Ticker ticker(1h);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    root.Cancel();
  });
  EXPECT_FALSE(ticker.Next(root));
  t.join();
  // Made as if started a second ago with a 1 ms period, so many ticks are overdue. Next skips past
  // them and then returns false, because the token has ended.
  Ticker overdue(1ms, Clock::now() - 1s);
  EXPECT_FALSE(overdue.Next(root));
}

}  // namespace
}  // namespace zelvora::cancel

#include <unistd.h>

#include "internal/platform/cancel/wait.h"

namespace zelvora::cancel {
namespace {

// A pipe nobody writes to unless the test says so.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(WaitFdTest, EndsOnDataOnTheLimitOnTheDeadlineAndAtOnceOnCancellation) {
  Pipe idle;
  Pipe ready;
  ASSERT_EQ(::write(ready.fds[1], "x", 1), 1);
  Token root = Token::Root();
  EXPECT_EQ(WaitFd(ready.fds[0], POLLIN, root), Wait::kReady);
  // The limit of the call is the only one here, so reaching it is kTimeout; in the next wait the
  // token's own deadline is the nearer limit and gives kDeadline.
  EXPECT_EQ(WaitFd(idle.fds[0], POLLIN, root, Clock::now() + 20ms), Wait::kTimeout);
  auto short_ = Token::WithTimeout(root, 20ms);
  EXPECT_EQ(WaitFd(idle.fds[0], POLLIN, short_), Wait::kDeadline);
  EXPECT_EQ(WaitText(Wait::kDeadline, short_), "context deadline exceeded");

  // A child of a token cancelled from elsewhere, waiting with no limit at all.
  auto child = Token::WithTimeout(root, 1h);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    root.Cancel();
  });
  const auto start = Clock::now();
  // Cancelling the root runs the child's callback, which writes to the child's wake descriptor and
  // ends the poll.
  EXPECT_EQ(WaitFd(idle.fds[0], POLLIN, child), Wait::kCancelled);
  EXPECT_LT(Clock::now() - start, 30s) << "the wait never noticed the cancellation";
  stopper.join();
  // WaitFd checks the token before it polls, so the byte still in the pipe is not reported.
  EXPECT_EQ(WaitFd(ready.fds[0], POLLIN, child), Wait::kCancelled) << "an ended token wins over ready data";
}

// How a token ended, as its enum, its words, and what a wait on a ready
// descriptor makes of it: the wait decides on the enum, and the words must
// stay the ones the log has always printed.
TEST(TokenEndTest, EachWayOfEndingGivesItsKindItsWordsAndItsWait) {
  // A deadline already behind the clock ends a token from the start, so these cases need no
  // sleeping.
  const auto past = Clock::now() - 1s;
  struct Case {
    const char* name;
    std::function<Token()> make;
    End want;
    const char* words;
    Wait wait;
  };
  // Two rows fix the order of precedence: a token both cancelled and past its deadline reports the
  // cancellation. The last row has no cancellation at all: a passed deadline runs no callback, so
  // the child ends only through the deadline it copied from its parent.
  const Case cases[] = {
      {"live", [] { return Token::Root(); }, End::kLive, "", Wait::kReady},
      {"cancelled",
       [] {
         auto t = Token::Root();
         t.Cancel();
         return t;
       },
       End::kCancelled, "context canceled", Wait::kCancelled},
      {"deadline passed", [&] { return Token::WithDeadline(Token::Root(), past); }, End::kDeadline,
       "context deadline exceeded", Wait::kDeadline},
      {"cancelled after its deadline passed",
       [&] {
         auto t = Token::WithDeadline(Token::Root(), past);
         t.Cancel();
         return t;
       },
       End::kCancelled, "context canceled", Wait::kCancelled},
      {"a long timeout under a cancelled parent",
       [] {
         auto root = Token::Root();
         root.Cancel();
         return Token::WithTimeout(root, 1h);
       },
       End::kCancelled, "context canceled", Wait::kCancelled},
      {"a child under a parent whose deadline passed",
       [&] { return Token::Child(Token::WithDeadline(Token::Root(), past)); }, End::kDeadline,
       "context deadline exceeded", Wait::kDeadline},
  };
  // The pipe holds a byte throughout and WaitFd does not read it, so one pipe serves each case and
  // a result other than kReady can only come from the token.
  Pipe ready;
  ASSERT_EQ(::write(ready.fds[1], "x", 1), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Token t = c.make();
    EXPECT_EQ(t.Ended(), c.want);
    EXPECT_EQ(EndText(t.Ended()), c.words);
    EXPECT_EQ(t.Reason(), c.words);
    EXPECT_EQ(t.Cancelled(), c.want != End::kLive);
    EXPECT_EQ(WaitFd(ready.fds[0], POLLIN, t), c.wait);
    // The live case is left out because WaitText has no words for kReady: with a token that has
    // not ended it would fall through to "poll failed".
    if (c.wait != Wait::kReady) {
      EXPECT_EQ(WaitText(c.wait, t), c.words);
    }
  }
}

}  // namespace
}  // namespace zelvora::cancel
