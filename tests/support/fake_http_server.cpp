/*
 * A small HTTP/1.1 server on loopback that records the requests it parses and answers with a
 * settable status, or never in hang mode. The accept thread starts one thread per connection, and
 * Serve() there reads, records, wakes WaitForRequests() and replies until the connection ends. mu_
 * guards what these threads share with the test. Descriptors stay open until the destructor, which
 * joins all threads before closing them.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelvora::testsupport {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into `buf`; false at end of stream or on error.
bool ReadMore(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Parses the request line and headers of `head` (without the blank line).
bool ParseHead(std::string_view head, RecordedRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. A
  // line with a single space is refused.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    auto [it, fresh] = req.headers.emplace(name, value);
    // A repeated header is joined to the first: "a" and "b" become "a, b".
    if (!fresh) it->second += ", " + value;
  }
  return true;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

FakeHttpServer::FakeHttpServer(Mode mode, int status) : mode_(mode), status_(status) {
  // Port 0 means there is no listener, and no test could go on.
  if (listener_.Port() == 0) {
    std::perror("fake http server: listen on 127.0.0.1");
    std::abort();
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Set before the shutdown, so a connection accepted at the last moment is closed by AcceptLoop()
  // instead of getting a thread.
  stopping_ = true;
  // Wakes the blocked accept (it fails with EINVAL) and every blocked recv.
  listener_.Shutdown();
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) shutdown(fd, SHUT_RDWR);
    // Taken out so the joins run without mu_; Serve() needs it to record a request, and holding it
    // here could deadlock.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  // Closed only after the joins, so no thread can use a descriptor number that has been reused.
  for (int fd : connFds_) close(fd);
}

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }

void FakeHttpServer::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  // Counts every connection accepted so far, including those that have ended.
  return connFds_.size();
}

bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Requests that arrived before the call count too; false means the timeout passed first.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    int fd = listener_.Accept();
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHttpServer::Serve(int fd) {
  // Whatever ends this connection, the peer sees it end; the descriptor
  // itself is closed by the destructor.
  struct Hangup {
    int fd;
    ~Hangup() { shutdown(fd, SHUT_RDWR); }
  } hangup{fd};
  std::string buf;
  for (;;) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buf)) return;
    }
    RecordedRequest req;
    if (!ParseHead(std::string_view(buf).substr(0, headEnd), req)) return;
    // Drops the head and its blank line, 4 bytes; what follows is the body and perhaps the next
    // request.
    buf.erase(0, headEnd + 4);
    size_t length = 0;
    if (auto it = req.headers.find("Content-Length"); it != req.headers.end()) {
      // A value that is not a number gives 0, so the body is taken as empty.
      length = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    while (buf.size() < length) {
      if (!ReadMore(fd, buf)) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    bool closeAfter = false;
    if (auto it = req.headers.find("Connection"); it != req.headers.end()) {
      closeAfter = strcasecmp(it->second.c_str(), "close") == 0;
    }

    int status;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      // Read together with the recording, so a SetStatus() made after a request shows up affects
      // only later ones.
      status = status_;
    }
    arrived_.notify_all();
    // A hanging server keeps reading, so it notices when the client gives up.
    if (mode_ == Mode::kHang) continue;

    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                        "\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n";
    if (!SendAll(fd, reply) || closeAfter) return;
  }
}

}  // namespace zelvora::testsupport
