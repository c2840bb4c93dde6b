// Against real MariaDB servers started by this binary: one with TLS shared by
// the whole suite, and a plain one where TLS must be refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "internal/collectors/mysql/conn.h"
#include "internal/collectors/mysql/dsn.h"
#include "internal/collectors/mysql/holding_relay.h"
#include "internal/collectors/mysql/mysql.h"
#include "internal/collectors/mysql/reason.h"
#include "internal/collectors/mysql/test_server.h"
#include "internal/dbmanager/manager.h"
#include "internal/dbmanager/manager_test_peer.h"
#include "internal/platform/text/number.h"
#include "tests/support/captured_output.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/require_server.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/threads.h"

namespace zelvora::collectors::mysql {
namespace {

using namespace std::chrono_literals;
using testserver::TestServer;
using Clock = std::chrono::steady_clock;

// Accepts connections on a free loopback port and never answers, or answers
// only with a greeting and then falls silent.
using StallingListener = testsupport::HoldingListener;

// A server greeting (protocol 10) that offers TLS, so the client goes on to
// the TLS handshake, where it blocks inside the library.
std::string TLSGreeting() {
  // The protocol sends integers with the low byte first, so 0xaa0f goes out as 0f aa.
  auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; };
  // The flags are sent in two halves that are not next to each other. This value is 0x000baa0f:
  // 0xaa0f goes before the status field and 0x000b after it.
  uint32_t caps = 1 | 2 | 4 | 8 | 0x200 | 0x800 | 0x2000 | 0x8000 | (1u << 16) | (1u << 17) | (1u << 19);
  std::string body;
  body += '\x0a';
  body += std::string("5.5.5-10.11.0-stalling") + '\0';
  // The length is passed explicitly because the text contains zero bytes; without it the string
  // would end after its first byte.
  body += std::string("\x07\x00\x00\x00", 4);  // connection id
  body += "abcdefgh";
  body += '\0';
  body += le16(caps & 0xffff);
  body += '\x2d';  // utf8mb4_general_ci
  body += le16(2);  // status: autocommit
  body += le16(caps >> 16);
  // Counts both parts of the scramble and its closing zero: 8 bytes above, 12 below and 1.
  // Changing either part means changing this number.
  body += '\x15';  // scramble length 21
  body += std::string(10, '\0');
  body += std::string("ijklmnopqrst") + '\0';
  body += std::string("mysql_native_password") + '\0';
  std::string packet;
  // The packet header is a three-byte length, low byte first, and a sequence number. The third
  // length byte is fixed at zero, so the body has to stay below 65536 bytes; it is 90 here, which
  // gives 5a 00 00 00.
  packet += static_cast<char>(body.size() & 0xff);
  packet += static_cast<char>((body.size() >> 8) & 0xff);
  packet += '\0';
  packet += '\0';  // sequence 0
  return packet + body;
}

// A greeting of a protocol version the client does not speak.
std::string UnknownProtocolGreeting() {
  std::string g = TLSGreeting();
  g[4] = '\x09';
  return g;
}


// Uses a new window for each call, so the snapshot holds the readings of this pass alone. A failed
// pass shows up as readings without a value, not as an error. The baseline for slow queries lives
// in the collector and carries over from call to call.
aggregate::Snapshot CollectOnce(Collector& c) {
  aggregate::Window w(aggregate::Instant::Now());
  collectors::CollectInto(c, w);
  return w.Snapshot();
}

// Makes a collector and records a test failure if the string is refused. The test goes on after
// that, so a caller checks for null before using the result. Since New does not connect, this also
// works for servers that are down or never answer.
std::unique_ptr<Collector> MustNew(const std::string& url) {
  auto c = New(url);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// A pool on the real client, for checks below the collector.
std::unique_ptr<sqlpool::Pool> MustPool(const std::string& url) {
  auto cfg = ParseDSN(url);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message;
  if (!cfg) return nullptr;
  return std::make_unique<sqlpool::Pool>(NewConnector(std::move(*cfg)));
}

// Removes the line ends behind an answer, so that a single value read through the administrator
// compares equal to plain text such as "1".
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

constexpr std::chrono::milliseconds kQueryLimit = 3000ms;

Result<std::string> QueryText(sqlpool::Pool& pool, std::string_view statement,
                              std::chrono::milliseconds limit = kQueryLimit) {
  auto token = cancel::Token::WithTimeout(cancel::Token::Root(), limit);
  std::string out[1];
  auto st = pool.QueryRow(token, statement, out);
  ZELVORA_TRY(st);
  return out[0];
}

// A statement that must fail with `want` once a bound ends it: no sooner than
// `atLeast` (the bound was not cut short) and before `below` (nothing waited
// past it).
struct CutStatement {
  std::string_view statement;
  std::chrono::milliseconds limit;  // the caller's deadline
  std::string_view want;
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
};

// Call under ASSERT_NO_FATAL_FAILURE: a statement that succeeds ends the test.
void ExpectCut(sqlpool::Pool& pool, const CutStatement& cut) {
  auto start = Clock::now();
  auto got = QueryText(pool, cut.statement, cut.limit);
  auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, cut.want);
  EXPECT_GE(took, cut.atLeast);
  EXPECT_LT(took, cut.below);
}

class MySQLServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitLibrary();
    if (auto why = TestServer::Unavailable(true)) {
      server_.Missing(*why);
      return;
    }
    auto s = TestServer::Start({.tls = true});
    if (!s) {
      server_.Missing("server start failed: " + s.error().message, true);
      return;
    }
    server_.Started(std::move(*s));
  }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override { (void)server_.Require(); }
  TestServer& Server() { return *server_; }

  // Makes the server count `n` slow statements run by the administrator.
  void MakeSlowQueries(int n) {
    // A global value applies to sessions opened after the change, so the threshold is lowered in a
    // call of its own before the sleeps run. Each sleep takes 0.1 s against a threshold of 0.05 s
    // and is counted as slow.
    ASSERT_TRUE(Server().Admin("SET GLOBAL long_query_time = 0.05"));
    std::string sleeps;
    for (int i = 0; i < n; i++) sleeps += "SELECT SLEEP(0.1);";
    // The result is kept and checked after the threshold has been restored. An assertion at this
    // point would return early and leave the low threshold in place for the tests that follow.
    auto ran = Server().Admin(sleeps);
    // Restored before anything else runs, so no other session counts as slow.
    auto restored = Server().Admin("SET GLOBAL long_query_time = 10");
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(restored) << restored.error().message;
  }

  static inline testsupport::SuiteServer<TestServer> server_;
};

