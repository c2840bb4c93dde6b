#include "internal/collectors/mysql/killer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/cancel/bounds.h"

namespace zelvora::collectors::mysql {

namespace detail {

using Clock = cancel::Clock;

struct KillState {
  KillState(Killer::SendFn f, std::chrono::milliseconds l) : send(std::move(f)), limit(l) {}

  const Killer::SendFn send;
  const std::chrono::milliseconds limit;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> pending;  // guarded by mu: ids whose kill is not confirmed, oldest first
  bool running = false;           // guarded by mu: an attempt is under way
  bool stuckCounted = false;      // guarded by mu: the attempt under way was counted as stuck
  Clock::time_point since;        // guarded by mu: when the attempt under way started
  std::string lastError;          // guarded by mu: why the last attempt confirmed not every id
  std::thread helper;             // guarded by mu: the latest attempt's thread
  Killer::Stats stats;            // guarded by mu

  // Counts the attempt under way as stuck once it has outrun its limit.
  void NoteStuckLocked() {
    if (running && !stuckCounted && Clock::now() >= since + limit + bounds::kKillReturnSlack) {
      stuckCounted = true;
      stats.stuck++;
    }
  }
};

namespace {

void RunAttempts(const std::shared_ptr<KillState>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    std::vector<uint64_t> ids = s->pending;
    lock.unlock();
    auto token = cancel::Token::WithTimeout(cancel::Token::Root(), s->limit);
    std::vector<uint64_t> done;
    std::string why;
    for (uint64_t id : ids) {
      auto st = s->send(token, id);
      if (st) {
        done.push_back(id);
      } else if (why.empty()) {
        why = fmt::format("KILL QUERY {}: {}", id, st.error().message);
      }
    }
    lock.lock();
    std::erase_if(s->pending, [&](uint64_t id) { return std::find(done.begin(), done.end(), id) != done.end(); });
    s->stats.confirmed += done.size();
    if (!why.empty()) {
      s->stats.failed++;
      s->lastError = std::move(why);
      break;  // ids that came meanwhile wait for the next Clear, like these
    }
    bool fresh = std::any_of(s->pending.begin(), s->pending.end(),
                             [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) == ids.end(); });
    if (!fresh) break;
    s->stats.attempts++;
    s->since = Clock::now();
    s->stuckCounted = false;
  }
  s->running = false;
  lock.unlock();
  s->cv.notify_all();
}

// Starts an attempt for the pending ids unless one is under way. A thread
// that cannot be started leaves the ids pending, with the reason.
void StartLocked(const std::shared_ptr<KillState>& s) {
  if (s->running || s->pending.empty()) return;
  // The previous attempt has ended (running is false), so this is quick.
  if (s->helper.joinable()) s->helper.join();
  s->running = true;
  s->stuckCounted = false;
  s->since = Clock::now();
  s->stats.attempts++;
  try {
    s->helper = std::thread([s] { RunAttempts(s); });
  } catch (const std::system_error& e) {
    s->running = false;
    s->stats.failed++;
    s->lastError = fmt::format("KILL QUERY {}: cannot start a thread: {}", s->pending.front(), e.what());
  }
}

}  // namespace
}  // namespace detail

using detail::Clock;

Killer::Killer(SendFn send, std::chrono::milliseconds limit)
    : s_(std::make_shared<detail::KillState>(std::move(send), limit)) {}

Killer::~Killer() {
  std::unique_lock lock(s_->mu);
  if (s_->running) s_->cv.wait_until(lock, s_->since + s_->limit + bounds::kKillReturnSlack, [&] { return !s_->running; });
  if (s_->running) {
    // Stuck where no deadline reaches (a name lookup): it finishes on its own
    // and takes the shared state with it.
    if (!s_->stuckCounted) s_->stats.stuck++;
    s_->stuckCounted = true;
    s_->helper.detach();
    return;
  }
  std::thread helper = std::move(s_->helper);
  lock.unlock();
  if (helper.joinable()) helper.join();
}

void Killer::Abandoned(uint64_t id) {
  std::lock_guard lock(s_->mu);
  if (std::find(s_->pending.begin(), s_->pending.end(), id) == s_->pending.end()) s_->pending.push_back(id);
  detail::StartLocked(s_);
}

Status Killer::Clear(const cancel::Token& token, uint64_t currentID) {
  // Explicit cancellation wakes the wait; the deadline is the timed wait's
  // own. Locking before notifying closes the gap between check and wait.
  std::weak_ptr<detail::KillState> weak = s_;
  auto wake = token.OnCancel([weak] {
    if (auto p = weak.lock()) {
      { std::lock_guard l(p->mu); }
      p->cv.notify_all();
    }
  });

  std::unique_lock lock(s_->mu);
  std::erase_if(s_->pending, [&](uint64_t id) { return id >= currentID; });
  bool startedHere = false;
  const auto deadline = token.Deadline();
  for (;;) {
    if (s_->pending.empty()) return {};
    if (!s_->running) {
      // One attempt of its own per call: a server that refuses the kill is
      // asked again by the next statement, not in a loop here.
      if (startedHere) return Err(ErrorKind::kUnavailable, s_->lastError);
      detail::StartLocked(s_);
      startedHere = true;
      continue;
    }
    while (s_->running && !token.Cancelled()) {
      if (deadline) {
        s_->cv.wait_until(lock, *deadline);
      } else {
        s_->cv.wait(lock);
      }
    }
    if (s_->running) {
      s_->NoteStuckLocked();
      return Errf(ErrorKind::kUnavailable, "KILL QUERY {}: {}", s_->pending.front(), token.Reason());
    }
  }
}

Killer::Stats Killer::GetStats() const {
  std::lock_guard lock(s_->mu);
  s_->NoteStuckLocked();
  return s_->stats;
}

}  // namespace zelvora::collectors::mysql
