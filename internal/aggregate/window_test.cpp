/*
 * Checks the window's arithmetic and timing without the run loop. A table of cases feeds a fresh
 * window through a callback and compares its snapshot with the expected figures; two further tests
 * cover repeated snapshots and the moment a window becomes ready. Times are passed in through
 * ReadyAt, so nothing has to wait a minute.
 */
#include "internal/aggregate/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zelvora::aggregate {
namespace {

using namespace std::chrono_literals;

// Defaults describe an empty window, so each case names only the figures it changes. The database
// figures are compared only when hasDB is set.
struct Want {
  double cpu = 0, mem = 0, disk = 0;
  uint64_t uptime = 0;
  double load = 0;
  bool hasDB = false;
  uint8_t driver = 0;
  double conn = 0, threads = 0;
  uint64_t slow = 0, size = 0;
};

struct Case {
  std::string name;
  std::function<void(Window&)> feed;
  Want want;
};

TEST(WindowTest, SnapshotAveragesGuardsAndDatabasePresence) {
  const std::vector<Case> cases = {
      {"empty window gives zeros and no database fields", [](Window&) {}, {}},
      {"host averages divide by their own counts",
       [](Window& w) {
         w.AddCPU(10);
         w.AddCPU(20);
         w.AddMemory(50);
         w.AddDisk(1);
         w.AddDisk(2);
         // Three disk samples beside two for the CPU and one for memory: (1 + 2 + 6) / 3 = 3,
         // which a shared count would get wrong.
         w.AddDisk(6);
         w.SetUptime(5);
         // Uptime and load are set, not summed, so the later value replaces the earlier.
         w.SetUptime(3600);
         w.SetLoad(0.5);
         w.SetLoad(0.52);
       },
       {.cpu = 15, .mem = 50, .disk = 3, .uptime = 3600, .load = 0.52}},
      {"threads alone do not mark database presence", [](Window& w) { w.AddDBThreadsRunning(7); }, {}},
      {"slow queries and driver alone do not mark database presence",
       [](Window& w) {
         w.AddDBSlowQueriesDelta(3);
         w.SetDBDriver(2);
       },
       {}},
      {"connection shares average; the other database fields are present as zero",
       [](Window& w) {
         w.AddDBConnPct(50);
         w.AddDBConnPct(100);
       },
       {.hasDB = true, .conn = 75}},
      {"size: last writer wins and marks presence",
       [](Window& w) {
         w.SetDBSizeBytes(10);
         w.SetDBSizeBytes(20);
       },
       {.hasDB = true, .size = 20}},
      {"threads and slow queries kept once presence is marked",
       [](Window& w) {
         w.SetDBDriver(1);
         w.AddDBThreadsRunning(2);
         // These samples come before the connection share that marks presence, and still count: (2
         // + 5) / 2 = 3.5.
         w.AddDBThreadsRunning(5);
         w.AddDBSlowQueriesDelta(3);
         w.AddDBSlowQueriesDelta(4);
         w.AddDBConnPct(30);
       },
       {.hasDB = true, .driver = 1, .conn = 30, .threads = 3.5, .slow = 7}},
      {"figures that are not finite, or would overflow a sum, are left out",
       [](Window& w) {
         constexpr double kInf = std::numeric_limits<double>::infinity();
         constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
         constexpr double kHuge = std::numeric_limits<double>::max();
         w.AddCPU(kNaN);
         // The NaN before it raised neither sum nor count, so the average is 10 / 1, not 10 / 2.
         w.AddCPU(10);
         w.AddMemory(kInf);
         w.AddDisk(-kInf);
         w.SetLoad(0.25);
         w.SetLoad(kNaN);
         w.AddDBConnPct(kInf);  // alone, it must not mark presence either
         w.AddDBThreadsRunning(kHuge);
         // The second maximum would take the sum to infinity and is dropped. Neither reading shows
         // in the snapshot, as threads do not mark presence.
         w.AddDBThreadsRunning(kHuge);
       },
       {.cpu = 10, .load = 0.25}},
      {"a non-finite share beside a size keeps the size and the pass's other figures",
       [](Window& w) {
         DBReadings r;
         r.connPct = std::numeric_limits<double>::quiet_NaN();
         r.threadsRunning = 4;
         r.sizeBytes = 123456;
         w.SetDBDriver(4);
         // The NaN share is skipped and marks nothing; the size marks presence, which brings out
         // the thread count too. The share is then present as 0.
         w.AddDB(r);
       },
       {.hasDB = true, .driver = 4, .threads = 4, .size = 123456}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w(Instant::Now());
    c.feed(w);
    auto before = std::chrono::system_clock::now();
    aggregate::Snapshot s = w.Snapshot();
    EXPECT_GE(s.timestamp, before) << "timestamp is when the snapshot was taken";
    EXPECT_DOUBLE_EQ(s.cpuAvg, c.want.cpu);
    EXPECT_DOUBLE_EQ(s.memAvg, c.want.mem);
    EXPECT_DOUBLE_EQ(s.diskAvg, c.want.disk);
    EXPECT_EQ(s.uptime, c.want.uptime);
    EXPECT_DOUBLE_EQ(s.load, c.want.load);
    // Stops the test on a mismatch, before the optional values are read below.
    ASSERT_EQ(s.dbDriver.has_value(), c.want.hasDB);
    EXPECT_EQ(s.dbConnPct.has_value(), c.want.hasDB);
    EXPECT_EQ(s.dbThreadsRunning.has_value(), c.want.hasDB);
    EXPECT_EQ(s.dbSlowQueries.has_value(), c.want.hasDB);
    EXPECT_EQ(s.dbSizeBytes.has_value(), c.want.hasDB);
    if (c.want.hasDB) {
      EXPECT_EQ(*s.dbDriver, c.want.driver);
      EXPECT_DOUBLE_EQ(*s.dbConnPct, c.want.conn);
      EXPECT_DOUBLE_EQ(*s.dbThreadsRunning, c.want.threads);
      EXPECT_EQ(*s.dbSlowQueries, c.want.slow);
      EXPECT_EQ(*s.dbSizeBytes, c.want.size);
    }
  }
}

// Taking a snapshot must not reset anything: the run loop starts a new window by replacing the old
// one.
TEST(WindowTest, SnapshotLeavesTheWindowUnchanged) {
  Window w(Instant::Now());
  w.AddCPU(40);
  w.SetDBSizeBytes(9);
  auto a = w.Snapshot();
  auto b = w.Snapshot();
  EXPECT_DOUBLE_EQ(a.cpuAvg, b.cpuAvg);
  EXPECT_EQ(a.dbSizeBytes, b.dbSizeBytes);
}

TEST(WindowTest, ReadyExactlyAtSixtySecondsOnTheMonotonicClock) {
  Instant start = Instant::Now();
  Window w(start);
  // One millisecond short of the default length; the limit itself already counts as ready.
  EXPECT_FALSE(w.ReadyAt(start.mono + 59999ms));
  EXPECT_TRUE(w.ReadyAt(start.mono + 60s));
  EXPECT_TRUE(w.ReadyAt(start.mono + 61s));
  // Uses the real clock, on which the window has only just opened.
  EXPECT_FALSE(w.Ready());
  Window shortWindow(start, 1s);
  EXPECT_FALSE(shortWindow.ReadyAt(start.mono + 999ms));
  EXPECT_TRUE(shortWindow.ReadyAt(start.mono + 1s));
}

}  // namespace
}  // namespace zelvora::aggregate
