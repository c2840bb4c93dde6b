/*
 * Checks a MongoDB connection string from left to right and builds the form in which it is passed
 * on. CheckConnectionString cuts the text into scheme, user information, hosts, database and
 * options, and stops at the first part that fails. CheckHost decodes a host item and has
 * SplitHostItem find its port; option values are held against the kOptionForms table. Checks that
 * compare parts or read TLS files come after the whole string has been read. Parts are decoded
 * just to be checked: the result is assembled from the text as written, escapes included.
 */
#include "internal/collectors/mongodb/uri.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/collectors/mongodb/members.h"
#include "internal/collectors/mongodb/tls_files.h"

#include "internal/platform/text/ascii.h"
#include "internal/platform/text/boolean.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/percent.h"
#include "internal/platform/text/quote.h"

namespace zelvora::collectors::mongodb {

tl::unexpected<Error> ParseError(std::string_view what) { return Errf("error parsing uri: {}", what); }

namespace {

tl::unexpected<Error> ValidateError(std::string_view what) { return Errf("error validating uri: {}", what); }

// The first malformed "%" escape in `s`, for messages.
std::string_view BadEscape(std::string_view s) {
  // Steps one character at a time, testing three from each "%": "a%zzb" yields "%zz", and an
  // escape cut off by the end of the text yields just the one or two characters left.
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (!text::PercentDecode(s.substr(i, 3))) return s.substr(i, 3);
  }
  return s;
}

// Quotes the bad escape alone. Passwords and option values do not go through here, since their
// errors may not show even that much.
std::string EscapeError(std::string_view s) { return fmt::format("invalid URL escape {}", text::Quote(BadEscape(s))); }

struct HostPort {
  // Set for "h:" as well as "h:27017", so an empty port is refused as a number instead of passing
  // for no port at all.
  bool portGiven = false;
  std::string_view port;
};

// Splits a decoded host item into host and port by the driver's own rules,
// which word each malformed item: socket paths have no port, IPv6 addresses
// are in brackets, and anything after the first ']' must be the port.
Result<HostPort> SplitHostItem(std::string_view host) {
  HostPort out;
  // Comes before the bracket and colon rules, so a colon within a socket path is not taken for a
  // port. The length test keeps substr from getting a position that has wrapped below zero, which
  // would throw.
  if (host.size() >= 4 && host.substr(host.size() - 4) == "sock") return out;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Err("missing ']' in address");
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return out;
    if (after[0] != ':') return Err("unexpected characters after ']' in address");
    out.portGiven = true;
    out.port = after.substr(1);
    return out;
  }
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return out;
  if (host.find(':', colon + 1) != std::string_view::npos) return Err("too many colons in address");
  out.portGiven = true;
  out.port = host.substr(colon + 1);
  return out;
}

// Works on the decoded item but quotes the item as written: "h%3A70000" decodes to "h:70000", so
// port 70000 is refused while the message still shows "%3A".
Result<HostPort> CheckHost(std::string_view item) {
  auto decoded = text::PercentDecode(item);
  if (!decoded) return Errf("invalid host {}: {}", text::Quote(item), EscapeError(item));
  auto split = SplitHostItem(*decoded);
  if (!split) return Errf("invalid host {}: {}", text::Quote(item), split.error().message);
  if (!split->portGiven) return split;
  auto port = text::ParseInt64(split->port);
  // Two failures are told apart: "x" or nothing is invalid syntax, while a number too long for 64
  // bits is out of range. A value such as 70000 or -1 parses and is left to the check below.
  if (!port) {
    return Errf("invalid host {}: port must be an integer: parsing {}: {}", text::Quote(item), text::Quote(split->port),
                port.error() == text::IntError::kRange ? "value out of range" : "invalid syntax");
  }
  if (*port < 1 || *port > 65535) {
    return Errf("invalid host {}: port must be in the range [1, 65535]", text::Quote(item));
  }
  return split;
}

// The options whose values have a fixed form; any other option is passed on
// as written (an unknown one has no effect).
struct OptionForm {
  std::string_view name;  // lower case
  bool flag;              // "true" or "false"; otherwise an integer in [min, max]
  int64_t min = 0;
  int64_t max = std::numeric_limits<int32_t>::max();
};

