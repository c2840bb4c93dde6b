// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. It records
// every request and either answers each with a fixed status (keeping the
// connection open for the next request) or never answers at all. Bodies are
// read by Content-Length only (no chunked uploads). Destroying it shuts every
// socket down and joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace zelvora::testsupport {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct RecordedRequest {
  std::string method;
  // As sent on the request line: a path, or a full URL when the server is
  // used as a proxy.
  std::string target;
  // Repeated names are joined with ", ".
  std::map<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;
};

class FakeHttpServer {
 public:
  enum class Mode {
    kAnswer,  // reply with the current status
    kHang,    // read requests, never reply
  };

  // Listens on a free port at once; aborts the process if it cannot.
  explicit FakeHttpServer(Mode mode = Mode::kAnswer, int status = 200);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] uint16_t Port() const { return static_cast<uint16_t>(listener_.Port()); }
  // "http://127.0.0.1:<port>", without a trailing slash.
  [[nodiscard]] std::string URL() const;
  void SetStatus(int status);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // How many connections were accepted so far.
  [[nodiscard]] size_t Connections() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  const Mode mode_;
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  int status_;
  std::vector<RecordedRequest> requests_;
  // Connection sockets stay open until the destructor, so a descriptor
  // number is never reused while another thread may still shut it down.
  std::vector<int> connFds_;
  std::vector<std::thread> connThreads_;
};

}  // namespace zelvora::testsupport
