/*
 * Tests the collector from plain text up to live passes. The two parsing helpers are checked first
 * on tables of strings. The later tests start a scripted fake server on the loopback address,
 * build a collector from a URL holding its port, and run a pass that writes into an aggregate
 * window or a readings struct. Results are judged from two sides: the snapshot or error the pass
 * leaves, and the commands and connections the server recorded.
 */
#include "internal/collectors/redis/redis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/collectors/redis/resp/fake_server.h"

namespace zelvora::collectors::redis {
namespace {

using namespace std::chrono_literals;
using resp::fake::FakeServer;
using resp::fake::Script;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ParseInfo, LinesHeadersBlanksAndRepeats) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // the whole map, any order
  };
  const std::vector<Case> cases = {
      {"CR LF lines with section headers",
       "# Memory\r\nused_memory:1048576\r\nmaxmemory:0\r\n\r\n# Clients\r\nconnected_clients:3\r\n",
       {{"used_memory", "1048576"}, {"maxmemory", "0"}, {"connected_clients", "3"}}},
      {"blanks around the colon and after the value", "  used_memory \t:  7  \n", {{"used_memory", "7"}}},
      {"a repeated key keeps its last value", "a:1\nb:2\na:3\n", {{"a", "3"}, {"b", "2"}}},
      {"the value keeps further colons", "executable:/usr/bin/redis:x\n", {{"executable", "/usr/bin/redis:x"}}},
      {"lines without a colon are skipped", "garbage\nk:v\n", {{"k", "v"}}},
      {"an indented header is still a header", "   # Memory\nk:v", {{"k", "v"}}},
      {"empty key and empty value", ":x\ny:\n", {{"", "x"}, {"y", ""}}},
      {"Unicode blanks are trimmed", "\u00a0key\u3000:\u2003value\u0085\n", {{"key", "value"}}},
      {"empty reply", "", {}},
      {"only blanks and headers", "\r\n# Server\r\n \t\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseInfo(c.text);
    // Equal sizes plus a lookup of each wanted key prove the maps are the same without relying on
    // order; a stray extra key shows up only in the size.
    EXPECT_EQ(got.size(), c.want.size());
    for (const auto& [k, v] : c.want) {
      auto it = got.find(k);
      // Fatal on purpose, since the next line dereferences the iterator.
      ASSERT_NE(it, got.end()) << k;
      EXPECT_EQ(it->second, v) << k;
    }
  }
}

// A character that is not a digit makes the whole text 0, sign and blank included, with no partial
// value kept. Saturation wins if it comes first: twenty nines exceed the 64-bit maximum before the
// x is reached, so the result is the maximum, while a leading x gives 0.
TEST(ReadNumber, DigitsOnlySaturatingAtTheTop) {
  struct Case {
    std::string in;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"0", 0},
      {"1048576", 1048576},
      {"007", 7},
      {"12abc", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1.5", 0},
      {"1_000", 0},
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},
      {std::string(21, '9'), kMax},
      {"99999999999999999999x", kMax},  // overflows before the letter
      {"x99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReadNumber(c.in), c.want);
  }
}

// The rest is appended straight after the port, so it has to bring its own "/" or "?", as in
// "/2?db=5".
std::string URLFor(const FakeServer& server, std::string_view rest = "") {
  return "redis://127.0.0.1:" + std::to_string(server.Port()) + std::string(rest);
}

