/*
 * Checks the Pool against a scripted peer: when a connection is reused, replaced or discarded, and
 * how rows and errors reach the caller. A typical test sets answers on the peer, runs statements
 * through a Pool, then compares the Pool's own counters with the peer's count of live connections,
 * so a leak or a miscount shows as a disagreement. The fixture builds a fresh peer for each test,
 * while table-driven tests may make several pools on the same one. Timing tests keep wide gaps
 * between the deadline, the scripted delay and the accepted limit.
 */
#include "internal/collectors/sql/sqlpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/collectors/sql/scripted_conn.h"

namespace zelvora::sqlpool {
namespace {

using namespace std::chrono_literals;
using cancel::Clock;
using cancel::Token;
using sqltest::Failing;
using sqltest::Held;
using sqltest::RowsOf;
using sqltest::RowsThenError;

class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_shared<sqltest::Peer>();
    peer_->SetAnswer("one", RowsOf({{"1"}}));
    peer_->SetAnswer("pair", RowsOf({{"5", "100"}}));
    peer_->SetAnswer("many", RowsOf({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    // Far longer than the deadline of the test that uses it, so that test can finish quickly only
    // if the token cuts the wait.
    peer_->SetAnswer("slow", Held(10s));
  }
  std::unique_ptr<Pool> NewPool(std::chrono::nanoseconds maxAge = kMaxConnAge) {
    // The connector gets its own shared reference to the peer, so the test can go on changing
    // answers and reading counters while the pool runs.
    return std::make_unique<Pool>(sqltest::Peer::NewConnector(peer_), maxAge);
  }
  static Token Within(Clock::duration d) { return Token::WithTimeout(Token::Root(), d); }
  int Live() const { return peer_->Live(); }

  std::shared_ptr<sqltest::Peer> peer_;
};

// QueryUint64 destroys its Rows before it returns, which puts the connection back in the kept slot
// for the next round. Five statements therefore need one connect.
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

TEST_F(PoolTest, StatementWhileRowsAreOpenRunsOnAShortLivedSecondConnection) {
  auto pool = NewPool();
  auto held = pool->Query(Within(3s), "many");
  ASSERT_TRUE(held && held->Next()) << "the first statement holds its connection, one row read";
  // The kept slot is empty while `held` has the first connection, so this opens a second one,
  // which then takes the slot when its own Rows end.
  auto v = pool->QueryUint64(Within(3s), "one");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, 1u);
  EXPECT_EQ(peer_->MaxLive(), 2);
  EXPECT_EQ(Live(), 2) << "the second one is kept while the first is busy";

  // The first is still readable where it stopped, then given back: only one stays.
  std::string cols[2];
  // Scan reads the row buffered inside Rows, so the statement run in between on the other
  // connection cannot have changed it.
  ASSERT_TRUE(held->Scan(cols));
  EXPECT_EQ(cols[0], "a");
  // Close first reads rows b and c to the end, then finds the slot taken by the second connection
  // and closes the first, hence closed == 1 below.
  held->Close();
  auto st = pool->GetStats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.closed, 1u);
  EXPECT_EQ(Live(), 1);
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  EXPECT_EQ(pool->GetStats().opened, 2u);
}

// A failure may come from Query itself or from a later Next(), and either kind may or may not
// break the connection. The four cases cover each combination, and the connection's Reusable()
// decides the outcome.
TEST_F(PoolTest, FailedStatementsKeepOrDiscardTheirConnection) {
  peer_->SetAnswer("syntax", Failing("syntax error"));
  peer_->SetAnswer("reset", Failing("connection reset", true));
  peer_->SetAnswer("tail", RowsThenError({{"1"}}, "division by zero"));
  peer_->SetAnswer("tailbreak", RowsThenError({{"1"}}, "unexpected EOF", true));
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
    // Puts a connection in the slot first, so opened is 1 before the failing statement and a rise
    // to 2 can only mean that connection was discarded.
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    auto rows = pool->Query(Within(3s), c.stmt);
    // Entered by the two tail cases only; "syntax" and "reset" already fail in Query, which
    // releases the connection itself.
    if (rows) {
      while (rows->Next()) {
      }
      EXPECT_FALSE(rows->Err()) << "the error ends the rows early";
      rows->Close();
    }
    // Reuses the connection if it was kept, leaving opened at 1, or connects again and makes it 2.
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    EXPECT_EQ(pool->GetStats().opened, c.wantReuse ? 1u : 2u);
    EXPECT_EQ(pool->GetStats().open, 1);
  }
}

