// Turns SIGINT and SIGTERM into cancellation of a token. The signals are
// blocked in every thread (call BlockShutdownSignals before starting any) and
// taken by one watcher thread, which cancels the token on the first and keeps
// absorbing later ones, so a second signal during shutdown changes nothing.
#pragma once

#include <thread>

#include "internal/platform/cancel/cancel.h"

namespace zelvora {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later.
void BlockShutdownSignals();

class SignalWatcher {
 public:
  explicit SignalWatcher(cancel::Token token);
  // Stops the watcher thread and waits for it.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Loop(cancel::Token token);
  int signalFD_ = -1;
  int stopFD_ = -1;  // eventfd that ends the loop
  std::thread thread_;
};

}  // namespace zelvora
