// Cuts sockets at deadlines. The database client blocks inside its TLS layer
// even in its non-blocking mode, so a deadline cannot be kept by polling; this
// thread shuts the socket down instead, which makes the blocked call fail.
//
// Callers must Disarm before they close the descriptor: after Disarm returns
// the watchdog never touches it again, so a reused descriptor number is safe.
// The thread starts with the first Arm and ends with the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace zelvora::collectors::mysql {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Shuts `fd` down for reading and writing at `deadline` unless disarmed
  // first. Returns the handle for Disarm, or kNotArmed when the thread could
  // not be started (a pids limit reached): then nothing will cut `fd`.
  static constexpr uint64_t kNotArmed = 0;
  uint64_t Arm(int fd, Clock::time_point deadline);
  // Cuts at once unless disarmed first: for a cancellation, which has no
  // deadline to wait for. Safe to call from any thread, even after Disarm.
  void Cut(uint64_t id);
  // Cancels the cut; true when it had already happened.
  bool Disarm(uint64_t id);

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
    bool fired;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> armed_;  // guarded by mu_
  uint64_t nextID_ = 1;              // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::thread thread_;               // started under mu_ by the first Arm
};

}  // namespace zelvora::collectors::mysql
