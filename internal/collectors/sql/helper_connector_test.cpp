#include "internal/collectors/sql/helper_connector.h"
#include "tests/support/token_call.h"
#include "tests/support/threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

namespace zelvora::sqlpool {
namespace {

using namespace std::chrono_literals;
using cancel::Clock;
using cancel::Token;

// What the inner connector saw and made, shared with its connections.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;  // the gate: Connect blocks until the test opens it
  int calls = 0;          // Connect calls begun
  int inside = 0;         // Connect calls not yet returned
  int maxInside = 0;
  int live = 0;           // connections made and not yet closed

  void Answer() {
    {
      std::lock_guard lock(mu);
      answered = true;
    }
    cv.notify_all();
  }
  // Waits up to `limit` for `pred` (called under mu).
  bool WaitFor(const std::function<bool()>& pred, Clock::duration limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

class CountedConn : public Conn {
 public:
  explicit CountedConn(std::shared_ptr<Lookup> l) : l_(std::move(l)) {}
  ~CountedConn() override {
    {
      std::lock_guard lock(l_->mu);
      l_->live--;
    }
    l_->cv.notify_all();
  }
  Status Query(const Token&, std::string_view) override { return {}; }
  Result<bool> NextRow(const Token&, std::vector<Value>&) override { return false; }
  bool Reusable() const override { return true; }

 private:
  std::shared_ptr<Lookup> l_;
};

// Blocks in Connect, deaf to its token, until the gate opens, as a name
// lookup against a DNS server that never answers does; then makes a
// connection whatever the token says, the worst an inner connector can do.
class StuckConnector : public Connector {
 public:
  explicit StuckConnector(std::shared_ptr<Lookup> l) : l_(std::move(l)) {}
  Result<std::unique_ptr<Conn>> Connect(const Token&) override {
    std::unique_lock lock(l_->mu);
    l_->calls++;
    l_->inside++;
    l_->maxInside = std::max(l_->maxInside, l_->inside);
    l_->cv.notify_all();
    l_->cv.wait(lock, [&] { return l_->answered; });
    l_->inside--;
    l_->live++;
    lock.unlock();
    l_->cv.notify_all();
    return std::unique_ptr<Conn>(std::make_unique<CountedConn>(l_));
  }

 private:
  std::shared_ptr<Lookup> l_;
};

// A HelperConnector over a StuckConnector. Going away, it lets a stuck
// helper end, so no case leaves one running into the next.
struct Rig {
  explicit Rig(HelperConnector::StepFn step = {}) : lookup(std::make_shared<Lookup>()) {
    auto stuck = std::make_shared<StuckConnector>(lookup);
    inner = stuck;
    connector = std::make_unique<HelperConnector>(std::move(stuck), std::move(step));
  }
  ~Rig() {
    lookup->Answer();
    connector.reset();
    EXPECT_TRUE(lookup->WaitFor([&] { return lookup->inside == 0 && lookup->live == 0; }));
  }
  Result<std::unique_ptr<Conn>> Connect(Clock::duration timeout) {
    return connector->Connect(Token::WithTimeout(Token::Root(), timeout));
  }

  std::shared_ptr<Lookup> lookup;
  std::weak_ptr<Connector> inner;
  std::unique_ptr<HelperConnector> connector;
};

TEST(HelperConnectorTest, CallerLeavesAHungConnectAtItsDeadlineOrAtOnceOnCancellation) {
  struct Case {
    std::string name;
    Clock::duration timeout;      // the caller's deadline
    Clock::duration cancelAfter;  // zero: never cancelled
    std::string step;             // what the inner connector says it is doing; empty: it says nothing
    std::string want;
    Clock::duration wantAtLeast;
  };
  const std::vector<Case> cases = {
      {"deadline", 300ms, 0ms, "", "context deadline exceeded", 290ms},
      {"cancelled long before the deadline", 30s, 200ms, "", "context canceled", 190ms},
      {"deadline in a named step", 300ms, 0ms, "lookup db.example", "lookup db.example: context deadline exceeded",
       290ms},
      {"cancelled in a named step", 30s, 200ms, "lookup db.example", "lookup db.example: context canceled", 190ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.step.empty() ? HelperConnector::StepFn{} : [step = c.step] { return step; });
    auto [got, took] = testsupport::CallUnderToken(c.timeout, c.cancelAfter,
                                                   [&](const Token& token) { return r.connector->Connect(token); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_GE(took, c.wantAtLeast);
    EXPECT_LT(took, c.wantAtLeast + 1s);
    std::lock_guard lock(r.lookup->mu);
    EXPECT_EQ(r.lookup->inside, 1) << "the helper is still inside the hung call";
  }
}

TEST(HelperConnectorTest, LaterCallersWaitForAStuckHelperInsteadOfStartingAnother) {
  Rig r([] { return std::string("lookup db.example"); });
  auto first = r.Connect(200ms);
  ASSERT_FALSE(first.has_value());

  // Each later caller waits for the abandoned helper until its own deadline.
  size_t threads = testsupport::ThreadCount();
  for (int i = 0; i < 3; i++) {
    auto start = Clock::now();
    auto later = r.Connect(200ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(later.has_value());
    // What held it up was the earlier caller's lookup.
    EXPECT_EQ(later.error().message, "lookup db.example: context deadline exceeded");
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1200ms);
  }
  EXPECT_EQ(testsupport::ThreadsSettledAt(threads), threads) << "a later caller started a thread";
  {
    std::lock_guard lock(r.lookup->mu);
    EXPECT_EQ(r.lookup->calls, 1);
  }

  // The lookup ends: the abandoned helper closes the connection it made, and
  // the next caller opens a fresh one through a new helper.
  r.lookup->Answer();
  ASSERT_TRUE(r.lookup->WaitFor([&] { return r.lookup->inside == 0 && r.lookup->live == 0; }));
  auto next = r.Connect(2s);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  std::lock_guard lock(r.lookup->mu);
  EXPECT_EQ(r.lookup->calls, 2);
  EXPECT_EQ(r.lookup->live, 1);
}

TEST(HelperConnectorTest, ConcurrentCallersOpenOneAtATime) {
  Rig r;
  std::vector<Result<std::unique_ptr<Conn>>> got;
  for (int i = 0; i < 3; i++) got.emplace_back(Err("not run"));
  std::vector<std::thread> callers;
  for (auto& g : got) {
    callers.emplace_back([&] { g = r.Connect(5s); });
  }
  // All three are waiting, with one helper inside the inner connector.
  ASSERT_TRUE(r.lookup->WaitFor([&] { return r.lookup->calls == 1; }));
  std::this_thread::sleep_for(100ms);
  r.lookup->Answer();
  for (auto& t : callers) t.join();
  for (auto& g : got) EXPECT_TRUE(g.has_value()) << g.error().message;
  std::lock_guard lock(r.lookup->mu);
  EXPECT_EQ(r.lookup->calls, 3);
  EXPECT_EQ(r.lookup->maxInside, 1);
  EXPECT_EQ(r.lookup->live, 3);
}

TEST(HelperConnectorTest, SuccessfulOpenHandsOverTheConnectionAndLeavesNoThread) {
  Rig r;
  r.lookup->Answer();
  size_t threads = testsupport::ThreadBaseline();
  for (int i = 0; i < 3; i++) {
    auto got = r.Connect(2s);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(testsupport::ThreadsSettledAt(threads), threads);
  }
  std::lock_guard lock(r.lookup->mu);
  EXPECT_EQ(r.lookup->live, 0) << "each connection is closed when the caller drops it";
  EXPECT_EQ(r.lookup->calls, 3);
}

TEST(HelperConnectorTest, DestroyingTheConnectorWaitsForNoHelperAndTheHelperCleansUpAlone) {
  Rig r;
  auto got = r.Connect(100ms);
  ASSERT_FALSE(got.has_value());

  // Should destruction wait for the helper, it would wait for this answer.
  std::thread answerer([l = r.lookup] {
    std::this_thread::sleep_for(2s);
    l->Answer();
  });
  auto start = Clock::now();
  r.connector.reset();
  auto took = Clock::now() - start;
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(r.inner.expired()) << "the helper still holds the inner connector";

  answerer.join();
  ASSERT_TRUE(r.lookup->WaitFor([&] { return r.lookup->inside == 0 && r.lookup->live == 0; }));
  // The helper let go of everything it held once it was done.
  auto released = Clock::now() + 5s;
  while (!r.inner.expired() && Clock::now() < released) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(r.inner.expired());
  std::lock_guard lock(r.lookup->mu);
  EXPECT_EQ(r.lookup->calls, 1);
}

}  // namespace
}  // namespace zelvora::sqlpool
