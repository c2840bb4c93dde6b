#include "internal/collectors/sql/sqlpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace zelvora::sqlpool {
namespace {

using namespace std::chrono_literals;
using cancel::Clock;
using cancel::Token;

// What the fake server does with one statement text.
struct Script {
  std::vector<std::vector<Value>> rows;
  std::optional<std::string> error;           // the statement fails before any row
  std::optional<std::string> errorAfterRows;  // the stream breaks after the rows
  bool breaksConn = false;                    // the failure leaves the connection unusable
  Clock::duration delay{};                    // the server holds the answer this long
};

using RowList = std::vector<std::vector<Value>>;

Script RowsOf(RowList rows) {
  Script s;
  s.rows = std::move(rows);
  return s;
}
Script Failing(std::string error, bool breaks = false) {
  Script s;
  s.error = std::move(error);
  s.breaksConn = breaks;
  return s;
}
Script RowsThenError(RowList rows, std::string error, bool breaks = false) {
  Script s;
  s.rows = std::move(rows);
  s.errorAfterRows = std::move(error);
  s.breaksConn = breaks;
  return s;
}
Script Held(Clock::duration delay) {
  Script s;
  s.rows = {{"1"}};
  s.delay = delay;
  return s;
}

// Shared by every fake connection of one test: the statements it knows and
// counters of what the pool did with connections.
struct FakeServer {
  std::mutex mu;
  std::map<std::string, Script, std::less<>> scripts;
  Clock::duration connectDelay{};
  Clock::duration closeDelay{};  // a close that takes a while, as one talking to its peer does
  bool failConnect = false;
  int generation = 0;  // bumping it kills every connection made before
  int live = 0;
  int maxLive = 0;
  int connects = 0;

  Script ScriptFor(std::string_view stmt) {
    std::lock_guard lock(mu);
    auto it = scripts.find(stmt);
    if (it == scripts.end()) return Failing("unknown statement");
    return it->second;
  }
};

class FakeConn : public Conn {
 public:
  FakeConn(std::shared_ptr<FakeServer> srv, int generation) : srv_(std::move(srv)), generation_(generation) {
    std::lock_guard lock(srv_->mu);
    srv_->live++;
    srv_->maxLive = std::max(srv_->maxLive, srv_->live);
  }
  ~FakeConn() override {
    Clock::duration delay;
    {
      std::lock_guard lock(srv_->mu);
      delay = srv_->closeDelay;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(srv_->mu);
    srv_->live--;
  }

  Status Query(const Token& token, std::string_view statement) override {
    if (token.Cancelled()) return Err(token.Reason());
    Script s = srv_->ScriptFor(statement);
    if (s.delay > Clock::duration::zero() && token.WaitFor(s.delay)) {
      broken_ = true;
      return Err(token.Reason());
    }
    if (s.error) {
      broken_ = s.breaksConn;
      return Err(*s.error);
    }
    pending_ = std::move(s.rows);
    next_ = 0;
    tailError_ = s.errorAfterRows;
    tailBreaks_ = s.breaksConn;
    return {};
  }

  Result<bool> NextRow(const Token& token, std::vector<Value>& row) override {
    if (token.Cancelled()) {
      broken_ = true;
      return Err(token.Reason());
    }
    if (next_ < pending_.size()) {
      row = pending_[next_++];
      return true;
    }
    if (tailError_) {
      broken_ = tailBreaks_;
      return Err(*std::exchange(tailError_, std::nullopt));
    }
    return false;
  }

  bool Reusable() const override { return !broken_; }

  bool Alive() override {
    std::lock_guard lock(srv_->mu);
    return srv_->generation == generation_;
  }

 private:
  std::shared_ptr<FakeServer> srv_;
  int generation_;
  bool broken_ = false;
  std::vector<std::vector<Value>> pending_;
  size_t next_ = 0;
  std::optional<std::string> tailError_;
  bool tailBreaks_ = false;
};

class FakeConnector : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeServer> srv) : srv_(std::move(srv)) {}
  Result<std::unique_ptr<Conn>> Connect(const Token& token) override {
    Clock::duration delay;
    int generation;
    {
      std::lock_guard lock(srv_->mu);
      if (srv_->failConnect) return Err("connection refused");
      delay = srv_->connectDelay;
      generation = srv_->generation;
    }
    if (delay > Clock::duration::zero() && token.WaitFor(delay)) return Err(token.Reason());
    {
      std::lock_guard lock(srv_->mu);
      srv_->connects++;
    }
    return std::make_unique<FakeConn>(srv_, generation);
  }

 private:
  std::shared_ptr<FakeServer> srv_;
};

