#include "internal/collectors/redis/resp/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/collectors/redis/resp/conn.h"
#include "internal/collectors/redis/resp/fake_server.h"

namespace zelvora::resp {
namespace {

using namespace std::chrono_literals;
using fake::FakeServer;
using fake::Script;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInfo[] = {"info", "memory", "clients"};

cancel::Token Pass(Duration d = 3s) { return cancel::Token::WithTimeout(cancel::Token::Root(), d); }

Options OptionsFor(const FakeServer& server) {
  Options o;
  o.host = "127.0.0.1";
  o.port = std::to_string(server.Port());
  return o;
}

std::vector<Args> ArgsOf(const std::vector<fake::Received>& rs) {
  std::vector<Args> out;
  for (const auto& r : rs) out.push_back(r.args);
  return out;
}

// One command from a new client to `server`, its options changed by `change`.
Result<Reply> DoOnce(const FakeServer& server, const std::function<void(Options&)>& change,
                     Expect expect = Expect::kAny) {
  Options o = OptionsFor(server);
  change(o);
  Client client(o);
  return client.Do(Pass(), kInfo, expect);
}

const Args kSetInfoName = {"client", "setinfo", "LIB-NAME", "zelvora-resp"};

TEST(ClientSetUp, SendsTheGreetingAndBatchesEachOptionAsks) {
  struct Case {
    std::string name;
    Options options;
    bool refuseHello;
    std::vector<Args> want;  // everything before the CLIENT SETINFO pair
  };
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"defaults: protocol 3, nothing else", {}, false, {{"hello", "3"}}},
      {"protocol 2", with([](Options& o) { o.protocol = 2; }), false, {{"hello", "2"}}},
      {"password only: the default user in the greeting",
       with([](Options& o) { o.password = "pw"; }), false, {{"hello", "3", "auth", "default", "pw"}}},
      {"user and password in the greeting",
       with([](Options& o) { o.username = "alice"; o.password = "pw"; }), false,
       {{"hello", "3", "auth", "alice", "pw"}}},
      {"a user without a password sends no credentials",
       with([](Options& o) { o.username = "alice"; }), false, {{"hello", "3"}}},
      {"database above 0 is selected", with([](Options& o) { o.db = 5; }), false, {{"hello", "3"}, {"select", "5"}}},
      {"database 0 sends no select", with([](Options& o) { o.db = 0; }), false, {{"hello", "3"}}},
      {"negative database sends no select", with([](Options& o) { o.db = -1; }), false, {{"hello", "3"}}},
      {"client name", with([](Options& o) { o.clientName = "agent"; }), false,
       {{"hello", "3"}, {"client", "setname", "agent"}}},
      {"greeting refused: AUTH with user, then select and name",
       with([](Options& o) { o.username = "alice"; o.password = "pw"; o.db = 2; o.clientName = "n"; }), true,
       {{"hello", "3", "auth", "alice", "pw"}, {"auth", "alice", "pw"}, {"select", "2"}, {"client", "setname", "n"}}},
      {"greeting refused: AUTH with the password alone",
       with([](Options& o) { o.password = "pw"; }), true, {{"hello", "3", "auth", "default", "pw"}, {"auth", "pw"}}},
      {"greeting refused without a password: no AUTH",
       with([](Options& o) { o.username = "alice"; }), true, {{"hello", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.refuseHello = c.refuseHello;
    FakeServer server(script);
    Options o = c.options;
    o.host = "127.0.0.1";
    o.port = std::to_string(server.Port());
    Client client(o);
    auto reply = client.Do(Pass(), kInfo);
    ASSERT_TRUE(reply) << reply.error().message;

    std::vector<Args> want = c.want;
    want.push_back(kSetInfoName);
    want.push_back({"client", "setinfo", "LIB-VER", ZELVORA_VERSION});
    want.push_back({"info", "memory", "clients"});
    EXPECT_EQ(ArgsOf(server.Commands()), want);
  }
}

TEST(ClientReplies, InfoComesVerbatimUnderProtocol3AndBulkOtherwise) {
  struct Case {
    std::string name;
    int64_t protocol;
    bool refuseHello;
    Type want;
  };
  const std::vector<Case> cases = {
      {"protocol 3", 3, false, Type::kVerbatim},
      {"protocol 2", 2, false, Type::kBulkString},
      {"greeting refused", 3, true, Type::kBulkString},
      {"unknown protocol version refused by the server", 4, false, Type::kBulkString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.refuseHello = c.refuseHello;
    script.info = "used_memory:7\r\n";
    FakeServer server(script);
    auto reply = DoOnce(server, [&](Options& o) { o.protocol = c.protocol; });
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->type, c.want);
    EXPECT_EQ(reply->str, "used_memory:7\r\n");
  }
}

// A reply past the element budget, or an aggregate where text was asked
// for, fails the command as soon as its header is in: long before the read
// limit, with nothing more sent, and without another attempt.
TEST(ClientReplies, RepliesBeyondWhatWasAskedForAreRefusedAtTheirHeader) {
  struct Case {
    std::string_view name;
    std::string_view helloRaw;
    std::string_view infoRaw;
    Expect expect;
    std::string_view wantError;
    std::string_view step;  // the command whose answer is refused
  };
  const std::string tooMany = fmt::format("*{}\r\n", kMaxElements + 1);
  // "$", seven digits, CR LF, the text, CR LF: the text's length plus 12.
  const std::string tooLong = fmt::format("${}\r\n", kMaxReplyBytes - 11);
  const Case cases[] = {
      {"INFO answered with five million elements", "", "*5000000\r\n", Expect::kAny, "budget", "INFO"},
      {"INFO answered with an array where text was asked for", "", "*3\r\n", Expect::kText, "expected text", "INFO"},
      {"INFO answered with a map where text was asked for", "", "%1\r\n", Expect::kText, "expected text", "INFO"},
      {"HELLO answered with one element over the budget", tooMany, "", Expect::kText, "budget", "HELLO"},
      {"HELLO answered with a map of five million pairs", "%5000000\r\n", "", Expect::kAny, "budget", "HELLO"},
      {"INFO answered with a string one byte longer than a reply may be", "", tooLong, Expect::kText,
       "reply too large", "INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.helloRaw.assign(c.helloRaw);
    script.infoRaw.assign(c.infoRaw);
    FakeServer server(script);
    Client client(OptionsFor(server));
    auto start = Clock::now();
    auto reply = client.Do(Pass(), kInfo, c.expect);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, ::testing::HasSubstr(c.wantError));
    EXPECT_THAT(reply.error().message, ::testing::StartsWith(std::string(c.step) + ": unreadable answer: "));
    // The read limit is 3 s: refusing at the header takes a round trip.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(server.Connections(), 1u) << "a refused reply is not asked for again";
  }

  // The longest reply accepted: header, text and CR LF fill the limit exactly.
  Script script;
  const std::string text(kMaxReplyBytes - 12, 'i');
  script.infoRaw = fmt::format("${}\r\n{}\r\n", text.size(), text);
  FakeServer server(script);
  Client client(OptionsFor(server));
  auto reply = client.Do(Pass(), kInfo, Expect::kText);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->str.size(), text.size());
}

TEST(ClientConn, ReusesOneConnectionAcrossCommands) {
  FakeServer server;
  Client client(OptionsFor(server));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(client.Do(Pass(), kInfo));
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.CommandsNamed("hello").size(), 1u);
  auto stats = client.Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.opened, 1u);
}

