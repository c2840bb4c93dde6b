#include "internal/agent/reload_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelvora::agent {
namespace {

using namespace std::chrono_literals;

TEST(ReloadTriggerTest, ReachesTheTargetOnlyWhileConnected) {
  ReloadTrigger trigger;
  int calls = 0;
  trigger.Request();  // before any run: dropped
  {
    auto connection = trigger.Connect([&] { calls++; });
    trigger.Request();
    trigger.Request();
    EXPECT_EQ(calls, 2);
    auto moved = std::move(connection);  // the moved-from handle must not disconnect
    trigger.Request();
    EXPECT_EQ(calls, 3);
  }
  trigger.Request();  // after the run: dropped, the target's state may be gone
  EXPECT_EQ(calls, 3);
  auto again = trigger.Connect([&] { calls += 10; });
  trigger.Request();
  EXPECT_EQ(calls, 13);
}

// The run loop destroys its manager right after disconnecting: a request
// still running on the signal thread must finish first.
TEST(ReloadTriggerTest, DisconnectWaitsForARequestInProgress) {
  ReloadTrigger trigger;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> targetDone{false};
  auto connection = std::make_unique<ReloadTrigger::Connection>(trigger.Connect([&] {
    entered.set_value();
    release.get_future().wait();
    targetDone = true;
  }));
  std::thread requester([&] { trigger.Request(); });
  entered.get_future().wait();

  std::atomic<bool> disconnected{false};
  std::thread disconnector([&] {
    connection.reset();
    disconnected = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(disconnected) << "disconnected while the target was still running";
  release.set_value();
  disconnector.join();
  requester.join();
  EXPECT_TRUE(targetDone);
  EXPECT_TRUE(disconnected);
}

}  // namespace
}  // namespace zelvora::agent
