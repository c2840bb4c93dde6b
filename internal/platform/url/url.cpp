/*
 * Splits a URL into its parts, and separately parses query strings and host:port pairs. Parse cuts
 * off the fragment, then the scheme, the query and the authority, and what remains is the path.
 * Host, user information and path are percent-decoded only after they have been cut out, so an
 * escaped delimiter cannot shift a boundary; the query is stored undecoded, the form ParseQuery
 * takes. Unescape serves all these parts and picks its rules by the Part it is given.
 */
#include "internal/platform/url/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "internal/platform/text/ascii.h"
#include "internal/platform/text/mask.h"
#include "internal/platform/text/percent.h"
#include "internal/platform/text/quote.h"

namespace zelvora::url {
namespace {

// Selects the rules in Unescape. kPath and kFragment have no branch of their own there, so they
// only get the check that escapes are well formed.
enum class Part { kPath, kHost, kZone, kUserInfo, kFragment, kQuery };

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped, besides letters, digits and
// non-ASCII bytes: the unreserved marks, the sub-delimiters, the port's
// colon and the IPv6 brackets.
bool HostCharOK(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

std::string EscapeError(std::string_view s) { return fmt::format("invalid URL escape {}", text::Quote(s)); }

// Percent-decodes `s` for the URL part it came from, with that part's rules:
// hosts may escape only non-ASCII bytes (and "%25" before an IPv6 zone), and
// take only a fixed set of plain characters.
Result<std::string> Unescape(std::string_view s, Part part) {
  // This pass only validates. It has to finish before the second pass, which reads two digits
  // after each '%' without checking bounds or values.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || text::HexDigitValue(s[i + 1]) < 0 || text::HexDigitValue(s[i + 2]) < 0) {
        // Never echo user information: it holds the password.
        if (part == Part::kUserInfo) return Err("invalid URL escape in the user information");
        // substr stops at the end of the text, so a cut-off "%4" is quoted as it stands.
        return Err(EscapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means a byte below 0x80: "%41" is refused in a host, "%C3" is
      // accepted.
      if (part == Part::kHost && text::HexDigitValue(s[i + 1]) < 8 && esc != "%25") return Err(EscapeError(esc));
      if (part == Part::kZone) {
        char v = static_cast<char>(text::HexDigitValue(s[i + 1]) << 4 | text::HexDigitValue(s[i + 2]));
        // A zone may escape '%', a blank, non-ASCII bytes and whatever a host may hold unescaped;
        // "%2F" is refused because '/' is none of these.
        if (esc != "%25" && v != ' ' && static_cast<unsigned char>(v) < 0x80 && !HostCharOK(v)) {
          return Err(EscapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      return Err(fmt::format("invalid character {} in host name", text::Quote(s.substr(i, 1))));
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(text::HexDigitValue(s[i + 1]) << 4 | text::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQuery) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A bare ':' passes, since all_of holds for an empty range. Only the form is checked, not the size
// of the number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Err("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return Errf("invalid port {} after host", text::Quote(colonPort));
    // An IPv6 zone, introduced by "%25", may escape what a host may not.
    size_t zone = host.substr(0, close).find("%25");
    // Each piece is decoded under its own rules, with the ']' opening the third:
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and the joined result is
    // "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Part::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return Errf("invalid port {} after host", text::Quote(colonPort));
  }
  return Unescape(host, Part::kHost);
}

// Runs on the text before decoding, so '%' has to be let through; Unescape checks the escapes
// afterwards.
bool ValidUserInfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the user information, so an unescaped one may appear in the password:
  // "u:p@ss@db" has password "p@ss" and host "db".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  ZELVORA_TRY(host);
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserInfo(userinfo)) return Err("invalid character in the user information");
  // The first colon separates the two, so the password may hold more of them. Without a colon,
  // substr(0, npos) makes the whole text the user name.
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Part::kUserInfo);
  ZELVORA_TRY(user);
  u.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserInfo);
    ZELVORA_TRY(password);
    u.password = std::move(*password);
    // Set even when the password is empty, which tells "u:@h" from "u@h".
    u.hasPassword = true;
  }
  return {};
}

// A scheme is a letter followed by letters, digits, "+", "-" or "."; it ends
// at the first ":". Anything else before a ":" means there is no scheme.
Status SplitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  // Set before the scan so that the early returns below mean "no scheme", with the whole text left
  // in rest.
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err("missing protocol scheme");
      // No slashes are required after the colon: "localhost:8080" yields the scheme "localhost"
      // and the rest "8080".
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

// `s` with the password of its user information replaced by the mask. The
// user information is found as loosely as possible (before the last "@"),
// since the string it is called on may be malformed.
std::string MaskUserInfo(std::string_view s) {
  size_t start = s.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = s.rfind('@');
  // The second test also keeps at - start below from wrapping around when the '@' comes before the
  // "://".
  if (at == std::string_view::npos || at < start) return std::string(s);
  size_t colon = s.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, start + colon + 1));
  out.append(text::kMasked);
  out.append(s.substr(at));
  return out;
}

}  // namespace

Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  // Builds the errors of Parse, passing the URL through MaskUserInfo before quoting it.
  auto fail = [&](std::string_view shown, const std::string& reason) {
    return Errf("parse {}: {}", text::Quote(MaskUserInfo(shown)), reason);
  };

  for (char c : u) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and non-ASCII text
    // would be refused here.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(u, "invalid control character in URL");
  }
  URL out;
  std::string_view scheme, rest;
  if (auto ok = SplitScheme(u, scheme, rest); !ok) return fail(u, ok.error().message);
  out.scheme = text::ToLowerASCII(scheme);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  bool opaque = false;
  if (!rest.starts_with('/')) {
    if (!out.scheme.empty()) {
      // "scheme:rest" without a slash: an opaque URL, with neither host nor path.
      opaque = true;
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(u, "first path segment in URL cannot contain colon");
    }
  }
  if (!opaque) {
    if ((!out.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      rest = {};
      if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
        rest = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      if (auto ok = ParseAuthority(authority, out); !ok) return fail(u, ok.error().message);
    }
    // From here on an escaped "%2F" in the path can no longer be told from a real slash.
    auto path = Unescape(rest, Part::kPath);
    if (!path) return fail(u, path.error().message);
    out.path = std::move(*path);
  }
  // The decoded fragment is discarded. A failure shows raw instead of u, since u was cut before
  // the '#'.
  if (hash != std::string_view::npos) {
    // The fragment means nothing here, but it must still be well formed.
    if (auto frag = Unescape(raw.substr(hash + 1), Part::kFragment); !frag) return fail(raw, frag.error().message);
  }
  return out;
}

// Pairs that contain ';' or a malformed escape are skipped without an error. Values of a repeated
// key keep their order: "a=1&a=2&b" gives a the values "1" and "2", and b one empty value.
Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Must advance before the continue statements below, or a skipped pair would be read again
    // forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c".
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Part::kQuery);
    if (!key) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Part::kQuery);
    if (!value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

// The port is mandatory but may be empty, and its characters are not checked. Brackets are
// stripped: in "[::1]:80" the ']' is at 4 and the last colon at 5, giving host "::1" and port
// "80".
std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  HostPort out;
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t j = 0, k = 0;
  // Index 0 exists, because a colon was found.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    // The last colon must directly follow the bracket. In "[::1]" it is at 2, inside the brackets,
    // so there is no port and the call fails.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    out.host.assign(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host.assign(hostport.substr(0, colon));
    // A second colon outside brackets leaves the split ambiguous, so a bare "::1" is refused.
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  // j and k step over the one bracket pair already accepted; another '[' or ']' beyond them fails.
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  out.port.assign(hostport.substr(colon + 1));
  return out;
}

}  // namespace zelvora::url
