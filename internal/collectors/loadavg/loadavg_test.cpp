/*
 * Checks that Collect replaces the window's load with a readable first number and otherwise leaves
 * it alone, first on a table of contents, then on the real file where there is one.
 */
#include "internal/collectors/loadavg/loadavg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/collectors/one_figure_table.h"

namespace zelvora::collectors::loadavg {
namespace {

TEST(LoadavgTest, CollectSetsTheFirstNumber) {
  constexpr double kBefore = 9.25;  // set first, so "nothing set" is visible
  // Zero load wants 0, not 9.25: the collector tests whether a number came back, not its value.
  const OneFigureCase<double> cases[] = {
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
  ExpectOneFigure<Collector, double>(
      "loadavg", cases, kBefore, [](aggregate::Window& w, double v) { w.SetLoad(v); },
      [](const aggregate::Snapshot& s) { return s.load; });
}

TEST(LoadavgCollectorTest, NameAndRealSource) {
  Collector collector;
  EXPECT_EQ(collector.Name(), "loadavg");
  if (!std::filesystem::exists("/proc/loadavg")) GTEST_SKIP() << "no /proc/loadavg";
  aggregate::Window window(aggregate::Instant::Now());
  // No load average is negative, so a result of at least 0 shows that Collect overwrote this.
  window.SetLoad(-1);
  collector.Collect(window);
  EXPECT_GE(window.Snapshot().load, 0);
}

}  // namespace
}  // namespace zelvora::collectors::loadavg