// The cut wait marks the connection broken, so Query's error path destroys it before returning.
// That is why open and Live() are already 0 without any waiting, and why the next statement needs
// a second connect.
TEST_F(PoolTest, StatementHeldPastTheDeadlineIsCutAndItsConnectionDiscarded) {
  auto pool = NewPool();
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  auto start = Clock::now();
  auto r = pool->QueryUint64(Within(150ms), "slow");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  // Loose enough for a slow machine around the 150ms deadline, yet well below the 10s the answer
  // is held.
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
  // Outlasts the 50ms token. Acquire checks the token before it takes the kept connection out of
  // the slot, so that connection stays idle and untouched.
  std::this_thread::sleep_for(80ms);
  auto r = pool->QueryUint64(t, "one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_EQ(pool->GetStats().idle, 1) << "a statement that never started leaves the idle connection alone";
}

// Age counts from when the connection was made, not from its last use, and reaching maxAge is
// enough to expire. In the last case the connection is at least 100ms old against a limit of 60ms,
// so Acquire closes it and opens another.
TEST_F(PoolTest, ConnectionsRetireByAge) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds maxAge;
    Clock::duration pause;
    uint64_t wantOpened;
  };
  const std::vector<Case> cases = {
      {"young connection reused", 10s, 0ms, 1},
      {"young connection reused after a pause", 10s, 100ms, 1},
      {"aged connection replaced", 60ms, 100ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewPool(c.maxAge);
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    std::this_thread::sleep_for(c.pause);
    ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
    auto st = pool->GetStats();
    EXPECT_EQ(st.opened, c.wantOpened);
    EXPECT_EQ(st.open, 1);
    EXPECT_EQ(Live(), 1);
  }
}

// Pins the default age a Pool gets when its creator passes none; it needs no peer, so it stands
// outside the fixture.
TEST(PoolAgeTest, KeptConnectionsAreRetiredFiveMinutesAfterTheyWereMade) {
  EXPECT_EQ(kMaxConnAge, std::chrono::minutes(5));
}

// Age is checked on return as well as on reuse: after 80ms of use against a limit of 50ms, Release
// closes the connection although its result was read without error.
TEST_F(PoolTest, ConnectionThatAgesWhileInUseIsClosedOnReturn) {
  auto pool = NewPool(50ms);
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
  // Moves the peer's generation from 0 to 1 while the kept connection still carries 0, so its
  // Alive() turns false. Acquire then retires it and connects again before the statement is sent,
  // and the caller sees no error.
  peer_->Restart();
  auto v = pool->QueryUint64(Within(3s), "one");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(pool->GetStats().opened, 2u);
  EXPECT_EQ(Live(), 1);
}

// Acquire counts a connection before connecting, and a failed connect must take that count back.
// Three failures in a row would leave open at 3 if it did not.
TEST_F(PoolTest, FailedConnectLeavesNothingCounted) {
  auto pool = NewPool();
  peer_->SetRefusing(true);
  for (int i = 0; i < 3; i++) {
    auto r = pool->QueryUint64(Within(3s), "one");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection refused");
  }
  EXPECT_EQ(pool->GetStats().open, 0);
  peer_->SetRefusing(false);
  EXPECT_TRUE(pool->QueryUint64(Within(3s), "one"));
}

