/*
 * Checks the wording of a TrustStore for each combination of its two paths, then how the variables
 * fill it. The wording test builds stores directly and the paths need not exist; only the second
 * test changes the environment.
 */
#include "internal/platform/http/trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.h"

namespace zelvora::http {
namespace {

TEST(TrustStoreTest, NamesTheStoreAndWhatWouldChangeIt) {
  // Expected in three of the four rows. Only a directory without a bundle gets different advice.
  const std::string fileHint = "set SSL_CERT_FILE to the CA's bundle";
  struct Case {
    const char* name;
    TrustStore store;
    bool system;
    std::string wantName;
    std::string wantHint;
  };
  const Case cases[] = {
      {"neither set", {}, true, "the system store", fileHint},
      {"a bundle", {.certFile = "/etc/corp/ca.pem"}, false, "SSL_CERT_FILE=/etc/corp/ca.pem", fileHint},
      {"a directory", {.certDir = "/etc/corp/certs"}, false, "SSL_CERT_DIR=/etc/corp/certs",
       "put the CA's certificate in SSL_CERT_DIR and run openssl rehash there, or set SSL_CERT_FILE to the CA's "
       "bundle"},
      {"both", {.certFile = "/a.pem", .certDir = "/d"}, false, "SSL_CERT_FILE=/a.pem and SSL_CERT_DIR=/d", fileHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.store.System(), c.system);
    EXPECT_EQ(c.store.Name(), c.wantName);
    EXPECT_EQ(c.store.Hint(), c.wantHint);
  }
}

// Restores the two variables a test changes.
class TrustEnvTest : public ::testing::Test {
 protected:
  // A fixture member, so it lives from before the test body until after it.
  testsupport::ScopedEnv env_{"SSL_CERT_FILE", "SSL_CERT_DIR"};
};

TEST_F(TrustEnvTest, ReadsEachVariableOnItsOwnAndEmptyCountsAsUnset) {
  // Holds only while neither variable has a value, so it must come before the first setenv.
  EXPECT_TRUE(TrustStore::FromEnvironment().System());

  setenv("SSL_CERT_DIR", "/etc/corp/certs", 1);
  auto dirOnly = TrustStore::FromEnvironment();
  EXPECT_EQ(dirOnly.certFile, "");
  EXPECT_EQ(dirOnly.certDir, "/etc/corp/certs");

  setenv("SSL_CERT_FILE", "/etc/corp/ca.pem", 1);
  // Clears the directory set in the step above, so the store switches from directory only to file
  // only.
  setenv("SSL_CERT_DIR", "", 1);
  auto fileOnly = TrustStore::FromEnvironment();
  EXPECT_EQ(fileOnly.certFile, "/etc/corp/ca.pem");
  EXPECT_EQ(fileOnly.certDir, "");
  EXPECT_FALSE(fileOnly.System());
}

}  // namespace
}  // namespace zelvora::http
