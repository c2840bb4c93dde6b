// Cancellation tokens. A token is a cheap, copyable handle to shared state:
// cancelling it (from any thread, any number of times) wakes every waiter and
// cancels every token derived from it. A token may carry a deadline; once the
// deadline has passed it reads as cancelled. Deadlines are checked when asked
// (Cancelled, Wait*, Remaining); they do not fire callbacks, so I/O loops bound
// each wait by Remaining().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::cancel {

namespace detail {
struct TokenState;
}

using Clock = std::chrono::steady_clock;

// `t + d`, held at the clock's ends instead of wrapping around. Durations come
// from connection strings and may be as long as their type allows (a timeout
// of 2562047h is a valid text); a plain sum then overflows into a time long
// past, and every wait bounded by it ends at once. time_point::max() reads as
// "never" to every wait here.
constexpr Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  if (d > Clock::duration::zero() && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Clock::duration::zero() && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

// Why a token ended. Callers branch on this; EndText gives the words a log
// line or an error carries.
enum class End {
  kLive,       // not ended
  kCancelled,  // cancelled, itself or through a parent
  kDeadline,   // its deadline (or a parent's) has passed
};

// "context canceled" for kCancelled, "context deadline exceeded" for
// kDeadline, empty for kLive.
[[nodiscard]] std::string_view EndText(End end);

class Token {
 public:
  // A fresh root: cancellable, no deadline.
  static Token Root();
  // A token cancelled with `parent`, or when `deadline` (or the parent's own
  // deadline, whichever is earlier) has passed.
  static Token WithDeadline(const Token& parent, Clock::time_point deadline);
  // The deadline `timeout` from now, held at time_point::max() (no deadline
  // in effect) when that lies beyond the clock's range.
  static Token WithTimeout(const Token& parent, Clock::duration timeout);
  // A token cancelled with `parent`, with the parent's deadline.
  static Token Child(const Token& parent);

  void Cancel() const;
  [[nodiscard]] bool Cancelled() const;
  // The effective deadline, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, at most `cap`, never negative; zero once
  // cancelled.
  [[nodiscard]] Clock::duration Remaining(Clock::duration cap) const;
  // Blocks until the token is cancelled or `until` is reached. True when it
  // woke because of cancellation (including its deadline).
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(SaturatingAdd(Clock::now(), d)); }
  // Why the token ended; a cancellation wins over a deadline that has
  // passed too.
  [[nodiscard]] End Ended() const;
  // The same in words: EndText(Ended()).
  [[nodiscard]] std::string Reason() const { return std::string(EndText(Ended())); }

  // Runs `fn` once when the token is cancelled explicitly or through a parent
  // (at once, on this thread, if it already is). Deadlines do not trigger it.
  // The callback stays registered while the returned handle lives; destroying
  // the handle waits for nothing, so `fn` must stay safe to call until then.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Token;
    Registration(std::weak_ptr<detail::TokenState> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void Reset();
    std::weak_ptr<detail::TokenState> owner_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // A descriptor that turns readable once the token is cancelled (explicitly
  // or through a parent; deadlines do not), for poll loops that must wake at
  // once. Made on first use and owned by the token; -1 if none could be made.
  [[nodiscard]] int WakeFd() const;

 private:
  explicit Token(std::shared_ptr<detail::TokenState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> s_;
};

}  // namespace zelvora::cancel
