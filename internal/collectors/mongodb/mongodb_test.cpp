/*
 * Checks the collector as the database manager reaches it, through the factory and through a list
 * file loaded by reload. Both tests use an address on port 1 with no server behind it, which works
 * because building a collector does not wait for one. Malformed strings must come back as errors,
 * and the log must not show their passwords.
 */
#include "internal/collectors/mongodb/mongodb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/dbmanager/manager.h"
#include "internal/platform/log/log.h"

namespace zelvora::collectors::mongodb {
namespace {

TEST(FactoryTest, BuildsTheCollectorAndRefusesMalformedStrings) {
  auto built = dbmanager::newCollector("mongodb", "mongodb://127.0.0.1:1/");
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ((*built)->Name(), "mongodb");
  // The number is pinned along with the name because driverID derives it from what Name returns.
  EXPECT_EQ(dbmanager::driverID((*built)->Name()), 4);
  (*built)->Close();

  auto refused = dbmanager::newCollector("mongodb", "mongodb://u:pw@h?tls=true");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error parsing uri: must have a / before the query ?");
}

TEST(FactoryTest, ConstructorErrorsAreLoggedWithThePasswordMasked) {
  char tmpl[] = "/tmp/zelvora-mongo-list-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string list = (dir / "databases.json").string();
  // The host item repeats the password, so the error text carries it.
  std::ofstream(list) << R"([{"driver":"mongodb","url":"mongodb://admin:hunter2@db:hunter2/"},)"
                      << R"({"driver":"mongodb","url":"mongodb://127.0.0.1:1/"}])";
  std::vector<std::string> lines;
  // The sink writes to lines by reference, so it is taken off again before lines goes away.
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  {
    // The inner scope destroys the manager while the sink is still set, so a line logged on its
    // way down would count too.
    dbmanager::Manager manager(list);
    manager.reload();
    EXPECT_EQ(manager.ActiveCount(), 1u);
  }
  log::SetSinkForTest({});
  std::filesystem::remove_all(dir);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(dbmanager: mongodb: error parsing uri: invalid host "db:xxxxx": )"
                          R"(port must be an integer: parsing "xxxxx": invalid syntax)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("dbmanager: loaded mongodb"), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
