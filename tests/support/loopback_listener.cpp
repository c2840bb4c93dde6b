/*
 * Plays both ends of loopback TCP conversations with plain sockets. The constructor sets the port
 * only after bind, listen and getsockname have all succeeded, so a zero port is the failure signal
 * that Accept and HoldingListener test. HoldingListener accepts without limit on its own thread
 * and keeps each descriptor. Shutting the listening socket down ends that loop.
 */
#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelvora::testsupport {

LoopbackListener::LoopbackListener(int port, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (port != 0) {
    // A fixed port may be one a test's earlier peer just left in TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // For port 0 the system picks one at bind, and getsockname writes it back into `a`.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::Accept(std::chrono::milliseconds wait) {
  if (port_ == 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int timeout = -1;
    if (wait.count() >= 0) {
      // Recomputed on each pass, so a retry does not restart the wait: 200 ms with 150 already
      // spent polls for 50.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // A shut-down listener reports an error or hang-up, and accept fails.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // A connection can vanish between poll and accept4; these errors go back to waiting, others
    // end the call.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return -1;
  }
}

// Shuts down without closing, so the descriptor number stays valid for a thread still polling it.
void LoopbackListener::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

HoldingListener::HoldingListener(std::string greeting) : greeting_(std::move(greeting)) {
  if (listener_.Port() == 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      int c = listener_.Accept();
      if (c < 0) return;  // shut down
      if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
      held_.push_back(c);
    }
  });
}

HoldingListener::~HoldingListener() {
  listener_.Shutdown();
  // The join must come before the loop below, since the accepting thread appends to `held_`
  // without a lock.
  if (thread_.joinable()) thread_.join();
  for (int c : held_) ::close(c);
}

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zelvora::testsupport
