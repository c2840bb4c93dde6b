#include "internal/platform/workers/workers.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/platform/text/errno_text.h"

namespace zelvora::workers {

Result<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Err(ErrorKind::kUnavailable, text::LowerReason(e.code().value()));
  }
}

struct Pool::Batch {
  Batch(const std::function<void(size_t)>& t, size_t count, cancel::Token u)
      : task(t), n(count), until(std::move(u)), out(count) {}
  const std::function<void(size_t)>& task;
  const size_t n;
  const cancel::Token until;
  std::vector<Status> out;  // each entry written only by the thread that took its task
  size_t next = 0;          // guarded by the pool's mu_: the next task to take
  size_t ended = 0;         // guarded by the pool's mu_: tasks taken and over
  std::optional<Error> startFailure;  // guarded by the pool's mu_
  std::condition_variable over;       // every task taken has ended
};

Pool::Pool(size_t ceiling, ThreadStarter start, std::chrono::milliseconds idle)
    : ceiling_(ceiling), start_(std::move(start)), idle_limit_(idle) {}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (auto& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  work_.notify_all();
  for (auto& t : threads) t.join();
}

size_t Pool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::vector<Status> Pool::Run(size_t n, const std::function<void(size_t)>& task, const cancel::Token& until) {
  if (n == 0) return {};
  Batch b(task, n, until);
  std::unique_lock lock(mu_);
  if (!ended_.empty()) {
    // They have let go of the lock for good; joining only reaps them.
    std::vector<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
  }
  queued_.push_back(&b);
  // The caller takes one task itself; idle workers are woken for the rest,
  // and new ones started only for what they cannot take.
  const size_t helpers = n - 1;
  if (helpers > 0) {
    work_.notify_all();
    const size_t room = ceiling_ - std::min(ceiling_, threads_.size());
    Grow(std::min(room, helpers > idle_ ? helpers - idle_ : 0), b, lock);
  }
  while (b.next < b.n) RunOne(b, lock);
  b.over.wait(lock, [&] { return b.ended == b.n; });
  return std::move(b.out);
}

void Pool::Grow(size_t wanted, Batch& b, std::unique_lock<std::mutex>&) {
  for (size_t k = 0; k < wanted; k++) {
    auto started = start_([this] { Work(); });
    if (!started) {
      // The workers there are carry the batch; a later batch tries again.
      b.startFailure = std::move(started.error());
      return;
    }
    threads_.push_back(std::move(*started));
    // Idle from now on, not from when it first takes the lock, so the next
    // batch counts it even if it has not run yet.
    idle_++;
  }
}

void Pool::RunOne(Batch& b, std::unique_lock<std::mutex>& lock) {
  const size_t i = b.next++;
  if (b.next == b.n) queued_.erase(std::find(queued_.begin(), queued_.end(), &b));
  if (b.until.Cancelled()) {
    if (b.startFailure) {
      b.out[i] = tl::unexpected(Error{b.startFailure->message, ErrorKind::kUnavailable});
    } else {
      b.out[i] = Errf(ErrorKind::kCancelled, "all {} workers busy: {}", ceiling_, b.until.Reason());
    }
  } else {
    lock.unlock();
    b.task(i);
    lock.lock();
  }
  // The caller may return, and `b` go, as soon as the last task is counted.
  if (++b.ended == b.n) b.over.notify_all();
}

void Pool::Shrink(size_t keep) {
  {
    std::lock_guard lock(mu_);
    excess_ = threads_.size() > keep ? threads_.size() - keep : 0;
  }
  work_.notify_all();
}

void Pool::Retire() {
  auto self = std::find_if(threads_.begin(), threads_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self == threads_.end()) return;
  ended_.push_back(std::move(*self));
  threads_.erase(self);
}

void Pool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool woken = work_.wait_for(lock, idle_limit_, [&] { return stopping_ || !queued_.empty() || excess_ > 0; });
    if (stopping_) return;
    if (!woken || (excess_ > 0 && queued_.empty())) {
      // Idle too long, or asked to go: this worker ends, and the next batch
      // (or the destructor) reaps it.
      if (excess_ > 0) excess_--;
      Retire();
      idle_--;
      return;
    }
    idle_--;
    RunOne(*queued_.front(), lock);
    idle_++;
  }
}

}  // namespace zelvora::workers
