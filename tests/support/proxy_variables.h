// A fixture for tests that set the proxy variables libcurl reads: each test
// starts with none of them set, whatever the host exports, and the host's are
// put back after it.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace zelvora::testsupport {

class ProxyVariablesTest : public ::testing::Test {
 protected:
  ScopedEnv env_{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
};

}  // namespace zelvora::testsupport
