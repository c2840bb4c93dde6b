// Generic URL syntax (RFC 3986) as far as connection strings need it: scheme,
// user information, host with its port, path and query, each with its own
// percent-escape rules. Parsing only; what a scheme, path or option means is
// the caller's. No error text shows the password of the user information.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::url {

struct URL {
  std::string scheme;  // lower case; empty when the text has none
  bool hasPassword = false;
  std::string username;
  std::string password;
  std::string host;  // decoded, with its port and IPv6 brackets as written
  std::string path;  // decoded
  std::string rawQuery;
};

// Splits `raw` into its parts. A failure reads `parse "<raw>": <reason>`,
// with the password masked in the quoted text. A fragment is dropped, but
// must still be well formed.
[[nodiscard]] Result<URL> Parse(std::string_view raw);

// A query's pairs, decoded as in an HTML form ("+" is a blank); undecodable
// pairs and pairs holding ";" are dropped. Sorted by name, so leftovers list
// in order; a repeated name keeps every value in the order given.
using Values = std::map<std::string, std::vector<std::string>>;
[[nodiscard]] Values ParseQuery(std::string_view query);

struct HostPort {
  std::string host;  // without IPv6 brackets
  std::string port;  // may be empty ("h:")
};

// Splits "host:port", "[v6]:port" and the like; empty where no port can be
// told apart (no colon, or a colon that may belong to an address).
[[nodiscard]] std::optional<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace zelvora::url
