#include "internal/platform/cancel/bounded.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/scratch_dir.h"

namespace zelvora::cancel {
namespace {

using namespace std::chrono_literals;

TEST(RunBoundedTest, WorkThatFinishesInTimeIsReportedAndDoneOnReturn) {
  auto ran = std::make_shared<bool>(false);
  const auto start = Clock::now();
  EXPECT_EQ(RunBounded([ran] { *ran = true; }, start + 30s), true);
  // Joined before the return: the write is visible without a lock.
  EXPECT_TRUE(*ran);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(RunBoundedTest, TheCallerLeavesAtTheDeadlineAndTheWorkFinishesAlone) {
  auto release = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> finished = done->get_future();
  const auto start = Clock::now();
  EXPECT_EQ(RunBounded(
                [released, done] {
                  released.wait();
                  done->set_value();
                },
                start + 100ms),
            false);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 10s);
  // Still running after the caller has gone, and able to finish.
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  release->set_value();
  EXPECT_EQ(finished.wait_for(30s), std::future_status::ready);
}

// A cancelled token ends the wait at once, long before the token's deadline:
// a shutdown must not wait out a lookup's limit.
TEST(RunBoundedTest, CancellingTheTokenEndsTheWaitAtOnce) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto token = Token::WithTimeout(Token::Root(), 30s);
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.Cancel();
  });
  const auto start = Clock::now();
  EXPECT_EQ(RunBounded([released] { released.wait(); }, token), false);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
  canceller.join();
  release->set_value();
}

TEST(RunBoundedTest, TheEndOfTheProcessWaitsForWorkLeftRunning) {
  // The child starts afresh (earlier tests leave threads a fork would not
  // copy) and runs this test from its top, so the directory made here
  // reaches it through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDirVar = "ZELVORA_BOUNDED_TEST_DIR";
  std::optional<testsupport::ScratchDir> scratch;  // made here, not in the child
  if (std::getenv(kDirVar) == nullptr) {
    scratch.emplace();
    ASSERT_EQ(setenv(kDirVar, scratch->Dir().c_str(), 1), 0);
  }
  const std::filesystem::path dir = std::getenv(kDirVar);
  const std::filesystem::path marker = dir / "finished";
  EXPECT_EXIT(
      {
        (void)RunBounded(
            [marker] {
              std::this_thread::sleep_for(300ms);
              std::ofstream(marker) << "done";
            },
            Clock::now());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(marker));
  unsetenv(kDirVar);
}

}  // namespace
}  // namespace zelvora::cancel