class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_shared<FakeServer>();
    srv_->scripts["one"] = RowsOf({{"1"}});
    srv_->scripts["pair"] = RowsOf({{"5", "100"}});
    srv_->scripts["many"] = RowsOf({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    srv_->scripts["slow"] = Held(10s);
  }
  std::unique_ptr<Pool> NewPool(int maxOpen = 2, int maxIdle = 1, std::chrono::nanoseconds life = 300s) {
    auto p = std::make_unique<Pool>(std::make_unique<FakeConnector>(srv_));
    p->SetMaxOpen(maxOpen);
    p->SetMaxIdle(maxIdle);
    p->SetMaxLifetime(life);
    return p;
  }
  static Token Within(Clock::duration d) { return Token::WithTimeout(Token::Root(), d); }
  int Live() {
    std::lock_guard lock(srv_->mu);
    return srv_->live;
  }

  std::shared_ptr<FakeServer> srv_;
};

TEST_F(PoolTest, SequentialStatementsShareOneConnection) {
  auto pool = NewPool();
  for (int i = 0; i < 5; i++) {
    auto v = pool->QueryUint64(Within(3s), "one");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 1u);
  }
  auto st = pool->GetStats();
  EXPECT_EQ(st.opened, 1u);
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(Live(), 1);
}

TEST_F(PoolTest, OpenLimitMakesTheThirdCallerWaitNoLongerThanItsDeadline) {
  auto pool = NewPool(2, 1);
  auto a = pool->Query(Within(3s), "many");
  auto b = pool->Query(Within(3s), "many");
  ASSERT_TRUE(a && b);
  auto start = Clock::now();
  auto c = pool->Query(Within(100ms), "one");
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "context deadline exceeded");
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(pool->GetStats().waiting, 0) << "a caller that gave up must leave the queue";

  a->Close();
  b->Close();
  auto st = pool->GetStats();
  EXPECT_EQ(st.open, 1) << "only one connection may stay idle";
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.closed, 1u);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(srv_->maxLive, 2);
}

TEST_F(PoolTest, WaitingCallerReceivesTheConnectionFreedFirst) {
  auto pool = NewPool(1, 1);
  auto held = pool->Query(Within(3s), "many");
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    while (pool->GetStats().waiting == 0) std::this_thread::sleep_for(1ms);
    held->Close();
  });
  auto v = pool->QueryUint64(Within(5s), "one");
  releaser.join();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(pool->GetStats().opened, 1u) << "the freed connection is handed over, not a new one made";
}