// Returns null after recording a non-fatal failure, because the fatal gtest macros need a function
// returning void. Callers therefore assert the pointer before they use it.
std::unique_ptr<Collector> MustNew(const std::string& url) {
  auto c = New(url);
  if (!c) ADD_FAILURE() << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// The window is seeded with one reading of each kind, so the snapshot's
// averages tell which calls the pass made: a seeded 100 % stays 100 unless a
// percentage was added, 10 threads stay 10 unless a count was added, and a
// size of 1 stays 1 unless a size was set.
TEST(Collect, ReadingsReachTheWindow) {
  struct Case {
    std::string name;
    std::string info;
    std::string infoError;
    uint64_t wantSize;
    // The mean of the seeded 100 and the pass's reading: 500 of 1000 is 50 %, giving (100 + 50) /
    // 2 = 75, and 150 % gives 125.
    double wantPct;
    // The mean of the seeded 10 and the client count: 3 clients give 6.5 and 4 give 7. Zero
    // clients must add nothing, as a recorded 0 would pull the mean down to 5.
    double wantThreads;
  };
  const std::vector<Case> cases = {
      {"used 1048576, no limit, 3 clients: size and threads, no percentage",
       "# Memory\r\nused_memory:1048576\r\nmaxmemory:0\r\n\r\n# Clients\r\nconnected_clients:3\r\n", "", 1048576, 100,
       6.5},
      {"500 of 1000, no clients: size and 50 %, no threads",
       "# Memory\r\nused_memory:500\r\nmaxmemory:1000\r\n# Clients\r\nconnected_clients:0\r\n", "", 500, 75, 10},
      {"1500 of 1000: 150 %, not capped", "used_memory:1500\r\nmaxmemory:1000\r\n", "", 1500, 125, 10},
      {"used_memory missing: threads only", "maxmemory:1000\r\nconnected_clients:4\r\n", "", 1, 100, 7},
      {"used_memory 12abc reads as 0: threads only", "used_memory:12abc\r\nmaxmemory:1000\r\nconnected_clients:4\r\n",
       "", 1, 100, 7},
      {"21 nines saturate", "used_memory:" + std::string(21, '9') + "\r\n", "", kMax, 100, 10},
      {"empty reply writes nothing", "", "", 1, 100, 10},
      {"error reply writes nothing", "", "ERR no such section", 1, 100, 10},
  };
  // Each case runs with the default greeting and with protocol 2, since the INFO text has to give
  // the same readings under both.
  for (std::string_view protocol : {"", "?protocol=2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + std::string(protocol));
      Script script;
      script.info = c.info;
      script.infoError = c.infoError;
      FakeServer server(script);
      auto collector = MustNew(URLFor(server, protocol));
      ASSERT_TRUE(collector);
      aggregate::Window w(aggregate::Instant::Now());
      w.SetDBSizeBytes(1);
      w.AddDBConnPct(100);
      w.AddDBThreadsRunning(10);
      collectors::CollectInto(*collector, w);
      collector->Close();
      auto s = w.Snapshot();
      // The seeds fill these optionals even when the pass writes nothing, so they can be
      // dereferenced unchecked.
      EXPECT_EQ(*s.dbSizeBytes, c.wantSize);
      EXPECT_DOUBLE_EQ(*s.dbConnPct, c.wantPct);
      EXPECT_DOUBLE_EQ(*s.dbThreadsRunning, c.wantThreads);
      EXPECT_EQ(*s.dbSlowQueries, 0u);
      // Holds for the error case too: "ERR no such section" is not among the replies the client
      // repeats.
      EXPECT_EQ(server.CommandsNamed("info").size(), 1u);
    }
  }
}

// Without a seeded size, a thread count alone must not make the database part of the snapshot
// appear.
TEST(Collect, ClientsAloneLeaveTheSnapshotWithoutDatabaseFields) {
  Script script;
  script.info = "connected_clients:4\r\n";
  FakeServer server(script);
  auto collector = MustNew(URLFor(server));
  ASSERT_TRUE(collector);
  aggregate::Window w(aggregate::Instant::Now());
  collectors::CollectInto(*collector, w);
  collector->Close();
  EXPECT_FALSE(w.Snapshot().dbSizeBytes.has_value());
  EXPECT_FALSE(w.Snapshot().dbDriver.has_value());
}

TEST(Collect, WireCommandsFollowTheConnectionString) {
  struct Case {
    std::string rest;  // after host and port
    std::vector<std::vector<std::string>> want;  // before CLIENT SETINFO and INFO
  };
  // The db parameter beats the path, so "/2?db=5" selects 5, and surplus slashes around the number
  // are ignored. Database 0 and negative numbers send no SELECT, because the connection setup
  // selects only above 0.
  const std::vector<Case> cases = {
      {"", {{"hello", "3"}}},
      {"?protocol=2", {{"hello", "2"}}},
      {"/2?db=5", {{"hello", "3"}, {"select", "5"}}},
      {"//3//", {{"hello", "3"}, {"select", "3"}}},
      {"/0", {{"hello", "3"}}},
      {"/-1", {{"hello", "3"}}},
      {"?client_name=zelvora-agent", {{"hello", "3"}, {"client", "setname", "zelvora-agent"}}},
      {"?dial_timeout=10s&read_timeout=off&write_timeout=0", {}},  // read_timeout=off is malformed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    FakeServer server;
    auto made = New(URLFor(server, c.rest));
    // An empty list marks the string that New must refuse.
    if (c.want.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, R"(redis: invalid read_timeout duration: invalid duration "off")");
      EXPECT_EQ(server.Connections(), 0u) << "New contacts nobody";
      continue;
    }
    ASSERT_TRUE(made) << made.error().message;
    aggregate::Window w(aggregate::Instant::Now());
    collectors::CollectInto(**made, w);
    (*made)->Close();
    std::vector<std::vector<std::string>> got;
    for (auto& r : server.Commands()) {
      // Left out of the comparison because the library version it carries depends on the build.
      // The size check comes first, as a command may have a single word.
      if (r.args.size() > 1 && r.args[0] == "client" && r.args[1] == "setinfo") continue;
      got.push_back(r.args);
    }
    auto want = c.want;
    want.push_back({"info", "memory", "clients"});
    // Compares order as well as content: greeting, database, name, then INFO last.
    EXPECT_EQ(got, want);
  }
}

