/*
 * Checks how a connection string turns into a Plan, without contacting a server. A string goes
 * through Resolve with an empty environment and then through MakePlan, and the tests look at what
 * comes out: the refusal message, timeoutSeconds, or the libpq keywords collected in params. Each
 * test walks a table of cases and gives every case a fresh Plan, so no keyword or timeout carries
 * over from the case before.
 */
#include "internal/collectors/postgres/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelvora::collectors::postgres {
namespace {

// The plan for `conn` resolved with no environment, for an account without a
// home directory.
Status PlanFor(const std::string& conn, Plan& plan) {
  // Both steps get the same account, whose name stands in when a string gives no user. Its home
  // directory is empty, which is why the cases below expect kNoFile for client files that no
  // setting names.
  auto r = Resolve(conn, Environment{}, Account{"agent", ""});
  // A refusal by Resolve comes back in the same form as one by MakePlan, so the tests need not
  // know which step refused.
  if (!r) return tl::unexpected(r.error());
  return MakePlan(*r, Account{"agent", ""}, plan);
}

TEST(PostgresPlanTest, RefusalsNameTheSettingAndItsValue) {
  struct Case {
    std::string conn;
    std::string want;
  };
  // Messages are compared whole, so the wording and the value quoted as typed are both fixed here.
  // One leading sign is allowed in connect_timeout, as the next test shows: "-" fails for want of
  // digits and "+-1" for its second sign.
  const std::vector<Case> cases = {
      {"host=a,b", "invalid host \"a,b\""},
      {"host=db port=x", "invalid port \"x\""},
      {"host=db port=1,2", "invalid port \"1,2\""},
      {"host=db port=-1", "invalid port \"-1\""},
      {"host=db user=''", "no user name given"},
      {"host=db connect_timeout=5s", "invalid connect_timeout \"5s\""},
      {"host=db connect_timeout=''", "invalid connect_timeout \"\""},
      {"host=db connect_timeout=-", "invalid connect_timeout \"-\""},
      {"host=db connect_timeout=+-1", "invalid connect_timeout \"+-1\""},
      {"host=db connect_timeout=' 1'", "invalid connect_timeout \" 1\""},
      // Ten digits would not fit the seconds the plan holds.
      {"host=db connect_timeout=1000000000", "invalid connect_timeout \"1000000000\""},
      {"host=db sslmode=prefer", "unsupported sslmode \"prefer\""},
      {"host=db sslmode=Verify-Full", "unsupported sslmode \"Verify-Full\""},
      {"host=db sslinline=true sslcert=PEM", "sslinline needs a certificate in sslcert and its key in sslkey"},
      {"host=db sslinline=true sslkey=PEM", "sslinline needs a certificate in sslcert and its key in sslkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    Plan plan;
    auto st = PlanFor(c.conn, plan);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(st.error().kind, ErrorKind::kOther);
  }
}

TEST(PostgresPlanTest, ConnectTimeoutIsWholeSecondsWithNegativeMeaningNone) {
  struct Case {
    std::string value;
    int want;
  };
  // Negative values come out as 0, meaning no timeout of its own. Leading zeros do not change the
  // base, so "0012" is 12 and not octal 10. Nine digits is the longest text tried that passes;
  // 1000000000, with ten, is refused above.
  const std::vector<Case> cases = {
      {"7", 7}, {"+7", 7}, {"-3", 0}, {"-0", 0}, {"000000009", 9}, {"999999999", 999999999}, {"0012", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Plan plan;
    auto st = PlanFor("host=db connect_timeout=" + c.value, plan);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(plan.timeoutSeconds, c.want);
  }
}

// Every keyword libpq gets appears once: a repeated one would leave libpq to
// pick, and an omitted one lets it fall back to the environment or a file.
TEST(PostgresPlanTest, EachKeywordIsGivenOnceWithWhatTheSettingsSay) {
  const std::string none = kNoFile;
  struct Case {
    std::string name;
    std::string conn;
    std::map<std::string, std::string> want;  // "-": not handed to libpq
  };
  const std::vector<Case> cases = {
      {"sent settings under their own keywords", "host=db dbname=app password=pw application_name=zel user=mon",
       {{"dbname", "app"}, {"password", "pw"}, {"application_name", "zel"}, {"user", "mon"}}},
      {"what no setting names", "host=db",
       {{"dbname", "-"}, {"password", "-"}, {"application_name", "-"}, {"hostaddr", "-"},
        {"target_session_attrs", "any"}, {"tcp_user_timeout", "10000"}, {"client_encoding", "UTF8"},
        {"passfile", none}, {"gssencmode", "disable"}, {"channel_binding", "disable"}, {"sslcrldir", none}}},
      {"no home: no default client certificate", "host=db", {{"sslcert", none}, {"sslkey", none}}},
      {"empty client files name nothing", "host=db sslcert='' sslkey=''", {{"sslcert", none}, {"sslkey", none}}},
      {"client files as given", "host=db sslcert=/c.pem sslkey=/k.pem", {{"sslcert", "/c.pem"}, {"sslkey", "/k.pem"}}},
      {"a socket directory gets no TLS files", "host=/run/pg sslmode=verify-full sslcert=/c.pem",
       {{"sslmode", "disable"}, {"sslrootcert", "-"}, {"sslcert", "-"}, {"sslkey", "-"}, {"sslsni", "-"},
        {"sslcrl", "-"}, {"host", "/run/pg"}}},
      {"disable names no TLS files", "host=db sslmode=disable sslcert=/c.pem",
       {{"sslmode", "disable"}, {"sslrootcert", "-"}, {"sslcert", "-"}, {"sslcrl", "-"}}},
      {"a given client encoding is neither repeated nor sent as an option", "host=db client_encoding=UTF8",
       {{"client_encoding", "UTF8"}, {"options", "-c datestyle=ISO,\\ MDY -c extra_float_digits=2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    auto st = PlanFor(c.conn, plan);
    ASSERT_TRUE(st) << st.error().message;
    std::map<std::string, std::string> got;
    std::set<std::string> repeated;
    for (const auto& [k, v] : plan.params) {
      // emplace leaves the first value in place and reports false for a key already present, which
      // is how a repeated keyword is caught.
      if (!got.emplace(k, v).second) repeated.insert(k);
    }
    // The streamed part is evaluated only when the check fails, so begin() is dereferenced only on
    // a set that has an element.
    EXPECT_TRUE(repeated.empty()) << *repeated.begin();
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key);
      auto it = got.find(key);
      // An absent keyword reads as "-", which keeps it apart from one handed over with an empty
      // value.
      EXPECT_EQ(it == got.end() ? "-" : it->second, want);
    }
  }
}

}  // namespace
}  // namespace zelvora::collectors::postgres