TEST_F(PoolTest, ExplicitCancellationWakesAWaitingCaller) {
  auto pool = NewPool(1, 1);
  auto held = pool->Query(Within(3s), "many");
  ASSERT_TRUE(held);
  Token t = Token::Root();
  std::thread canceller([&] {
    while (pool->GetStats().waiting == 0) std::this_thread::sleep_for(1ms);
    t.Cancel();
  });
  auto start = Clock::now();
  auto r = pool->Query(t, "one");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(PoolTest, FailedStatementsKeepOrDiscardTheirConnection) {
  srv_->scripts["syntax"] = Failing("syntax error");
  srv_->scripts["reset"] = Failing("connection reset", true);
  srv_->scripts["tail"] = RowsThenError({{"1"}}, "division by zero");
  srv_->scripts["tailbreak"] = RowsThenError({{"1"}}, "unexpected EOF", true);
  struct Case {
    std::string name;
    std::string stmt;
    bool wantReuse;
  };
  const std::vector<Case> cases = {
      {"statement error on a healthy connection", "syntax", true},
      {"broken connection", "reset", false},
      {"error after rows, connection fine", "tail", true},
      {"stream broken after rows", "tailbreak", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewPool();
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    auto rows = pool->Query(Within(3s), c.stmt);
    if (rows) {
      while (rows->Next()) {
      }
      EXPECT_FALSE(rows->Err()) << "the error ends the rows early";
      rows->Close();
    }
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    EXPECT_EQ(pool->GetStats().opened, c.wantReuse ? 1u : 2u);
    EXPECT_EQ(pool->GetStats().open, 1);
  }
}

TEST_F(PoolTest, StatementHeldPastTheDeadlineIsCutAndItsConnectionDiscarded) {
  auto pool = NewPool();
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  auto start = Clock::now();
  auto r = pool->QueryUint64(Within(150ms), "slow");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool->GetStats().open, 0);
  EXPECT_EQ(Live(), 0);
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  EXPECT_EQ(pool->GetStats().opened, 2u);
}

TEST_F(PoolTest, LaterStatementsOfAnExpiredTokenFailAtOnce) {
  auto pool = NewPool();
  Token t = Within(50ms);
  ASSERT_TRUE(pool->QueryUint64(t, "one"));
  std::this_thread::sleep_for(80ms);
  auto r = pool->QueryUint64(t, "one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_EQ(pool->GetStats().idle, 1) << "a statement that never started leaves the idle connection alone";
}

TEST_F(PoolTest, ConnectionsRetireByAgeAndIdleTime) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds life;
    std::chrono::nanoseconds idleTime;
    Clock::duration pause;
    uint64_t wantOpened;
  };
  const std::vector<Case> cases = {
      {"young connection reused", 10s, 0s, 0ms, 1},
      {"aged connection replaced", 60ms, 0s, 100ms, 2},
      {"idle too long replaced", 0s, 60ms, 100ms, 2},
      {"no limits, reused", 0s, 0s, 100ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewPool(2, 1, c.life);
    pool->SetMaxIdleTime(c.idleTime);
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    std::this_thread::sleep_for(c.pause);
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    auto st = pool->GetStats();
    EXPECT_EQ(st.opened, c.wantOpened);
    EXPECT_EQ(st.open, 1);
    EXPECT_EQ(Live(), 1);
  }
}

TEST_F(PoolTest, ConnectionThatAgesWhileInUseIsClosedOnReturn) {
  auto pool = NewPool(2, 1, 50ms);
  auto rows = pool->Query(Within(3s), "many");
  ASSERT_TRUE(rows);
  std::this_thread::sleep_for(80ms);
  rows->Close();
  EXPECT_EQ(pool->GetStats().open, 0);
  EXPECT_EQ(Live(), 0);
}

TEST_F(PoolTest, DeadIdleConnectionIsReplacedWithoutFailingTheStatement) {
  auto pool = NewPool();
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  {
    std::lock_guard lock(srv_->mu);
    srv_->generation++;  // the server restarted
  }
  auto v = pool->QueryUint64(Within(3s), "one");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(pool->GetStats().opened, 2u);
  EXPECT_EQ(Live(), 1);
}

TEST_F(PoolTest, FailedConnectFreesItsSlot) {
  auto pool = NewPool(1, 1);
  srv_->failConnect = true;
  for (int i = 0; i < 3; i++) {
    auto r = pool->QueryUint64(Within(3s), "one");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection refused");
  }
  EXPECT_EQ(pool->GetStats().open, 0);
  srv_->failConnect = false;
  EXPECT_TRUE(pool->QueryUint64(Within(3s), "one"));
}

TEST_F(PoolTest, ConnectingIsBoundedByTheDeadline) {
  srv_->connectDelay = 10s;
  auto pool = NewPool();
  auto start = Clock::now();
  auto r = pool->QueryUint64(Within(100ms), "one");
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(PoolTest, CloseEndsIdleConnectionsWaitersAndLaterStatements) {
  auto pool = NewPool(1, 1);
  auto held = pool->Query(Within(10s), "many");
  ASSERT_TRUE(held);
  std::optional<Result<uint64_t>> waited;
  std::thread waiter([&] { waited = pool->QueryUint64(Token::Root(), "one"); });
  while (pool->GetStats().waiting == 0) std::this_thread::sleep_for(1ms);
  pool->Close();
  waiter.join();
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().message, "sql: database is closed");

  EXPECT_EQ(Live(), 1) << "a connection in use is left to its user";
  held->Close();
  EXPECT_EQ(Live(), 0) << "and closed when returned";
  auto r = pool->QueryUint64(Within(1s), "one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: database is closed");
  EXPECT_EQ(srv_->connects, 1);
}

TEST_F(PoolTest, RowsMayOutliveThePool) {
  auto pool = NewPool();
  auto rows = pool->Query(Within(3s), "many");
  ASSERT_TRUE(rows);
  pool.reset();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Row()[0], "a");
  rows->Close();
  EXPECT_EQ(Live(), 0);
}

TEST_F(PoolTest, RowsClosedEarlyAreDrainedAndTheConnectionReused) {
  auto pool = NewPool();
  {
    auto rows = pool->Query(Within(3s), "many");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
  }  // destroyed with two rows unread
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  EXPECT_EQ(pool->GetStats().opened, 1u);
}

TEST_F(PoolTest, RowIterationScansTextAndReportsAnEarlyEnd) {
  srv_->scripts["broken"] = RowsThenError({{"a", "1"}}, "server closed the connection", true);
  auto pool = NewPool();
  struct Case {
    std::string stmt;
    std::vector<std::string> wantFirsts;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"many", {"a", "b", "c"}, ""},
      {"broken", {"a"}, "server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    auto rows = pool->Query(Within(3s), c.stmt);
    ASSERT_TRUE(rows);
    std::vector<std::string> firsts;
    std::string cols[2];
    while (rows->Next()) {
      ASSERT_TRUE(rows->Scan(cols));
      firsts.push_back(cols[0]);
    }
    EXPECT_EQ(firsts, c.wantFirsts);
    auto err = rows->Err();
    EXPECT_EQ(err ? "" : err.error().message, c.wantErr);
  }
}

