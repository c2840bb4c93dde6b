/*
 * Checks the percentage arithmetic on fixed numbers, and the statvfs call and the collector
 * against the real root file system. Failures come from a mount path that does not exist.
 */
#include "internal/collectors/disk/disk.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::collectors::disk {
namespace {

TEST(DiskUsedPercentTest, ShareUsed) {
  struct Case {
    uint64_t total, used;
    double want;
  };
  // The UINT64_MAX pair holds because the division is done in double; multiplying by 100 in
  // integers first would overflow.
  const Case cases[] = {
      {1000, 250, 25}, {1000, 0, 0}, {1000, 1000, 100}, {0, 0, 0}, {0, 10, 0}, {3, 1, 100.0 / 3},
      {UINT64_MAX, UINT64_MAX, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.used);
    EXPECT_DOUBLE_EQ(UsedPercent(c.total, c.used), c.want);
  }
}

TEST(DiskReadTest, RootFileSystemHasSize) {
  auto u = Read("/");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->used, u->total);
}

TEST(DiskReadTest, MissingMountFails) {
  auto u = Read("/nonexistent/zelvora-mount");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "statfs /nonexistent/zelvora-mount: No such file or directory");
}

TEST(DiskCollectorTest, AddsOnSuccessAndNothingOnFailure) {
  Collector root;
  EXPECT_EQ(root.Name(), "disk");
  aggregate::Window window(aggregate::Instant::Now());
  root.Collect(window);
  double first = window.Snapshot().diskAvg;
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 100);

  // A failing mount must not add a sample, or the average would move.
  Collector missing("/nonexistent/zelvora-mount");
  missing.Collect(window);
  EXPECT_DOUBLE_EQ(window.Snapshot().diskAvg, first);

  // With no earlier sample a wrongly counted zero would go unseen here; the check above catches
  // that, since its average starts above 0.
  aggregate::Window empty(aggregate::Instant::Now());
  missing.Collect(empty);
  EXPECT_EQ(empty.Snapshot().diskAvg, 0);
}

}  // namespace
}  // namespace zelvora::collectors::disk
