#include "internal/platform/cancel/bounded.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelvora::cancel {
namespace {

using namespace std::chrono_literals;

// Tells whether a thread started by RunBounded has done its work.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Threads that outlived the time their caller waited for them. The end of
// the process waits for them, up to kExitWait. They are the only state this
// module keeps for the process.
class Stragglers {
 public:
  static Stragglers& Get() {
    static Stragglers instance;
    return instance;
  }

  void Adopt(std::thread thread, std::shared_ptr<Completion> completion) {
    std::lock_guard lock(mu_);
    // Threads that have finished since are joined at once, so the list stays short.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (Finished(*it->second)) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.emplace_back(std::move(thread), std::move(completion));
  }

  ~Stragglers() {
    const auto until = Clock::now() + kExitWait;
    std::lock_guard lock(mu_);
    for (auto& entry : threads_) {
      Completion& c = *entry.second;
      std::unique_lock wait(c.mu);
      if (c.cv.wait_until(wait, until, [&] { return c.done; })) {
        wait.unlock();
        entry.first.join();
      } else {
        entry.first.detach();
      }
    }
  }

 private:
  static constexpr auto kExitWait = 5s;

  static bool Finished(Completion& c) {
    std::lock_guard lock(c.mu);
    return c.done;
  }

  std::mutex mu_;
  std::vector<std::pair<std::thread, std::shared_ptr<Completion>>> threads_;
};

}  // namespace

bool RunBounded(std::function<void()> work, Clock::time_point deadline) {
  auto completion = std::make_shared<Completion>();
  std::thread thread([completion, work = std::move(work)]() mutable {
    work();
    work = nullptr;
    std::lock_guard lock(completion->mu);
    completion->done = true;
    completion->cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(completion->mu);
    finished = completion->cv.wait_until(lock, deadline, [&] { return completion->done; });
  }
  if (finished) {
    thread.join();
  } else {
    Stragglers::Get().Adopt(std::move(thread), std::move(completion));
  }
  return finished;
}

}  // namespace zelvora::cancel
