#include "internal/platform/notify/notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace zelvora::notify {

namespace {

// The bytes of sun_path for `address`, or "" when it names no Unix socket:
// a path must be absolute, an abstract name gets its leading NUL, and either
// must fit sun_path (a path with room for its terminating NUL).
std::string SocketAddress(std::string_view address) {
  constexpr size_t kPathRoom = sizeof(sockaddr_un{}.sun_path);
  if (address.size() < 2) return {};
  if (address.front() == '/') {
    if (address.size() >= kPathRoom || address.find('\0') != std::string_view::npos) return {};
    return std::string(address);
  }
  if (address.front() == '@') {
    if (address.size() > kPathRoom) return {};
    std::string bytes(address);
    bytes.front() = '\0';
    return bytes;
  }
  return {};
}

}  // namespace

Notifier::Notifier(std::string_view address) : address_(SocketAddress(address)) {
  if (address_.empty()) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) address_.clear();
}

Notifier Notifier::FromEnvironment() {
  const char* address = ::getenv("NOTIFY_SOCKET");
  return Notifier(address == nullptr ? std::string_view() : std::string_view(address));
}

Notifier::Notifier(Notifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {
  other.address_.clear();
}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    other.address_.clear();
  }
  return *this;
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool Notifier::Active() const { return fd_ >= 0; }

void Notifier::Send(std::string_view state) const {
  if (fd_ < 0 || state.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract name is exactly its bytes long: a trailing NUL would make it
  // another name. A path is counted with its terminator, as the kernel allows.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                         (address_.front() == '\0' ? 0 : 1));
  // The manager may be gone or its queue full: the datagram is dropped, and
  // the next state the caller sends says it all again.
  [[maybe_unused]] ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                           reinterpret_cast<const sockaddr*>(&addr), len);
}

}  // namespace zelvora::notify
