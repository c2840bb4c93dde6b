// The collector's arithmetic and query order on scripted connections, what each
// attempt hands libpq, and the "postgres"/"postgresql" entries of the
// manager's driver table. No server is needed here.
#include "internal/collectors/postgres/postgres.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/collectors/postgres/plan.h"
#include "internal/collectors/sql/scripted_conn.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/token_call.h"

namespace zelvora::collectors::postgres {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sqlpool::Value;
using Clock = std::chrono::steady_clock;

// One pass over a fresh collector on `peer`'s connections.
aggregate::Snapshot OnePass(const std::shared_ptr<sqltest::Peer>& peer) {
  // The pool draws its connections from the scripted peer, so one CollectInto runs the real
  // collector against fixed answers. The window is read only after Close, once the collector is
  // done with it.
  auto pool = std::make_unique<sqlpool::Pool>(sqltest::Peer::NewConnector(peer));
  Collector c(std::move(pool), std::make_shared<CancelHelper>());
  aggregate::Window w(aggregate::Instant::Now());
  collectors::CollectInto(c, w);
  c.Close();
  return w.Snapshot();
}

// Each case scripts the answers to the three statements, runs one pass, then compares the
// statements sent and the snapshot. A statement that yields nothing must neither stop the later
// ones nor spoil what the others found.
TEST(CollectorTest, FiguresFollowTheQueriesInTheirFixedOrder) {
  struct Case {
    std::string name;
    // An outer nullopt makes the statement fail, while a nullopt inside the row is a NULL column
    // in an answer that did arrive. The collector must treat both as no figure.
    std::optional<std::vector<Value>> conn, active, size;
    std::optional<double> wantPct;
    std::optional<double> wantThreads;  // checked only when DB fields are present
    std::optional<uint64_t> wantSize;
    // Whether the snapshot carries database fields at all. A usable share or size marks them
    // present, and so does a limit of 0 or below when the size is there. An active count by itself
    // does not, as the case with only V{"7"} shows.
    bool wantDB;
  };
  using V = std::vector<Value>;
  // The share is connections / limit * 100, so 5 and 100 give 5.0. Size "-1" is read as a signed
  // number and then stored unsigned, which gives UINT64_MAX. "9223372036854775808" is one above
  // the largest signed 64-bit value, so it is dropped while the share 1.0 and the count 1 from the
  // same pass stay.
  const std::vector<Case> cases = {
      {"all three", V{"5", "100"}, V{"2"}, V{"8000000"}, 5.0, 2.0, 8000000, true},
      {"division before multiplication", V{"1", "3"}, V{"1"}, V{"1"}, 33.33333333333333, 1.0, 1, true},
      {"no connections still a sample", V{"0", "100"}, std::nullopt, std::nullopt, 0.0, std::nullopt, std::nullopt, true},
      {"limit 0 adds no share; size still marks", V{"4", "0"}, V{"3"}, V{"10"}, std::nullopt, 3.0, 10, true},
      {"negative limit adds no share", V{"4", "-1"}, std::nullopt, V{"10"}, std::nullopt, std::nullopt, 10, true},
      {"only the active count: no DB fields", std::nullopt, V{"7"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"negative size keeps its bits", std::nullopt, std::nullopt, V{"-1"}, std::nullopt, std::nullopt, UINT64_MAX, true},
      {"NULL column adds nothing", V{"1", std::nullopt}, V{std::nullopt}, V{std::nullopt}, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"non-integer text adds nothing", V{"1.5", "100"}, V{"x"}, V{"12e3"}, std::nullopt, std::nullopt, std::nullopt, false},
      {"out of range adds nothing", V{"1", "100"}, V{"1"}, V{"9223372036854775808"}, 1.0, 1.0, std::nullopt, true},
      {"wrong column count adds nothing", V{"1"}, V{"1", "2"}, V{"1", "2"}, std::nullopt, std::nullopt, std::nullopt, false},
      {"every query fails", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A statement without a row here fails.
    auto answer = [](const std::optional<std::vector<Value>>& row) {
      return row ? sqltest::RowsOf({*row}) : sqltest::Failing("ERROR: scripted failure");
    };
    auto peer = std::make_shared<sqltest::Peer>();
    peer->SetAnswer(kConnStatement, answer(c.conn));
    peer->SetAnswer(kActiveStatement, answer(c.active));
    peer->SetAnswer(kSizeStatement, answer(c.size));
    auto snap = OnePass(peer);
    const std::vector<std::string> order = {std::string(kConnStatement), std::string(kActiveStatement),
                                            std::string(kSizeStatement)};
    EXPECT_EQ(peer->Sent(), order) << "each query runs whatever became of the ones before";
    // The presence of dbConnPct stands for the whole group of database fields. This has to be an
    // ASSERT, because the lines below dereference all four fields without looking again.
    ASSERT_EQ(snap.dbConnPct.has_value(), c.wantDB);
    if (!c.wantDB) continue;
    if (c.wantPct) {
      EXPECT_EQ(*snap.dbConnPct, *c.wantPct);  // exact: the order of the arithmetic matters
    } else {
      // No share could be worked out, yet something else marked the fields present, so the share
      // reads 0. With connections 4, limit 0 and size 10 the snapshot holds 0.0 and 10.
      EXPECT_EQ(*snap.dbConnPct, 0.0);
    }
    EXPECT_EQ(*snap.dbThreadsRunning, c.wantThreads.value_or(0));
    EXPECT_EQ(*snap.dbSizeBytes, c.wantSize.value_or(0));
    EXPECT_EQ(*snap.dbSlowQueries, 0u);
  }
}

// In doubles, 1 / 3 * 100 rounds to 33.33333333333333, while 100 / 3 rounds to 33.333333333333336.
// Reordering the arithmetic for neatness would change the last digits that are reported.
TEST(CollectorTest, OneThirdIsTheQuotientTimesAHundred) {
  auto peer = std::make_shared<sqltest::Peer>();
  peer->SetAnswer(kConnStatement, sqltest::RowsOf({{"1", "3"}}));
  auto snap = OnePass(peer);
  ASSERT_TRUE(snap.dbConnPct);
  // The default "{}" format prints the shortest text that reads back as the same double, so this
  // text pins the exact value and not a rounded one.
  EXPECT_EQ(fmt::format("{}", *snap.dbConnPct), "33.33333333333333");
  EXPECT_NE(*snap.dbConnPct, 100.0 / 3.0);
}

// The other tests script their answers under these same constants, so a changed statement would
// still pass there. Only the literal copies here notice an edit, down to the newlines and tabs.
TEST(CollectorTest, StatementsAreSentExactlyAsWritten) {
  EXPECT_EQ(kConnStatement,
            "SELECT d.numbackends, s.setting::int\n\t\t FROM pg_stat_database d, pg_settings s\n\t\t WHERE d.datname = "
            "current_database() AND s.name = 'max_connections'");
  EXPECT_EQ(kActiveStatement, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active'");
  EXPECT_EQ(kSizeStatement, "SELECT pg_database_size(current_database())");
}

// A name lookup that never answers until the test lets it, counting how
// often one was started; shared, since the lookup may outlive its resolver.
struct SilentDNS {
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  // Atomic because the lookup raises it before taking the mutex, and the test reads it without the
  // mutex while that lookup is still waiting.
  std::atomic<int> lookups{0};

  void Release() {
    {
      // The flag changes under the mutex so that a lookup between testing the predicate and going
      // to sleep cannot miss the wake-up.
      std::lock_guard l(mu);
      answer = true;
    }
    cv.notify_all();
  }
  // The lookup function holds its own shared_ptr to the state, which keeps the mutex and condition
  // alive for a lookup that is still blocked when the test case has moved on. Once released it
  // reports EAI_AGAIN, a temporary failure, and never fills in an address.
  static std::shared_ptr<net::Resolver> Resolver(const std::shared_ptr<SilentDNS>& dns) {
    return std::make_shared<net::Resolver>([dns](const std::string&, const std::string&, std::vector<net::Address>&) {
      dns->lookups++;
      std::unique_lock l(dns->mu);
      dns->cv.wait(l, [&] { return dns->answer; });
      return EAI_AGAIN;
    });
  }
};

// The name lookup blocks for the whole test, so a pass can end only through its token. Running out
// of time and being cancelled must give different messages, and both must name the host being
// looked up.
TEST(CollectorTest, UnansweredNameLookupEndsThePassAtItsDeadlineOrCancellation) {
  struct Case {
    std::string name;
    Clock::duration deadline;
    Clock::duration cancelAfter;  // zero: not cancelled
    Clock::duration endsAfter;
    std::string want;
  };
  // The second case lets the pass run 500 ms beyond kPassLimit and expects it to last that long.
  // In the shutdown case the deadline is 10 s away, so an end after about 200 ms can only come
  // from the cancellation.
  const std::vector<Case> cases = {
      {"deadline", 500ms, {}, 500ms, "lookup db.blackhole.test: context deadline exceeded"},
      // The caller owns the budget: the engine does not cut it to a limit of its own.
      {"deadline past the pass limit", collectors::kPassLimit + 500ms, {}, collectors::kPassLimit + 500ms,
       "lookup db.blackhole.test: context deadline exceeded"},
      {"shutdown", 10s, 200ms, 200ms, "lookup db.blackhole.test: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dns = std::make_shared<SilentDNS>();
    auto helper = std::make_shared<CancelHelper>();
    // The connector and the collector are given the same helper, whereas the lookup goes through
    // the silent resolver, so no real DNS is asked.
    auto pool = std::make_unique<sqlpool::Pool>(NewConnector("host=db.blackhole.test user=u sslmode=disable",
                                                             std::make_shared<const Environment>(), helper,
                                                             SilentDNS::Resolver(dns)));
    Collector col(std::move(pool), helper);
    // The second pass starts while the lookup of the first is still blocked. It must wait out its
    // own full time rather than fail early, and must not start another lookup.
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      aggregate::DBReadings out;
      auto [st, took] = testsupport::CallUnderToken(c.deadline, c.cancelAfter,
                                                    [&](const cancel::Token& pass) { return col.Collect(pass, out); });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.want);
      // The range allows for timer slack below and scheduling delay above. For the 500 ms deadline
      // a pass may take from 450 ms up to, but not including, 2 s.
      EXPECT_GE(took, c.endsAfter - 50ms);
      EXPECT_LT(took, c.endsAfter + 1500ms);
      EXPECT_FALSE(out.connPct.has_value());
    }
    // Every query of both passes asked for the same name: the one lookup
    // still under way serves them all.
    EXPECT_EQ(dns->lookups, 1);
    // Close comes before Release on purpose: it has to return while the lookup is still blocked.
    // Release then lets the lookup finish.
    col.Close();
    dns->Release();
  }
}

// Runs the path from a connection string through Resolve and MakePlan to the parameters for libpq,
// without connecting. The environment is empty and the account is fixed, so the settings of the
// machine running the tests do not leak in.
class PlanTest : public testing::Test {
 protected:
  void SetUp() override {
    // In the tests that build plans only the existence of this file counts, since it decides
    // whether sslmode=require verifies the server. Its text is no certificate.
    rootFile_ = (dir_ / "root.crt").string();
    std::ofstream(rootFile_) << "not read here\n";
  }

  // Resolves `conn` with no environment and an account without a home.
  Result<Resolved> ResolveAsAgent(const std::string& conn) { return Resolve(conn, Environment{}, Account{"agent", ""}); }
  // The plan of one attempt for `conn`, resolved as the agent; a string that
  // does not resolve fails the test and the plan alike.
  Status PlanAsAgent(const std::string& conn, Plan& plan) {
    auto r = ResolveAsAgent(conn);
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return tl::unexpected(r.error());
    }
    return MakePlan(*r, Account{"agent", ""}, plan);
  }

  // Building a map from the list keeps the first value when a key occurs twice, so a duplicate
  // parameter does not show up here. A test that cares has to count in plan.params itself.
  static std::map<std::string, std::string> Params(const Plan& p) {
    return std::map<std::string, std::string>(p.params.begin(), p.params.end());
  }

  // Must stay declared before dir_, which is initialised from it; members are initialised in the
  // order of their declaration.
  testsupport::ScratchDir scratch_;
  const fs::path dir_ = scratch_.Dir();
  std::string rootFile_;
};

TEST_F(PlanTest, SSLModeTable) {
  const std::string none = "/nonexistent/zelvora/none";
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  struct Case {
    std::string name;
    std::string conn;
    std::string wantMode;  // empty: the attempt is refused
    std::string wantRoot;  // sslrootcert handed to libpq ("-": none handed)
    std::string wantSNI;
    // Expected plan.checkName. It is set to the host where the chain is verified but libpq would
    // not compare the name itself; under verify-full it stays empty because libpq does that
    // comparison.
    std::string wantCheck;
  };
  // With plain "require", libpq verifies the chain as soon as it finds a root file, and with no
  // sslrootcert it looks in the home directory. Passing a path where no file exists keeps
  // "require" unverified, while an existing root given by the operator turns verification on.
  // Under verify-ca a missing root is passed on unchanged, so the connect fails instead of going
  // on unverified.
  const std::vector<Case> cases = {
      {"absent means require, unverified", "host=db", "require", none, "1", ""},
      {"empty means require", "host=db sslmode=''", "require", none, "1", ""},
      {"require with an existing root verifies", "host=db sslrootcert=" + rootFile_, "require", rootFile_, "1", "db"},
      {"require with a missing root ignores it", "host=db sslrootcert=/nonexistent/root.crt", "require", none, "1", ""},
      {"verify-ca with system roots", "host=db sslmode=verify-ca", "verify-ca", system, "1", "db"},
      {"verify-ca with its root", "host=db sslmode=verify-ca sslrootcert=" + rootFile_, "verify-ca", rootFile_, "1", "db"},
      {"verify-ca with a missing root is left to fail", "host=db sslmode=verify-ca sslrootcert=/nonexistent/r",
       "verify-ca", "/nonexistent/r", "1", "db"},
      {"verify-ca to an address sends no name", "host=10.1.2.3 sslmode=verify-ca", "verify-ca", system, "1", ""},
      {"verify-ca without SNI checks no name", "host=db sslmode=verify-ca sslsni=0", "verify-ca", system, "0", ""},
      {"sslsni beginning with 1", "host=db sslsni=10", "require", none, "1", ""},
      {"sslsni empty", "host=db sslsni=''", "require", none, "1", ""},
      {"verify-full always sends the name", "host=db sslmode=verify-full sslsni=0", "verify-full", system, "1", ""},
      {"disable", "host=db sslmode=disable", "disable", "-", "-", ""},
      {"socket directory is never TLS", "host=/run/pg sslmode=verify-full", "disable", "-", "-", ""},
      {"prefer refused", "host=db sslmode=prefer", "", "", "", ""},
      {"allow refused", "host=db sslmode=allow", "", "", "", ""},
      {"case matters", "host=db sslmode=REQUIRE", "", "", "", ""},
      {"unknown mode refused", "host=db sslmode=on", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    auto st = PlanAsAgent(c.conn, plan);
    if (c.wantMode.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message.find("unsupported sslmode"), std::string::npos) << st.error().message;
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    auto p = Params(plan);
    EXPECT_EQ(p["sslmode"], c.wantMode);
    // count has to come before the subscript, since operator[] would insert an empty value and
    // hide the difference between a parameter that was not handed over and one that is empty.
    EXPECT_EQ(p.count("sslrootcert") ? p["sslrootcert"] : "-", c.wantRoot);
    EXPECT_EQ(p.count("sslsni") ? p["sslsni"] : "-", c.wantSNI);
    EXPECT_EQ(plan.checkName, c.wantCheck);
  }
}

// libpq opens the TLS files blocking while it sets up TLS: a FIFO there
// would hold the pass, and the tick behind it, for ever.
TEST_F(PlanTest, TLSFilesThatAreNotSmallRegularFilesAreRefusedAtBuildAndAtEveryAttempt) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir_ / "big.pem").string();
  // One byte more than 1 MiB, 1048577 in all, so the limit is tested right at its edge.
  std::ofstream(big) << std::string((size_t{1} << 20) + 1, 'x');
  struct Kind {
    std::string name;
    std::string path;
    std::string want;  // the reason; empty: built
  };
  // A FIFO without a writer blocks on open, and /dev/zero never reaches an end of file. The last
  // two kinds must still build, which keeps the check from refusing more than it has to.
  const std::vector<Kind> kinds = {
      {"a FIFO", fifo, "not a regular file"},
      {"/dev/zero", "/dev/zero", "not a regular file"},
      {"a directory", dir_.string(), "is a directory"},
      {"over 1 MiB", big, "larger than 1 MiB"},
      {"a regular file", rootFile_, ""},
      // Left to libpq as before: ignored, or a failed connect where it must be there.
      {"missing", (dir_ / "missing.pem").string(), ""},
  };
  for (std::string option : {"sslrootcert", "sslcert", "sslkey"}) {
    for (std::string mode : {"require", "verify-full"}) {
      for (const auto& k : kinds) {
        SCOPED_TRACE(option + " " + mode + ": " + k.name);
        // Nothing is expected to listen on this port: building a collector opens no connection, so
        // the good files succeed without a server.
        std::string conn = "host=127.0.0.1 port=1 user=u sslmode=" + mode + " " + option + "='" + k.path + "'";
        // The stand-alone check and the constructor must agree, both refusing with the same
        // message, which begins with the option at fault.
        auto checked = CheckConnectionFiles(conn, Environment{}, Account{"agent", ""});
        auto built = New(conn, Environment{});
        if (k.want.empty()) {
          EXPECT_TRUE(checked) << checked.error().message;
          EXPECT_TRUE(built) << built.error().message;
          if (built) (*built)->Close();
          continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, option + ": " + k.want);
        EXPECT_EQ(checked.error().kind, ErrorKind::kInvalidInput);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message, option + ": " + k.want);
      }
    }
  }
  // Socket directories never use TLS, so nothing is opened and nothing checked.
  EXPECT_TRUE(CheckConnectionFiles("host=/run/pg user=u sslrootcert=" + fifo, Environment{}, Account{"agent", ""}));
  // Inline text is ours, in sealed memory files.
  EXPECT_TRUE(CheckConnectionFiles("host=db user=u sslinline=true sslrootcert=R sslcert=C sslkey=K", Environment{},
                                   Account{"agent", ""}));
  // The defaults in the home directory are handed to libpq too.
  const std::string home = (dir_ / "home").string();
  // With a home directory set, the certificate and key default to files under .postgresql. The
  // connection string names no key here, yet the FIFO at the default place must be refused and
  // reported as sslkey.
  fs::create_directories(home + "/.postgresql");
  ASSERT_EQ(::mkfifo((home + "/.postgresql/postgresql.key").c_str(), 0600), 0);
  auto defaulted = CheckConnectionFiles("host=db user=u", Environment{}, Account{"agent", home});
  ASSERT_FALSE(defaulted);
  EXPECT_EQ(defaulted.error().message, "sslkey: not a regular file");
}