// Two commands at once each get a connection, without waiting for the other;
// afterwards only one is kept, and it serves the next command.
TEST(ClientConn, CommandsAtOnceKeepOnlyOneConnectionAfterwards) {
  Script script;
  script.delay = 200ms;
  FakeServer server(script);
  Client client(OptionsFor(server));
  Result<Reply> first, second;
  auto start = Clock::now();
  std::thread a([&] { first = client.Do(Pass(), kInfo); });
  std::thread b([&] { second = client.Do(Pass(), kInfo); });
  a.join();
  b.join();
  auto took = Clock::now() - start;
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(server.Connections(), 2u);
  // Set-up and INFO take five delays on a connection; one after the other
  // would take ten.
  EXPECT_LT(took, 1800ms) << "the second command waited for the first";
  auto stats = client.Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);

  server.SetScript(Script{});
  ASSERT_TRUE(client.Do(Pass(), kInfo));
  EXPECT_EQ(server.Connections(), 2u) << "the kept connection is reused";
  EXPECT_EQ(client.Stats().opened, 2u);
}

TEST(ClientConn, ErrorReplyFailsTheCommandButKeepsTheConnection) {
  Script script;
  script.infoError = "ERR something odd";
  FakeServer server(script);
  Client client(OptionsFor(server));
  for (int i = 0; i < 2; i++) {
    auto reply = client.Do(Pass(), kInfo);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "INFO: ERR something odd");
  }
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.CommandsNamed("info").size(), 2u) << "an ordinary error reply is not repeated";
}

