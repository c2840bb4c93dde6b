// The agent's signals. SIGINT and SIGTERM cancel a token; SIGHUP asks for the
// monitor list to be re-read. These are blocked in every thread (call
// BlockWatchedSignals before starting any) and taken by one watcher thread,
// which cancels the token on the first shutdown signal and keeps absorbing
// later ones, so a second signal during shutdown changes nothing. Signals the
// agent has no use for are ignored rather than left to kill it.
#pragma once

#include <functional>
#include <thread>

#include "internal/platform/cancel/cancel.h"

namespace zelvora {

// SIGPIPE ignored: writing to a pipe or socket whose reader is gone fails with
// EPIPE, which the writer reports, instead of killing the process without a
// word. For every mode; call before any thread starts.
void IgnoreBrokenPipe();

// SIGUSR1, SIGUSR2 and SIGALRM ignored: the agent sets no timer and takes no
// user signal, so a stray one must not end it. Call before any thread starts.
void IgnoreUnusedSignals();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it
// starts later.
void BlockWatchedSignals();

class SignalWatcher {
 public:
  // `onHangup` runs on the watcher thread at every SIGHUP, also during the
  // shutdown; it must be quick and stay callable until the watcher is gone.
  SignalWatcher(cancel::Token token, std::function<void()> onHangup);
  // Stops the watcher thread and waits for it.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Loop(cancel::Token token);
  std::function<void()> onHangup_;
  int signalFD_ = -1;
  int stopFD_ = -1;  // eventfd that ends the loop
  std::thread thread_;
};

}  // namespace zelvora
