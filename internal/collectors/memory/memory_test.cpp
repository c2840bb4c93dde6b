/*
 * Checks the meminfo parser, the percentage and the collector's effect on a window's average. The
 * fixture tests rewrite one file before each read, while the last test reads the real
 * /proc/meminfo and is skipped where there is none. Much of the weight is on the difference
 * between a file that cannot be read, which adds no sample, and one that reads but lacks usable
 * figures, which adds one.
 */
#include "internal/collectors/memory/memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_file.h"

namespace zelvora::collectors::memory {
namespace {

class MemoryTest : public ::testing::Test {
 protected:
  testsupport::FixtureFile file_{"meminfo"};
  const std::string& path_ = file_.Path();
};

// Gives (16000 - 4000) / 16000 = 75% used. MemFree differs from MemAvailable on purpose of the
// check: taking it instead would give 93.75%.
const std::string kTypical =
    "MemTotal:       16000 kB\n"
    "MemFree:         1000 kB\n"
    "MemAvailable:    4000 kB\n"
    "Buffers:          500 kB\n"
    "HugePages_Total:    0\n";

TEST_F(MemoryTest, ReadTakesTheLastReadableMatchingLine) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<Usage> want;  // no value: the reading fails
  };
  // A line that matches but has no usable second field changes nothing, so "MemTotal: x kB" leaves
  // the earlier 100 in place. In "MemTotal:100 kB" the second field is "kB", which is no number,
  // so the total stays 0. The overlong line fails the whole reading, even though MemTotal was
  // already read before it.
  const Case cases[] = {
      {"typical", kTypical, Usage{16000, 4000}},
      {"no MemAvailable line", "MemTotal: 16000 kB\nMemFree: 1000 kB\n", Usage{16000, 0}},
      {"empty file", "", Usage{0, 0}},
      {"last line wins", "MemTotal: 100 kB\nMemAvailable: 10 kB\nMemTotal: 200 kB\nMemAvailable: 20 kB\n",
       Usage{200, 20}},
      {"bad later value keeps earlier one", "MemTotal: 100 kB\nMemTotal: x kB\nMemAvailable: 10\nMemAvailable:\n",
       Usage{100, 10}},
      {"bad only value stays zero", "MemTotal: -5 kB\nMemAvailable: 1.5 kB\n", Usage{0, 0}},
      {"value glued to key is not the second field", "MemTotal:100 kB\nMemAvailable: 7 kB\n", Usage{0, 7}},
      {"key must start the line", " MemTotal: 100 kB\nXMemAvailable: 7 kB\nMemTotalX: 9\n", Usage{0, 0}},
      {"no final newline", "MemTotal: 100 kB\nMemAvailable: 40 kB", Usage{100, 40}},
      {"carriage returns", "MemTotal: 100 kB\r\nMemAvailable: 40\r\n", Usage{100, 40}},
      {"line over 64 KiB", "MemTotal: 100 kB\n" + std::string(70000, 'x') + "\nMemAvailable: 40 kB\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.Set(c.content);
    auto got = Read(path_);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->total, c.want->total);
    EXPECT_EQ(got->available, c.want->available);
  }
}

TEST_F(MemoryTest, ReadFailsForMissingFile) { EXPECT_FALSE(Read(file_.Absent()).has_value()); }

TEST(UsedPercentTest, ShareNotAvailable) {
  struct Case {
    uint64_t total, available;
    double want;
  };
  // With 1500 available of 1000 the unsigned difference would wrap, so the expected share is 0.
  const Case cases[] = {
      {16000, 4000, 75}, {16000, 0, 100}, {16000, 16000, 0}, {0, 0, 0}, {0, 500, 0}, {3, 2, 100.0 / 3}, {1000, 1500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.available);
    EXPECT_DOUBLE_EQ(UsedPercent(c.total, c.available), c.want);
  }
}

TEST_F(MemoryTest, CollectAddsEveryReadableTick) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> ticks;  // no value: file missing
    double wantAvg;
  };
  // A file without the keys still reads as {0, 0}, so its share of 0 is counted and the average
  // becomes (75 + 0) / 2 = 37.5. A missing or overlong file fails in Read, and the average stays
  // at 75.
  const Case cases[] = {
      {"one reading", {kTypical}, 75},
      {"no MemAvailable means all used", {"MemTotal: 16000 kB\n"}, 100},
      {"zero total adds a counted zero", {kTypical, "MemTotal: 0 kB\nMemAvailable: 0 kB\n"}, 37.5},
      {"file without the keys adds a counted zero", {kTypical, "Buffers: 1 kB\n"}, 37.5},
      {"missing file adds nothing", {kTypical, std::nullopt}, 75},
      {"unreadable file adds nothing", {std::string(70000, 'x'), kTypical}, 75},
      {"never readable", {std::nullopt}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector(path_);
    aggregate::Window window(aggregate::Instant::Now());
    for (const auto& tick : c.ticks) {
      // Set before each Collect, so one collector and one window see the ticks in order, as in a
      // run.
      file_.Set(tick);
      collector.Collect(window);
    }
    EXPECT_DOUBLE_EQ(window.Snapshot().memAvg, c.wantAvg);
  }
}

TEST(MemoryCollectorTest, NameAndRealSource) {
  EXPECT_EQ(Collector().Name(), "memory");
  if (!std::filesystem::exists("/proc/meminfo")) GTEST_SKIP() << "no /proc/meminfo";
  auto u = Read("/proc/meminfo");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->available, u->total);
}

}  // namespace
}  // namespace zelvora::collectors::memory
