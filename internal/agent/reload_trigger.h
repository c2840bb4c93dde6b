// Carries "re-read the monitor list now" from a thread that exists before the
// run loop (the signal watcher) to the manager the run loop makes. The owner
// keeps the trigger alive as long as anything may call Request; Run connects
// it to its manager for as long as the manager lives.
#pragma once

#include <functional>
#include <mutex>

namespace zelvora::agent {

class ReloadTrigger {
 public:
  ReloadTrigger() = default;
  ReloadTrigger(const ReloadTrigger&) = delete;
  ReloadTrigger& operator=(const ReloadTrigger&) = delete;

  // Calls the connected target, on the calling thread; does nothing while no
  // target is connected. Safe from any thread. The target must be quick: a
  // disconnect waits for it.
  void Request();

  // Routes requests to the target while it lives. Destroying it waits for a
  // request in progress, so the target's state may go right after it.
  class Connection {
   public:
    Connection(Connection&& other) noexcept : trigger_(other.trigger_) { other.trigger_ = nullptr; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

   private:
    friend class ReloadTrigger;
    explicit Connection(ReloadTrigger* trigger) : trigger_(trigger) {}
    ReloadTrigger* trigger_;  // null once moved from
  };
  // One connection at a time: the caller ends one before making the next.
  [[nodiscard]] Connection Connect(std::function<void()> target);

 private:
  std::mutex mu_;                // held while the target runs
  std::function<void()> target_;  // guarded by mu_
};

}  // namespace zelvora::agent
