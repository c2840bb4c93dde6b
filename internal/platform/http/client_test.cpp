#include "internal/platform/http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_http_server.h"

namespace zelvora::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;

// A recognisable header value: tests search error texts for it to show that credentials do not
// leak into them.
constexpr char kSecret[] = "s3cr3t-token-value";

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// duration.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// No proxy variables, so the host environment cannot change the route.
Client DirectClient(std::chrono::milliseconds limit = bounds::kDeliveryLimit) { return Client(limit, ProxyEnv{}); }

TEST(ClientTest, PutSendsMethodTargetHeadersAndBodyAsGiven) {
  FakeHttpServer server;
  Client client = DirectClient();
  const std::string body = R"({"cpu_avg":25})";
  auto status = client.Put(cancel::Token::Root(), server.URL() + "/api/v1/agents/a?x=1",
                           {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kSecret}},
                           body);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 200);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The query string must arrive together with the path, as written in the URL.
  EXPECT_EQ(reqs[0].target, "/api/v1/agents/a?x=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["authorization"], std::string("Bearer ") + kSecret);
  // Put hands libcurl the body's size up front, so the request carries a length instead of being
  // sent in chunks.
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(reqs[0].headers.count("Expect"), 0u);
}

TEST(ClientTest, LargeBodyIsSentWithoutWaitingForContinue) {
  FakeHttpServer server;
  Client client = DirectClient();
  // 2 << 20 bytes is 2 MiB, large enough for libcurl to ask for a 100 Continue on its own if Put
  // did not suppress the Expect header.
  std::string body(2 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto status = client.Put(cancel::Token::Root(), server.URL() + "/big", {}, body);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("Expect"), 0u);
  EXPECT_EQ(reqs[0].body.size(), body.size());
  // libcurl waits one second by default for a 100 Continue before it sends the body anyway; the
  // bound sits just below that.
  EXPECT_LT(SecondsSince(start), 0.9) << "looks like a 100-continue wait";
}

// A status is data, not a failure: an error result means that no response was obtained. The 301
// also shows that redirects are handed back and not followed.
TEST(ClientTest, ReturnsEveryStatusAsSuccess) {
  FakeHttpServer server;
  Client client = DirectClient();
  for (int want : {200, 201, 204, 301, 404, 500, 503}) {
    SCOPED_TRACE(want);
    server.SetStatus(want);
    auto status = client.Put(cancel::Token::Root(), server.URL() + "/", {}, "{}");
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, want);
  }
}