// Names must be in lower case, because they are compared with the lower-cased key and a mixed-case
// entry would never match. Integer rows without bounds accept 0 to the largest 32-bit integer;
// flags ignore the bounds.
constexpr OptionForm kOptionForms[] = {
    {"directconnection", true},
    {"journal", true},
    {"loadbalanced", true},
    {"retryreads", true},
    {"retrywrites", true},
    {"serverselectiontryonce", true},
    {"ssl", true},
    {"tls", true},
    {"tlsallowinvalidcertificates", true},
    {"tlsallowinvalidhostnames", true},
    {"tlsinsecure", true},
    {"tlsdisablecertificaterevocationcheck", true},
    {"tlsdisableocspendpointcheck", true},
    {"connecttimeoutms", false},
    {"heartbeatfrequencyms", false, 500},
    {"localthresholdms", false},
    {"maxidletimems", false},
    {"maxpoolsize", false},
    {"minpoolsize", false},
    {"maxconnecting", false, 1},
    {"maxstalenessseconds", false, -1},
    {"serverselectiontimeoutms", false},
    {"sockettimeoutms", false},
    {"srvmaxhosts", false},
    {"timeoutms", false},
    {"waitqueuetimeoutms", false},
    {"wtimeoutms", false},
    {"zlibcompressionlevel", false, -1, 9},
};

bool WellFormedValue(const OptionForm& form, std::string_view value) {
  if (form.flag) return text::ParseBool(value).has_value();
  return text::ParseInt64Within(value, form.min, form.max).has_value();
}

}  // namespace