TEST(ClientRetries, TransientServerErrorsAreRepeatedUpToTheLimit) {
  struct Case {
    std::string name;
    int maxRetries;
    size_t wantAttempts;
  };
  const std::vector<Case> cases = {{"three repeats", 3, 4}, {"none", 0, 1}, {"one", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.infoError = "LOADING Redis is loading the dataset in memory";
    FakeServer server(script);
    auto reply = DoOnce(server, [&](Options& o) { o.maxRetries = c.maxRetries; });
    ASSERT_FALSE(reply);
    EXPECT_EQ(server.CommandsNamed("info").size(), c.wantAttempts);
  }
}

// One command allowed three repeats, paused between `lo` and `hi`.
Result<Reply> RepeatedThrice(const FakeServer& server, Duration lo, Duration hi) {
  return DoOnce(server, [&](Options& o) {
    o.maxRetries = 3;
    o.minRetryBackoff = lo;
    o.maxRetryBackoff = hi;
  });
}

TEST(ClientRetries, PausesGrowBetweenTheTwoLimits) {
  Script script;
  script.infoError = "LOADING later";
  FakeServer server(script);
  auto start = Clock::now();
  ASSERT_FALSE(RepeatedThrice(server, 100ms, 150ms));
  auto took = Clock::now() - start;
  // Three pauses: 100 ms, then 100..150 ms twice.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(ClientRetries, NoPauseWhenBackoffIsOff) {
  Script script;
  script.infoError = "LOADING later";
  FakeServer server(script);
  auto start = Clock::now();
  ASSERT_FALSE(RepeatedThrice(server, Duration::zero(), 10s));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server.CommandsNamed("info").size(), 4u);
}

