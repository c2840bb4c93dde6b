/*
 * Publishes from a real tracker into a scratch directory and a local datagram socket, then reads
 * both back. The first test takes one tracker through a first write, no change, a refused delivery
 * and a stop, so each step relies on the state left by the one before. The second blocks the file
 * path and counts the log lines.
 */
#include "internal/agent/status_outlet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/captured_output.h"
#include "tests/support/scratch_dir.h"

namespace zelvora::agent {
namespace {

// A datagram socket standing for the service manager.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    // Non-blocking, so Take can drain the queue and return instead of waiting for a datagram that
    // should not come.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Every datagram received since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // With the queue empty, recv returns -1 and the loop ends here.
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tells a replaced file from an untouched one, which equal content could not; 0 when stat fails.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

status::Tracker NewTracker() {
  status::Tracker::Options o;
  o.version = "9.9.9";
  o.pid = 42;
  o.started = std::chrono::system_clock::now();
  o.listPath = "/nonexistent/databases.json";
  return status::Tracker(std::move(o));
}

TEST(StatusOutletTest, WritesAndTellsOnlyWhatChanged) {
  testsupport::ScratchDir dir;
  Listener manager(dir.Path("notify"));
  notify::Notifier notifier(dir.Path("notify"));
  ASSERT_TRUE(notifier.Active());
  const std::string path = dir.Path("run/status.json");
  StatusOutlet outlet(path, &notifier);
  auto tracker = NewTracker();

  // A new tracker starts out dirty, so this first call writes without any event.
  outlet.Publish(tracker);
  auto doc = status::DecodeJSON(Read(path));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->version, "9.9.9");
  EXPECT_TRUE(doc->running);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const auto first = manager.Take();
  ASSERT_EQ(first.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(first[0].rfind("STATUS=delivery not attempted yet", 0), 0u) << first[0];

  // Nothing changed: neither the file nor the service manager hears of it.
  const ino_t before = Inode(path);
  outlet.Publish(tracker);
  EXPECT_EQ(Inode(path), before);
  EXPECT_TRUE(manager.Take().empty());

  // A refused delivery changes both.
  tracker.DeliveryEnded(std::chrono::system_clock::now(), Result<long>(401), "");
  outlet.Publish(tracker);
  EXPECT_NE(Inode(path), before);
  const auto second = manager.Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("HTTP 401"), std::string::npos) << second[0];
  doc = status::DecodeJSON(Read(path));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->delivery.httpStatus, 401);

  // Stopping is written out too; the summary is the same, so no status line.
  tracker.Stopping();
  outlet.Publish(tracker);
  doc = status::DecodeJSON(Read(path));
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->running);
  EXPECT_TRUE(manager.Take().empty());
}

TEST(StatusOutletTest, AFileThatCannotBeWrittenIsSaidOnceAndTheAgentGoesOn) {
  testsupport::ScratchDir dir;
  {
    // An ordinary file where the path needs a directory makes the write fail whatever the user's
    // rights, root included.
    std::ofstream blocker(dir.Path("not-a-dir"));
  }
  StatusOutlet outlet(dir.Path("not-a-dir/status.json"), nullptr);
  auto tracker = NewTracker();
  testsupport::CapturedOutput out;
  outlet.Publish(tracker);
  // With the call above, up to four failed writes for the same reason must leave one message.
  for (int i = 0; i < 3; i++) {
    tracker.DeliveryEnded(std::chrono::system_clock::now(), Result<long>(204), "");
    outlet.Publish(tracker);
  }
  const auto said = out.Messages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("status file: ", 0), 0u) << said[0];
  // Clean even though nothing reached the disk: a failed write is not kept pending.
  EXPECT_FALSE(tracker.Dirty());
}

}  // namespace
}  // namespace zelvora::agent
