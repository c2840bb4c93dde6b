// What a server-backed test does when its server is not there. A machine
// without the server's package skips such a test, but CI installs every
// server, so there a missing one fails it; a server that is installed but
// would not start (`startFailed`) is a fault anywhere and fails it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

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

}  // namespace zelvora::testsupport
