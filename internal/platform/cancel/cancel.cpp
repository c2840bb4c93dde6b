/*
 * Implements tokens as shared states linked from child to parent, each guarded by its own mutex.
 * Cancelling sets a flag once, wakes condition-variable waiters and poll loops, then runs the
 * callbacks; the callback a child left in its parent does the same to the child, so cancellation
 * travels down the tree. A deadline is copied into the child at creation and only compared with
 * the clock when asked, so its passing changes no state.
 */
#include "internal/platform/cancel/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvora::cancel {
namespace detail {

struct TokenState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  uint64_t nextID = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // Keeps the parent alive and our link in it registered while we live.
  std::shared_ptr<TokenState> parent;
  // Declared after parent, so it is destroyed first and can still lock the parent's state to
  // remove the callback.
  Token::Registration parentLink;
  int wakeFd = -1;  // eventfd written once on cancellation, made on demand

  ~TokenState() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  bool DeadlinePassedLocked(Clock::time_point now) const { return deadline && now >= *deadline; }
};

}  // namespace detail

namespace {

using State = detail::TokenState;

void CancelState(const std::shared_ptr<State>& s) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Taking the list under the lock gives each callback a single run; a Reset from here on finds
    // nothing to remove and does not wait for a callback already under way.
    callbacks.swap(s->callbacks);
    if (s->wakeFd >= 0) {
      uint64_t one = 1;
      (void)!::write(s->wakeFd, &one, sizeof one);
    }
  }
  s->cv.notify_all();
  // Outside the lock: a callback may cancel children, which lock their own state.
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace

Token::Registration& Token::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Token::Registration::~Registration() { Reset(); }

void Token::Registration::Reset() {
  if (auto s = owner_.lock()) {
    std::lock_guard lock(s->mu);
    auto& cbs = s->callbacks;
    cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](const auto& e) { return e.first == id_; }), cbs.end());
  }
  owner_.reset();
  id_ = 0;
}

Token Token::Root() { return Token(std::make_shared<State>()); }

Token Token::WithDeadline(const Token& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  auto parentDeadline = parent.Deadline();
  s->deadline = parentDeadline ? std::min(*parentDeadline, deadline) : deadline;
  s->parent = parent.s_;
  // Weak because the child already owns its parent: a strong reference in the parent's callback
  // list would close a cycle. If the parent is already cancelled, OnCancel runs the lambda right
  // here, so the child starts out cancelled.
  std::weak_ptr<State> weak = s;
  s->parentLink = parent.OnCancel([weak] {
    if (auto child = weak.lock()) CancelState(child);
  });
  return Token(std::move(s));
}

Token Token::WithTimeout(const Token& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Token Token::Child(const Token& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  s->parentLink = parent.OnCancel([weak] {
    if (auto child = weak.lock()) CancelState(child);
  });
  return Token(std::move(s));
}

void Token::Cancel() const { CancelState(s_); }

bool Token::Cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled || s_->DeadlinePassedLocked(Clock::now());
}

std::optional<Clock::time_point> Token::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Clock::duration Token::Remaining(Clock::duration cap) const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return Clock::duration::zero();
  if (!s_->deadline) return cap;
  auto left = *s_->deadline - Clock::now();
  if (left < Clock::duration::zero()) return Clock::duration::zero();
  return std::min(left, cap);
}

bool Token::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(s_->mu);
  // The predicate watches only the flag, so the deadline has to shorten the wait itself: with
  // `until` 30 s away and a deadline in 50 ms, the wait ends at 50 ms and returns true.
  auto limit = s_->deadline ? std::min(until, *s_->deadline) : until;
  s_->cv.wait_until(lock, limit, [&] { return s_->cancelled; });
  return s_->cancelled || s_->DeadlinePassedLocked(Clock::now());
}

std::string_view EndText(End end) {
  switch (end) {
    case End::kCancelled:
      return "context canceled";
    case End::kDeadline:
      return "context deadline exceeded";
    case End::kLive:
      break;
  }
  return {};
}

End Token::Ended() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return End::kCancelled;
  if (s_->DeadlinePassedLocked(Clock::now())) return End::kDeadline;
  return End::kLive;
}

int Token::WakeFd() const {
  std::lock_guard lock(s_->mu);
  if (s_->wakeFd < 0) {
    // A token cancelled earlier has missed CancelState's write, so its descriptor starts at 1 and
    // is readable at once.
    s_->wakeFd = ::eventfd(s_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->wakeFd;
}

Token::Registration Token::OnCancel(std::function<void()> fn) const {
  uint64_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      id = s_->nextID++;
      s_->callbacks.emplace_back(id, std::move(fn));
    }
  }
  // Ids start at 1, so 0 means nothing was registered and fn was not moved from; it runs outside
  // the lock because it may use this same token.
  if (id == 0) {
    fn();
    return {};
  }
  return Registration(s_, id);
}

}  // namespace zelvora::cancel
