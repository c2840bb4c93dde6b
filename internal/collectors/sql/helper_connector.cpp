#include "internal/collectors/sql/helper_connector.h"

#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace zelvora::sqlpool {

namespace detail {

// One helper's run, shared by the helper and whoever waits for it.
struct Opening {
  std::mutex mu;
  std::condition_variable cv;
  // The helper has ended; when it was abandoned, whatever it made is closed.
  bool done = false;             // guarded by mu
  bool abandoned = false;        // guarded by mu: the caller gave up and the helper disposes of the result
  std::optional<Result<std::unique_ptr<Conn>>> result;  // guarded by mu: set when done unless abandoned
};

}  // namespace detail

namespace {

using detail::Opening;

// Waits until `o` is done or `token` ends. Returns with `lock` held on o->mu,
// so the caller decides on o->done without a gap the helper could slip into.
void WaitDone(const std::shared_ptr<Opening>& o, const cancel::Token& token, std::unique_lock<std::mutex>& lock) {
  // Explicit cancellation wakes the wait; the deadline is the timed wait's
  // own. Locking before notifying closes the gap between check and wait.
  std::weak_ptr<Opening> weak = o;
  auto wake = token.OnCancel([weak] {
    if (auto p = weak.lock()) {
      { std::lock_guard l(p->mu); }
      p->cv.notify_all();
    }
  });
  lock = std::unique_lock(o->mu);
  const auto deadline = token.Deadline();
  while (!o->done && !token.Cancelled()) {
    if (deadline) {
      o->cv.wait_until(lock, *deadline);
    } else {
      o->cv.wait(lock);
    }
  }
}

void RunHelper(const std::shared_ptr<Connector>& inner, const std::shared_ptr<Opening>& o,
               const cancel::Token& token) {
  auto made = inner->Connect(token);
  std::unique_lock lock(o->mu);
  if (!o->abandoned) {
    o->result = std::move(made);
  } else if (made) {
    // Closed before the run counts as done, so the next helper never dials
    // while this connection still exists.
    lock.unlock();
    made->reset();
    lock.lock();
  }
  o->done = true;
  lock.unlock();
  o->cv.notify_all();
}

}  // namespace

HelperConnector::HelperConnector(std::shared_ptr<Connector> inner, StepFn step)
    : inner_(std::move(inner)), step_(std::move(step)) {}

std::string HelperConnector::GaveUp(const cancel::Token& token) const {
  std::string step = step_ ? step_() : std::string();
  return step.empty() ? token.Reason() : step + ": " + token.Reason();
}

Result<std::unique_ptr<Conn>> HelperConnector::Connect(const cancel::Token& token) {
  for (;;) {
    if (token.Cancelled()) return Err(token.Reason());
    std::shared_ptr<Opening> running;
    std::shared_ptr<Opening> mine;
    {
      std::lock_guard lock(mu_);
      if (latest_) {
        std::lock_guard olock(latest_->mu);
        if (!latest_->done) running = latest_;
      }
      if (!running) {
        mine = std::make_shared<Opening>();
        latest_ = mine;
      }
    }

    if (running) {
      // Someone else's helper, usually one abandoned by an earlier pass that
      // is still stuck: wait for it rather than start a second.
      std::unique_lock<std::mutex> lock;
      WaitDone(running, token, lock);
      if (!running->done) {
        lock.unlock();
        return Err(GaveUp(token));
      }
      continue;
    }

    std::thread helper;
    try {
      helper = std::thread([inner = inner_, o = mine, token] { RunHelper(inner, o, token); });
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mine->mu);
        mine->done = true;
      }
      mine->cv.notify_all();
      return Errf("cannot start a thread to connect: {}", e.what());
    }

    std::unique_lock<std::mutex> lock;
    WaitDone(mine, token, lock);
    if (mine->done) {
      auto result = std::move(*mine->result);
      lock.unlock();
      // It has handed over its result and is only returning: joining here
      // leaves no thread behind a successful open.
      helper.join();
      return result;
    }
    mine->abandoned = true;
    lock.unlock();
    helper.detach();
    return Err(GaveUp(token));
  }
}

}  // namespace zelvora::sqlpool
