#include "internal/platform/cancel/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zelvora::cancel {

Wait WaitFd(int fd, short events, const Token& token, Clock::time_point until, short* revents) {
  const int wake = token.WakeFd();
  for (;;) {
    switch (token.Ended()) {
      case End::kCancelled:
        return Wait::kCancelled;
      case End::kDeadline:
        return Wait::kDeadline;
      case End::kLive:
        break;
    }
    const auto now = Clock::now();
    auto limit = until;
    if (auto d = token.Deadline()) limit = std::min(limit, *d);
    if (now >= limit) return limit == until ? Wait::kTimeout : Wait::kDeadline;
    // Rounded up, so a wait never wakes just before its limit and spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
    int timeout = limit == Clock::time_point::max() ? -1 : static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    // Without a wake descriptor a cancellation is only seen between slices.
    if (wake < 0 && (timeout < 0 || timeout > 200)) timeout = 200;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (n > 0 && fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return Wait::kReady;
    }
    // Otherwise woken by the token or by the time limit: the top decides.
  }
}

std::string WaitText(Wait w, const Token& token) {
  switch (w) {
    case Wait::kTimeout:
      return "i/o timeout";
    case Wait::kDeadline:
      return std::string(EndText(End::kDeadline));
    case Wait::kCancelled:
      return std::string(EndText(End::kCancelled));
    case Wait::kReady:
    case Wait::kError:
      break;
  }
  auto why = token.Reason();
  return why.empty() ? "poll failed" : why;
}

}  // namespace zelvora::cancel
