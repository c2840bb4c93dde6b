#include "internal/platform/notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/scratch_dir.h"

namespace zelvora::notify {
namespace {

// A service manager's end: a bound datagram socket at a path or an abstract
// name ("@..."), read with a deadline.
class Receiver {
 public:
  explicit Receiver(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address.front() == '@') addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                           (address.front() == '@' ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { Close(); }

  bool Bound() const { return bound_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next datagram, or nothing within `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// An abstract name no other test run holds.
std::string AbstractName(const char* tag) {
  return "@zelvora-notify-test-" + std::to_string(::getpid()) + "-" + tag;
}

// Sets or unsets NOTIFY_SOCKET for one scope and puts back what was there.
class ScopedNotifySocket {
 public:
  explicit ScopedNotifySocket(const char* value) {
    if (const char* old = ::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", value, 1);
    }
  }
  ScopedNotifySocket(const ScopedNotifySocket&) = delete;
  ScopedNotifySocket& operator=(const ScopedNotifySocket&) = delete;
  ~ScopedNotifySocket() {
    if (old_) {
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> old_;
};

class NotifierTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir scratch_;
  const std::string dir_ = scratch_.Dir().string();
};

TEST_F(NotifierTest, PathAndAbstractSocketsReceiveExactlyTheBytesSent) {
  struct Case {
    const char* name;
    std::string address;
    std::string state;
  };
  const Case cases[] = {
      {"path", dir_ + "/notify", "READY=1"},
      {"abstract", AbstractName("exact"), "STATUS=delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok"},
      {"several lines", dir_ + "/lines", "STOPPING=1\nSTATUS=stopping"},
      // A name as long as sun_path allows: the address length must be exact,
      // or the datagram goes to another name or nowhere.
      {"longest abstract", "@" + std::string(sizeof(sockaddr_un{}.sun_path) - 1, 'z'), "WATCHDOG=1"},
      {"longest path", dir_ + "/" + std::string(sizeof(sockaddr_un{}.sun_path) - 2 - dir_.size(), 'p'),
       "WATCHDOG=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(c.address);
    ASSERT_TRUE(receiver.Bound()) << c.address;
    Notifier notifier(c.address);
    ASSERT_TRUE(notifier.Active());
    notifier.Send(c.state);
    EXPECT_EQ(receiver.Next(), c.state);
    // The same socket serves the next send.
    notifier.Send("WATCHDOG=1");
    EXPECT_EQ(receiver.Next(), "WATCHDOG=1");
  }
}

TEST_F(NotifierTest, InertForAnAddressThatNamesNoUnixSocket) {
  constexpr size_t kRoom = sizeof(sockaddr_un{}.sun_path);
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"empty", ""},
      {"relative path", "run/notify"},
      {"bare at", "@"},
      {"bare slash", "/"},
      {"path one byte too long", "/" + std::string(kRoom - 1, 'p')},
      {"abstract one byte too long", "@" + std::string(kRoom, 'z')},
      {"not an address", "vsock:2:1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notifier notifier(c.address);
    EXPECT_FALSE(notifier.Active());
    notifier.Send("READY=1");  // must be harmless
  }
  EXPECT_FALSE(Notifier().Active());
}

TEST_F(NotifierTest, FromEnvironmentFollowsNotifySocket) {
  const std::string path = dir_ + "/env-notify";
  Receiver receiver(path);
  ASSERT_TRUE(receiver.Bound());
  struct Case {
    const char* name;
    const char* value;
    bool active;
  };
  const Case cases[] = {
      {"unset", nullptr, false},
      {"empty", "", false},
      {"relative", "env-notify", false},
      {"absolute", path.c_str(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedNotifySocket env(c.value);
    Notifier notifier = Notifier::FromEnvironment();
    EXPECT_EQ(notifier.Active(), c.active);
    notifier.Send(std::string("READY=1 ") + c.name);
    if (c.active) {
      EXPECT_EQ(receiver.Next(), std::string("READY=1 ") + c.name);
    } else {
      EXPECT_EQ(receiver.Next(std::chrono::milliseconds(50)), std::nullopt);
    }
  }
}

TEST_F(NotifierTest, MovedNotifierKeepsTheSocketAndLeavesTheSourceInert) {
  const std::string path = dir_ + "/moved";
  Receiver receiver(path);
  ASSERT_TRUE(receiver.Bound());
  Notifier source(path);
  Notifier target(std::move(source));
  EXPECT_FALSE(source.Active());  // NOLINT(bugprone-use-after-move): a moved-from notifier is inert
  ASSERT_TRUE(target.Active());
  Notifier assigned;
  assigned = std::move(target);
  EXPECT_FALSE(target.Active());  // NOLINT(bugprone-use-after-move)
  assigned.Send("READY=1");
  EXPECT_EQ(receiver.Next(), "READY=1");
}

TEST_F(NotifierTest, ReceiverThatWentAwayMakesSendReturnQuietly) {
  const std::string path = dir_ + "/gone";
  auto receiver = std::make_optional<Receiver>(path);
  ASSERT_TRUE(receiver->Bound());
  Notifier notifier(path);
  receiver->Close();  // the socket file stays: sends are refused
  notifier.Send("WATCHDOG=1");
  receiver.reset();
  ASSERT_EQ(::unlink(path.c_str()), 0);  // now no such socket at all
  notifier.Send("WATCHDOG=1");
  // A manager that comes back at the same address hears the next state.
  Receiver again(path);
  ASSERT_TRUE(again.Bound());
  notifier.Send("READY=1");
  EXPECT_EQ(again.Next(), "READY=1");
}

TEST_F(NotifierTest, FullReceiverQueueDoesNotBlock) {
  const std::string path = dir_ + "/full";
  Receiver receiver(path);
  ASSERT_TRUE(receiver.Bound());
  Notifier notifier(path);
  const std::string state = "STATUS=" + std::string(4000, 's');
  constexpr int kSends = 5000;  // well past the kernel's datagram queue bound
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSends; i++) notifier.Send(state);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  int queued = 0;
  while (auto got = receiver.Next(std::chrono::milliseconds(0))) {
    ASSERT_EQ(*got, state);
    queued++;
  }
  // Fewer arrived than were sent, so the queue was full while Send went on.
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, kSends);
}

}  // namespace
}  // namespace zelvora::notify