// The first pass has no earlier count to compare with, so Collect leaves the slow-query increase
// alone and only stores the baseline. The snapshot is expected to show 0, however many slow
// statements the server had counted before.
TEST_F(MySQLServerTest, FirstPassReportsUseThreadsAndSizeButNoSlowQueries) {
  auto c = MustNew(Server().MonitorDSN());
  ASSERT_TRUE(c);
  auto snap = CollectOnce(*c);
  ASSERT_TRUE(snap.dbConnPct.has_value()) << "no reading from the server";
  // At least the collector's own connection, out of the default limit of 151.
  EXPECT_GE(*snap.dbConnPct, 100.0 / 151.0 - 1e-9);
  // A loose upper bound: 10 percent of 151 is about 15 connections, far more than this suite keeps
  // open. It catches a percentage computed from the wrong limit, such as the fallback of 1, which
  // would give at least 100.
  EXPECT_LT(*snap.dbConnPct, 10.0);
  EXPECT_GE(*snap.dbThreadsRunning, 1.0);  // the status statement itself runs
  EXPECT_EQ(*snap.dbSlowQueries, 0u);
  // The 500-row filler table the monitoring account may see.
  EXPECT_GE(*snap.dbSizeBytes, 16384u);
  c->Close();
}

// The pass made before the first counter read sets the baseline. The server's own counter then
// supplies the expected increase, so an additional slow statement would not break the comparison.
// The third pass shows that the second one moved the baseline and that nothing is reported twice.
TEST_F(MySQLServerTest, SlowQueryDeltaIsExactlyTheIncreaseBetweenPasses) {
  auto c = MustNew(Server().MonitorDSN());
  ASSERT_TRUE(c);
  ASSERT_TRUE(CollectOnce(*c).dbConnPct.has_value());
  auto before = Server().GlobalStatus("Slow_queries");
  ASSERT_TRUE(before) << before.error().message;
  MakeSlowQueries(3);
  auto after = Server().GlobalStatus("Slow_queries");
  ASSERT_TRUE(after) << after.error().message;
  // Confirms that the sleeps were really counted. Without this, a server that counted nothing
  // would make the comparison below pass as 0 against 0.
  ASSERT_GE(*after - *before, 3u);

  auto second = CollectOnce(*c);
  ASSERT_TRUE(second.dbSlowQueries.has_value());
  EXPECT_EQ(*second.dbSlowQueries, *after - *before);
  auto third = CollectOnce(*c);
  ASSERT_TRUE(third.dbSlowQueries.has_value());
  EXPECT_EQ(*third.dbSlowQueries, 0u);
  c->Close();
}

