// Counting this process's threads, for tests that hold code to "no thread
// left behind".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace zelvora::testsupport {

inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// The count to compare against later. A sanitizer's runtime starts a thread
// of its own when the process makes its first one, so one thread is made and
// joined before counting: the runtime's is then part of the baseline.
inline size_t ThreadBaseline() {
  std::thread([] {}).join();
  return ThreadCount();
}

// The count once it has reached `want`, or after `within`: a joined thread
// may stay listed for a moment after the join returns.
inline size_t ThreadsSettledAt(size_t want, std::chrono::milliseconds within = std::chrono::milliseconds(1000)) {
  const auto until = std::chrono::steady_clock::now() + within;
  size_t n = ThreadCount();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadCount();
  }
  return n;
}

}  // namespace zelvora::testsupport
