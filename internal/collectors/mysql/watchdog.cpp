#include "internal/collectors/mysql/watchdog.h"

#include <sys/socket.h>

#include <system_error>

namespace zelvora::collectors::mysql {

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t Watchdog::Arm(int fd, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return kNotArmed;
    }
  }
  uint64_t id = nextID_++;
  armed_.emplace(id, Entry{fd, deadline, false});
  cv_.notify_all();
  return id;
}

void Watchdog::Cut(uint64_t id) {
  // Under the lock for the same reason as in Run: a disarmed descriptor may
  // already be closed and its number reused.
  std::lock_guard lock(mu_);
  auto it = armed_.find(id);
  if (it == armed_.end() || it->second.fired) return;
  ::shutdown(it->second.fd, SHUT_RDWR);
  it->second.fired = true;
}

bool Watchdog::Disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = armed_.find(id);
  if (it == armed_.end()) return false;
  bool fired = it->second.fired;
  armed_.erase(it);
  return fired;
}

void Watchdog::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [id, e] : armed_) {
      if (e.fired) continue;
      if (e.deadline <= now) {
        // Under the lock, so Disarm (and with it the close of fd) cannot
        // slip in between the check and the cut.
        ::shutdown(e.fd, SHUT_RDWR);
        e.fired = true;
      } else if (e.deadline < next) {
        next = e.deadline;
      }
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

}  // namespace zelvora::collectors::mysql
