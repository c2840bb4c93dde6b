#include "internal/collectors/postgres/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/cancel/wait.h"

namespace zelvora::collectors::postgres {
namespace {

// Bytes moved per call in either direction. libpq's messages to the server
// are short; the server's answers here are a few hundred bytes.
constexpr size_t kChunk = 16 * 1024;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

Result<std::unique_ptr<Relay>> Relay::Insert(int fd) {
  int server = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (server < 0) return Err("relay: cannot keep the server's socket");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(server);
    return Err("relay: cannot make a socket pair");
  }
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  // Swapped in one step: libpq never sees the number closed.
  if (poller < 0 || ::dup3(pair[0], fd, O_CLOEXEC) < 0) {
    if (poller >= 0) ::close(poller);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(server);
    return Err("relay: cannot take libpq's socket over");
  }
  ::close(pair[0]);
  // libpq set its socket non-blocking and the copy shares that; the pair's
  // end given to libpq is non-blocking too, as libpq expects.
  std::unique_ptr<Relay> r(new Relay(server, pair[1], poller));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err("relay: cannot name libpq's socket");
  r->libDevice_ = static_cast<uint64_t>(st.st_dev);
  r->libInode_ = static_cast<uint64_t>(st.st_ino);
  epoll_event ev{};
  ev.data.fd = server;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, server, &ev) != 0) return Err("relay: cannot watch the server's socket");
  ev.data.fd = pair[1];
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, pair[1], &ev) != 0) return Err("relay: cannot watch the socket pair");
  return r;
}

Relay::~Relay() {
  ::close(poller_);
  ::close(local_);
  ::close(server_);
}

Relay::Pumped Relay::ToServer(bool& moved) {
  if (toServer_.empty()) {
    char buf[kChunk];
    ssize_t n = ::recv(local_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return Pumped::kError;  // libpq closed the connection
    if (n < 0) return WouldBlock(errno) ? Pumped::kMoved : Pumped::kError;
    toServer_.assign(buf, static_cast<size_t>(n));
  }
  ssize_t n = ::send(server_, toServer_.data(), toServer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return WouldBlock(errno) ? Pumped::kMoved : Pumped::kError;
  toServer_.erase(0, static_cast<size_t>(n));
  moved = moved || n > 0;
  return Pumped::kMoved;
}

Relay::Pumped Relay::ToLib(bool& moved) {
  if (toLib_.empty() && !serverEnded_) {
    char buf[kChunk];
    // With the allowance spent, only a look: any byte more is one too many.
    size_t want = allowance_ == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(sizeof buf, allowance_));
    ssize_t n = ::recv(server_, buf, want, MSG_DONTWAIT | (allowance_ == 0 ? MSG_PEEK : 0));
    if (n < 0 && !WouldBlock(errno)) return Pumped::kError;
    if (n == 0) serverEnded_ = true;
    if (n > 0 && allowance_ == 0) return Pumped::kOverLimit;
    if (n > 0) {
      toLib_.assign(buf, static_cast<size_t>(n));
      allowance_ -= static_cast<uint64_t>(n);
    }
  }
  if (!toLib_.empty()) {
    ssize_t n = ::send(local_, toLib_.data(), toLib_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return WouldBlock(errno) ? Pumped::kMoved : Pumped::kError;
    toLib_.erase(0, static_cast<size_t>(n));
    moved = moved || n > 0;
  }
  // The server's end of stream becomes libpq's, once libpq has the rest.
  if (serverEnded_ && toLib_.empty() && !libEnded_) {
    ::shutdown(local_, SHUT_WR);
    libEnded_ = true;
    moved = true;
  }
  return Pumped::kMoved;
}

Relay::Pumped Relay::Pump(const cancel::Token& token) {
  for (;;) {
    bool moved = false;
    if (Pumped p = ToServer(moved); p != Pumped::kMoved) return p;
    if (Pumped p = ToLib(moved); p != Pumped::kMoved) return p;
    if (moved) return Pumped::kMoved;
    // Nothing could move: wait for whichever side can.
    epoll_event ev{};
    ev.data.fd = server_;
    ev.events = (toLib_.empty() && !serverEnded_ ? EPOLLIN : 0u) | (toServer_.empty() ? 0u : EPOLLOUT);
    if (::epoll_ctl(poller_, EPOLL_CTL_MOD, server_, &ev) != 0) return Pumped::kError;
    ev.data.fd = local_;
    ev.events = (toServer_.empty() ? EPOLLIN : 0u) | (toLib_.empty() ? 0u : EPOLLOUT);
    if (::epoll_ctl(poller_, EPOLL_CTL_MOD, local_, &ev) != 0) return Pumped::kError;
    switch (cancel::WaitFd(poller_, POLLIN, token)) {
      case cancel::Wait::kReady:
        break;
      case cancel::Wait::kError:
        return Pumped::kError;
      case cancel::Wait::kTimeout:
      case cancel::Wait::kDeadline:
      case cancel::Wait::kCancelled:
        return Pumped::kTimeout;
    }
  }
}

void Relay::Flush() {
  // Twice: what was held here, then what libpq wrote after it.
  for (int i = 0; i < 2; i++) {
    bool moved = false;
    if (ToServer(moved) != Pumped::kMoved || !moved) return;
  }
}

bool Relay::Quiet() const {
  if (!toLib_.empty() || !toServer_.empty() || serverEnded_) return false;
  pollfd p{server_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool Relay::Serves(int fd) const {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == libDevice_ &&
         static_cast<uint64_t>(st.st_ino) == libInode_;
}

}  // namespace zelvora::collectors::postgres