TEST(Collect, UserWithoutPasswordSendsNoCredentialsAnywhere) {
  for (std::string_view refuse : {"greeting accepted", "greeting refused"}) {
    SCOPED_TRACE(refuse);
    Script script;
    // A refused greeting leads the client to authenticate by a separate command, the second place
    // where a user name could leak out.
    script.refuseHello = refuse == "greeting refused";
    FakeServer server(script);
    auto collector = MustNew("redis://alice@127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(collector);
    aggregate::Window w(aggregate::Instant::Now());
    collectors::CollectInto(*collector, w);
    collector->Close();
    // Keeps the loops below from passing merely because nothing was recorded.
    ASSERT_FALSE(server.Commands().empty());
    for (const auto& r : server.Commands()) {
      for (const auto& a : r.args) {
        EXPECT_NE(a, "auth");
        EXPECT_NE(a, "alice");
      }
    }
    // A refused greeting does not end the pass; setup carries on and the reading still arrives.
    EXPECT_TRUE(w.Snapshot().dbSizeBytes.has_value());
  }
}

TEST(Collect, ManyPassesShareOneConnection) {
  FakeServer server;
  auto collector = MustNew(URLFor(server));
  ASSERT_TRUE(collector);
  for (int i = 0; i < 5; i++) {
    aggregate::Window w(aggregate::Instant::Now());
    collectors::CollectInto(*collector, w);
    EXPECT_EQ(*w.Snapshot().dbSizeBytes, 1024u);
  }
  collector->Close();
  // The client keeps its connection after each command, so five passes dial once; a dial per pass
  // would count 5.
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.CommandsNamed("info").size(), 5u);
}

