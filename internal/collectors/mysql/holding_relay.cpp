#include "internal/collectors/mysql/holding_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelvora::collectors::mysql::testserver {
namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

HoldingRelay::HoldingRelay(int serverPort, std::string statement, std::string replacement)
    : serverPort_(serverPort), statement_(std::move(statement)), replacement_(std::move(replacement)) {
  if (listener_.Port() == 0) return;
  acceptor_ = std::thread([this] { Accept(); });
}

HoldingRelay::~HoldingRelay() {
  stopping_ = true;
  listener_.Shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  for (int fd : fds_) ::close(fd);
}

void HoldingRelay::Accept() {
  for (;;) {
    int client = listener_.Accept();
    if (client < 0) return;  // shut down
    int server = testsupport::DialLoopback(serverPort_);
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    if (server < 0 || stopping_) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    fds_.push_back(server);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void HoldingRelay::Pump(int client, int server) {
  // What the client sent that does not yet make a whole packet: a packet is
  // three bytes of length, a sequence byte and the payload.
  std::string pending;
  const std::string wanted = '\x03' + statement_;
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[1].revents) {
      ssize_t r = ::recv(server, buf, sizeof buf, 0);
      if (r <= 0 || !WriteAll(client, buf, static_cast<size_t>(r))) break;
    }
    if (fds[0].revents) {
      ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      pending.append(buf, static_cast<size_t>(r));
      bool ok = true;
      while (ok && pending.size() >= 4) {
        size_t len = static_cast<unsigned char>(pending[0]) | static_cast<unsigned char>(pending[1]) << 8 |
                     static_cast<size_t>(static_cast<unsigned char>(pending[2])) << 16;
        if (pending.size() < 4 + len) break;
        std::string payload = pending.substr(4, len);
        char seq = pending[3];
        pending.erase(0, 4 + len);
        if (payload == wanted) payload = '\x03' + replacement_;
        std::string packet{static_cast<char>(payload.size() & 0xff), static_cast<char>((payload.size() >> 8) & 0xff),
                           static_cast<char>((payload.size() >> 16) & 0xff), seq};
        packet += payload;
        ok = WriteAll(server, packet.data(), packet.size());
      }
      if (!ok) break;
    }
  }
  // Either side gone: so is the other, as with a direct connection.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace zelvora::collectors::mysql::testserver
