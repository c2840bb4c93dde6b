// The "redis" entry of the manager's driver table: built by name, refused
// with the parser's text, and logged without the password.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dbmanager/manager.h"
#include "internal/platform/log/log.h"

namespace zelvora::dbmanager {
namespace {

namespace fs = std::filesystem;

TEST(RedisFactory, BuildsTheCollectorAndRefusesMalformedStrings) {
  auto made = newCollector("redis", "redis://127.0.0.1:1/2?client_name=x");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)->Name(), "redis");
  EXPECT_EQ(driverID((*made)->Name()), 3);
  (*made)->Close();

  auto bad = newCollector("redis", "redis://h?foo=1&bar=2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "redis: unexpected option: bar, foo");
}

TEST(RedisFactory, ConstructorErrorsAreLoggedWithoutThePassword) {
  char tmpl[] = "/tmp/zelvora-redis-factory-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line.substr(20, line.size() - 21));  // without date and newline
  });

  std::ofstream(dir / "databases.json")
      << R"([{"driver":"redis","url":"redis://app:Hunter%2F2@db.internal:63x9/0"},)"
      << R"({"driver":"redis","url":"rediss://app:Hunter2@db.internal:6380/1?pool_fifo=maybe"},)"
      << R"({"driver":"redis","url":"redis://127.0.0.1:1"}])";
  Manager m((dir / "databases.json").string());
  m.reload();
  EXPECT_EQ(m.ActiveCount(), 1u);
  m.swap({});
  log::SetSinkForTest({});
  fs::remove_all(dir);

  std::lock_guard lock(mu);
  const std::vector<std::string> want = {
      R"(dbmanager: redis: parse "redis://app:xxxxx@db.internal:63x9/0": invalid port ":63x9" after host)",
      R"(dbmanager: redis: redis: invalid pool_fifo boolean: expected true/false/1/0 or an empty string, got "maybe")",
      "dbmanager: loaded redis",
  };
  EXPECT_EQ(lines, want);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Hunter"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace zelvora::dbmanager