// The string's own limits are replaced by 3 s: a server that never answers
// holds a pass about 3 s, whatever the string asked for.
TEST(Collect, SilentServerHoldsAPassAboutThreeSecondsAndAddsNothing) {
  for (std::string_view rest : {"", "?dial_timeout=60&read_timeout=1m&write_timeout=60s&max_retries=10"}) {
    SCOPED_TRACE(rest);
    Script script;
    script.silent = true;
    FakeServer server(script);
    auto collector = MustNew(URLFor(server, rest));
    ASSERT_TRUE(collector);
    aggregate::Window w(aggregate::Instant::Now());
    auto start = Clock::now();
    collectors::CollectInto(*collector, w);
    auto took = Clock::now() - start;
    // The lower bound shows the pass really waited, and the upper one rules out a repeat, since
    // two waits of 3 s would take 6 s.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(w.Snapshot().dbSizeBytes.has_value());
    auto closeStart = Clock::now();
    collector->Close();
    EXPECT_LT(Clock::now() - closeStart, 1s);
  }
}

// The pass's token bounds the whole pass when it ends before the pass limit:
// a tick's shared deadline holds against a server slow at every step, and a
// shutdown ends the pass at once.
TEST(Collect, APassEndsWithItsToken) {
  struct Case {
    std::string name;
    Script script;
    cancel::Clock::duration deadline;
    bool cancelOnceGreeted;
    std::string wantText;
    cancel::Clock::duration atLeast, below;
  };
  Script slow;
  slow.delay = 400ms;
  Script silent;
  silent.silent = true;
  const std::vector<Case> cases = {
      // Greeting, select and name alone take 1.2 s at 0.4 s a command.
      {"every command answered after 0.4 s, 1 s left of the tick", slow, 1s, false,
       "SELECT 2, CLIENT SETNAME: read: context deadline exceeded", 900ms, 1500ms},
      {"cancelled while waiting for the greeting's reply", silent, 10s, true, "HELLO: read: context canceled", 0ms,
       1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    auto collector = MustNew(URLFor(server, "/2?client_name=n"));
    ASSERT_TRUE(collector);
    auto token = cancel::Token::WithTimeout(cancel::Token::Root(), c.deadline);
    aggregate::DBReadings out;
    Status st;
    auto start = Clock::now();
    // The pass runs on its own thread so that this one can cancel it meanwhile. The status and
    // readings are written there and may be read only after the join.
    std::thread pass([&] { st = collector->Collect(token, out); });
    if (c.cancelOnceGreeted) {
      auto until = Clock::now() + 5s;
      while (server.Commands().empty() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(server.Commands().empty());
      // Gives the pass time to move from sending the greeting to waiting for its reply, which the
      // expected text names as a read.
      std::this_thread::sleep_for(100ms);
      // Restarted so that the bounds measure only the reaction to the cancel, not the time until
      // the greeting was seen.
      start = Clock::now();
      token.Cancel();
    }
    pass.join();
    auto took = Clock::now() - start;
    collector->Close();
    ASSERT_FALSE(st);
    // SELECT and CLIENT SETNAME travel as one batch. Only an error reply narrows the reason to one
    // of them, so a deadline at 1 s, between their replies at 0.8 s and 1.2 s, names both.
    EXPECT_EQ(st.error().message, c.wantText);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_FALSE(out.sizeBytes.has_value());
    // No new attempt begins once the token has ended, so there is no second dial.
    EXPECT_EQ(server.Connections(), 1u);
  }
}

TEST(New, MalformedStringsAreRefusedWithTheirText) {
  auto made = New("redis://u:hunter2@h:port");
  ASSERT_FALSE(made);
  // The reason quotes the URL with its password masked.
  EXPECT_EQ(made.error().message, R"(parse "redis://u:xxxxx@h:port": invalid port ":port" after host)");
  // No server is started for this address: New only reads the string, and dialling waits for the
  // first pass.
  auto ok = New("redis://127.0.0.1:1");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Name(), "redis");
}

}  // namespace
}  // namespace zelvora::collectors::redis