// Twenty passes may raise the server's connection counter by two at most: one for the collector
// and one for the administrator's second read. A connection per pass would raise it by 21.
TEST_F(MySQLServerTest, OneConnectionServesManyPasses) {
  auto c = MustNew(Server().MonitorDSN());
  ASSERT_TRUE(c);
  auto before = Server().GlobalStatus("Connections");
  ASSERT_TRUE(before);
  aggregate::Window w(aggregate::Instant::Now());
  for (int i = 0; i < 20; i++) collectors::CollectInto(*c, w);
  auto after = Server().GlobalStatus("Connections");
  ASSERT_TRUE(after);
  // The counter also counts the administrator's second look.
  EXPECT_LE(*after - *before, 2u);
  auto sessions = Server().Admin("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'monitor'");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(Trimmed(*sessions), "1");
  EXPECT_GT(*w.Snapshot().dbConnPct, 0);

  // Close closes the idle connection; the server notices within moments.
  c->Close();
  std::string left;
  // The server removes a closed session from its list a little later, so the count is polled for
  // about two seconds at most (100 rounds of 20 ms) and not read just once.
  for (int i = 0; i < 100; i++) {
    left = Trimmed(Server().Admin("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'monitor'")
                       .value_or("?"));
    if (left == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, "0");
}

TEST_F(MySQLServerTest, RefusedOrMisconfiguredSessionsAddNothingAndSayWhy) {
  StallingListener garbled(UnknownProtocolGreeting());
  ASSERT_NE(garbled.Port(), 0);
  const int closed = testsupport::FreeLoopbackPort();
  ASSERT_NE(closed, 0);
  struct Case {
    std::string name;
    std::string url;
    std::string wantReason;  // empty: the pass gives readings
  };
  const std::vector<Case> cases = {
      {"wrong password", fmt::format("monitor:wrong@tcp(127.0.0.1:{})/", Server().Port()),
       "authentication refused: Access denied for user 'monitor'@'127.0.0.1' (using password: YES)"},
      {"unknown user", fmt::format("nobody:x@tcp(127.0.0.1:{})/", Server().Port()),
       "authentication refused: Access denied for user 'nobody'@'127.0.0.1' (using password: YES)"},
      {"missing database", Server().MonitorDSN("no_such_db"),
       "authentication refused: Access denied for user 'monitor'@'%' to database 'no_such_db'"},
      {"database the account may read", Server().MonitorDSN("zelvora_t"), ""},
      {"native passwords not allowed", Server().MonitorDSN("?allowNativePasswords=false"),
       "authentication: Authentication plugin 'mysql_native_password' couldn't be found in restricted_auth plugin "
       "list."},
      {"collation outside the client's table", Server().MonitorDSN("?collation=klingon_ci"),
       "unknown collation: \"klingon_ci\""},
      {"collation the server does not know", Server().MonitorDSN("?collation=utf8mb4_0900_ai_ci"),
       "collation utf8mb4_0900_ai_ci: Error 1273 (HY000): Unknown collation: 'utf8mb4_0900_ai_ci'"},
      {"character sets tried in order", Server().MonitorDSN("?charset=no_such_set,latin1"), ""},
      {"every character set fails", Server().MonitorDSN("?charset=no_such_set,nor_this"),
       "character set nor_this: Error 1115 (42000): Unknown character set: 'nor_this'"},
      {"system variables set after login", Server().MonitorDSN("?sql_mode=%27ANSI_QUOTES%27&wait_timeout=77"), ""},
      {"unknown system variable", Server().MonitorDSN("?no_such_variable=1&wait_timeout=77"),
       "system variables no_such_variable, wait_timeout: Error 1193 (HY000): Unknown system variable "
       "'no_such_variable'"},
      {"server's own packet limit", Server().MonitorDSN("?maxAllowedPacket=0"), ""},
      {"socket instead of TCP",
       fmt::format("monitor:{}@unix({})/", testserver::kMonitorPassword, Server().Socket()), ""},
      {"port nobody listens on", fmt::format("monitor:pw@tcp(127.0.0.1:{})/", closed),
       fmt::format("connecting to 127.0.0.1:{}: connection refused", closed)},
      // An empty label: the resolver refuses it without asking any server.
      {"name that cannot be resolved", "monitor:pw@tcp(db..invalid:3306)/",
       "lookup db..invalid: Name or service not known"},
      {"socket that does not exist", "monitor:pw@unix(/nonexistent/mysqld.sock)/",
       "connecting to /nonexistent/mysqld.sock: no such file or directory"},
      {"certificate the system does not trust", Server().MonitorDSN("?tls=true"),
       "TLS handshake with 127.0.0.1 (verifying the certificate for 127.0.0.1 against the system's certificate "
       "authorities): TLS/SSL error: self-signed certificate"},
      {"greeting of an unknown protocol", fmt::format("monitor:pw@tcp(127.0.0.1:{})/", garbled.Port()),
       "waiting for the server's greeting: unreadable answer: Protocol mismatch. Server Version = 9 Client Version = "
       "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto col = MustNew(c.url);
    ASSERT_TRUE(col);
    aggregate::Window w(aggregate::Instant::Now());
    auto start = Clock::now();
    auto st = collectors::CollectInto(*col, w);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(w.Snapshot().dbConnPct.has_value(), c.wantReason.empty());
    if (c.wantReason.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.wantReason);
      EXPECT_EQ(st.error().message.find(testserver::kMonitorPassword), std::string::npos);
    }
    col->Close();
  }
}

// One statement run over a connection made from `url`, and what it gives: the
// single value it selects, or the whole error it fails with.
struct StatementCase {
  std::string name;
  std::string url;
  std::string statement;
  std::string want;
};

TEST_F(MySQLServerTest, SessionOptionsReachTheServer) {
  const std::vector<StatementCase> cases = {
      {"default collation", Server().MonitorDSN(), "SELECT @@collation_connection", "utf8mb4_general_ci"},
      {"collation that is not its set's default", Server().MonitorDSN("?collation=utf8mb4_unicode_ci"),
       "SELECT @@collation_connection", "utf8mb4_unicode_ci"},
      {"collation of another set", Server().MonitorDSN("?collation=latin1_bin"), "SELECT @@collation_connection",
       "latin1_bin"},
      {"first working character set", Server().MonitorDSN("?charset=no_such_set,latin1"),
       "SELECT @@character_set_client", "latin1"},
      {"character set with the given collation", Server().MonitorDSN("?charset=utf8mb4&collation=utf8mb4_bin"),
       "SELECT @@collation_connection", "utf8mb4_bin"},
      {"system variables", Server().MonitorDSN("?wait_timeout=77&sql_mode=%27ANSI_QUOTES%27"),
       "SELECT CONCAT(@@session.wait_timeout, ' ', @@session.sql_mode)", "77 ANSI_QUOTES"},
      {"database selected", Server().MonitorDSN("zelvora_t"), "SELECT DATABASE()", "zelvora_t"},
      {"plain connection by default", Server().MonitorDSN(), "SELECT COUNT(*) FROM information_schema.SESSION_STATUS "
       "WHERE VARIABLE_NAME = 'Ssl_cipher' AND VARIABLE_VALUE <> ''", "0"},
      {"skip-verify encrypts", Server().MonitorDSN("?tls=skip-verify"),
       "SELECT COUNT(*) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher' AND "
       "VARIABLE_VALUE <> ''", "1"},
      {"preferred encrypts when offered", Server().MonitorDSN("?tls=preferred"),
       "SELECT COUNT(*) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher' AND "
       "VARIABLE_VALUE <> ''", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MustPool(c.url);
    ASSERT_TRUE(pool);
    auto got = QueryText(*pool, c.statement);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}


TEST_F(MySQLServerTest, TLSWatchdogThreadEndsWithClose) {
  // Other tests and the libraries may have left threads running, so the expectations are relative
  // to this count and not to a fixed number.
  size_t before = testsupport::ThreadCount();
  auto c = MustNew(Server().MonitorDSN("?tls=skip-verify"));
  ASSERT_TRUE(c);
  EXPECT_EQ(testsupport::ThreadCount(), before) << "no thread before the first TLS step";
  ASSERT_TRUE(CollectOnce(*c).dbConnPct.has_value());
  // The watchdog stays; the helper that opened the connection is gone.
  EXPECT_EQ(testsupport::ThreadsSettledAt(before + 1), before + 1);
  c->Close();
  EXPECT_EQ(testsupport::ThreadsSettledAt(before), before);
}

// With tls=true the certificate is verified, and the one this server presents does not pass.
// tls=skip-verify reaches the same server elsewhere in this suite, so the refusal comes from the
// verification and not from TLS itself.
TEST_F(MySQLServerTest, VerifiedTLSRefusesAnUntrustedCertificate) {
  auto pool = MustPool(Server().MonitorDSN("?tls=true"));
  ASSERT_TRUE(pool);
  auto got = QueryText(*pool, "SELECT 1");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("TLS/SSL error"), std::string::npos) << got.error().message;
  // Allowing plain text does not excuse a failed verification.
  auto fallback = MustPool(Server().MonitorDSN("?tls=true&allowFallbackToPlaintext=true"));
  ASSERT_FALSE(QueryText(*fallback, "SELECT 1"));
}

// With LOAD DATA LOCAL the server names a file and the client reads and sends it, so it is the
// client that must refuse when allowAllFiles is off. The same statement runs with the option off
// and then on.
TEST_F(MySQLServerTest, LocalFilesAreReadOnlyWhenAllowed) {
  ASSERT_TRUE(Server().Admin("CREATE TABLE IF NOT EXISTS zelvora_t.loaded (v INT)"));
  char tmpl[] = "/tmp/zelvora-mysql-infile-XXXXXX";
  // mkstemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "1\n2\n", 4), 4);
  ::close(fd);
  std::string statement = fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE zelvora_t.loaded", tmpl);
  auto root = fmt::format("root@tcp(127.0.0.1:{})/", Server().Port());

  // Makes a new token per call. A single shared one would let the time spent on the first
  // statement shorten the limit of the second.
  auto token = [] { return cancel::Token::WithTimeout(cancel::Token::Root(), 3s); };
  {
    auto pool = MustPool(root);
    auto rows = pool->Query(token(), statement);
    EXPECT_FALSE(rows.has_value()) << "LOAD DATA LOCAL served by default";
  }
  {
    auto pool = MustPool(root + "?allowAllFiles=true");
    auto rows = pool->Query(token(), statement);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    // Gives the connection back to the pool, so the count below can run on it.
    rows->Close();
    // The file has two lines, so a count of 2 also proves that the refused attempt before it
    // stored no rows.
    EXPECT_EQ(QueryText(*pool, "SELECT COUNT(*) FROM zelvora_t.loaded").value_or("?"), "2");
  }
  ::unlink(tmpl);
}

// Without the option the server rejects the text at the second statement as a syntax error and
// runs neither. With it, QueryText returns the row of the first result.
TEST_F(MySQLServerTest, MultiStatementsOnlyWhenAllowed) {
  auto plain = MustPool(Server().MonitorDSN());
  EXPECT_FALSE(QueryText(*plain, "SELECT 1; SELECT 2"));
  auto multi = MustPool(Server().MonitorDSN("?multiStatements=true"));
  EXPECT_EQ(QueryText(*multi, "SELECT 1; SELECT 2").value_or("?"), "1");
  // The second result was read away: the same connection answers next.
  EXPECT_EQ(QueryText(*multi, "SELECT 3").value_or("?"), "3");
  // An unread second result would have made the connection unusable and forced a new one, so a
  // count of one confirms that the same connection served both calls.
  EXPECT_EQ(multi->GetStats().opened, 1u);
}

TEST_F(MySQLServerTest, StatementHeldPastTheDeadlineEndsThereAndItsConnectionIsDropped) {
  for (std::string tls : {"false", "skip-verify"}) {
    SCOPED_TRACE("tls=" + tls);
    auto pool = MustPool(Server().MonitorDSN("?tls=" + tls));
    ASSERT_TRUE(pool);
    auto first = QueryText(*pool, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(first) << first.error().message;

    ASSERT_NO_FATAL_FAILURE(ExpectCut(*pool, {.statement = "SELECT SLEEP(10)",
                                              .limit = 1500ms,
                                              .want = "SELECT SLEEP(10): context deadline exceeded",
                                              .atLeast = 1400ms,
                                              .below = 3s}));
    EXPECT_EQ(pool->GetStats().open, 0) << "the abandoned connection is still counted";

    auto next = QueryText(*pool, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(*next, *first);
    EXPECT_EQ(pool->GetStats().opened, 2u);
  }
}

// Passes against a server that holds the size statement far past the
// deadline: the relay swaps it for a read that waits for a row lock an
// administrator's transaction holds (a lock wait, unlike SLEEP, never looks
// whether its client is still there). The statement cut at the deadline must
// not go on running there: it is gone from the server's process list within
// moments of the cut, and however the passes follow one another, no two
// statements of the monitor ever run on the server at once.
TEST_F(MySQLServerTest, StatementCutAtTheDeadlineStopsOnTheServerAndNeverRunsBesideAnother) {
  constexpr std::string_view kHeld = "SELECT COUNT(*) FROM zelvora_t.filler WHERE id = 1 LOCK IN SHARE MODE";
  constexpr std::string_view kHolder = "SELECT SLEEP(40)";
  std::thread holder([&] {
    (void)Server().Admin(fmt::format("BEGIN; UPDATE zelvora_t.filler SET v = 'y' WHERE id = 1; {}; ROLLBACK", kHolder));
  });
  auto holderID = [&] {
    return Trimmed(Server()
                       .Admin(fmt::format("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'root' AND "
                                          "INFO = '{}'",
                                          kHolder))
                       .value_or(""));
  };
  for (int i = 0; i < 250 && holderID().empty(); i++) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(holderID().empty()) << "the administrator's transaction did not start";
  struct EndHolder {
    std::function<void()> end;
    ~EndHolder() { end(); }
  } endHolder{[&] {
    if (auto id = holderID(); !id.empty()) (void)Server().Admin("KILL " + id);
    holder.join();
  }};

  testserver::HoldingRelay relay(Server().Port(), std::string(kSizeStatement), std::string(kHeld));
  ASSERT_NE(relay.Port(), 0);
  auto c = MustNew(fmt::format("{}:{}@tcp(127.0.0.1:{})/", testserver::kMonitorUser, testserver::kMonitorPassword,
                               relay.Port()));
  ASSERT_TRUE(c);

  // The monitor's statements the server is running, its kills aside (a kill
  // runs only while the statement it stops is still there).
  const std::string running = fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'monitor' AND INFO IS NOT NULL "
      "AND INFO NOT LIKE 'KILL%'");
  const std::string held =
      fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'monitor' AND INFO = '{}'", kHeld);
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::atomic<int> samples{0};
  std::thread sampler([&] {
    while (sampling) {
      auto n = text::ParseUint64(Trimmed(Server().Admin(running).value_or("")));
      if (n) {
        samples++;
        most = std::max(most.load(), static_cast<int>(*n));
      }
    }
  });

  // What a pass cut at the deadline reports is the same as without a kill.
  const std::string cutReason = StatementLabel(kSizeStatement) + ": context deadline exceeded";
  for (int pass = 0; pass < 3; pass++) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    aggregate::DBReadings readings;
    auto start = Clock::now();
    auto st = c->Collect(cancel::Token::WithTimeout(cancel::Token::Root(), collectors::kPassLimit), readings);
    EXPECT_LT(Clock::now() - start, 3500ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, cutReason);
    EXPECT_TRUE(readings.connPct.has_value()) << "the statements before the held one answered";
  }
  auto cut = Clock::now();
  std::string left;
  while (Clock::now() - cut < 2s) {
    left = Trimmed(Server().Admin(held).value_or("?"));
    if (left == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, "0") << "the statement cut at the deadline still runs on the server";
  sampling = false;
  sampler.join();
  EXPECT_GT(samples.load(), 10);
  EXPECT_EQ(most.load(), 1) << "statements of one monitor ran on the server at once";
  c->Close();
}

TEST_F(MySQLServerTest, TimeoutsOfTheStringBoundSingleSteps) {
  StallingListener silent;
  const std::vector<StatementCase> cases = {
      {"connect timeout", fmt::format("u:p@tcp(127.0.0.1:{})/?timeout=400ms", silent.Port()), "SELECT 1",
       "waiting for the server's greeting: i/o timeout"},
      {"read timeout", Server().MonitorDSN("?readTimeout=400ms"), "SELECT SLEEP(5)", "SELECT SLEEP(5): i/o timeout"},
      {"read timeout over TLS", Server().MonitorDSN("?readTimeout=400ms&tls=skip-verify"), "SELECT SLEEP(5)",
       "SELECT SLEEP(5): i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MustPool(c.url);
    ASSERT_TRUE(pool);
    ASSERT_NO_FATAL_FAILURE(ExpectCut(
        *pool, {.statement = c.statement, .limit = kQueryLimit, .want = c.want, .atLeast = 350ms, .below = 2s}));
  }
}

// 2562047h is about the longest duration the string takes (a signed 64-bit
// count of nanoseconds). Added to the clock it must not wrap into the past,
// where every step would time out before it began.
TEST_F(MySQLServerTest, LongestTimeoutsOfTheStringLeaveEveryDeadlineAhead) {
  const std::string longest = "timeout=2562047h&readTimeout=2562047h&writeTimeout=2562047h";
  for (std::string tls : {"", "&tls=skip-verify"}) {
    SCOPED_TRACE("tls: " + tls);
    auto c = MustNew(Server().MonitorDSN("?" + longest + tls));
    ASSERT_TRUE(c);
    EXPECT_TRUE(CollectOnce(*c).dbConnPct.has_value()) << "no reading from the server";
    c->Close();
  }

  // Against a peer that never answers, only the caller's deadline ends the
  // attempt, and not before it is due.
  StallingListener silent;
  ASSERT_NE(silent.Port(), 0);
  auto pool = MustPool(fmt::format("u:p@tcp(127.0.0.1:{})/?{}", silent.Port(), longest));
  ASSERT_TRUE(pool);
  ExpectCut(*pool, {.statement = "SELECT 1",
                    .limit = 500ms,
                    .want = "waiting for the server's greeting: context deadline exceeded",
                    .atLeast = 450ms,
                    .below = 2500ms});
}

// The statement is 8 + 4000 + 13 = 4021 bytes long, and the command byte in front of it makes
// 4022, which is why the expected message adds 1. The client refuses it before sending anything,
// so the connection stays usable and the long reply afterwards arrives on it.
TEST_F(MySQLServerTest, PacketLimitBoundsWhatTheClientSends) {
  std::string big = "SELECT '" + std::string(4000, 'x') + "' IS NOT NULL";
  auto limited = MustPool(Server().MonitorDSN("?maxAllowedPacket=1024"));
  auto refused = QueryText(*limited, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("packet for query is too large ({} bytes; the limit is 1024)", big.size() + 1));
  // Only sending is bounded: a long value still comes back whole, on the
  // same connection.
  EXPECT_EQ(QueryText(*limited, "SELECT REPEAT('x', 5000)").value_or("?"), std::string(5000, 'x'));
  EXPECT_EQ(limited->GetStats().opened, 1u);
  auto roomy = MustPool(Server().MonitorDSN("?maxAllowedPacket=65536"));
  EXPECT_EQ(QueryText(*roomy, big).value_or("?"), "1");
  // 0: the server's own limit (16 MiB here), so 4000 bytes pass and 17 MiB do not.
  auto servers = MustPool(Server().MonitorDSN("?maxAllowedPacket=0"));
  EXPECT_EQ(QueryText(*servers, big).value_or("?"), "1");
  // 17 MiB is 17825792 bytes, above the 16777216 of the server's limit. Only part of the message
  // is compared, as the exact numbers depend on that server's setting.
  auto huge = QueryText(*servers, "SELECT '" + std::string(17 << 20, 'x') + "'");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("packet for query is too large"), std::string::npos) << huge.error().message;
  // The bound on receiving leaves sending alone: 2 MiB go out under the
  // server's 16 MiB.
  EXPECT_EQ(QueryText(*servers, "SELECT '" + std::string(2 << 20, 'x') + "' IS NOT NULL").value_or("?"), "1");
}

// What the client library accepts from a server is bounded far below its own
// 1 GiB: a row beyond the bound fails its statement and costs the connection,
// and the next statement gets a fresh one.
TEST_F(MySQLServerTest, PacketLimitBoundsWhatTheClientReceives) {
  auto pool = MustPool(Server().MonitorDSN());
  // The server builds a 2 MiB value but returns just its length, the text "2097152". This passes
  // because the bound applies to what is received and not to what a statement handles on the
  // server.
  EXPECT_EQ(QueryText(*pool, "SELECT LENGTH(REPEAT('x', 2 << 20))").value_or("?"), std::to_string(2 << 20));
  EXPECT_EQ(QueryText(*pool, "SELECT REPEAT('x', 512 << 10)").value_or("?").size(), size_t{512} << 10);
  // Together with the 512 KiB row above, this places the bound between 512 KiB and 2 MiB without
  // fixing the exact figure.
  auto big = QueryText(*pool, "SELECT REPEAT('x', 2 << 20)");
  ASSERT_FALSE(big);
  EXPECT_EQ(QueryText(*pool, "SELECT 1").value_or("?"), "1");
  EXPECT_EQ(pool->GetStats().opened, 2u);
}

// One collector lives through the whole sequence, so the test covers both the reconnection and the
// baseline kept from before the kill.
TEST_F(MySQLServerTest, KilledServerFailsPassesQuietlyAndARestartBringsReadingsBack) {
  auto c = MustNew(Server().MonitorDSN());
  ASSERT_TRUE(c);
  // Makes the baseline at least 1. Starting from 0, the restarted counter would not lie below it,
  // and the branch for a counter that went back would not be reached.
  MakeSlowQueries(1);
  auto baseline = CollectOnce(*c);
  ASSERT_TRUE(baseline.dbConnPct.has_value());

  Server().Kill();
  testsupport::CapturedOutput out;
  // The first pass finds the pooled connection dead and reports it. The second has no idle
  // connection left, so it fails to connect and prints nothing.
  for (int i = 0; i < 2; i++) {
    auto start = Clock::now();
    auto snap = CollectOnce(*c);
    EXPECT_LT(Clock::now() - start, 3500ms);
    EXPECT_FALSE(snap.dbConnPct.has_value());
  }
  out.Stop();
  const std::string diag = out.All();
  // The pooled connection is found dead before reuse; only the client's
  // diagnostic line reports it.
  std::regex line(R"(^\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} conn\.cpp:\d+: closing bad idle connection: .+\n$)");
  // The pattern has to match the complete output. The dot does not match a line break, so a second
  // line, or a log line from the collector itself, would fail the comparison.
  EXPECT_TRUE(std::regex_match(diag, line)) << diag;

  auto restarted = Server().Restart();
  ASSERT_TRUE(restarted) << restarted.error().message;
  auto back = CollectOnce(*c);
  ASSERT_TRUE(back.dbConnPct.has_value());
  // The counter restarted at 0, below the baseline: nothing is added.
  EXPECT_EQ(*back.dbSlowQueries, 0u);
  MakeSlowQueries(2);
  // The pass after the restart stored the low count as the new baseline, so the increase is
  // measured from there and comes out as exactly 2.
  EXPECT_EQ(*CollectOnce(*c).dbSlowQueries, 2u);
  c->Close();
}

// A connection stalled at each step of opening it: by a peer that never
// answers, or one that offers TLS in its greeting and then falls silent.
struct StallCase {
  std::string name;
  bool greets;          // the peer sends its greeting before falling silent
  std::string options;  // after the database name
  std::string step;     // where the pass's reason says it stalled
  bool cancelledToo;    // also checked against a cancelled pass
};

const std::vector<StallCase>& StallCases() {
  // A cancel ends the wait for the greeting on the token; in the library's
  // TLS handshake only cutting the socket ends it.
  static const std::vector<StallCase> cases = {
      {"no greeting", false, "", "waiting for the server's greeting", true},
      {"no greeting, TLS asked for", false, "?tls=skip-verify", "waiting for the server's greeting", false},
      {"login never answered", true, "", "authentication", false},
      {"TLS handshake never answered", true, "?tls=skip-verify", "TLS handshake with 127.0.0.1", true},
      {"TLS handshake never answered, verifying", true, "?tls=true", "TLS handshake with 127.0.0.1", true},
  };
  return cases;
}

// The two stalling peers of StallCases, alive for one test.
class StallingPeers {
 public:
  StallingPeers() : tlsThenSilent_(TLSGreeting()) {}
  [[nodiscard]] bool Listening() const { return silent_.Port() != 0 && tlsThenSilent_.Port() != 0; }
  [[nodiscard]] std::string URL(const StallCase& c) const {
    return fmt::format("u:p@tcp(127.0.0.1:{})/{}", (c.greets ? tlsThenSilent_ : silent_).Port(), c.options);
  }

 private:
  StallingListener silent_;
  StallingListener tlsThenSilent_;
};

TEST(MySQLStallTest, ServerThatNeverAnswersHoldsAPassForAboutThreeSeconds) {
  InitLibrary();
  StallingPeers peers;
  ASSERT_TRUE(peers.Listening());
  for (const auto& c : StallCases()) {
    SCOPED_TRACE(c.name);
    auto col = MustNew(peers.URL(c));
    ASSERT_TRUE(col);
    aggregate::Window w(aggregate::Instant::Now());
    auto start = Clock::now();
    auto st = collectors::CollectInto(*col, w);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 4500ms);
    auto snap = w.Snapshot();
    EXPECT_FALSE(snap.dbConnPct.has_value());
    EXPECT_FALSE(snap.dbSizeBytes.has_value());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.step + ": context deadline exceeded");
    col->Close();
  }
}

TEST(MySQLStallTest, CancelledPassEndsAtOnceAndSoDoesTheConnectionBeingOpened) {
  InitLibrary();
  StallingPeers peers;
  ASSERT_TRUE(peers.Listening());
  for (const auto& c : StallCases()) {
    if (!c.cancelledToo) continue;
    SCOPED_TRACE(c.name);
    // Helpers of earlier passes end with those passes' deadlines; let them go.
    size_t before = testsupport::ThreadCount();
    for (auto until = Clock::now() + 2s; Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      size_t now = testsupport::ThreadCount();
      if (now == before) break;
      before = now;
    }
    auto col = MustNew(peers.URL(c));
    ASSERT_TRUE(col);
    auto pass = cancel::Token::WithTimeout(cancel::Token::Root(), 10s);
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      pass.Cancel();
    });
    aggregate::DBReadings out;
    auto start = Clock::now();
    auto st = col->Collect(pass, out);
    auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.step + ": context canceled");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1300ms);
    col->Close();
    // The helper that was opening the connection ended with the pass, well
    // before the collector's own 3 s deadline, and the watchdog with it.
    EXPECT_EQ(testsupport::ThreadsSettledAt(before, 1500ms), before);
  }
}