// The file is good when the collector is built and turns into a FIFO before the first pass. A
// check at build time alone would miss this, so each attempt has to look again.
TEST_F(PlanTest, ATLSFileSwappedForAFIFOAfterTheBuildFailsThePassAtOnce) {
  for (std::string option : {"sslrootcert", "sslcert", "sslkey"}) {
    SCOPED_TRACE(option);
    const std::string path = (dir_ / (option + ".pem")).string();
    std::ofstream(path) << "PEM\n";
    auto built = New("host=127.0.0.1 port=1 user=u " + option + "=" + path, Environment{});
    ASSERT_TRUE(built) << built.error().message;
    // The old file has to go first, because mkfifo fails on a path that already exists.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    aggregate::DBReadings out;
    // If the FIFO were opened, the pass would hang at least until its 3 s deadline. Ending within
    // 1.5 s with the reason for the file shows that the check refused it first.
    auto [st, took] = testsupport::CallUnderToken(3s, {}, [&](const cancel::Token& pass) { return (*built)->Collect(pass, out); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, option + ": not a regular file");
    EXPECT_LT(took, 1500ms) << "the check comes before any connect";
    (*built)->Close();
  }
}

// Where a parameter is left out, libpq falls back to environment variables and to files in the
// home directory. The plan therefore sets each such parameter itself, with a path that names no
// file where nothing should be found.
TEST_F(PlanTest, EverythingLibpqWouldLookUpByItselfIsGiven) {
  auto r = Resolve("host=db user=u", Environment{}, Account{"agent", "/home/agent"});
  ASSERT_TRUE(r);
  Plan plan;
  ASSERT_TRUE(MakePlan(*r, Account{"agent", "/home/agent"}, plan));
  auto p = Params(plan);
  EXPECT_EQ(p["passfile"], "/nonexistent/zelvora/none");
  EXPECT_EQ(p["gssencmode"], "disable");
  EXPECT_EQ(p["channel_binding"], "disable");
  EXPECT_EQ(p["client_encoding"], "UTF8");
  EXPECT_EQ(p["sslcert"], "/home/agent/.postgresql/postgresql.crt");
  EXPECT_EQ(p["sslkey"], "/home/agent/.postgresql/postgresql.key");
  EXPECT_EQ(p["sslcrl"], "/nonexistent/zelvora/none");
  EXPECT_EQ(p["host"], "db");
  EXPECT_EQ(p["port"], "5432");
  EXPECT_EQ(p["user"], "u");
  // These keys are tested with count and must not be read with a subscript first, which would
  // insert them into the map.
  EXPECT_FALSE(p.count("password"));
  EXPECT_FALSE(p.count("dbname"));
  EXPECT_FALSE(p.count("connect_timeout")) << "the deadline is ours to keep";
}

TEST_F(PlanTest, RunTimeParametersTravelInOptionsAfterTheOperatorsOwn) {
  struct Case {
    std::string name;
    std::string conn;
    std::string wantOptions;
  };
  const std::vector<Case> cases = {
      {"defaults", "host=db", "-c datestyle=ISO,\\ MDY -c extra_float_digits=2"},
      {"operator options first", "host=db options='-c geqo=off'",
       "-c geqo=off -c datestyle=ISO,\\ MDY -c extra_float_digits=2"},
      {"any other name", "host=db timezone=Europe/Berlin search_path='a b' x=back\\\\slash",
       "-c datestyle=ISO,\\ MDY -c extra_float_digits=2 -c search_path=a\\ b -c timezone=Europe/Berlin -c "
       "x=back\\\\slash"},
      {"client-only settings stay here",
       "host=db krbsrvname=k krbspn=s binary_parameters=yes disable_prepared_binary_result=no "
       "fallback_application_name=fb connect_timeout=5 sslinline=false",
       "-c datestyle=ISO,\\ MDY -c extra_float_digits=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    ASSERT_TRUE(PlanAsAgent(c.conn, plan));
    EXPECT_EQ(Params(plan)["options"], c.wantOptions);
  }
}

TEST_F(PlanTest, RefusesWhatNoConnectionCanBeMadeWith) {
  struct Case {
    std::string name;
    std::string conn;
    int wantTimeout;  // -1: refused
  };
  // The timeout must be a whole number of seconds, so "5s", "1.5" and an empty value are refused
  // rather than cut to 5, 1 or 0. Lists of hosts or ports, which libpq itself would accept, are
  // refused as well.
  const std::vector<Case> cases = {
      {"connect_timeout seconds", "host=db connect_timeout=5", 5},
      {"connect_timeout 0 is no limit", "host=db connect_timeout=0", 0},
      {"connect_timeout not a number", "host=db connect_timeout=5s", -1},
      {"connect_timeout fraction", "host=db connect_timeout=1.5", -1},
      {"connect_timeout empty", "host=db connect_timeout=''", -1},
      {"host list", "host=a,b", -1},
      {"port not a number", "host=db port=x", -1},
      {"port list", "host=db port=1,2", -1},
      {"empty user", "host=db user=''", -1},
      {"inline without key", "host=db sslinline=true sslcert=PEM", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    auto st = PlanAsAgent(c.conn, plan);
    // A want of 0 or more means that the plan must succeed, so 0, for no limit, is a valid result
    // and only -1 stands for a refusal.
    ASSERT_EQ(st.has_value(), c.wantTimeout >= 0) << (st ? "" : st.error().message);
    if (st) {
      EXPECT_EQ(plan.timeoutSeconds, c.wantTimeout);
    }
  }
}

TEST_F(PlanTest, EmptyHostMeansThisMachineOverTCP) {
  auto r = ResolveAsAgent("host=''");
  ASSERT_TRUE(r);
  Plan plan;
  ASSERT_TRUE(MakePlan(*r, Account{"agent", ""}, plan));
  EXPECT_EQ(Params(plan)["host"], "localhost");
}

TEST_F(PlanTest, OnlyTCPHostNamesAreLookedUpByUs) {
  struct Case {
    std::string conn;
    std::string wantLookup;  // empty: libpq gets the host as it is
  };
  // Literal addresses and socket directories need no lookup, and the brackets around an IPv6
  // address in a URL are not part of it. "1.2.3.4.5" looks numeric but has five parts, so it is no
  // IPv4 address and counts as a name.
  const std::vector<Case> cases = {
      {"host=db.example", "db.example"},
      {"host=''", "localhost"},
      {"host=10.1.2.3", ""},
      {"host=::1", ""},
      {"postgres://u@[2001:db8::7]:5433/x", ""},
      {"host=/run/postgresql", ""},
      {"host=1.2.3.4.5", "1.2.3.4.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    Plan plan;
    ASSERT_TRUE(PlanAsAgent(c.conn, plan));
    EXPECT_EQ(plan.lookupHost, c.wantLookup);
    // MakePlan by itself never adds hostaddr in these cases, even for a literal address. For a
    // name it comes later, from DialAddresses.
    EXPECT_FALSE(Params(plan).count("hostaddr"));
  }
}

TEST_F(PlanTest, LookedUpAddressesPairWithTheNameForLibpq) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::string wantHost;  // empty: refused
    std::string wantAddr;
  };
  const std::vector<Case> cases = {
      {"one address", {"192.0.2.1"}, "db.example", "192.0.2.1"},
      {"both families, one entry each", {"2001:db8::1", "192.0.2.1"}, "db.example,db.example", "2001:db8::1,192.0.2.1"},
      {"repeats and blanks dropped", {"192.0.2.1", "", "192.0.2.1", "192.0.2.2"}, "db.example,db.example",
       "192.0.2.1,192.0.2.2"},
      {"nothing usable", {""}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under verify-full the certificate is compared with host, so the name has to stay there while
    // hostaddr tells libpq where to connect.
    auto r = ResolveAsAgent("host=db.example sslmode=verify-full");
    ASSERT_TRUE(r);
    Plan plan;
    ASSERT_TRUE(MakePlan(*r, Account{"agent", ""}, plan));
    auto st = DialAddresses(plan, c.addresses);
    if (c.wantHost.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "lookup db.example: no usable address");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    auto p = Params(plan);
    EXPECT_EQ(p["host"], c.wantHost);
    EXPECT_EQ(p["hostaddr"], c.wantAddr);
    EXPECT_EQ(p["port"], "5432") << "one port serves every entry";
    // DialAddresses must replace the host entry and not append another. This counts in the raw
    // list because the map from Params would hide a second one.
    EXPECT_EQ(std::count_if(plan.params.begin(), plan.params.end(), [](const auto& kv) { return kv.first == "host"; }), 1);
  }
}

TEST_F(PlanTest, InlineCertificatesGoToPrivateFilesThatDoNotOutliveTheAttempt) {
  auto r = ResolveAsAgent("host=db sslmode=verify-full sslinline=true sslrootcert='ROOT PEM' sslcert='CERT PEM' sslkey='KEY PEM'");
  ASSERT_TRUE(r);
  std::vector<std::string> files;
  {
    // The plan owns the files behind these paths, so they can be read only while it is alive. The
    // inner scope ends it before the check below that the paths are gone.
    Plan plan;
    ASSERT_TRUE(MakePlan(*r, Account{"agent", ""}, plan));
    auto p = Params(plan);
    for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
             {"sslrootcert", "ROOT PEM"}, {"sslcert", "CERT PEM"}, {"sslkey", "KEY PEM"}}) {
      SCOPED_TRACE(key);
      std::ifstream f(p[key]);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, want);
      struct stat st {};
      ASSERT_EQ(::stat(p[key].c_str(), &st), 0);
      // libpq refuses a private key of the caller's own that group or others may access, so the
      // mode matters for sslkey above all.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      files.push_back(p[key]);
    }
  }
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

// Sets an environment variable for one scope and restores what was there.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. The name is kept as a bare pointer, so it must outlive this object, as a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, when its own scope ends.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The peer accepts the attempt, takes libpq's request for TLS and looks into
// TMPDIR before it hangs up: by then every inline file has been made.
TEST_F(PlanTest, InlineCertificatesLeaveNoFileInTMPDIRAcrossAConnectionAttempt) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  // Set before the connector exists, so that a temporary file made anywhere during the attempt
  // would land in this empty directory.
  ScopedEnv env("TMPDIR", tmp.string());

  testsupport::LoopbackListener listener(0, 1);
  ASSERT_NE(listener.Port(), 0);
  // Stays empty unless the full TLS request arrived, which tells "never got that far" from "looked
  // and found no files". The thread writes it and the test reads it only after join, so it needs
  // no lock.
  std::optional<std::vector<std::string>> during;
  std::thread peer([&] {
    int c = listener.Accept();
    if (c < 0) return;
    // libpq's request for TLS is 8 bytes, a length and a code. A read may return fewer, so the
    // loop goes on until all have come or the connection ends.
    char request[8];
    size_t got = 0;
    while (got < sizeof request) {
      ssize_t n = ::read(c, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof request) during = Entries(tmp);
    ::close(c);
  });

  auto helper = std::make_shared<CancelHelper>();
  auto connector = NewConnector(
      fmt::format("host=127.0.0.1 port={} user=u sslmode=verify-full sslinline=true sslrootcert='ROOT PEM' "
                  "sslcert='CERT PEM' sslkey='KEY PEM'",
                  listener.Port()),
      std::make_shared<const Environment>(), helper);
  // The peer closes without answering, so the attempt should fail soon. The 5 s limit keeps a
  // stuck attempt from blocking the test.
  auto conn = connector->Connect(cancel::Token::WithTimeout(cancel::Token::Root(), 5s));
  peer.join();
  helper->Close(0ms);

  EXPECT_FALSE(conn) << "the peer hung up";
  ASSERT_TRUE(during.has_value()) << "the attempt never asked for TLS";
  EXPECT_EQ(*during, std::vector<std::string>{}) << "while connecting";
  EXPECT_EQ(Entries(tmp), std::vector<std::string>{}) << "after the attempt";
}

// The agent runs without dumpable state, which makes its /proc entries
// root's, and usually as an account of its own: the paths must still open
// for the process that made them, read back exactly, pass libpq's check of
// the key file (a regular file of the caller's own, nothing for group or
// others) and refuse any change.
TEST_F(PlanTest, InlineFilesOpenByPathInANonDumpableUnprivilegedProcess) {
  // Resolved before the fork, while the plan and its files are made in the child after it has
  // given up its rights, so that they belong to the unprivileged account.
  auto r = ResolveAsAgent("host=db sslmode=verify-full sslinline=true sslrootcert='ROOT PEM' sslcert='CERT PEM' sslkey='KEY PEM'");
  ASSERT_TRUE(r);
  // Carries the reason for a failure from the child to the parent, as a gtest failure recorded in
  // the child would be lost with it.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // Sends the reason and leaves at once. _exit skips the exit handlers and the flushing of
    // buffers that the child inherited from the test process.
    auto fail = [&](const std::string& why) {
      (void)!::write(report[1], why.data(), why.size());
      ::_exit(1);
    };
    // The order matters: groups and group id go first, because after setuid the process may no
    // longer change them. When the test does not run as root, it simply stays the account it is.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      fail("cannot become nobody");
    }
    // Comes after the change of account, since the kernel resets this flag when the effective user
    // id changes.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) fail("cannot drop dumpable");
    Plan plan;
    if (!MakePlan(*r, Account{"agent", ""}, plan)) fail("no plan");
    std::map<std::string, std::string> p(plan.params.begin(), plan.params.end());
    for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
             {"sslrootcert", "ROOT PEM"}, {"sslcert", "CERT PEM"}, {"sslkey", "KEY PEM"}}) {
      const std::string& path = p[key];
      if (path.rfind("/proc/self/fd/", 0) != 0) fail(key + " is not a memory file: " + path);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) fail(key + ": stat: " + std::strerror(errno));
      // The owner is compared with the effective user id of the child, so a path that resolves to
      // something owned by root fails here even if it can be read.
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) {
        fail(fmt::format("{}: mode {:o} owner {}", key, st.st_mode, st.st_uid));
      }
      std::ifstream f(path);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (got != want) fail(key + " reads " + got);
      // Opening for writing may succeed; changing the text must not.
      int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      // Both ways of changing the text are tried, overwriting a byte and cutting the file to
      // nothing, and either one succeeding is a failure.
      if (w >= 0) {
        bool changed = ::write(w, "X", 1) >= 0 || ::ftruncate(w, 0) == 0;
        ::close(w);
        if (changed) fail(key + " can be changed");
      }
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string why;
  char buf[256];
  // Ends when the last write end is closed, which is why the parent closes its own copy first;
  // otherwise this read would wait for ever. Reading before waitpid also keeps the child from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(why, "");
  // Needed besides the empty reason: a child killed by a signal writes nothing, and only its
  // status shows it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zelvora::collectors::postgres