TEST_F(PoolTest, ScanRefusesNullAndColumnCountMismatch) {
  srv_->scripts["null"] = RowsOf({{"x", std::nullopt}});
  auto pool = NewPool();
  struct Case {
    std::string stmt;
    size_t want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"pair", 2, ""},
      {"pair", 1, "sql: expected 1 columns, the row has 2"},
      {"pair", 3, "sql: expected 3 columns, the row has 2"},
      {"null", 2, "sql: column 1 is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt + " into " + std::to_string(c.want));
    auto rows = pool->Query(Within(3s), c.stmt);
    ASSERT_TRUE(rows);
    std::vector<std::string> out(c.want);
    EXPECT_FALSE(rows->Scan(out)) << "no current row yet";
    ASSERT_TRUE(rows->Next());
    auto st = rows->Scan(out);
    EXPECT_EQ(st ? "" : st.error().message, c.wantErr);
    EXPECT_EQ(rows->Row()[1].has_value(), c.stmt != "null") << "NULL stays distinguishable";
  }
}

TEST_F(PoolTest, SingleRowUnsignedReadIsStrict) {
  struct Case {
    std::string name;
    Script script;
    std::optional<uint64_t> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"plain", RowsOf({{"42"}}), 42, ""},
      {"largest", RowsOf({{"18446744073709551615"}}), UINT64_MAX, ""},
      {"extra rows ignored", RowsOf({{"7"}, {"8"}}), 7, ""},
      {"overflow", RowsOf({{"18446744073709551616"}}), std::nullopt,
       "sql: converting column 0 value \"18446744073709551616\" to uint64: invalid syntax"},
      {"sign", RowsOf({{"-1"}}), std::nullopt, "sql: converting column 0 value \"-1\" to uint64: invalid syntax"},
      {"plus", RowsOf({{"+1"}}), std::nullopt, "sql: converting column 0 value \"+1\" to uint64: invalid syntax"},
      {"fraction", RowsOf({{"1.0"}}), std::nullopt, "sql: converting column 0 value \"1.0\" to uint64: invalid syntax"},
      {"blank", RowsOf({{" 1"}}), std::nullopt, "sql: converting column 0 value \" 1\" to uint64: invalid syntax"},
      {"empty", RowsOf({{""}}), std::nullopt, "sql: converting column 0 value \"\" to uint64: invalid syntax"},
      {"null", RowsOf({{std::nullopt}}), std::nullopt, "sql: column 0 is NULL"},
      {"no row", RowsOf({}), std::nullopt, "sql: no rows in result set"},
      {"two columns", RowsOf({{"1", "2"}}), std::nullopt, "sql: expected 1 columns, the row has 2"},
      {"statement fails", Failing("permission denied"), std::nullopt, "permission denied"},
      {"stream fails before a row", RowsThenError({}, "lost"), std::nullopt, "lost"},
  };
  auto pool = NewPool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->scripts["q"] = c.script;
    auto v = pool->QueryUint64(Within(3s), "q");
    if (c.want) {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.wantErr);
    }
  }
}

TEST_F(PoolTest, LoweringLimitsClosesSurplusIdleConnections) {
  auto pool = NewPool(0, 5, 0s);
  {
    auto a = pool->Query(Within(3s), "many");
    auto b = pool->Query(Within(3s), "many");
    auto c = pool->Query(Within(3s), "many");
    ASSERT_TRUE(a && b && c);
  }
  EXPECT_EQ(pool->GetStats().idle, 3);
  pool->SetMaxIdle(1);
  EXPECT_EQ(pool->GetStats().idle, 1);
  EXPECT_EQ(Live(), 1);
  pool->SetMaxOpen(0);
  pool->SetMaxIdle(0);
  EXPECT_EQ(Live(), 0);
}

TEST_F(PoolTest, ConcurrentCallersNeverExceedTheOpenLimit) {
  auto pool = NewPool(2, 1);
  {
    // A slot is given up only once its connection is closed: a replacement
    // opened during a slow close would put three connections on the server.
    std::lock_guard lock(srv_->mu);
    srv_->closeDelay = 2ms;
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        auto rows = pool->Query(Within(10s), "many");
        if (!rows) {
          failures++;
          continue;
        }
        while (rows->Next()) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(srv_->maxLive, 2);
  EXPECT_EQ(pool->GetStats().open, 1) << "at rest only the idle connection remains";
}

}  // namespace
}  // namespace zelvora::sqlpool
