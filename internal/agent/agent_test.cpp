/*
 * Runs the real loop with periods of milliseconds and checks what reaches the sender, once for a
 * run cancelled midway and once for a token cancelled before the start. ShortOptions plugs in a
 * sender that records deliveries and a collector that counts its calls. Both write to variables
 * owned by the test, which is how the results are read after Run has consumed the options.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zelvora::agent {
namespace {

using namespace std::chrono_literals;

struct Delivery {
  aggregate::Snapshot snapshot;
  // Taken inside Send, because the root is cancelled by the time Run returns and a later check
  // could not tell the deliveries apart.
  bool tokenCancelledAtSend;
  std::optional<cancel::Clock::duration> timeLeft;
};

class RecordingSender : public sender::Sender {
 public:
  explicit RecordingSender(std::vector<Delivery>* out, std::mutex* mu) : out_(out), mu_(mu) {}
  Result<long> Send(const cancel::Token& token, const aggregate::Snapshot& snapshot) override {
    std::optional<cancel::Clock::duration> left;
    // Stays empty when the token has no deadline, which keeps a missing bound apart from an
    // expired one, whose time left is negative.
    if (auto d = token.Deadline()) left = *d - cancel::Clock::now();
    std::lock_guard lock(*mu_);
    out_->push_back({snapshot, token.Cancelled(), left});
    return Err("dropped on purpose");  // the loop must carry on regardless
  }

 private:
  std::vector<Delivery>* out_;
  std::mutex* mu_;
};

class CountingCollector : public collectors::Collector {
 public:
  explicit CountingCollector(std::atomic<int>* calls) : calls_(calls) {}
  void Collect(aggregate::Window& w) override {
    (*calls_)++;
    // A constant sample makes the mean exact however many ticks a window gets: five give 200 / 5 =
    // 40.
    w.AddCPU(40);
  }
  std::string_view Name() const override { return "counting"; }

 private:
  std::atomic<int>* calls_;
};

// A monitor list that does not exist: the manager runs with no database.
config::Config TestConfig() {
  config::Config c;
  c.endpoint = "http://127.0.0.1:9";
  c.agentID = "a";
  c.apiToken = "t";
  c.dbConfigPath = "/nonexistent/zelvora/databases.json";
  return c;
}

Options ShortOptions(std::vector<Delivery>* out, std::mutex* mu, std::atomic<int>* calls) {
  Options o;
  o.tick = 20ms;
  o.window = 100ms;
  o.reload = 50ms;
  o.sender = std::make_unique<RecordingSender>(out, mu);
  o.hostCollectors.push_back(std::make_unique<CountingCollector>(calls));
  return o;
}

TEST(RunTest, ClosesWindowsOnTimeAndDeliversThePartialOneAtShutdown) {
  std::vector<Delivery> deliveries;
  std::mutex mu;
  std::atomic<int> calls{0};
  cancel::Token root = cancel::Token::Root();
  std::thread stopper([&] {
    // Room for about five 100 ms windows and 27 ticks of 20 ms; the looser bounds below allow for
    // a slow machine.
    std::this_thread::sleep_for(550ms);
    root.Cancel();
  });
  std::vector<std::string> observed;  // guarded by mu
  Options o = ShortOptions(&deliveries, &mu, &calls);
  o.observe = [&](std::string_view step, cancel::Clock::duration) {
    std::lock_guard lock(mu);
    observed.emplace_back(step);
  };
  auto start = cancel::Clock::now();
  agent::Run(root, TestConfig(), std::move(o));
  auto took = cancel::Clock::now() - start;
  stopper.join();

  EXPECT_LT(took, 5s) << "Run must return soon after cancellation";
  std::lock_guard lock(mu);
  ASSERT_GE(deliveries.size(), 3u) << "at least two full windows and the final one";
  EXPECT_LE(deliveries.size(), 7u);
  // Leaves out the last delivery: cancellation cuts its window short, perhaps before any sample,
  // so its average may be 0.
  for (size_t i = 0; i + 1 < deliveries.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(deliveries[i].tokenCancelledAtSend);
    EXPECT_DOUBLE_EQ(deliveries[i].snapshot.cpuAvg, 40);
    EXPECT_FALSE(deliveries[i].snapshot.dbDriver.has_value());
  }
  const Delivery& last = deliveries.back();
  EXPECT_FALSE(last.tokenCancelledAtSend) << "the final delivery must not inherit the cancelled token";
  ASSERT_TRUE(last.timeLeft.has_value()) << "the final delivery is bounded";
  // ShortOptions leaves finalDelivery alone, so this measures the default limit less the time
  // spent before Send.
  EXPECT_GT(*last.timeLeft, 1s);
  EXPECT_LE(*last.timeLeft, 2s);
  EXPECT_GE(calls.load(), 15);
  // Every delivery, the final one included, is reported; with no monitor list
  // there is no database pass to report.
  EXPECT_EQ(observed, std::vector<std::string>(deliveries.size(), "delivery"));
}

TEST(RunTest, CancellationBeforeTheFirstTickStillDeliversAnEmptyWindow) {
  std::vector<Delivery> deliveries;
  std::mutex mu;
  std::atomic<int> calls{0};
  cancel::Token root = cancel::Token::Root();
  root.Cancel();
  Options o = ShortOptions(&deliveries, &mu, &calls);
  // So long that no tick comes due, which keeps the sample count at 0.
  o.tick = 1h;
  agent::Run(root, TestConfig(), std::move(o));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(deliveries[0].snapshot.cpuAvg, 0);
  EXPECT_EQ(deliveries[0].snapshot.uptime, 0u);
}

}  // namespace
}  // namespace zelvora::agent
