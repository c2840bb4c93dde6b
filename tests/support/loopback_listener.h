// A listening TCP socket on 127.0.0.1 for tests that play a peer: on a free
// port the system picks, or on a given one. It owns its descriptor; the
// connections it accepts belong to the caller. Not thread-safe except that
// Shutdown may be called from another thread to wake a blocked Accept.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zelvora::testsupport {

class LoopbackListener {
 public:
  // Listens at once; the kernel completes up to `backlog` handshakes on its
  // own, so a listener nobody accepts on still takes connections and never
  // answers them. Port() is 0 when it could not listen.
  explicit LoopbackListener(int port = 0, int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] int Fd() const { return fd_; }

  // The next connection (close-on-exec, blocking), or -1 when none came
  // within `wait` (negative: no limit) or the listener was shut down.
  [[nodiscard]] int Accept(std::chrono::milliseconds wait = std::chrono::milliseconds(-1));
  // Makes a blocked Accept and every later one return -1.
  void Shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer that accepts every connection on a free loopback port, writes
// `greeting` (if any) and then never reads, writes or closes until it is
// destroyed: a server that hangs after accepting.
class HoldingListener {
 public:
  explicit HoldingListener(std::string greeting = "");
  // Closes the listener and every connection it held.
  ~HoldingListener();
  HoldingListener(const HoldingListener&) = delete;
  HoldingListener& operator=(const HoldingListener&) = delete;

  [[nodiscard]] int Port() const { return listener_.Port(); }

 private:
  const std::string greeting_;
  LoopbackListener listener_;
  std::thread thread_;
  std::vector<int> held_;  // touched by the accepting thread only until it is joined
};

// A blocking, close-on-exec connection to 127.0.0.1:`port`, or -1 when
// nothing listens there.
[[nodiscard]] int DialLoopback(int port);

}  // namespace zelvora::testsupport