Result<std::string> CheckConnectionString(std::string_view url) {
  constexpr std::string_view kPlain = "mongodb://";
  constexpr std::string_view kSRV = "mongodb+srv://";
  bool srv = false;
  // Remains a suffix of `url`, shortened only from the front, because its size is used at the end
  // to recover the scheme and user information.
  std::string_view rest;
  if (url.substr(0, kSRV.size()) == kSRV) {
    srv = true;
    rest = url.substr(kSRV.size());
  } else if (url.substr(0, kPlain.size()) == kPlain) {
    rest = url.substr(kPlain.size());
  } else {
    return ParseError("scheme must be \"mongodb\" or \"mongodb+srv\"");
  }

  // User information ends at the first "@" wherever it is.
  bool hasUserInfo = false;
  bool emptyUsername = false;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    hasUserInfo = true;
    std::string_view userInfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::string_view username = userInfo;
    std::string_view password;
    if (size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
      username = userInfo.substr(0, colon);
      password = userInfo.substr(colon + 1);
    }
    if (username.find('/') != std::string_view::npos) return ParseError("unescaped slash in username");
    auto decodedUser = text::PercentDecode(username);
    if (!decodedUser) return ParseError("invalid username: " + EscapeError(username));
    emptyUsername = decodedUser->empty();
    if (password.find(':') != std::string_view::npos) return ParseError("unescaped colon in password");
    if (password.find('/') != std::string_view::npos) return ParseError("unescaped slash in password");
    // Never quote any part of a password, not even a bad escape.
    if (!text::PercentDecode(password)) return ParseError("invalid password: malformed percent-escape");
  }

  // The first "@" is already gone, so another one found ahead of "/" and "?" is an error, while
  // one after the "/" is not. If nothing is found, everything left is hosts.
  size_t hostsEnd = rest.find_first_of("/?@");
  if (hostsEnd != std::string_view::npos) {
    if (rest[hostsEnd] == '@') return ParseError("unescaped @ sign in user info");
    if (rest[hostsEnd] == '?') return ParseError("must have a / before the query ?");
  }
  std::string_view hosts = rest.substr(0, hostsEnd);
  int hostCount = 0;
  bool portGiven = false;
  std::string hostList;  // the host items for the library, empty ones left out
  // The last item has no comma after it, so `comma` is set to the size and `start` moves one
  // beyond it, which ends the loop. An empty host part takes one pass and counts nothing.
  for (size_t start = 0; start <= hosts.size();) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    std::string_view item = hosts.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    auto checked = CheckHost(item);
    if (!checked) return ParseError(checked.error().message);
    hostCount++;
    portGiven = portGiven || checked->portGiven;
    if (!hostList.empty()) hostList.push_back(',');
    hostList.append(item);
  }
  if (hostCount == 0) return ParseError("must have at least 1 host");
  // Every host gets a monitoring thread of its own in the library.
  if (hostCount > static_cast<int>(kMaxMembers)) {
    return ParseError(fmt::format("{} hosts named, at most {} are monitored", hostCount, kMaxMembers));
  }
  // Runs after the loop, so a malformed host or port is reported ahead of the SRV rules.
  if (srv && hostCount > 1) return ParseError("URI with SRV must include one and only one hostname");
  if (srv && portGiven) return ParseError("URI with srv must not include a port number");

  std::string_view path = hostsEnd == std::string_view::npos ? std::string_view{} : rest.substr(hostsEnd + 1);
  size_t question = path.find('?');
  std::string_view database = path.substr(0, question);
  if (!text::PercentDecode(database)) {
    return ParseError(fmt::format("invalid database {}: {}", text::Quote(database), EscapeError(database)));
  }

  std::string_view query = question == std::string_view::npos ? std::string_view{} : path.substr(question + 1);
  std::string items;  // the option items for the library, joined by "&"
  bool directConnection = false;
  // Optional, so that an option given with an empty value is told from one not given:
  // "readPreference=" is refused as an unknown mode.
  std::optional<std::string> readPreference, mechanism;
  std::vector<std::pair<std::string_view, std::string>> tlsFiles;  // option, path: every one given
  std::optional<int64_t> minPool, maxPool;
  for (size_t start = 0; start <= query.size();) {
    size_t sep = query.find_first_of("&;", start);
    if (sep == std::string_view::npos) sep = query.size();
    std::string_view item = query.substr(start, sep - start);
    start = sep + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return ParseError("invalid option");
    std::string_view rawKey = item.substr(0, eq);
    // "+" stays as written, as the client library reads it.
    auto key = text::PercentDecode(rawKey);
    if (!key) return ParseError(fmt::format("invalid option key {}: {}", text::Quote(rawKey), EscapeError(rawKey)));
    // Option values may hold secrets (authentication properties): never quoted.
    auto value = text::PercentDecode(item.substr(eq + 1));
    if (!value) {
      return ParseError(fmt::format("invalid option value for {}: malformed percent-escape", text::Quote(*key)));
    }
    const std::string lower = text::ToLowerASCII(*key);
    // A key without an entry falls through with its value unchecked. The error shows the value
    // decoded: "%31x" is reported as "1x".
    for (const auto& form : kOptionForms) {
      if (form.name != lower) continue;
      if (!WellFormedValue(form, *value)) {
        return ParseError(fmt::format("invalid value for {}: {}", text::Quote(*key), text::Quote(*value)));
      }
      break;
    }
    // A repeated option overwrites the earlier one, here and for the settings below, so the last
    // one given decides. TLS files are collected instead, so that each is checked.
    if (lower == "directconnection") directConnection = *value == "true";
    if (lower == "readpreference") readPreference = *value;
    if (lower == "authmechanism") mechanism = *value;
    if (auto option = TLSFileOption(lower); !option.empty()) tlsFiles.emplace_back(option, *value);
    // Both sizes have a form above, so their values are whole numbers here.
    if (lower == "minpoolsize") minPool = text::ParseInt64(*value).value_or(0);
    if (lower == "maxpoolsize") maxPool = text::ParseInt64(*value).value_or(0);
    if (!items.empty()) items.push_back('&');
    // Appended still encoded, so a "%26" inside a value does not turn into a separator.
    items.append(item);
  }

  // Held back until the options are read, so a syntax error later in the string is reported first.
  if (hasUserInfo && emptyUsername) return ValidateError("username required if URI contains user info");
  if (directConnection && hostCount > 1) {
    return ValidateError("a direct connection cannot be made if multiple hosts are specified");
  }

  // Settings the library would only find wrong once connected, or words in
  // its own way; these texts stand alone.
  if (readPreference) {
    const std::string mode = text::ToLowerASCII(*readPreference);
    if (mode != "primary" && mode != "primarypreferred" && mode != "secondary" && mode != "secondarypreferred" &&
        mode != "nearest") {
      return Errf("unknown read preference mode {}", text::Quote(*readPreference));
    }
  }
  if (mechanism) {
    constexpr std::string_view kMechanisms[] = {"scram-sha-1", "scram-sha-256", "mongodb-cr", "mongodb-x509",
                                                "mongodb-aws", "gssapi",        "plain"};
    const std::string name = text::ToLowerASCII(*mechanism);
    if (std::find(std::begin(kMechanisms), std::end(kMechanisms), name) == std::end(kMechanisms)) {
      return Errf("error creating authenticator: unknown mechanism {}", text::Quote(*mechanism));
    }
  }
  // A maximum of 0 sets no limit: a minimum of 5 passes with 0 and is refused with 2. If either
  // size is not given, nothing is compared.
  if (minPool && maxPool && *maxPool > 0 && *minPool > *maxPool) {
    return Errf("minPoolSize ({}) is greater than maxPoolSize ({})", *minPool, *maxPool);
  }
  for (const auto& [option, path] : tlsFiles) ZELVORA_TRY(CheckTLSFile(option, path));

  // Scheme and user information as written, then what was checked above.
  std::string normalised(url.substr(0, url.size() - rest.size()));
  normalised.append(hostList);
  if (hostsEnd != std::string_view::npos) {
    normalised.push_back('/');
    normalised.append(database);
    if (question != std::string_view::npos) {
      normalised.push_back('?');
      normalised.append(items);
    }
  }
  return normalised;
}

}  // namespace zelvora::collectors::mongodb
