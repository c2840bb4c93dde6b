/*
 * Checks that a tick puts the first number of the file into the window, and that a tick without a
 * usable number leaves the window's load alone. Each fixture case starts from a known load, so an
 * untouched window can be told from one set to 0. The last test reads the real /proc/loadavg where
 * it exists.
 */
#include "internal/collectors/loadavg/loadavg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/fixture_file.h"

namespace zelvora::collectors::loadavg {
namespace {

class LoadavgTest : public ::testing::Test {
 protected:
  testsupport::FixtureFile file_{"loadavg"};
  const std::string& path_ = file_.Path();
};

TEST_F(LoadavgTest, CollectSetsTheFirstNumber) {
  constexpr double kBefore = 9.25;  // set first, so "nothing set" is visible
  struct Case {
    const char* name;
    std::optional<std::string> content;  // no value: file missing
    double want;
  };
  // The comma decimal is refused as a whole: the first field is "0,52", and its leading 0 must not
  // be taken as the load.
  const Case cases[] = {
      {"kernel format", "0.52 0.58 0.59 1/123 4567\n", 0.52},
      {"zero load", "0.00 0.01 0.05 1/80 99\n", 0},
      {"integer text", "3", 3},
      {"high load", "128.75 100.00 90.00 300/900 12\n", 128.75},
      {"not a number", "busy 0.58\n", kBefore},
      {"comma decimal", "0,52 0,58\n", kBefore},
      {"nan refused", "nan 0.58\n", kBefore},
      {"empty file", "", kBefore},
      {"missing file", std::nullopt, kBefore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.Set(c.content);
    aggregate::Window window(aggregate::Instant::Now());
    window.SetLoad(kBefore);
    Collector(path_).Collect(window);
    EXPECT_DOUBLE_EQ(window.Snapshot().load, c.want);
  }
}

TEST(LoadavgCollectorTest, NameAndRealSource) {
  Collector collector;
  EXPECT_EQ(collector.Name(), "loadavg");
  if (!std::filesystem::exists("/proc/loadavg")) GTEST_SKIP() << "no /proc/loadavg";
  aggregate::Window window(aggregate::Instant::Now());
  // No real load is negative, so the check below passes only if Collect replaced this value.
  window.SetLoad(-1);
  collector.Collect(window);
  EXPECT_GE(window.Snapshot().load, 0);
}

}  // namespace
}  // namespace zelvora::collectors::loadavg
