/*
 * Pins the proxy decision with a table of requests and expected answers, then checks how the
 * variables themselves are read. The table fills each ProxyEnv by hand, so ChooseProxy is
 * exercised without touching the process environment. The second test sets real variables and goes
 * through FromEnvironment, so it runs in a fixture from the shared test support.
 */
#include "internal/platform/http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/proxy_variables.h"

namespace zelvora::http {
namespace {

TEST(ChooseProxyTest, PicksByScheme_SkipsLoopback_AndHonoursNoProxy) {
  const ProxyEnv both{.httpProxy = "proxy.corp:3128", .httpsProxy = "https://secure.corp:443", .noProxy = ""};
  struct Case {
    const char* name;
    // A row names only the variables it needs. Members left out of the braces stay empty through
    // their default initializers, which counts as not configured.
    ProxyEnv env;
    const char* scheme;
    const char* host;
    unsigned port;
    const char* want;
  };
  const Case cases[] = {
      {"no proxy configured", {}, "https", "api.example.com", 443, ""},
      {"http uses the http proxy, scheme added", both, "http", "api.example.com", 80, "http://proxy.corp:3128"},
      {"https uses the https proxy", both, "https", "api.example.com", 443, "https://secure.corp:443"},
      {"scheme compared case-insensitively", both, "HTTPS", "api.example.com", 443, "https://secure.corp:443"},
      {"https without https proxy goes direct", {.httpProxy = "p:1"}, "https", "api.example.com", 443, ""},
      {"http without http proxy goes direct", {.httpsProxy = "p:1"}, "http", "api.example.com", 80, ""},
      {"localhost direct", both, "http", "localhost", 8080, ""},
      {"LOCALHOST direct", both, "http", "LocalHost", 8080, ""},
      {"127.0.0.1 direct", both, "http", "127.0.0.1", 8080, ""},
      {"127.8.9.10 direct", both, "http", "127.8.9.10", 8080, ""},
      {"::1 bracketed direct", both, "http", "[::1]", 8080, ""},
      {"::1 bare direct", both, "http", "::1", 8080, ""},
      {"other IPv6 proxied", both, "http", "[2001:db8::1]", 80, "http://proxy.corp:3128"},
      {"localhost-like name proxied", both, "http", "localhost.example.com", 80, "http://proxy.corp:3128"},
      {"star bypasses all", {.httpProxy = "p:1", .noProxy = "*"}, "http", "a.b", 80, ""},
      {"exact name", {.httpProxy = "p:1", .noProxy = "example.com"}, "http", "example.com", 80, ""},
      {"name suffix", {.httpProxy = "p:1", .noProxy = "example.com"}, "http", "api.example.com", 80, ""},
      {"name is not a suffix of a longer label", {.httpProxy = "p:1", .noProxy = "example.com"}, "http",
       "badexample.com", 80, "http://p:1"},
      {"leading dot", {.httpProxy = "p:1", .noProxy = ".example.com"}, "http", "api.example.com", 80, ""},
      {"leading dot matches the domain too", {.httpProxy = "p:1", .noProxy = ".example.com"}, "http", "example.com",
       80, ""},
      {"leading star dot", {.httpProxy = "p:1", .noProxy = "*.example.com"}, "http", "x.example.com", 80, ""},
      {"names compared case-insensitively", {.httpProxy = "p:1", .noProxy = "Example.COM"}, "http",
       "API.example.com", 80, ""},
      {"comma and blank separated list", {.httpProxy = "p:1", .noProxy = "a.org, b.org c.org,,"}, "http", "c.org",
       80, ""},
      {"unlisted name proxied", {.httpProxy = "p:1", .noProxy = "a.org,b.org"}, "http", "d.org", 80, "http://p:1"},
      {"port matches", {.httpProxy = "p:1", .noProxy = "example.com:8443"}, "http", "example.com", 8443, ""},
      {"port differs", {.httpProxy = "p:1", .noProxy = "example.com:8443"}, "http", "example.com", 443,
       "http://p:1"},
      {"ip exact", {.httpProxy = "p:1", .noProxy = "10.1.2.3"}, "http", "10.1.2.3", 80, ""},
      {"ip differs", {.httpProxy = "p:1", .noProxy = "10.1.2.3"}, "http", "10.1.2.4", 80, "http://p:1"},
      {"ip entry does not match a name", {.httpProxy = "p:1", .noProxy = "10.1.2.3"}, "http", "host10.1.2.3", 80,
       "http://p:1"},
      {"cidr v4 inside", {.httpProxy = "p:1", .noProxy = "10.0.0.0/8"}, "http", "10.200.3.4", 80, ""},
      {"cidr v4 outside", {.httpProxy = "p:1", .noProxy = "10.0.0.0/8"}, "http", "11.0.0.1", 80, "http://p:1"},
      {"cidr v4 odd prefix inside", {.httpProxy = "p:1", .noProxy = "192.168.4.0/22"}, "http", "192.168.7.255", 80,
       ""},
      {"cidr v4 odd prefix outside", {.httpProxy = "p:1", .noProxy = "192.168.4.0/22"}, "http", "192.168.8.0", 80,
       "http://p:1"},
      {"cidr does not match a name", {.httpProxy = "p:1", .noProxy = "10.0.0.0/8"}, "http", "ten.example", 80,
       "http://p:1"},
      {"cidr v6", {.httpProxy = "p:1", .noProxy = "2001:db8::/32"}, "http", "[2001:db8:5::1]", 80, ""},
      {"ipv6 bracketed with port", {.httpProxy = "p:1", .noProxy = "[2001:db8::1]:8080"}, "http", "[2001:db8::1]",
       8080, ""},
      {"ipv6 bare", {.httpProxy = "p:1", .noProxy = "2001:db8::1"}, "http", "2001:db8::1", 80, ""},
      {"cidr families differ", {.httpProxy = "p:1", .noProxy = "::/0"}, "http", "10.0.0.1", 80, "http://p:1"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure. EXPECT rather than ASSERT below lets the remaining rows
    // run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseProxy(c.env, c.scheme, c.host, c.port), c.want);
  }
}

using ProxyEnvTest = testsupport::ProxyVariablesTest;

// The three settings cover three situations: both names set, the upper-case one set but empty, and
// only the lower-case one set. NO_PROXY is not touched here, so a value inherited from the shell
// would win over no_proxy and break the last expectation.
TEST_F(ProxyEnvTest, UpperCaseWinsAndEmptyCountsAsUnset) {
  setenv("HTTP_PROXY", "upper:1", 1);
  setenv("http_proxy", "lower:1", 1);
  // Present but empty, which getenv reports as a non-null pointer, so a null check alone would not
  // fall through to https_proxy.
  setenv("HTTPS_PROXY", "", 1);
  setenv("https_proxy", "lower-tls:1", 1);
  setenv("no_proxy", "internal", 1);
  // Read after the last setenv, since the result is a snapshot that later changes do not reach.
  auto env = ProxyEnv::FromEnvironment();
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "lower-tls:1");
  EXPECT_EQ(env.noProxy, "internal");
}

}  // namespace
}  // namespace zelvora::http
