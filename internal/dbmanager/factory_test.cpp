// The driver table as every engine sees it: each accepted driver name builds
// its engine's collector, a malformed string is refused with the engine's own
// text, and no log line about an entry carries its password.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/dbmanager/manager.h"
#include "internal/dbmanager/manager_test_peer.h"
#include "internal/platform/cancel/cancel.h"
#include "tests/support/captured_output.h"
#include "tests/support/scratch_dir.h"

namespace zelvora::dbmanager {
namespace {

struct BuildCase {
  std::string driver;
  std::vector<std::string> urls;  // each one builds
  std::string wantName;
  int wantID;
  std::optional<std::string> badURL;  // refused with wantError
  std::string wantError;
};

TEST(FactoryTest, EveryDriverNameBuildsItsEngineAndRefusesAMalformedString) {
  const std::vector<BuildCase> cases = {
      {"mysql", {"u:p@tcp(127.0.0.1:1)/"}, "mysql", 1, "u:p@tcp(h)x/",
       "invalid DSN: did you forget to escape a param value?"},
      {"mariadb", {"u:p@tcp(127.0.0.1:1)/"}, "mysql", 1, "u:p@tcp(h)x/",
       "invalid DSN: did you forget to escape a param value?"},
      // The PostgreSQL string is read at connect time: anything builds.
      {"postgres", {"postgres://u:pw@127.0.0.1:1/db", "host=x", "not a connection string", ""}, "postgres", 2,
       std::nullopt, ""},
      {"postgresql", {"postgres://u:pw@127.0.0.1:1/db", "host=x", "not a connection string", ""}, "postgres", 2,
       std::nullopt, ""},
      {"redis", {"redis://127.0.0.1:1/2?client_name=x"}, "redis", 3, "redis://h?foo=1&bar=2",
       "redis: unexpected option: bar, foo"},
      {"mongodb", {"mongodb://127.0.0.1:1/"}, "mongodb", 4, "mongodb://u:pw@h?tls=true",
       "error parsing uri: must have a / before the query ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    for (const auto& url : c.urls) {
      SCOPED_TRACE(url);
      auto made = NewCollector(c.driver, url, cancel::Token::Root());
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ((*made)->Name(), c.wantName);
      EXPECT_EQ(DriverID((*made)->Name()), c.wantID);
      (*made)->Close();
    }
    if (!c.badURL) continue;
    auto bad = NewCollector(c.driver, *c.badURL, cancel::Token::Root());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, c.wantError);
  }
}

struct LogCase {
  std::string name;
  std::string list;  // the monitor list file
  std::string password;
  size_t wantActive;
  bool collect;  // also run a pass, which fails for every entry
  std::vector<std::string> wantMessages;
};

TEST(FactoryTest, NoLogLineAboutAnEntryCarriesItsPassword) {
  const std::vector<LogCase> cases = {
      {"mysql and mariadb: the bad value repeats the password, so the parser's message carries it",
       R"([{"driver": "mysql", "url": "u:s3cr:et@tcp(h:1)/?parseTime=s3cr:et"},)"
       R"( {"driver": "mariadb", "url": "u:s3cr:et@tcp(h:1)/?tls=s3cr:et"},)"
       R"( {"driver": "mariadb", "url": "u:s3cr:et@tcp(127.0.0.1:1)/"}])",
       "s3cr", 1, false,
       {"dbmanager: mysql: invalid bool value: xxxxx",
        "dbmanager: mariadb: invalid value / unknown config name: xxxxx", "dbmanager: loaded mariadb"}},
      {"postgres: loaded by their driver name; the failed passes log nothing",
       R"([{"driver":"postgresql","url":"postgres://app:Hunter2pw@127.0.0.1:1/db?sslmode=disable"},)"
       R"({"driver":"postgres","url":"host=127.0.0.1 port=1 password='Hunter2pw' sslmode=prefer"},)"
       R"({"driver":"postgres","url":"password=Hunter2pw 'broken"}])",
       "Hunter2pw", 3, true,
       {"dbmanager: loaded postgresql", "dbmanager: loaded postgres", "dbmanager: loaded postgres"}},
      {"redis: the parser's texts quote the string with the password masked",
       R"([{"driver":"redis","url":"redis://app:Hunter%2F2@db.internal:63x9/0"},)"
       R"({"driver":"redis","url":"rediss://app:Hunter2@db.internal:6380/1?pool_fifo=maybe"},)"
       R"({"driver":"redis","url":"redis://127.0.0.1:1"}])",
       "Hunter", 1, false,
       {R"(dbmanager: redis: parse "redis://app:xxxxx@db.internal:63x9/0": invalid port ":63x9" after host)",
        R"(dbmanager: redis: redis: invalid pool_fifo boolean: expected true/false/1/0 or an empty string, got "maybe")",
        "dbmanager: loaded redis"}},
      {"mongodb: the host item repeats the password, so the error text carries it",
       R"([{"driver":"mongodb","url":"mongodb://admin:hunter2@db:hunter2/"},)"
       R"({"driver":"mongodb","url":"mongodb://127.0.0.1:1/"}])",
       "hunter2", 1, false,
       {R"(dbmanager: mongodb: error parsing uri: invalid host "db:xxxxx": )"
        R"(port must be an integer: parsing "xxxxx": invalid syntax)",
        "dbmanager: loaded mongodb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir dir;
    const std::string list = dir.Path("databases.json");
    std::ofstream(list) << c.list;
    testsupport::CapturedOutput out;
    {
      Manager m(list);
      ManagerTestPeer(m).Reload();
      EXPECT_EQ(m.ActiveCount(), c.wantActive);
      if (c.collect) {
        aggregate::Window w(aggregate::Instant::Now());
        m.Collect(cancel::Token::Root(), w);
        auto snap = w.Snapshot();
        EXPECT_FALSE(snap.dbConnPct.has_value());
        EXPECT_FALSE(snap.dbSizeBytes.has_value());
      }
      ManagerTestPeer(m).Swap({});
    }
    out.Stop();
    EXPECT_EQ(out.Messages(), c.wantMessages);
    EXPECT_EQ(out.All().find(c.password), std::string::npos) << out.All();
  }
}

}  // namespace
}  // namespace zelvora::dbmanager
