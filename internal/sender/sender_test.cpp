#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sender/sender.h"
#include "internal/version/version.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/sample_snapshot.h"
#include "tests/support/proxy_variables.h"

namespace zelvora::sender {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;

aggregate::Snapshot Sample() { return testsupport::SampleSnapshot(std::chrono::system_clock::now()); }

// Uses the steady clock, so a change of the system time cannot distort the measured wait.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HTTPSenderTest, PutsTheEncodedBodyToTheAgentResourceWithExactHeaders) {
  FakeHttpServer server;
  auto sender = NewHTTPSender(server.URL(), "agent-7", "tok-123", "web-01", "prod");
  auto snapshot = Sample();
  // The expected body comes from EncodePayload itself. This test checks that the bytes travel
  // unchanged, not that the JSON is right.
  auto want = EncodePayload(snapshot, "web-01", "prod");
  ASSERT_TRUE(want.has_value());

  auto sent = sender->Send(cancel::Token::Root(), snapshot);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v1/agents/agent-7");
  EXPECT_EQ(reqs[0].body, *want);
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0].headers["Authorization"], "Bearer tok-123");
  EXPECT_EQ(reqs[0].headers["Content-Length"], std::to_string(want->size()));
}

TEST(HTTPSenderTest, EveryDeliveryNamesTheAgentAndItsVersionOnce) {
  // The agent's sender and the one-shot delivery of `check` both; a second
  // User-Agent (libcurl's own) would arrive joined to ours with ", ".
  struct Case {
    const char* name;
    bool oneShot;
  };
  const Case cases[] = {{"agent sender", false}, {"check's PutPayload", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    if (c.oneShot) {
      auto status = PutPayload(cancel::Token::Root(), DeliveryAddress(server.URL(), "agent-7"), "tok-123", "{}");
      ASSERT_TRUE(status.has_value()) << status.error().message;
    } else {
      auto sent = NewHTTPSender(server.URL(), "agent-7", "tok-123", "", "")->Send(cancel::Token::Root(), Sample());
      ASSERT_TRUE(sent.has_value()) << sent.error().message;
    }
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers["User-Agent"], "zelvora/" + std::string(version::Version()));
    EXPECT_EQ(reqs[0].headers["User-Agent"], version::UserAgent());
  }
}

TEST(HTTPSenderTest, AgentIDIsJoinedVerbatim) {
  struct Case {
    const char* agentID;
    const char* wantTarget;
  };
  const Case cases[] = {
      {"a/b", "/api/v1/agents/a/b"},
      {"x/../y", "/api/v1/agents/x/../y"},
      {"", "/api/v1/agents/"},
  };
  // The server is shared by all rows and keeps its earlier requests, so each row looks at the
  // newest one.
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentID);
    auto sender = NewHTTPSender(server.URL(), c.agentID, "t", "", "");
    auto sent = sender->Send(cancel::Token::Root(), Sample());
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().back().target, c.wantTarget);
  }
}

TEST(HTTPSenderTest, AnyResponseStatusCountsAsDelivered) {
  FakeHttpServer server(FakeHttpServer::Mode::kAnswer, 500);
  auto sender = NewHTTPSender(server.URL(), "a", "t", "", "");
  auto sent = sender->Send(cancel::Token::Root(), Sample());
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(*sent, 500) << "the status is reported, not acted on";
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HTTPSenderTest, ErrorsMaskThePasswordOfTheAddressAndTheToken) {
  // Nothing listens on port 9 of loopback: the transport error names the address.
  auto sender = NewHTTPSender("http://user:addr-secret@127.0.0.1:9/tok-in-path", "a", "tok-in-path", "", "");
  auto sent = sender->Send(cancel::Token::Root(), Sample());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message.find("addr-secret"), std::string::npos) << sent.error().message;
  EXPECT_EQ(sent.error().message.find("tok-in-path"), std::string::npos) << sent.error().message;
  EXPECT_FALSE(sent.error().message.empty());
}

TEST(HTTPSenderTest, EndpointWithoutSchemeFailsAndSendsNothing) {
  FakeHttpServer server;
  const std::string bare = "127.0.0.1:" + std::to_string(server.Port());
  for (const std::string& endpoint : {bare, "localhost:" + std::to_string(server.Port())}) {
    SCOPED_TRACE(endpoint);
    auto sender = NewHTTPSender(endpoint, "a", "secret-token", "", "");
    auto sent = sender->Send(cancel::Token::Root(), Sample());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message.find("secret-token"), std::string::npos) << sent.error().message;
  }
  // Counting connections is stricter than counting requests: it would also reveal one that was
  // opened and then dropped.
  EXPECT_EQ(server.Connections(), 0u);
}

TEST(HTTPSenderTest, NonFiniteNumberFailsBeforeAnythingIsSent) {
  FakeHttpServer server;
  auto sender = NewHTTPSender(server.URL(), "a", "t", "", "");
  auto snapshot = Sample();
  snapshot.cpuAvg = std::numeric_limits<double>::quiet_NaN();
  auto sent = sender->Send(cancel::Token::Root(), snapshot);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(server.Connections(), 0u);
}

TEST(HTTPSenderTest, TokenDeadlineBoundsADeliveryToASilentServer) {
  FakeHttpServer server(FakeHttpServer::Mode::kHang);
  auto sender = NewHTTPSender(server.URL(), "a", "secret-token", "", "");
  auto token = cancel::Token::WithTimeout(cancel::Token::Root(), 2s);
  auto start = std::chrono::steady_clock::now();
  auto sent = sender->Send(token, Sample());
  double took = SecondsSince(start);
  ASSERT_FALSE(sent.has_value());
  // The lower bound shows that Send really waited for the 2 s deadline instead of failing at once,
  // and the upper bound leaves room for a slow machine.
  EXPECT_GT(took, 1.5);
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(sent.error().message.find("secret-token"), std::string::npos) << sent.error().message;
  // The request was received in full, so the time was spent waiting for the reply.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HTTPSenderTest, ClientLimitBoundsADeliveryWithoutDeadline) {
  FakeHttpServer server(FakeHttpServer::Mode::kHang);
  auto sender = NewHTTPSender(server.URL(), "a", "t", "", "");
  auto start = std::chrono::steady_clock::now();
  // The root token is given no timeout here, so the client's own limit has to end the wait.
  auto sent = sender->Send(cancel::Token::Root(), Sample());
  double took = SecondsSince(start);
  ASSERT_FALSE(sent.has_value());
  EXPECT_GT(took, 4.0);
  EXPECT_LT(took, 9.0);
}

using testsupport::ProxyVariablesTest;

TEST_F(ProxyVariablesTest, DeliveryProxyShowsTheRouteWithoutThePassword) {
  setenv("https_proxy", "http://ops:Pr0xy-pw@proxy.corp:3128", 1);
  setenv("NO_PROXY", "inside.corp", 1);
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"https://collector.example/api/v1/agents/a", "http://ops:xxxxx@proxy.corp:3128"},
      {"http://collector.example/api/v1/agents/a", ""},
      {"https://api.inside.corp/api/v1/agents/a", ""},
      {"https://127.0.0.1:8443/api/v1/agents/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(DeliveryProxy(c.address), c.want);
  }
}

}  // namespace
}  // namespace zelvora::sender