// The token also bounds the connect step: the connector gives up after 100ms of its 10s delay, and
// the failed attempt is taken off the open count.
TEST_F(PoolTest, ConnectingIsBoundedByTheDeadline) {
  peer_->SetConnectDelay(10s);
  auto pool = NewPool();
  auto start = Clock::now();
  auto r = pool->QueryUint64(Within(100ms), "one");
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(PoolTest, CloseEndsTheKeptConnectionAndLaterStatements) {
  auto pool = NewPool();
  ASSERT_TRUE(pool->QueryUint64(Within(3s), "one"));
  // Takes the one existing connection out of the slot, so the Pool has nothing kept when it is
  // closed below.
  auto held = pool->Query(Within(10s), "many");
  ASSERT_TRUE(held);
  pool->Close();
  EXPECT_EQ(Live(), 1) << "a connection in use is left to its user";
  // Release sees the closed flag and destroys the connection instead of keeping it.
  held->Close();
  EXPECT_EQ(Live(), 0) << "and closed when returned";
  auto r = pool->QueryUint64(Within(1s), "one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: database is closed");
  // Still 1, because Acquire refuses on the closed flag before it reaches the connector.
  EXPECT_EQ(peer_->Connects(), 1);
  EXPECT_EQ(pool->GetStats().open, 0);
}

// The lease inside Rows shares ownership of the pool's state, so the state outlives the Pool
// object. Destroying the Pool marks that state closed, and the connection is closed once the rows
// are.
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

// The Rows destructor reads the two remaining rows under the statement's token, which still has
// time left, so the connection comes back clean and opened stays 1.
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

// Next() answers false both at a clean end and after a failure, so callers must ask Err() to tell
// them apart. The "broken" script delivers its row first and only then the error.
TEST_F(PoolTest, RowIterationScansTextAndReportsAnEarlyEnd) {
  peer_->SetAnswer("broken", RowsThenError({{"a", "1"}}, "server closed the connection", true));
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
    // A Status is true on success, so a clean end maps to the empty text.
    EXPECT_EQ(err ? "" : err.error().message, c.wantErr);
  }
}

// Scan checks for a current row, then the column count, then NULLs, and writes to `out` only after
// all three pass. Column numbers in its message start at 0, so the second column of "null" is
// reported as column 1.
TEST_F(PoolTest, ScanRefusesNullAndColumnCountMismatch) {
  peer_->SetAnswer("null", RowsOf({{"x", std::nullopt}}));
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
    // Row() still gives access to the values after Scan has refused them; index 1 exists because
    // both scripts have two columns.
    EXPECT_EQ(rows->Row()[1].has_value(), c.stmt != "null") << "NULL stays distinguishable";
  }
}

// Covers the path from QueryUint64 through QueryRow and Scan to the number parser, with the error
// each stage gives.
TEST_F(PoolTest, SingleRowUnsignedReadIsStrict) {
  struct Case {
    std::string name;
    sqltest::Answer script;
    std::optional<uint64_t> want;
    std::string wantErr;
  };
  // The largest case is 2^64 - 1 and the overflow case one more, which fails with the same text as
  // a malformed number. In the last case Next() gives no row, but the stream's own error is
  // returned in place of the "no rows" one.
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
  // One pool serves the whole table, since none of these scripts breaks its connection.
  auto pool = NewPool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's answer under the same statement text.
    peer_->SetAnswer("q", c.script);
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

// Six threads compete for one kept slot. A caller that finds it empty opens its own connection,
// and on return the first one fills the slot while the others are closed.
TEST_F(PoolTest, ConcurrentCallersAllSucceedAndLeaveOneConnection) {
  auto pool = NewPool();
  // A connection is counted until its slow close has ended.
  peer_->SetCloseDelay(2ms);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        // Declared inside the loop, so each pass gives its connection back before the next Query.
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
  // Retire closes a connection on the calling thread, so once the threads are joined no close is
  // pending and the counts below are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool->GetStats().open, 1) << "at rest only the kept connection remains";
  EXPECT_EQ(Live(), 1);
}

}  // namespace
}  // namespace zelvora::sqlpool
