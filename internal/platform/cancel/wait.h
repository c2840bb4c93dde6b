// Waiting on a descriptor under a token: the one wait every socket loop uses,
// so that a cancelled token (a shutdown, a closed collector) ends every wait
// at once and a deadline ends it on time.
#pragma once

#include <poll.h>

#include <string>

#include "internal/platform/cancel/cancel.h"

namespace zelvora::cancel {

enum class Wait {
  kReady,      // `fd` has one of the events (or an error or hang-up to report)
  kTimeout,    // `until` came first
  kDeadline,   // the token's deadline passed
  kCancelled,  // the token was cancelled
  kError,      // poll itself failed
};

// Waits until `fd` is ready for `events` (poll's bits), `token` ends, or
// `until`, whichever comes first. EINTR is retried. On kReady, `revents`
// (when given) holds what poll reported for `fd`.
[[nodiscard]] Wait WaitFd(int fd, short events, const Token& token, Clock::time_point until = Clock::time_point::max(),
                          short* revents = nullptr);

// The text for a wait that did not end ready: "i/o timeout" for `until`,
// otherwise the token's reason ("context deadline exceeded" or "context canceled").
[[nodiscard]] std::string WaitText(Wait w, const Token& token);

}  // namespace zelvora::cancel
