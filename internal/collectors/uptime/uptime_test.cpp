/*
 * Runs the uptime collector over small files and checks the whole seconds it leaves in the window,
 * then reads the machine's real source once.
 */
#include "internal/collectors/uptime/uptime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/collectors/one_figure_table.h"

namespace zelvora::collectors::uptime {
namespace {

TEST(UptimeTest, CollectSetsWholeSecondsOfTheFirstNumber) {
  constexpr uint64_t kBefore = 42;  // set first, so "nothing set" is visible
  // A row is a label, the file's text (nullopt for the missing file) and the uptime expected
  // afterwards. 18446744073709549568 is 2^64 - 2048: it passes the range check and converts
  // exactly, while the next double up, 2^64, takes the saturating branch.
  const OneFigureCase<uint64_t> cases[] = {
      {"truncated not rounded", "3600.75 7000.10\n", 3600},
      {"under one second", "0.99 1.00\n", 0},
      {"integer text", "12", 12},
      {"exponent form", "1.5e3 0\n", 1500},
      {"leading white space", " \n\t77.5 1\n", 77},
      {"largest double below 2^64", "18446744073709549568 0\n", 18446744073709549568u},
      {"2^64 saturates", "18446744073709551616 0\n", UINT64_MAX},
      {"far beyond 2^64 saturates", "1e300 0\n", UINT64_MAX},
      {"negative refused", "-5.5 1\n", kBefore},
      {"not a number", "abc 1\n", kBefore},
      {"nan refused", "nan 1\n", kBefore},
      {"infinity refused", "inf 1\n", kBefore},
      {"first field malformed", "12.5x 1\n", kBefore},
      {"empty file", "", kBefore},
      {"blank file", " \n", kBefore},
      {"missing file", std::nullopt, kBefore},
      {"long file still read", "99.9 " + std::string(10000, '1') + "\n", 99},
  };
  ExpectOneFigure<Collector, uint64_t>(
      "uptime", cases, kBefore, [](aggregate::Window& w, uint64_t v) { w.SetUptime(v); },
      [](const aggregate::Snapshot& s) { return s.uptime; });
}

TEST(UptimeCollectorTest, NameAndRealSource) {
  Collector collector;
  EXPECT_EQ(collector.Name(), "uptime");
  // Without the file the name has still been checked; only the reading is skipped.
  if (!std::filesystem::exists("/proc/uptime")) GTEST_SKIP() << "no /proc/uptime";
  aggregate::Window window(aggregate::Instant::Now());
  collector.Collect(window);
  // The real uptime keeps moving, so no exact value can be expected.
  EXPECT_GT(window.Snapshot().uptime, 0u);
}

}  // namespace
}  // namespace zelvora::collectors::uptime
