/*
 * Checks the CPU reading at three levels: parsing the aggregate line, turning two samples into a
 * busy share, and feeding a window over a run of ticks. The fixture tests rewrite one file and
 * read it back through its path, so a case never depends on the machine. Only the last test reads
 * the real /proc/stat, and it is skipped where that file does not exist. The tick test sees the
 * collector's kept reading only through the window's average.
 */
#include "internal/collectors/cpu/cpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_file.h"

namespace zelvora::collectors::cpu {
namespace {

class CPUTest : public ::testing::Test {
 protected:
  // Must stay declared above path_: members are initialised in declaration order, and path_ is set
  // from file_.
  testsupport::FixtureFile file_{"stat"};
  const std::string& path_ = file_.Path();
};

// The aggregate counters sum to 1000 with 800 idle here and to 1150 with 850 idle in kSecond, so
// the interval is 150 with 50 idle and the busy share is 100/150. The cpu0 line carries half of
// each counter, so reading the wrong line would show in the totals.
const std::string kFirst = "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\nintr 12345 1 2\n";
const std::string kSecond = "cpu  150 0 150 850 0 0 0 0 0 0\ncpu0 75 0 75 425 0 0 0 0 0 0\nintr 12399 1 2\n";

// Builds lines on either side of the 65536-byte limit. The head is 11 bytes and each part 2, so
// with the newline 32000 parts give 64012 bytes, which fit, and 33000 give 66012, which do not.
std::string Repeated(const std::string& head, const std::string& part, size_t n) {
  std::string s = head;
  for (size_t i = 0; i < n; i++) s += part;
  return s;
}

TEST_F(CPUTest, ReadSampleParsesOnlyTheAggregateFirstLine) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<Sample> want;  // no value: the reading fails
  };
  // In the iowait case the fifth number, 50, goes into the total of 280 but not into idle, which
  // stays 40. The largest-counter case keeps the other three at 0 so that the sum itself does not
  // overflow.
  const Case cases[] = {
      {"first reading", kFirst, Sample{800, 1000}},
      {"second reading", kSecond, Sample{850, 1150}},
      {"iowait is not idle", "cpu 10 20 30 40 50 60 70\n", Sample{40, 280}},
      {"every trailing counter summed", "cpu 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", Sample{1, 14}},
      {"exactly four counters", "cpu 1 2 3 4\n", Sample{4, 10}},
      {"no final newline", "cpu 1 2 3 4 5", Sample{4, 15}},
      {"leading blanks and tabs", "  cpu\t1  2 3 4\t5\r\n", Sample{4, 15}},
      {"largest counter", "cpu 0 0 0 18446744073709551615\n", Sample{UINT64_MAX, UINT64_MAX}},
      {"line just under the limit", Repeated("cpu 0 0 0 7", " 1", 32000) + "\n", Sample{7, 32007}},
      {"per-cpu line first", "cpu0 1 2 3 4 5\ncpu 1 2 3 4 5\n", std::nullopt},
      {"interrupt line first", "intr 1 2 3 4 5\n", std::nullopt},
      {"upper case name", "CPU 1 2 3 4 5\n", std::nullopt},
      {"only three counters", "cpu 1 2 3\n", std::nullopt},
      {"name alone", "cpu\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"empty first line", "\ncpu 1 2 3 4 5\n", std::nullopt},
      {"non-numeric counter", "cpu 1 2 x 4 5\n", std::nullopt},
      {"non-numeric trailing counter", "cpu 1 2 3 4 5 6 7 8 9 ten\n", std::nullopt},
      {"negative counter", "cpu 1 2 3 4 -5\n", std::nullopt},
      {"counter out of range", "cpu 1 2 3 18446744073709551616\n", std::nullopt},
      {"first line over 64 KiB", Repeated("cpu 0 0 0 7", " 1", 33000) + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.Set(c.content);
    auto got = ReadSample(path_);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // A fatal check, because the lines below dereference the result; it ends the whole test, not
    // just this case.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->idle, c.want->idle);
    EXPECT_EQ(got->total, c.want->total);
  }
}

TEST_F(CPUTest, ReadSampleFailsForMissingFile) {
  auto got = ReadSample(file_.Absent());
  ASSERT_FALSE(got.has_value());
  // ReadSample adds no path of its own when opening fails, so the file's name has to be in the
  // error it hands on.
  EXPECT_NE(got.error().message.find("absent"), std::string::npos) << got.error().message;
}

TEST(UsagePercentTest, GuardsAgainstStalledAndBackwardCounters) {
  struct Case {
    const char* name;
    Sample prev, cur;
    double want;
  };
  // In the last case idle grows by 200 while total grows by 100; without its guard the unsigned
  // difference would wrap instead of giving 0.
  const Case cases[] = {
      {"busy share of the interval", {800, 1000}, {850, 1150}, 100.0 / 150.0 * 100},
      {"all busy", {800, 1000}, {800, 1100}, 100},
      {"all idle", {800, 1000}, {900, 1100}, 0},
      {"identical readings", {800, 1000}, {800, 1000}, 0},
      {"total went backwards", {800, 1000}, {800, 900}, 0},
      {"idle went backwards", {800, 1000}, {700, 1100}, 0},
      {"from zero", {0, 0}, {3, 4}, 25},
      {"idle grew more than total: no wrapped share", {800, 1000}, {1000, 1100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(UsagePercent(c.prev, c.cur), c.want);
  }
  EXPECT_NEAR(UsagePercent({800, 1000}, {850, 1150}), 66.67, 0.005);
}

TEST_F(CPUTest, CollectPrimesThenAddsEveryInterval) {
  const std::string bad = "intr 1 2 3 4 5\n";
  const std::string backwards = "cpu 1 0 1 8 0\n";
  const double twoThirds = 100.0 / 150.0 * 100;
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> ticks;  // no value: file missing
    double wantAvg;
  };
  // A backward reading still parses, so it adds a 0 and halves the average: (66.67 + 0) / 2. A
  // failed reading adds nothing and leaves the base alone, so the next good tick measures from
  // kFirst across the gap.
  const Case cases[] = {
      {"first reading only primes", {kFirst}, 0},
      {"second reading adds the interval", {kFirst, kSecond}, twoThirds},
      {"identical readings add a counted zero", {kFirst, kSecond, kSecond}, twoThirds / 2},
      {"backward counters add a counted zero", {kFirst, kSecond, backwards}, twoThirds / 2},
      {"missing file keeps the previous reading", {kFirst, std::nullopt, kSecond}, twoThirds},
      {"malformed file keeps the previous reading", {kFirst, bad, bad, kSecond}, twoThirds},
      {"failures before the first reading add nothing", {std::nullopt, bad, kFirst, kSecond}, twoThirds},
      {"never readable", {std::nullopt, bad}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, since the kept reading would otherwise carry over and the
    // first tick would no longer only prime.
    auto collector = New(path_);
    aggregate::Window window(aggregate::Instant::Now());
    for (const auto& tick : c.ticks) {
      file_.Set(tick);
      collector->Collect(window);
    }
    EXPECT_NEAR(window.Snapshot().cpuAvg, c.wantAvg, 1e-9);
  }
}

TEST(CPUCollectorTest, NameAndRealSource) {
  auto collector = New();
  EXPECT_EQ(collector->Name(), "cpu");
  if (!std::filesystem::exists("/proc/stat")) GTEST_SKIP() << "no /proc/stat";
  auto s = ReadSample("/proc/stat");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_GT(s->total, s->idle);
}

}  // namespace
}  // namespace zelvora::collectors::cpu
