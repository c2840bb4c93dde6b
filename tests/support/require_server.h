// What a server-backed test does when its server is not there. A machine
// without the server's package skips such a test, but CI installs every
// server, so there a missing one fails it; a server that is installed but
// would not start (`startFailed`) is a fault anywhere and fails it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelvora::testsupport {

// Returns true when `whyNot` is empty and the test may go on. Otherwise the
// running test is marked failed (fatally) or skipped with `whyNot` as its
// message, and the caller returns: from SetUp, the test body does not run.
[[nodiscard]] inline bool RequireServer(std::string_view whyNot, bool startFailed = false) {
  if (whyNot.empty()) return true;
  if (startFailed || std::getenv("CI") != nullptr) {
    [whyNot] { FAIL() << whyNot; }();
  } else {
    [whyNot] { GTEST_SKIP() << whyNot; }();
  }
  return false;
}

// The server a test suite starts once (SetUpTestSuite) and stops after its
// last test (TearDownTestSuite), or why it has none. Each test's SetUp calls
// Require() and returns when it is false. Held as a static of the fixture:
// Stop() leaves nothing behind for the end of the program.
template <typename Server>
class SuiteServer {
 public:
  void Started(std::unique_ptr<Server> server) {
    server_ = std::move(server);
    whyNot_.clear();
    startFailed_ = false;
  }
  // `startFailed`: the server is installed but would not start.
  void Missing(std::string whyNot, bool startFailed = false) {
    server_.reset();
    whyNot_ = std::move(whyNot);
    startFailed_ = startFailed;
  }
  void Stop() { Missing("no server"); }

  [[nodiscard]] bool Require() const { return RequireServer(server_ ? "" : whyNot_, startFailed_); }

  // Only after Require() held.
  Server& operator*() const { return *server_; }
  Server* operator->() const { return server_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::string whyNot_ = "no server";
  bool startFailed_ = false;
};

}  // namespace zelvora::testsupport
