// A scripted stand-in for a Redis server on 127.0.0.1, for tests: it records
// every command it receives and answers the few the client sends (HELLO,
// AUTH, SELECT, CLIENT, INFO) the way a Redis 7.0 server would, or in the
// ways a test asks for: refusing HELLO, sending extra bytes after the INFO
// reply, taking its time over every command, never answering at all, or
// speaking only TLS. Destroying it shuts every socket down
// and joins every thread it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace zelvora::resp::fake {

struct Script {
  bool silent = false;       // accept, read, never answer
  bool refuseHello = false;  // answer HELLO with an error reply
  std::string info = "# Memory\r\nused_memory:1024\r\nmaxmemory:0\r\n\r\n# Clients\r\nconnected_clients:1\r\n";
  std::string infoError;     // when set, INFO gets this error reply instead
  std::string afterInfo;     // raw bytes sent right after each INFO reply
  std::string helloRaw;      // when set, raw bytes sent in place of HELLO's reply
  std::string infoRaw;       // when set, raw bytes sent in place of INFO's reply
  // Read a request that does not start with "*" as a plain Redis 7.0 reads
  // one: an inline command up to its newline, looked for no further than
  // the first NUL, and answered with "-ERR unknown command".
  bool inlineCommands = false;
  // Speak only TLS, as a server on its TLS port does: a first byte that does
  // not open a TLS handshake record closes the connection unanswered; a
  // ClientHello gets a TLS alert record, then the close.
  bool tlsOnly = false;
  // Close every connection, unanswered, once its first bytes arrive.
  bool hangUp = false;
  // Each command takes this long, one after another as a busy server works
  // through them: a batch of two is answered after one and two delays.
  std::chrono::milliseconds delay{0};
};

struct Received {
  size_t connection = 0;  // 1 for the first connection accepted, and so on
  std::vector<std::string> args;
};

class FakeServer {
 public:
  // Listens on a free port at once; aborts the process if it cannot.
  explicit FakeServer(Script script = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] uint16_t Port() const { return static_cast<uint16_t>(listener_.Port()); }
  void SetScript(Script script);

  [[nodiscard]] std::vector<Received> Commands() const;
  // Commands whose first word is `name` (any case).
  [[nodiscard]] std::vector<Received> CommandsNamed(const std::string& name) const;
  [[nodiscard]] size_t Connections() const;
  // Closes every connection accepted so far, as a restarting server would.
  void DropConnections();

 private:
  void AcceptLoop();
  void Serve(int fd, size_t id);
  std::string Answer(const std::vector<std::string>& args, int& protocol);

  testsupport::LoopbackListener listener_{0, 16};
  int wakeFd_ = -1;  // wakes the connections' threads at the end
  mutable std::mutex mu_;
  Script script_;                  // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
  std::vector<int> fds_;           // guarded by mu_: accepted sockets still open
  size_t accepted_ = 0;            // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace zelvora::resp::fake
