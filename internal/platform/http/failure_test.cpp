#include "internal/platform/http/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace zelvora::http {
namespace {

constexpr char kURL[] = "https://collector.example/api/v1/agents/a";
constexpr char kProxyPassword[] = "Pr0xyPassw0rd";
constexpr char kConnectText[] = "Failed to connect to 10.0.0.9 port 3128 after 0 ms: Couldn't connect to server";
constexpr char kChainText[] = "SSL certificate problem: unable to get local issuer certificate";

TEST(DescribeTest, SaysWhatHappenedWhichProxyCarriedItAndWhatWouldFixATrustFailure) {
  const std::string proxy = std::string("http://ops:") + kProxyPassword + "@10.0.0.9:3128";
  const std::string maskedProxy = "http://ops:xxxxx@10.0.0.9:3128";
  const std::string put = std::string("Put \"") + kURL + "\"";
  TransferFailure base{.url = kURL, .proxy = {}, .code = CURLE_OK, .detail = "context canceled", .osErrno = 0};
  struct Case {
    const char* name;
    TransferFailure failure;
    std::string want;
  };
  auto with = [&](auto change) {
    TransferFailure f = base;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"our own reason, direct", base, put + ": context canceled"},
      {"our own reason through a proxy names it, password masked",
       with([&](TransferFailure& f) { f.proxy = proxy; }), put + " via proxy " + maskedProxy + ": context canceled"},
      {"a refused connect reads as the system words it, libcurl's text kept",
       with([&](TransferFailure& f) {
         f.code = CURLE_COULDNT_CONNECT;
         f.detail = kConnectText;
         f.osErrno = ECONNREFUSED;
       }),
       put + ": connection refused (" + kConnectText + ")"},
      {"a refused connect through a proxy is the proxy's",
       with([&](TransferFailure& f) {
         f.proxy = proxy;
         f.code = CURLE_COULDNT_CONNECT;
         f.detail = kConnectText;
         f.osErrno = ECONNREFUSED;
       }),
       put + " via proxy " + maskedProxy + ": connecting to the proxy: connection refused (" + kConnectText + ")"},
      {"a failed connect without an errno keeps libcurl's text",
       with([&](TransferFailure& f) {
         f.code = CURLE_COULDNT_CONNECT;
         f.detail = kConnectText;
       }),
       put + ": " + kConnectText},
      {"an unreachable network", with([&](TransferFailure& f) {
         f.code = CURLE_COULDNT_CONNECT;
         f.detail = kConnectText;
         f.osErrno = ENETUNREACH;
       }),
       put + ": network is unreachable (" + kConnectText + ")"},
      {"an untrusted chain against the system store",
       with([&](TransferFailure& f) {
         f.code = CURLE_PEER_FAILED_VERIFICATION;
         f.detail = kChainText;
         f.certSubject = "CN=collector.example";
         f.certIssuer = "CN=Corp Root CA,O=Corp";
       }),
       put + ": the certificate of CN=collector.example, issued by CN=Corp Root CA,O=Corp is not trusted by the "
             "system store: " +
           kChainText + "; set SSL_CERT_FILE to the CA's bundle"},
      {"an untrusted chain against the operator's directory",
       with([&](TransferFailure& f) {
         f.code = CURLE_PEER_FAILED_VERIFICATION;
         f.detail = kChainText;
         f.certSubject = "CN=collector.example";
         f.trust = {.certDir = "/etc/corp/certs"};
       }),
       put + ": the certificate of CN=collector.example is not trusted by SSL_CERT_DIR=/etc/corp/certs: " +
           kChainText +
           "; put the CA's certificate in SSL_CERT_DIR and run openssl rehash there, or set SSL_CERT_FILE to the "
           "CA's bundle"},
      {"a name mismatch (no chain failure seen) keeps libcurl's text",
       with([&](TransferFailure& f) {
         f.code = CURLE_PEER_FAILED_VERIFICATION;
         f.detail = "SSL: no alternative certificate subject name matches target host name 'collector.example'";
       }),
       put + ": SSL: no alternative certificate subject name matches target host name 'collector.example'"},
      {"a bundle that cannot be read names the store",
       with([&](TransferFailure& f) {
         f.code = CURLE_SSL_CACERT_BADFILE;
         f.detail = "error setting certificate file: /missing.pem";
         f.trust = {.certFile = "/missing.pem"};
       }),
       put + ": error setting certificate file: /missing.pem (SSL_CERT_FILE=/missing.pem)"},
      {"the proxy's password is masked in libcurl's text too",
       with([&](TransferFailure& f) {
         f.proxy = proxy;
         f.code = CURLE_RECV_ERROR;
         f.detail = std::string("proxy said ") + kProxyPassword;
       }),
       put + " via proxy " + maskedProxy + ": proxy said xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Describe(c.failure);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(kProxyPassword), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace zelvora::http
