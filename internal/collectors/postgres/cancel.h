// The helper that asks a PostgreSQL server to stop a statement the agent has
// given up on, bounded from outside since libpq's own call is not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>

struct pg_cancel;

namespace zelvora::collectors::postgres {

// Sends the server's cancel requests for statements abandoned at the deadline.
//
// libpq 15's cancel call has no time limit: it waits for the server to close
// the cancel connection, and a peer that never does holds it for ever. The
// call takes no deadline, the request's secret key is sealed inside libpq's
// opaque cancel object (reading it from there would tie us to one build's
// private layout), and the non-blocking cancel calls arrived only in libpq 17.
// What libpq does promise is that the call is safe inside a signal handler,
// that is, it uses only async-signal-safe calls. So each request runs in a
// forked child process of its own: a child can be bounded from outside
// (an alarm of its own, a kill at Close), where a thread cannot, and it takes
// no descriptor of ours along (it closes them all before it starts).
//
// At most one request is under way per helper; one asked for meanwhile is
// dropped (the connection it concerns is discarded anyway). The parent never
// waits for a running child except in Close, and then for about a second at
// most; a child past its limit is killed, then collected. Thread-safe.
class CancelHelper {
 public:
  CancelHelper() = default;
  // Ends a request still under way without waiting.
  ~CancelHelper() { Close(std::chrono::milliseconds(0)); }
  CancelHelper(const CancelHelper&) = delete;
  CancelHelper& operator=(const CancelHelper&) = delete;

  // Takes ownership of `cancel` (from PQgetCancel) and sends its request
  // unless one is still under way or the helper is closed.
  void Start(pg_cancel* cancel);
  // Collects a request that has ended and ends one past its limit, without
  // waiting; cheap enough for every pass.
  void Reap();
  // Waits until no request is under way, for at most `limit`. True when idle.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Lets a request under way run until `limit` after it started, then ends
  // it; afterwards no child process remains and later requests are dropped.
  void Close(std::chrono::milliseconds limit);

 private:
  void ReapLocked(bool block);
  std::mutex mu_;
  pid_t child_ = -1;                                    // guarded by mu_: the request under way
  std::chrono::steady_clock::time_point childStarted_;  // guarded by mu_
  std::chrono::steady_clock::time_point childUntil_;    // guarded by mu_: when it is ended
  bool closed_ = false;                                 // guarded by mu_
};

}  // namespace zelvora::collectors::postgres
