// IP addresses written as text, read the strict way inet_pton(3) reads them:
// four dotted decimal bytes, or IPv6 text without brackets or a zone. A
// shorthand the resolver would still take ("127.1") or a zone ("fe80::1%lo")
// is not an address here, so a TLS peer name or a no-proxy entry written so
// is treated as a name.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvora::net {

struct IPAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for AF_INET

  [[nodiscard]] size_t Size() const;
};

[[nodiscard]] std::optional<IPAddress> ParseIP(std::string_view text);

}  // namespace zelvora::net
