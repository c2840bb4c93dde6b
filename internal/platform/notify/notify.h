// The service manager's readiness and status protocol: short "KEY=value"
// datagrams sent to the Unix socket named by $NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Without the variable a Notifier
// is inert and sends nothing. Sending never blocks and never fails the
// caller: a manager that stopped listening costs one refused datagram.
// The socket is opened once, when the Notifier is made, and nothing is
// logged per send; Send may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::notify {

class Notifier {
 public:
  // Inert.
  Notifier() = default;
  // For the socket at `address` ("/run/...", or "@name" for an abstract
  // one); inert when it is empty or not a Unix socket address.
  explicit Notifier(std::string_view address);
  // From $NOTIFY_SOCKET.
  [[nodiscard]] static Notifier FromEnvironment();

  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  [[nodiscard]] bool Active() const;

  // Sends `state`, one or more "KEY=value" lines ("READY=1",
  // "STATUS=...", "WATCHDOG=1", "STOPPING=1"). Best effort.
  void Send(std::string_view state) const;

 private:
  int fd_ = -1;  // the datagram socket, opened once; -1 when inert
  std::string address_;  // the socket address's bytes, "@" already turned into a leading NUL
};

}  // namespace zelvora::notify