TEST(ClientDiagnostics, UnreadReplyBytesAreReportedAndTheConnectionDropped) {
  Script script;
  script.afterInfo = "+surprise\r\n";
  FakeServer server(script);
  std::mutex mu;
  std::vector<std::string> lines;
  Options o = OptionsFor(server);
  o.diagnostics = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  Client client(o);
  ASSERT_TRUE(client.Do(Pass(), kInfo));
  ASSERT_TRUE(client.Do(Pass(), kInfo));
  EXPECT_EQ(server.Connections(), 2u);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  std::regex form(R"(redis: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d client\.cpp:\d+: Conn has unread data\n)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

TEST(ClientConn, ServerThatDroppedTheConnectionIsReconnected) {
  FakeServer server;
  Client client(OptionsFor(server));
  ASSERT_TRUE(client.Do(Pass(), kInfo));
  server.DropConnections();
  // Give the close a moment to arrive, as it would from a restarted server.
  std::this_thread::sleep_for(50ms);
  auto reply = client.Do(Pass(), kInfo);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(ClientConn, IdleAndAgeLimitsRetireConnections) {
  struct Case {
    std::string name;
    Duration idle;
    Duration life;
    size_t wantConnections;
  };
  const std::vector<Case> cases = {
      {"within both limits", 10s, 10s, 1},
      {"idle too long", 50ms, Duration::zero(), 2},
      {"too old", Duration::zero(), 50ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Options o = OptionsFor(server);
    o.connMaxIdleTime = c.idle;
    o.connMaxLifetime = c.life;
    Client client(o);
    ASSERT_TRUE(client.Do(Pass(), kInfo));
    std::this_thread::sleep_for(120ms);
    ASSERT_TRUE(client.Do(Pass(), kInfo));
    EXPECT_EQ(server.Connections(), c.wantConnections);
  }
}

TEST(ClientConn, MaxIdleBelowZeroKeepsNothing) {
  FakeServer server;
  Options o = OptionsFor(server);
  o.maxIdleConns = -1;
  Client client(o);
  ASSERT_TRUE(client.Do(Pass(), kInfo));
  ASSERT_TRUE(client.Do(Pass(), kInfo));
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(client.Stats().open, 0);
}

// A server that accepts and never answers holds a command for about the read
// limit of the greeting, and the deadline then forbids another attempt.
TEST(ClientTime, SilentServerEndsTheCommandAtAboutThreeSeconds) {
  Script script;
  script.silent = true;
  FakeServer server(script);
  Client client(OptionsFor(server));
  auto start = Clock::now();
  auto reply = client.Do(Pass(), kInfo);
  auto took = Clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(ClientTime, ExpiredDeadlineBeginsNothing) {
  FakeServer server;
  Client client(OptionsFor(server));
  auto token = Pass(1ms);
  std::this_thread::sleep_for(5ms);
  auto reply = client.Do(token, kInfo);
  ASSERT_FALSE(reply);
  EXPECT_EQ(server.Connections(), 0u);
}

TEST(ClientTime, RefusedConnectionsFailFastAfterTheirRetries) {
  int port;
  {
    FakeServer gone;
    port = gone.Port();
  }
  Options o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  Client client(o);
  auto start = Clock::now();
  auto reply = client.Do(Pass(), kInfo);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message, ::testing::HasSubstr("connection refused"));
  EXPECT_LT(Clock::now() - start, 2500ms);
}

// Every step of a command, the set-up of a new connection included, gets
// what is left of the token rather than a fresh limit of its own: a server
// that takes its time over each command cannot stretch the command past the
// token's deadline, and no new attempt begins after it.
TEST(ClientTime, EveryStepEndsByTheTokensDeadline) {
  constexpr auto kDeadline = 1s;
  struct Case {
    std::string name;
    Script script;
    std::function<void(Options&)> change;
    bool warm;  // one quick command first, so the slow one finds a pooled connection
    std::string wantText;
  };
  auto slow = [](std::chrono::milliseconds delay) {
    Script s;
    s.delay = delay;
    return s;
  };
  Script silent;
  silent.silent = true;
  Script loading;
  loading.infoError = "LOADING later";
  const std::vector<Case> cases = {
      // 0.4 s a command: greeting, select, name and the set-info pair alone
      // would take 2 s, each well inside its own limit.
      {"slow set-up of a new connection", slow(400ms),
       [](Options& o) { o.password = "pw"; o.db = 2; o.clientName = "n"; }, false,
       "SELECT 2, CLIENT SETNAME: read: context deadline exceeded"},
      {"slow INFO on a pooled connection", slow(2s), [](Options&) {}, true, "INFO: read: context deadline exceeded"},
      {"TLS handshake with a peer that never answers", silent,
       [](Options& o) { o.tls = true; o.serverName = "localhost"; }, false,
       "TLS handshake with 127.0.0.1:{}: read: context deadline exceeded"},
      {"pause before another attempt", loading,
       [](Options& o) { o.minRetryBackoff = o.maxRetryBackoff = 5s; }, false, "INFO: LOADING later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Options o = OptionsFor(server);
    c.change(o);
    Client client(o);
    if (c.warm) {
      ASSERT_TRUE(client.Do(Pass(), kInfo));
    }
    server.SetScript(c.script);
    auto start = Clock::now();
    auto reply = client.Do(Pass(kDeadline), kInfo);
    auto took = Clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, fmt::format(fmt::runtime(c.wantText), server.Port()));
    EXPECT_GE(took, kDeadline - 100ms);
    EXPECT_LT(took, kDeadline + 500ms);
    EXPECT_EQ(server.Connections(), 1u) << "nothing new begins after the deadline";
    EXPECT_LE(server.CommandsNamed("info").size(), c.warm ? 2u : 1u);
  }
}

// TLS asked of a plain server, and plain asked of a TLS-only one, are named
// as such and end at once: neither waits out a limit (a plain server waits
// for the rest of a line that never comes), and neither is repeated, since
// another attempt would meet the same server. A plain server that only hangs
// up is not mistaken for a TLS one.
TEST(ClientTransport, TLSAndPlainMismatchesAreNamedAtOnce) {
  struct Case {
    std::string name;
    Script script;
    bool tls;
    std::string want;    // the whole reason, {} the port; empty: see `notWant`
    std::string notWant;
    size_t connections;  // opened by the command, probes and repeats included
  };
  Script plain;
  plain.inlineCommands = true;
  Script tlsOnly;
  tlsOnly.tlsOnly = true;
  Script alert;
  alert.helloRaw = std::string("\x15\x03\x03\x00\x02\x02\x46", 7);
  Script hangUp;
  hangUp.hangUp = true;
  const std::vector<Case> cases = {
      {"TLS to a plain server", plain, true, "TLS handshake with 127.0.0.1:{}: the server does not speak TLS", "", 1},
      {"plain to a server that drops it unanswered and speaks TLS", tlsOnly, false,
       "HELLO: the server expects TLS: use rediss://", "", 2},
      {"plain to a server that answers it with a TLS alert", alert, false, "HELLO: the server expects TLS: use rediss://",
       "", 1},
      // A probe per attempt, each answered by a hang-up; the usual repeats follow.
      {"plain to a plain server that hangs up", hangUp, false, "", "TLS", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    Options o = OptionsFor(server);
    o.tls = c.tls;
    o.serverName = "localhost";
    Client client(o);
    auto start = Clock::now();
    auto reply = client.Do(Pass(), kInfo);
    auto took = Clock::now() - start;
    ASSERT_FALSE(reply);
    if (!c.want.empty()) {
      EXPECT_EQ(reply.error().message, fmt::format(fmt::runtime(c.want), server.Port()));
    }
    if (!c.notWant.empty()) {
      EXPECT_THAT(reply.error().message, ::testing::Not(::testing::HasSubstr(c.notWant)));
    }
    EXPECT_LT(took, 1s);
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

// A cancelled token (a shutdown) ends the command at once, whichever wait it
// is in; none of them waits for its own limit or for the deadline.
TEST(ClientCancel, CancellingTheTokenEndsEveryWaitAtOnce) {
  Script silent;
  silent.silent = true;
  Script loading;
  loading.infoError = "LOADING later";
  struct Case {
    std::string name;
    Script script;
    std::function<void(Options&)> change;
    std::function<bool(const FakeServer&)> reached;  // the command is in the wait under test
    std::string wantText;
  };
  auto connected = [](const FakeServer& s) { return s.Connections() >= 1; };
  const std::vector<Case> cases = {
      {"reading the greeting's reply", silent, [](Options&) {},
       [](const FakeServer& s) { return !s.Commands().empty(); }, "HELLO: read: context canceled"},
      {"TLS handshake", silent, [](Options& o) { o.tls = true; o.serverName = "localhost"; }, connected,
       "TLS handshake with 127.0.0.1:{}: read: context canceled"},
      {"pause before another attempt", loading, [](Options& o) { o.minRetryBackoff = o.maxRetryBackoff = 5s; },
       [](const FakeServer& s) { return !s.CommandsNamed("info").empty(); }, "INFO: LOADING later"},
  };
  auto waitFor = [](const std::function<bool()>& done) {
    auto until = Clock::now() + 5s;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    Options o = OptionsFor(server);
    c.change(o);
    Client client(o);
    auto token = Pass(10s);
    Result<Reply> reply;
    std::thread t([&] { reply = client.Do(token, kInfo); });
    ASSERT_TRUE(waitFor([&] { return c.reached(server); }));
    // Let the command settle into its wait: a cancellation before the wait
    // would end the command at once as well, proving nothing.
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    token.Cancel();
    t.join();
    auto took = Clock::now() - start;
    client.Close();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, fmt::format(fmt::runtime(c.wantText), server.Port()));
    EXPECT_LT(took, 500ms);
  }
}

TEST(ClientClose, CloseEndsACommandInProgressPromptly) {
  Script script;
  script.silent = true;
  FakeServer server(script);
  Client client(OptionsFor(server));
  Result<Reply> reply;
  std::thread t([&] { reply = client.Do(Pass(10s), kInfo); });
  while (server.Connections() == 0) std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  client.Close();
  t.join();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(client.Do(Pass(), kInfo));
}

TEST(ClientHosts, NamesAreLookedUpAndUnknownNamesFail) {
  FakeServer server;
  Options o = OptionsFor(server);
  o.host = "localhost";
  Client client(o);
  auto reply = client.Do(Pass(), kInfo);
  ASSERT_TRUE(reply) << reply.error().message;

  Options bad = OptionsFor(server);
  bad.host = "no-such-host.invalid";
  Client missing(bad);
  EXPECT_FALSE(missing.Do(Pass(), kInfo));
}

}  // namespace
}  // namespace zelvora::resp
