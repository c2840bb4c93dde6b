// A periodic tick source on the monotonic clock. Ticks fall on a fixed grid
// from the moment the ticker was made; when the caller is busy past one or
// more grid points, one tick stays pending (the next Next returns at once)
// and the rest are dropped, so a slow pass never causes a burst of passes.
#pragma once

#include "internal/platform/cancel/cancel.h"

namespace zelvora::cancel {

class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  // Blocks until the next tick (true) or until `token` ends (false). When a
  // tick is pending and the token has ended too, the token wins.
  bool Next(const Token& token) {
    auto now = Clock::now();
    if (next_ <= now) {
      while (next_ <= now) next_ += period_;
      return !token.Cancelled();
    }
    if (token.WaitUntil(next_)) return false;
    next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace zelvora::cancel