TEST(MySQLPlainServerTest, RequiredTLSIsRefusedByAServerWithoutIt) {
  InitLibrary();
  if (!testsupport::RequireServer(TestServer::Unavailable(false).value_or(""))) return;
  auto started = TestServer::Start({.tls = false});
  ASSERT_TRUE(started) << started.error().message;
  auto& server = **started;
  struct Case {
    std::string name;
    std::string options;
    std::optional<std::string> wantError;  // nullopt: a plain connection is used
  };
  const std::vector<Case> cases = {
      {"verified TLS", "?tls=true",
       "TLS handshake with 127.0.0.1: TLS/SSL error: SSL is required, but the server does not support it"},
      {"unverified TLS", "?tls=skip-verify",
       "TLS handshake with 127.0.0.1: TLS requested but server does not support TLS"},
      {"preferred TLS goes on in plain text", "?tls=preferred", std::nullopt},
      {"unverified TLS with fallback allowed", "?tls=skip-verify&allowFallbackToPlaintext=true", std::nullopt},
      {"verified TLS with fallback allowed", "?tls=true&allowFallbackToPlaintext=true", std::nullopt},
      {"no TLS", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MustPool(server.MonitorDSN(c.options));
    ASSERT_TRUE(pool);
    auto got = QueryText(*pool, "SELECT 1");
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(*c.wantError), std::string::npos) << got.error().message;
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "1");
    }
    // The collector over the same string agrees.
    auto col = MustNew(server.MonitorDSN(c.options));
    EXPECT_EQ(CollectOnce(*col).dbConnPct.has_value(), !c.wantError.has_value());
    col->Close();
  }
}

