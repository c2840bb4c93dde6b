// A relay for tests that makes a real server hold one chosen statement: it
// passes a plain (non-TLS) client connection through to the server byte for
// byte, except that a query packet whose text is exactly `statement` reaches
// the server as `replacement` (a SLEEP, say), which the server then runs in
// its place. Every connection through it, a kill's own included, goes to the
// same server, so connection ids and KILL work as they would directly.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace zelvora::collectors::mysql::testserver {

class HoldingRelay {
 public:
  HoldingRelay(int serverPort, std::string statement, std::string replacement);
  // Cuts every connection through it and stops.
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  // The loopback port clients dial; 0 when it could not listen.
  [[nodiscard]] int Port() const { return listener_.Port(); }

 private:
  void Accept();
  void Pump(int client, int server);

  const int serverPort_;
  const std::string statement_;
  const std::string replacement_;
  testsupport::LoopbackListener listener_{0, 16};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_: every descriptor of a relayed connection
  std::vector<std::thread> pumps_;    // guarded by mu_
};

}  // namespace zelvora::collectors::mysql::testserver