// Depends on one Client being kept for all four calls, since the connection cache lives in its
// handles. A new Client per request would open four connections.
TEST(ClientTest, ReusesTheConnectionAcrossRequests) {
  FakeHttpServer server;
  Client client = DirectClient();
  for (int i = 0; i < 4; i++) {
    auto status = client.Put(cancel::Token::Root(), server.URL() + "/r", {}, "x");
    ASSERT_TRUE(status.has_value()) << status.error().message;
  }
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(ClientTest, RefusesAddressesItWouldHaveToGuess) {
  FakeHttpServer server;
  Client client = DirectClient();
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  // The first two have no scheme, the next two name a scheme Put does not accept, and the last two
  // give no host to connect to.
  const std::string cases[] = {
      hostPort + "/api/v1/agents/a",
      "localhost:" + std::to_string(server.Port()) + "/api/v1/agents/a",
      "ftp://" + hostPort + "/x",
      "file:///etc/passwd",
      "",
      "http://",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto status = client.Put(cancel::Token::Root(), url, {{"Authorization", kSecret}}, "{}");
    ASSERT_FALSE(status.has_value());
    // rfind with position 0 matches at the start only, so this is a prefix test. The reason after
    // the prefix is left open because part of it is libcurl's wording.
    EXPECT_EQ(status.error().message.rfind("Put \"" + url + "\": ", 0), 0u) << status.error().message;
    EXPECT_EQ(status.error().message.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(server.Connections(), 0u);
}

// A line break inside a value would end the header early and turn "X: y" into a header of its own.
// Put checks the text before it starts a transfer, and its error names the header but not the
// value.
TEST(ClientTest, RefusesHeaderTextThatWouldSplitTheRequest) {
  FakeHttpServer server;
  Client client = DirectClient();
  auto status =
      client.Put(cancel::Token::Root(), server.URL() + "/", {{"Authorization", std::string(kSecret) + "\r\nX: y"}}, "");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message.find(kSecret), std::string::npos) << status.error().message;
  EXPECT_EQ(server.Connections(), 0u);
}

// The lower bound of 0.2 s shows that the client really waited for its 300 ms limit and did not
// fail at once; the upper one leaves room for a slow machine. The token has no deadline, so the
// text is libcurl's own "timed out".
TEST(ClientTest, ClientLimitEndsARequestTheServerNeverAnswers) {
  FakeHttpServer server(FakeHttpServer::Mode::kHang);
  Client client = DirectClient(300ms);
  auto start = std::chrono::steady_clock::now();
  auto status = client.Put(cancel::Token::Root(), server.URL() + "/slow", {{"Authorization", kSecret}}, "{}");
  double took = SecondsSince(start);
  ASSERT_FALSE(status.has_value());
  EXPECT_GT(took, 0.2);
  EXPECT_LT(took, 2.5);
  const auto& msg = status.error().message;
  EXPECT_EQ(msg.rfind("Put \"" + server.URL() + "/slow\": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(kSecret), std::string::npos) << msg;
  // The request did reach the server, so the time went into waiting for an answer and not into
  // connecting.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Put passes libcurl the shorter of the two limits, here 300 ms instead of 10 s. Whether libcurl's
// timer or the token check notices first, the error carries the token's reason, so the text can be
// compared exactly.
TEST(ClientTest, TokenDeadlineShorterThanTheLimitWins) {
  FakeHttpServer server(FakeHttpServer::Mode::kHang);
  Client client = DirectClient(10s);
  auto token = cancel::Token::WithTimeout(cancel::Token::Root(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto status = client.Put(token, server.URL() + "/slow", {}, "{}");
  double took = SecondsSince(start);
  ASSERT_FALSE(status.has_value());
  EXPECT_GT(took, 0.2);
  EXPECT_LT(took, 2.5);
  EXPECT_EQ(status.error().message, "Put \"" + server.URL() + "/slow\": context deadline exceeded");
}

TEST(ClientTest, CancellationAbortsARequestInFlight) {
  FakeHttpServer server(FakeHttpServer::Mode::kHang);
  Client client = DirectClient(10s);
  auto root = cancel::Token::Root();
  // Waits until the server has seen the request, so the cancellation hits a transfer in flight and
  // not one still being set up.
  std::thread canceller([&] {
    server.WaitForRequests(1, 5s);
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto status = client.Put(root, server.URL() + "/slow", {}, "{}");
  double took = SecondsSince(start);
  // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that was not joined ends the process. The thread also refers to locals of this test.
  canceller.join();
  ASSERT_FALSE(status.has_value());
  // Far below the client's 10 s limit, so it was the cancellation that ended the request.
  EXPECT_LT(took, 1.5);
  EXPECT_EQ(status.error().message, "Put \"" + server.URL() + "/slow\": context canceled");
}

// Put looks at the token before it adds the transfer, so a token cancelled beforehand costs no
// connection.
TEST(ClientTest, CancelledTokenSendsNothing) {
  FakeHttpServer server;
  Client client = DirectClient();
  auto root = cancel::Token::Root();
  root.Cancel();
  auto status = client.Put(root, server.URL() + "/", {}, "{}");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "Put \"" + server.URL() + "/\": context canceled");
  EXPECT_EQ(server.Connections(), 0u);
}

TEST(ClientTest, ConnectionRefusedIsAnError) {
  // The server lives just long enough to obtain a port number; once the block ends, nothing is
  // expected to listen there.
  int port;
  {
    FakeHttpServer gone;
    port = gone.Port();
  }
  Client client = DirectClient();
  auto status = client.Put(cancel::Token::Root(), "http://127.0.0.1:" + std::to_string(port) + "/", {}, "{}");
  ASSERT_FALSE(status.has_value());
  // Leaves out the first letter so that both "Connect" and "connect" match in libcurl's message.
  EXPECT_NE(status.error().message.find("onnect"), std::string::npos) << status.error().message;
}

TEST(ClientTest, ARefusedConnectSaysSoAndWhoseAddressItWas) {
  int closed;
  {
    FakeHttpServer gone;
    closed = gone.Port();
  }
  const std::string closedAddress = "127.0.0.1:" + std::to_string(closed);
  const std::string proxyPassword = "Pr0xy-s3cret";
  struct Case {
    const char* name;
    ProxyEnv proxies;
    std::string url;
    std::string wantPrefix;
  };
  const std::string remote = "http://collector.invalid/api/v1/agents/a";
  const Case cases[] = {
      {"direct to a closed port", {}, "http://" + closedAddress + "/api/v1/agents/a",
       "Put \"http://" + closedAddress + "/api/v1/agents/a\": connection refused ("},
      {"through a dead proxy", {.httpProxy = closedAddress}, remote,
       "Put \"" + remote + "\" via proxy http://" + closedAddress + ": connecting to the proxy: connection refused ("},
      {"through a dead proxy with a password", {.httpProxy = "http://ops:" + proxyPassword + "@" + closedAddress},
       remote,
       "Put \"" + remote + "\" via proxy http://ops:xxxxx@" + closedAddress +
           ": connecting to the proxy: connection refused ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(bounds::kDeliveryLimit, c.proxies, TrustStore{});
    auto status = client.Put(cancel::Token::Root(), c.url, {{"Authorization", kSecret}}, "{}");
    ASSERT_FALSE(status.has_value());
    const auto& msg = status.error().message;
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
    EXPECT_NE(msg.find("Couldn't connect"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(proxyPassword), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kSecret), std::string::npos) << msg;
  }
}

TEST(ClientTest, ProxyForFollowsPutsChoice) {
  const ProxyEnv env{.httpProxy = "http://ops:pw@proxy.corp:3128", .httpsProxy = "", .noProxy = "skip.example"};
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://collector.example/api/v1/agents/a", "http://ops:pw@proxy.corp:3128"},
      {"https://collector.example/api/v1/agents/a", ""},
      {"http://127.0.0.1:8080/api/v1/agents/a", ""},
      {"http://skip.example/api/v1/agents/a", ""},
      {"collector.example:80/api/v1/agents/a", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ProxyFor(env, c.url), c.want);
  }
}

TEST(ClientTest, RemoteHostsGoThroughTheProxyAndLoopbackDoesNot) {
  FakeHttpServer proxy;
  FakeHttpServer origin;
  Client client(bounds::kDeliveryLimit, ProxyEnv{.httpProxy = "127.0.0.1:" + std::to_string(proxy.Port()),
                                                .httpsProxy = "",
                                                .noProxy = "skip.invalid"});

  auto viaProxy = client.Put(cancel::Token::Root(), "http://agent-sink.invalid/api/v1/agents/a", {}, "{}");
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().message;
  auto direct = client.Put(cancel::Token::Root(), origin.URL() + "/direct", {}, "{}");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  auto bypass = client.Put(cancel::Token::Root(), "http://skip.invalid/x", {}, "{}");
  EXPECT_FALSE(bypass.has_value()) << "skip.invalid must be resolved directly, and cannot be";

  auto proxied = proxy.Requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].target, "http://agent-sink.invalid/api/v1/agents/a");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "/direct");
}

}  // namespace
}  // namespace zelvora::http
