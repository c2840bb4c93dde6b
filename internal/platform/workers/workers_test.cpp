#include "internal/platform/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvora::workers {
namespace {

using namespace std::chrono_literals;

// Lets the first `allow` thread starts through and fails every later one the
// way std::thread does under a pids limit.
struct LimitedStarter {
  size_t allow;
  std::shared_ptr<std::atomic<size_t>> tried = std::make_shared<std::atomic<size_t>>(0);
  Result<std::thread> operator()(std::function<void()> body) const {
    if (tried->fetch_add(1) >= allow) return Err(ErrorKind::kUnavailable, "resource temporarily unavailable");
    return StartThread(std::move(body));
  }
};

cancel::Token Live() { return cancel::Token::Root(); }

// Every task of a batch runs exactly once, on at most the ceiling's workers,
// whatever number of threads could be started.
TEST(WorkerPoolTest, EveryTaskRunsOnceOnTheThreadsItCouldStart) {
  struct Case {
    const char* name;
    size_t tasks;
    size_t ceiling;
    size_t allow;  // thread starts that succeed
    size_t wantThreads;
  };
  const Case cases[] = {
      {"no tasks start no thread", 0, 32, 100, 0},
      {"one task runs on the caller", 1, 32, 100, 0},
      {"a thread for each task beyond the first", 5, 32, 100, 4},
      {"never more than the ceiling", 100, 8, 100, 8},
      {"no thread at all: the caller runs them all", 20, 8, 0, 0},
      {"some threads: they carry the rest", 20, 8, 2, 2},
      {"a ceiling of none", 6, 0, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.ceiling, LimitedStarter{c.allow});
    std::vector<std::atomic<int>> ran(c.tasks);
    std::mutex mu;
    std::vector<std::thread::id> seen;
    auto statuses = pool.Run(
        c.tasks,
        [&](size_t i) {
          ran[i]++;
          std::lock_guard lock(mu);
          if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end()) {
            seen.push_back(std::this_thread::get_id());
          }
        },
        Live());
    ASSERT_EQ(statuses.size(), c.tasks);
    for (size_t i = 0; i < c.tasks; i++) {
      EXPECT_EQ(ran[i].load(), 1) << "task " << i;
      EXPECT_TRUE(statuses[i].has_value()) << "task " << i << ": " << statuses[i].error().message;
    }
    EXPECT_EQ(pool.Threads(), c.wantThreads);
    EXPECT_LE(seen.size(), c.wantThreads + 1);
  }
}

// Tasks that only end once all of them have started prove they run side by
// side, not one after another.
TEST(WorkerPoolTest, TasksRunSideBySide) {
  constexpr size_t kTasks = 12;
  Pool pool;
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  std::atomic<size_t> metAll{0};
  auto statuses = pool.Run(
      kTasks,
      [&](size_t) {
        std::unique_lock lock(mu);
        arrived++;
        cv.notify_all();
        if (cv.wait_for(lock, 10s, [&] { return arrived == kTasks; })) metAll++;
      },
      Live());
  EXPECT_EQ(metAll.load(), kTasks);
  for (const auto& s : statuses) EXPECT_TRUE(s.has_value());
}

// Workers stay for the next batch: ticks after the first start no thread.
TEST(WorkerPoolTest, WorkersAreKeptAndReusedAcrossBatches) {
  LimitedStarter starter{100};
  Pool pool(32, starter);
  std::atomic<int> total{0};
  for (int round = 0; round < 50; round++) {
    auto statuses = pool.Run(6, [&](size_t) { total++; }, Live());
    ASSERT_EQ(statuses.size(), 6u);
  }
  EXPECT_EQ(total.load(), 300);
  EXPECT_LE(pool.Threads(), 5u);
  EXPECT_LE(starter.tried->load(), 5u);
}

