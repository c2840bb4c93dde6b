// Runs a call under a token the way a tick does: the token ends at a
// deadline, or is cancelled from another thread first (a shutdown), and the
// test learns what the call returned and how long it held its caller.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include "internal/platform/cancel/cancel.h"

namespace zelvora::testsupport {

template <typename Result>
struct TimedCall {
  Result result;
  cancel::Clock::duration took;
};

// Calls `call(token)` with a token ending `deadline` from now and, when
// `cancelAfter` is not zero, cancelled after that long.
template <typename Call>
auto CallUnderToken(cancel::Clock::duration deadline, cancel::Clock::duration cancelAfter, Call&& call)
    -> TimedCall<decltype(call(std::declval<const cancel::Token&>()))> {
  auto token = cancel::Token::WithTimeout(cancel::Token::Root(), deadline);
  std::thread canceller;
  if (cancelAfter > cancel::Clock::duration::zero()) {
    canceller = std::thread([token, cancelAfter] {
      std::this_thread::sleep_for(cancelAfter);
      token.Cancel();
    });
  }
  const auto start = cancel::Clock::now();
  auto result = call(token);
  const auto took = cancel::Clock::now() - start;
  if (canceller.joinable()) canceller.join();
  return {std::move(result), took};
}

}  // namespace zelvora::testsupport
