#include "internal/platform/net/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>

namespace zelvora::net {

size_t IPAddress::Size() const { return family == AF_INET ? 4 : 16; }

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton reads a C string: the copy ends the view with a NUL.
  const std::string z(text);
  IPAddress a;
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, z.c_str(), a.bytes.data()) == 1) {
      a.family = family;
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace zelvora::net
