#include "internal/platform/http/proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "internal/platform/net/address.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/number.h"

namespace zelvora::http {
namespace {

// An empty variable counts as unset: with HTTP_PROXY="" the lower-case name is still consulted.
std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// URLs write IPv6 hosts as "[::1]", but inet_pton accepts only "::1".
std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

using Address = net::IPAddress;

bool Loopback(std::string_view host, const std::optional<Address>& ip) {
  if (host == "localhost") return true;
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

bool PrefixMatch(const Address& net, const Address& ip, unsigned bits) {
  if (net.family != ip.family || bits > net.Size() * 8) return false;
  size_t whole = bits / 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), whole) != 0) return false;
  unsigned rest = bits % 8;
  // Needed for more than speed: for an IPv6 /128, whole is 16 and bytes[whole] would lie past the
  // end.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (net.bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

std::optional<unsigned> ParseUnsigned(std::string_view s) {
  auto v = text::ParseUint64(s, std::numeric_limits<unsigned>::max());
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}

// One NO_PROXY entry against the (lower-case, unbracketed) host.
bool EntryMatches(std::string_view entry, std::string_view host, const std::optional<Address>& ip, unsigned port) {
  std::string_view name = entry;
  std::optional<unsigned> wantPort;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(wantPort = ParseUnsigned(rest.substr(1)))) return false;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // One colon is host:port; more would be a bare IPv6 literal.
    size_t colon = entry.find(':');
    name = entry.substr(0, colon);
    if (!(wantPort = ParseUnsigned(entry.substr(colon + 1)))) return false;
  }
  if (wantPort && *wantPort != port) return false;

  if (size_t slash = name.find('/'); slash != std::string_view::npos) {
    auto net = net::ParseIP(name.substr(0, slash));
    auto bits = ParseUnsigned(name.substr(slash + 1));
    return net && bits && ip && PrefixMatch(*net, *ip, *bits);
  }
  if (auto addr = net::ParseIP(name)) {
    return ip && addr->family == ip->family && std::memcmp(addr->bytes.data(), ip->bytes.data(), addr->Size()) == 0;
  }
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.substr(host.size() - name.size()) == name &&
         host[host.size() - name.size() - 1] == '.';
}

bool Bypassed(std::string_view noProxy, std::string_view host, const std::optional<Address>& ip, unsigned port) {
  std::string list = text::ToLowerASCII(noProxy);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string::npos) end = list.size();
    std::string_view entry(list.data() + i, end - i);
    // May step past the end after the last entry, which ends the loop.
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, host, ip, port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{
      .httpProxy = FirstSet("HTTP_PROXY", "http_proxy"),
      .httpsProxy = FirstSet("HTTPS_PROXY", "https_proxy"),
      .noProxy = FirstSet("NO_PROXY", "no_proxy"),
  };
}

std::string ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host, unsigned port) {
  std::string proxy = text::EqualFoldASCII(scheme, "https") ? env.httpsProxy : env.httpProxy;
  if (proxy.empty()) return {};
  std::string h = text::ToLowerASCII(StripBrackets(host));
  auto ip = net::ParseIP(h);
  if (Loopback(h, ip) || Bypassed(env.noProxy, h, ip, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace zelvora::http