// Goes through the manager and its configuration file, unlike the tests above, to show that the
// driver name "mariadb" leads to this collector and is reported with the same code as MySQL.
TEST_F(MySQLServerTest, MariaDBEntryReportsTheMySQLDriverCode) {
  const testsupport::ScratchDir scratch;
  const std::string file = scratch.Path("databases.json");
  // Doubled braces stand for single ones in a format string, so the file holds a list with one
  // object. The stream is a temporary that closes at the end of this statement, which puts the
  // content on disk before the manager reads it.
  std::ofstream(file) << fmt::format(R"([{{"driver": "mariadb", "url": "{}"}}])", Server().MonitorDSN());
  {
    dbmanager::Manager m(file);
    // Loads the file at once through the test peer, so the next line can count the active entry
    // without waiting.
    dbmanager::ManagerTestPeer(m).Reload();
    ASSERT_EQ(m.ActiveCount(), 1u);
    aggregate::Window w(aggregate::Instant::Now());
    m.Collect(cancel::Token::Root(), w);
    auto snap = w.Snapshot();
    ASSERT_TRUE(snap.dbDriver.has_value());
    EXPECT_EQ(*snap.dbDriver, 1);
    EXPECT_GT(*snap.dbSizeBytes, 0u);
  }
}

}  // namespace
}  // namespace zelvora::collectors::mysql
