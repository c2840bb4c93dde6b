/*
 * Tests the MySQL collector against a scripted peer, which answers SQL statements with canned rows
 * or errors, so no server is needed. Most tests set an answer per statement, run a collection pass
 * into an aggregate window and check its snapshot. The collector lives across the passes of a
 * test, so its slow-query baseline carries over from one pass to the next and the order of passes
 * matters. A separate test blocks connection opening to check that a pass ends with its token and
 * that closing does not wait. The last one checks which connection strings are accepted when a
 * collector is built.
 */
#include "internal/collectors/mysql/mysql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/collectors/sql/helper_connector.h"
#include "internal/collectors/sql/scripted_conn.h"
#include "tests/support/token_call.h"

namespace zelvora::collectors::mysql {
namespace {

using sqlpool::Value;
using sqltest::Answer;
using sqltest::Failing;
using sqltest::RowsOf;

// Values travel as decimal text, so the tests can send counters over the whole unsigned 64-bit
// range, past what a signed integer holds.
Answer StatusAnswer(uint64_t connected, uint64_t running, uint64_t slow) {
  return RowsOf({{"Threads_connected", std::to_string(connected)},
                 {"Threads_running", std::to_string(running)},
                 {"Slow_queries", std::to_string(slow)}});
}
Answer One(std::string v) { return RowsOf({{std::move(v)}}); }

// SetUp answers the limit and size statements only. A test that expects status readings must set
// kStatusStatement before its first pass.
class MySQLCollectorTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_shared<sqltest::Peer>();
    collector_ = std::make_unique<Collector>(std::make_unique<sqlpool::Pool>(sqltest::Peer::NewConnector(peer_)));
    SetAnswer(kLimitStatement, One("151"));
    SetAnswer(kSizeStatement, One("16384"));
  }
  // CloseEndsTheCollector has already closed the collector when this runs, so Close must tolerate
  // a second call.
  void TearDown() override { collector_->Close(); }

  // Replaces the answer for passes that follow; the collector and its baseline stay as they are.
  void SetAnswer(std::string_view statement, Answer a) { peer_->SetAnswer(statement, std::move(a)); }
  // One pass into a fresh window.
  aggregate::Snapshot Pass() {
    // With a new window, the snapshot holds what this pass wrote and nothing from earlier ones.
    // The slow-query baseline is not in the window, so it survives.
    aggregate::Window w(aggregate::Instant::Now());
    collectors::CollectInto(*collector_, w);
    return w.Snapshot();
  }

