// An HTTP client for the agent's deliveries, on libcurl. One Client keeps one
// transfer handle and its connection cache, so consecutive requests to the
// same server reuse the connection. A Client is not thread-safe: one request
// at a time, from one thread at a time. Call GlobalInit from main before any
// thread starts; the constructor calls it too, for tests and tools that have
// no such main.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/http/proxy.h"
#include "internal/platform/http/trust.h"
#include "internal/platform/result/result.h"

namespace zelvora::http {

// Initialises libcurl once per process; later calls do nothing.
void GlobalInit();

// The proxy URL a request to `url` goes through under `proxies`, as Put
// chooses it (a password in it left as it is), or "" when it connects
// directly or `url` is not one Put would send.
[[nodiscard]] std::string ProxyFor(const ProxyEnv& proxies, const std::string& url);

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // `limit` bounds each request as a whole: connecting, sending, and reading
  // the response headers and body. The proxy variables and the trust store's
  // (SSL_CERT_FILE, SSL_CERT_DIR) are read here, once.
  explicit Client(std::chrono::milliseconds limit = bounds::kDeliveryLimit, ProxyEnv proxies = ProxyEnv::FromEnvironment(),
                  TrustStore trust = TrustStore::FromEnvironment());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PUTs `body` to `url` and returns the response status, whatever it is.
  // The URL must name its scheme, http or https (nothing is guessed); its
  // path is sent as written. The request ends at the client's limit or the
  // token's deadline, whichever is first, and soon after the token is
  // cancelled. The response body is discarded. Error texts name the URL and
  // the proxy the request went through (its password masked) but never a
  // header value (see Describe in failure.h for their words).
  [[nodiscard]] Result<long> Put(const cancel::Token& token, const std::string& url, const Headers& headers,
                                 std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvora::http
