#include "internal/platform/cancel/bounded.h"

#include "internal/platform/cancel/bounds.h"
#include "internal/platform/text/errno_text.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zelvora::cancel {
namespace {

// Tells whether a thread started by RunBounded has done its work.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Threads that outlived the time their caller waited for them. The end of
// the process waits for them, up to bounds::kExitWait. They are the only
// state this module keeps for the process.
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
    const auto until = Clock::now() + bounds::kExitWait;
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
  static bool Finished(Completion& c) {
    std::lock_guard lock(c.mu);
    return c.done;
  }

  std::mutex mu_;
  std::vector<std::pair<std::thread, std::shared_ptr<Completion>>> threads_;
};

}  // namespace

Result<bool> RunBounded(std::function<void()> work, const Token& until) {
  auto completion = std::make_shared<Completion>();
  std::thread thread;
  try {
    thread = std::thread([completion, work = std::move(work)]() mutable {
      work();
      work = nullptr;
      std::lock_guard lock(completion->mu);
      completion->done = true;
      completion->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return Err(ErrorKind::kUnavailable, text::LowerReason(e.code().value()));
  }
  // A cancellation wakes the wait at once; a deadline is the wait's own end.
  auto wake = until.OnCancel([completion] {
    std::lock_guard lock(completion->mu);
    completion->cv.notify_all();
  });
  const auto deadline = until.Deadline().value_or(Clock::time_point::max());
  bool finished = false;
  {
    std::unique_lock lock(completion->mu);
    auto ended = [&] { return completion->done || until.Cancelled(); };
    if (deadline == Clock::time_point::max()) {
      completion->cv.wait(lock, ended);
    } else {
      completion->cv.wait_until(lock, deadline, ended);
    }
    finished = completion->done;
  }
  if (finished) {
    thread.join();
  } else {
    Stragglers::Get().Adopt(std::move(thread), std::move(completion));
  }
  return finished;
}

Result<bool> RunBounded(std::function<void()> work, Clock::time_point deadline) {
  return RunBounded(std::move(work), Token::WithDeadline(Token::Root(), deadline));
}

}  // namespace zelvora::cancel
