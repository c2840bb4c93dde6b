// Which proxy, if any, an HTTP request goes through. libcurl's own reading of
// the environment skips upper-case HTTP_PROXY and proxies even loopback
// traffic, so the client decides here and hands libcurl the answer.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::http {

// The proxy variables, read once. For each pair the upper-case name wins when
// both are set and not empty.
struct ProxyEnv {
  std::string httpProxy{};   // HTTP_PROXY, http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY, https_proxy
  std::string noProxy{};     // NO_PROXY, no_proxy

  static ProxyEnv FromEnvironment();
};

// The proxy URL for a request to `host` (a name or an IP literal, IPv6 with or
// without brackets) and `port` over `scheme` ("http" or "https"), or "" to
// connect directly. A proxy given without a scheme is an http:// proxy.
// localhost and loopback addresses always connect directly. NO_PROXY is "*"
// or a list separated by commas or blanks of names (matching the host or any
// name under it, with an optional leading "." or "*."), IP addresses and CIDR
// ranges, each with an optional ":port".
std::string ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host, unsigned port);

}  // namespace zelvora::http