  std::shared_ptr<sqltest::Peer> peer_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(MySQLCollectorTest, FirstPassSetsTheBaselineAndLaterPassesAddTheIncrease) {
  struct Step {
    std::string name;
    uint64_t slow;
    uint64_t wantDelta;
  };
  // The order matters, as each slow value is compared with the one before it. After 120, a reading
  // of 50 adds 0 but becomes the baseline, so 60 then adds 10. The 0 step makes the last increase
  // exactly UINT64_MAX, which would break if the difference went through a signed type.
  const Step steps[] = {
      {"first pass only sets the baseline", 100, 0},
      {"grown by 20", 120, 20},
      {"unchanged", 120, 0},
      {"went back (restart): adds nothing", 50, 0},
      {"the smaller value became the baseline", 60, 10},
      {"from zero", 0, 0},
      {"full 64-bit range", UINT64_MAX, UINT64_MAX},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    SetAnswer(kStatusStatement, StatusAnswer(3, 2, s.slow));
    auto snap = Pass();
    ASSERT_TRUE(snap.dbConnPct.has_value());
    EXPECT_DOUBLE_EQ(*snap.dbConnPct, 3.0 / 151.0 * 100);
    EXPECT_DOUBLE_EQ(*snap.dbThreadsRunning, 2);
    EXPECT_EQ(*snap.dbSlowQueries, s.wantDelta);
    EXPECT_EQ(*snap.dbSizeBytes, 16384u);
  }
}

// An unusable limit counts as 1, so 7 connections read as 7 / 1 * 100 = 700 percent. This also
// keeps a limit of zero out of the division.
TEST_F(MySQLCollectorTest, ConnectionLimitFallsBackToOne) {
  struct Case {
    std::string name;
    Answer limit;
    double wantPct;
  };
  // The good limit of 200 comes first on purpose: the failing case after it must give 700, not the
  // 3.5 that a remembered limit would give. The out-of-range text is 2^64, one more than a
  // uint64_t can hold.
  const std::vector<Case> cases = {
      {"limit read", One("200"), 7.0 / 200.0 * 100},
      {"statement fails", Failing("Error 1045 (28000): denied"), 700},
      {"zero", One("0"), 700},
      {"negative", One("-5"), 700},
      {"fraction", One("10.5"), 700},
      {"NULL", RowsOf({{std::nullopt}}), 700},
      {"no row", RowsOf({}), 700},
      {"two columns", RowsOf({{"10", "10"}}), 700},
      {"out of range", One("18446744073709551616"), 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer(kStatusStatement, StatusAnswer(7, 1, 0));
    SetAnswer(kLimitStatement, c.limit);
    auto snap = Pass();
    ASSERT_TRUE(snap.dbConnPct.has_value());
    EXPECT_DOUBLE_EQ(*snap.dbConnPct, c.wantPct);
  }
}

TEST_F(MySQLCollectorTest, HugeCountersStayPositive) {
  // 2^63 + 2^62 does not fit a signed integer; as unsigned it is positive.
  const uint64_t big = (uint64_t{1} << 63) + (uint64_t{1} << 62);
  // Read as signed, this value would be -2^62. Connected equals the limit, so the percentage must
  // be exactly 100, and a power-of-two sum like this converts to double without rounding.
  SetAnswer(kStatusStatement, StatusAnswer(big, big, 0));
  SetAnswer(kLimitStatement, One(std::to_string(big)));
  auto snap = Pass();
  EXPECT_DOUBLE_EQ(*snap.dbConnPct, 100);
  EXPECT_DOUBLE_EQ(*snap.dbThreadsRunning, static_cast<double>(big));
  EXPECT_GT(*snap.dbThreadsRunning, 0);
}

// Each bad row is skipped on its own: the pass still succeeds and the good rows beside it count.
TEST_F(MySQLCollectorTest, BadOrMissingStatusRowsReadAsZero) {
  struct Case {
    std::string name;
    std::vector<std::vector<Value>> rows;
    double wantPct;      // of limit 100
    double wantThreads;
  };
  // Digits alone are accepted, with no sign, blank or decimal point. A later row replaces an
  // earlier one only if its value parses: connected goes from 5 to 9, while "x" leaves running at
  // 4.
  const std::vector<Case> cases = {
      {"no Threads_running: a sample of 0 is still counted",
       {{"Threads_connected", "5"}, {"Slow_queries", "0"}}, 5, 0},
      {"NULL value skipped", {{"Threads_connected", std::nullopt}, {"Threads_running", "4"}}, 0, 4},
      {"signed value skipped", {{"Threads_connected", "+5"}, {"Threads_running", "-4"}}, 0, 0},
      {"fraction skipped", {{"Threads_connected", "5.0"}, {"Threads_running", "4"}}, 0, 4},
      {"blank skipped", {{"Threads_connected", " 5"}, {"Threads_running", "4 "}}, 0, 0},
      {"row with three columns skipped", {{"Threads_connected", "5", "x"}, {"Threads_running", "4"}}, 0, 4},
      {"NULL name skipped", {{std::nullopt, "5"}, {"Threads_running", "4"}}, 0, 4},
      {"names are case-sensitive", {{"threads_connected", "5"}, {"THREADS_RUNNING", "4"}}, 0, 0},
      {"a later row of the same name replaces an earlier one",
       {{"Threads_connected", "5"}, {"Threads_connected", "9"}, {"Threads_running", "4"}, {"Threads_running", "x"}},
       9, 4},
      {"other names are ignored", {{"Uptime", "77"}, {"Threads_running", "1"}}, 0, 1},
  };
  SetAnswer(kLimitStatement, One("100"));
  // The cases share one collector, so a zero also shows that no reading is carried over. The first
  // case reads 5 connections and the next, with a NULL value, must read 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer(kStatusStatement, RowsOf(c.rows));
    auto snap = Pass();
    ASSERT_TRUE(snap.dbConnPct.has_value());
    EXPECT_DOUBLE_EQ(*snap.dbConnPct, c.wantPct);
    ASSERT_TRUE(snap.dbThreadsRunning.has_value());
    EXPECT_DOUBLE_EQ(*snap.dbThreadsRunning, c.wantThreads);
  }
}

// Unlike a failed read, a successful one without Slow_queries does set the baseline, to 0. The
// next reading of 42 therefore counts in full.
TEST_F(MySQLCollectorTest, MissingSlowQueriesBecomesAZeroBaseline) {
  SetAnswer(kStatusStatement, RowsOf({{"Threads_connected", "1"}}));
  EXPECT_EQ(*Pass().dbSlowQueries, 0u);
  SetAnswer(kStatusStatement, StatusAnswer(1, 1, 42));
  EXPECT_EQ(*Pass().dbSlowQueries, 42u);
}

TEST_F(MySQLCollectorTest, FailedOrCutStatusReadAddsNothingAndKeepsTheBaseline) {
  SetAnswer(kStatusStatement, StatusAnswer(1, 1, 10));
  Pass();  // baseline 10

  struct Case {
    std::string name;
    Answer status;
  };
  // Rows that arrive before an error must be thrown away. If the 500 were used, this pass would
  // add 490 and the baseline would move.
  const std::vector<Case> cases = {
      {"statement fails", Failing("Error 1227 (42000): denied")},
      {"rows end early", sqltest::RowsThenError({{"Slow_queries", "500"}}, "context deadline exceeded", true)},
      {"ends early before any row", sqltest::RowsThenError({}, "invalid connection", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer(kStatusStatement, c.status);
    aggregate::Window w(aggregate::Instant::Now());
    // The size statement would still answer 16384, so a remaining 5 shows that a failed status
    // read leaves the size unwritten.
    w.SetDBSizeBytes(5);  // whatever the window had stays
    collectors::CollectInto(*collector_, w);
    auto snap = w.Snapshot();
    EXPECT_EQ(*snap.dbConnPct, 0);
    EXPECT_EQ(*snap.dbThreadsRunning, 0);
    EXPECT_EQ(*snap.dbSlowQueries, 0u);
    EXPECT_EQ(*snap.dbSizeBytes, 5u);
  }
  // The baseline is still the 10 of the first pass.
  SetAnswer(kStatusStatement, StatusAnswer(1, 1, 15));
  // 15 - 10 = 5. Had 500 become the baseline, 15 would look like a restart and add 0.
  EXPECT_EQ(*Pass().dbSlowQueries, 5u);
}

// Status and size fail independently: losing the size must not lose the connection readings.
TEST_F(MySQLCollectorTest, SizeFailureStillReportsTheDatabaseWithoutSize) {
  SetAnswer(kStatusStatement, StatusAnswer(2, 1, 0));
  SetAnswer(kSizeStatement, Failing("Error 1142 (42000): denied"));
  auto snap = Pass();
  ASSERT_TRUE(snap.dbSizeBytes.has_value());
  EXPECT_EQ(*snap.dbSizeBytes, 0u);
  EXPECT_DOUBLE_EQ(*snap.dbConnPct, 2.0 / 151.0 * 100);

  // A window keeps the size an earlier pass wrote when a later one fails.
  aggregate::Window w(aggregate::Instant::Now());
  SetAnswer(kSizeStatement, One("99"));
  collectors::CollectInto(*collector_, w);
  // Text that does not parse counts as a failure, so 99 stays instead of being overwritten with 0.
  SetAnswer(kSizeStatement, One("not a number"));
  collectors::CollectInto(*collector_, w);
  EXPECT_EQ(*w.Snapshot().dbSizeBytes, 99u);
}

TEST_F(MySQLCollectorTest, SendsTheThreeStatementsOverOneReusedConnection) {
  SetAnswer(kStatusStatement, StatusAnswer(1, 1, 0));
  for (int i = 0; i < 5; i++) Pass();
  EXPECT_EQ(peer_->Connects(), 1);
  const auto sent = peer_->Sent();
  // Five passes of three statements each, in the order status, limit, size. The limit is asked for
  // again on every pass, so a change on the server is picked up.
  ASSERT_EQ(sent.size(), 15u);
  EXPECT_EQ(sent[0],
            "SHOW GLOBAL STATUS WHERE Variable_name IN ('Threads_connected','Threads_running','Slow_queries')");
  EXPECT_EQ(sent[1], "SELECT @@max_connections");
  EXPECT_EQ(sent[2],
            "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables WHERE table_schema "
            "NOT IN ('information_schema','performance_schema','mysql','sys')");
}

TEST_F(MySQLCollectorTest, CloseEndsTheCollector) {
  SetAnswer(kStatusStatement, StatusAnswer(1, 1, 0));
  Pass();
  collector_->Close();
  auto snap = Pass();  // nothing left to ask
  EXPECT_FALSE(snap.dbConnPct.has_value());
}

// Opening blocks, deaf to every token, until released: the client's name
// lookup against a DNS server that never answers.
struct Hang {
  // Guards all the fields below, which the test thread and the connecting thread share.
  std::mutex mu;
  // Signals both ways: the test announces released, the connector announces returned.
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  bool returned = false;
};

class HangingConnector : public sqlpool::Connector {
 public:
  explicit HangingConnector(std::shared_ptr<Hang> h) : h_(std::move(h)) {}
  // Ignores its token on purpose, so a pass can end early only if the caller's wait is separate
  // from this call.
  Result<std::unique_ptr<sqlpool::Conn>> Connect(const cancel::Token&) override {
    std::unique_lock lock(h_->mu);
    h_->calls++;
    h_->cv.wait(lock, [&] { return h_->released; });
    h_->returned = true;
    h_->cv.notify_all();
    return Err("Unknown server host 'db.blackhole.test' (-3)");
  }

 private:
  // Shared with the test, so the state outlives whichever side finishes first.
  std::shared_ptr<Hang> h_;
};

TEST(MySQLPassBoundTest, PassEndsWithItsTokenWhileOpeningHangsAndCloseDoesNotWait) {
  using namespace std::chrono_literals;
  using Clock = cancel::Clock;
  struct Case {
    std::string name;
    Clock::duration deadline;     // of the pass token
    Clock::duration cancelAfter;  // zero: never cancelled
    std::string want;
    // Set 10 ms below the deadline or cancel time, as a small allowance for timing.
    Clock::duration wantAtLeast;
  };
  const std::vector<Case> cases = {
      {"the tick's deadline, shorter than the collector's own", 400ms, 0ms, "context deadline exceeded", 390ms},
      // The caller owns the budget: the engine does not cut it to a limit of its own.
      {"a deadline past the pass limit", collectors::kPassLimit + 500ms, 0ms, "context deadline exceeded",
       collectors::kPassLimit + 490ms},
      {"shutdown cancels the pass", 30s, 200ms, "context canceled", 190ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hang = std::make_shared<Hang>();
    // HelperConnector is what lets Collect return while the inner Connect is still blocked.
    Collector col(std::make_unique<sqlpool::Pool>(
        std::make_unique<sqlpool::HelperConnector>(std::make_shared<HangingConnector>(hang))));
    aggregate::DBReadings out;
    auto [st, took] = testsupport::CallUnderToken(c.deadline, c.cancelAfter,
                                                  [&](const cancel::Token& pass) { return col.Collect(pass, out); });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_GE(took, c.wantAtLeast);
    EXPECT_LT(took, c.wantAtLeast + 1s);
    EXPECT_FALSE(out.connPct.has_value());

    // A second pass while the lookup still hangs waits for the same helper.
    auto again = col.Collect(cancel::Token::WithTimeout(cancel::Token::Root(), 100ms), out);
    ASSERT_FALSE(again.has_value());
    const auto start = Clock::now();
    col.Close();
    EXPECT_LT(Clock::now() - start, 500ms);

    std::unique_lock lock(hang->mu);
    // Two passes ran but opening was tried once, so hanging lookups do not pile up one per pass.
    EXPECT_EQ(hang->calls, 1);
    hang->released = true;
    hang->cv.notify_all();
    // wait_for gives up the mutex while waiting, which the connector needs to wake and set
    // returned. Waiting here keeps a blocked helper from being left behind for the next case.
    EXPECT_TRUE(hang->cv.wait_for(lock, 5s, [&] { return hang->returned; }));
  }
}

TEST(MySQLNewTest, ParsesWithoutConnecting) {
  struct Case {
    std::string url;
    std::string wantError;  // empty: builds
  };
  // Malformed strings and unsupported options fail in New itself. A wrong password, closed port or
  // unknown collation does not, since finding those out would take a connection.
  const std::vector<Case> cases = {
      {"", ""},
      // Nothing listens on port 1, and nothing is tried yet.
      {"u:wrong@tcp(127.0.0.1:1)/nodb?collation=no_such_collation", ""},
      {"u:p@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"tcp(h/", "invalid DSN: network address not terminated (missing closing brace)"},
      {"/?compress=true", "compression not implemented yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = New(c.url);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ((*got)->Name(), "mysql");
      (*got)->Close();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.wantError);
    }
  }
}

}  // namespace
}  // namespace zelvora::collectors::mysql