// A task no thread could take up before the batch's token ended is not run,
// and says why: the failed start's words, or that every worker was busy.
TEST(WorkerPoolTest, TasksLeftWithoutAThreadFailWithTheReason) {
  struct Case {
    const char* name;
    size_t ceiling;
    size_t allow;
    size_t wantRun;  // the caller plus the workers there are
    std::string wantWhy;
    ErrorKind wantKind;
  };
  const Case cases[] = {
      {"no thread could be started", 8, 0, 1, "resource temporarily unavailable", ErrorKind::kUnavailable},
      {"one of several could be started", 8, 1, 2, "resource temporarily unavailable", ErrorKind::kUnavailable},
      {"every worker busy", 1, 100, 2, "all 1 workers busy: context deadline exceeded", ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.ceiling, LimitedStarter{c.allow});
    auto until = cancel::Token::WithTimeout(cancel::Token::Root(), 300ms);
    std::atomic<size_t> ran{0};
    const auto start = std::chrono::steady_clock::now();
    // Each task holds its thread until the batch's deadline, as a pass to a
    // silent server does.
    auto statuses = pool.Run(
        5,
        [&](size_t) {
          ran++;
          until.WaitUntil(cancel::Clock::time_point::max());
        },
        until);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ran.load(), c.wantRun);
    size_t failed = 0;
    for (const auto& s : statuses) {
      if (s) continue;
      failed++;
      EXPECT_EQ(s.error().message, c.wantWhy);
      EXPECT_EQ(s.error().kind, c.wantKind);
    }
    EXPECT_EQ(failed, 5 - c.wantRun);
  }
}

// A worker left idle past its limit ends, and a later batch starts afresh.
TEST(WorkerPoolTest, IdleWorkersEndAndLaterBatchesStartNewOnes) {
  LimitedStarter starter{100};
  Pool pool(32, starter, 50ms);
  std::atomic<int> total{0};
  auto statuses = pool.Run(4, [&](size_t) { total++; }, Live());
  EXPECT_EQ(pool.Threads(), 3u);
  bool ended = false;
  for (int i = 0; i < 400 && !ended; i++) {
    std::this_thread::sleep_for(10ms);
    ended = pool.Threads() == 0;
  }
  EXPECT_TRUE(ended) << pool.Threads() << " workers still there";
  statuses = pool.Run(4, [&](size_t) { total++; }, Live());
  EXPECT_EQ(total.load(), 8);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(starter.tried->load(), 6u);
}

// A shrunk owner gives its threads back at once, not after the idle limit,
// and keeps what it asked to keep for the next batch.
TEST(WorkerPoolTest, ShrinkEndsTheWorkersBeyondWhatIsKept) {
  LimitedStarter starter{100};
  Pool pool(32, starter, 1h);
  std::atomic<int> total{0};
  (void)pool.Run(6, [&](size_t) { total++; }, Live());
  ASSERT_EQ(pool.Threads(), 5u);
  pool.Shrink(2);
  bool shrunk = false;
  for (int i = 0; i < 400 && !shrunk; i++) {
    std::this_thread::sleep_for(10ms);
    shrunk = pool.Threads() == 2;
  }
  EXPECT_TRUE(shrunk) << pool.Threads() << " workers still there";
  // The two kept serve the next batch of three without a new start.
  (void)pool.Run(3, [&](size_t) { total++; }, Live());
  EXPECT_EQ(total.load(), 9);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(starter.tried->load(), 5u);
}

TEST(WorkerPoolTest, NothingStartsOnceTheTokenHasEnded) {
  Pool pool;
  auto ended = cancel::Token::Root();
  ended.Cancel();
  std::atomic<int> ran{0};
  auto statuses = pool.Run(4, [&](size_t) { ran++; }, ended);
  EXPECT_EQ(ran.load(), 0);
  ASSERT_EQ(statuses.size(), 4u);
  for (const auto& s : statuses) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "all 32 workers busy: context canceled");
  }
}

// Batches from two threads share the workers and each gets all its tasks run.
TEST(WorkerPoolTest, BatchesFromSeveralThreadsEachRunWhole) {
  Pool pool(4);
  std::atomic<int> total{0};
  auto batch = [&] {
    for (int round = 0; round < 100; round++) {
      auto statuses = pool.Run(7, [&](size_t) { total++; }, Live());
      for (const auto& s : statuses) EXPECT_TRUE(s.has_value());
    }
  };
  std::thread other(batch);
  batch();
  other.join();
  EXPECT_EQ(total.load(), 2 * 100 * 7);
  EXPECT_LE(pool.Threads(), 4u);
}

}  // namespace
}  // namespace zelvora::workers
