/*
 * Turns one connection string into a complete Config, or into the error for the first fault it
 * meets. ParseDSN cuts the string at its last slash, reads credentials and network from the left
 * part, then runs the options on the right through ParseParam one by one and decodes the database
 * name. Normalize comes last, because its checks and defaults combine several parts of the string
 * and must not depend on the order they were written in. A TLS configuration name travels between
 * the two in Pending, so that its refusal waits for the address checks.
 */
#include "internal/collectors/mysql/dsn.h"

#include "internal/platform/fs/file.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/boolean.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/percent.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/url/url.h"

namespace zelvora::collectors::mysql {
namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
// Zone files take a few kilobytes; the largest in the database about 4 kB.
constexpr size_t kZoneFileBytes = size_t{256} << 10;

// Percent-decoding with a message naming the first bad escape (at most the
// "%" and the two characters after it).
Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
  // The decoder's own answer is enough on success; the scan below runs only to find which escape
  // to name.
  if (auto decoded = text::PercentDecode(s, plusAsSpace)) return std::move(*decoded);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // The length test comes first, so the two digits are read only when both exist. In "a%2" the
    // "%" is at 1 and 1 + 2 reaches the size 3, so the message quotes "%2".
    if (i + 2 >= s.size() || text::HexDigitValue(s[i + 1]) < 0 || text::HexDigitValue(s[i + 2]) < 0) {
      return Errf("invalid URL escape {}", text::Quote(s.substr(i, 3)));
    }
    i += 2;
  }
  // Reached only if the decoder refused text in which the scan found no bad escape.
  return Err("invalid URL escape");
}

// The boolean words the DSN takes: "1", "true", "TRUE", "True" and their opposites.
constexpr text::BoolSpellings kBoolWords{.digits = true, .capitals = true};

// Checks that `name` is a time zone the machine knows. "UTC" (or nothing)
// and "Local" need no file.
Status LoadLocation(const std::string& name) {
  // Returning on an empty name also makes the look at name[0] below valid.
  if (name.empty() || name == "UTC" || name == "Local") return {};
  if (name.find("..") != std::string::npos || name[0] == '/' || name[0] == '\\') {
    return Err("invalid location name");
  }
  // Opened without waiting and read only when a small regular file: a FIFO
  // or a device under the zone directory must not hold the parse.
  auto zone = fs::ReadRegularFile(std::string(kZoneDir) + name, kZoneFileBytes);
  // A missing file, a directory, an oversized file and one without the zone-file signature all end
  // in the same message.
  bool ok = zone && zone->starts_with("TZif");
  if (!ok) return Errf("unknown time zone {}", name);
  return {};
}

// Leaves `out` as it was when the word is refused. The value is compared undecoded, so "%31" is
// not read as "1".
Status ParseBoolInto(std::string_view value, bool& out) {
  auto b = text::ParseBool(value, kBoolWords);
  if (!b) return Errf("invalid bool value: {}", value);
  out = *b;
  return {};
}

// What the options left for the checks after them: a TLS configuration
// name, which no configuration answers.
struct Pending {
  std::optional<std::string> tlsName;
};

// Applies one option to cfg. Keys are matched exactly as written, and a repeated option overwrites
// what the earlier one set. A name that matches none of the branches becomes a session parameter
// at the end.
Status ParseParam(Config& cfg, Pending& pending, std::string_view key, std::string_view value) {
  if (key == "allowAllFiles") return ParseBoolInto(value, cfg.allowAllFiles);
  if (key == "allowCleartextPasswords") return ParseBoolInto(value, cfg.allowCleartextPasswords);
  if (key == "allowFallbackToPlaintext") return ParseBoolInto(value, cfg.allowFallbackToPlaintext);
  if (key == "allowNativePasswords") return ParseBoolInto(value, cfg.allowNativePasswords);
  if (key == "allowOldPasswords") return ParseBoolInto(value, cfg.allowOldPasswords);
  if (key == "checkConnLiveness") return ParseBoolInto(value, cfg.checkConnLiveness);
  if (key == "clientFoundRows") return ParseBoolInto(value, cfg.clientFoundRows);
  if (key == "collation") {
    // Kept undecoded, and set even when empty, which differs from leaving the option out.
    cfg.collation = std::string(value);
    return {};
  }
  if (key == "columnsWithAlias") return ParseBoolInto(value, cfg.columnsWithAlias);
  if (key == "compress") return Err("compression not implemented yet");
  if (key == "connectionAttributes") {
    // The whole value is decoded before it is split, so an escaped comma (%2C) separates items
    // just like a plain one.
    auto decoded = Unescape(value, true);
    if (!decoded) return Errf("invalid connectionAttributes value: {}", decoded.error().message);
    // A second connectionAttributes option replaces the whole list instead of adding to it.
    cfg.connectionAttributes.clear();
    std::string_view rest = *decoded;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Only the first ":" splits, so "k:v:w" gives "k" the value "v:w". An item with no ":" is
      // dropped.
      if (size_t colon = item.find(':'); colon != std::string_view::npos) {
        std::string name(item.substr(0, colon));
        std::string val(item.substr(colon + 1));
        bool replaced = false;
        // A repeated name takes the new value but keeps its first place in the list.
        for (auto& kv : cfg.connectionAttributes) {
          if (kv.first == name) {
            kv.second = val;
            replaced = true;
          }
        }
        if (!replaced) cfg.connectionAttributes.emplace_back(std::move(name), std::move(val));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return {};
  }
  if (key == "interpolateParams") return ParseBoolInto(value, cfg.interpolateParams);
  if (key == "loc") {
    auto decoded = Unescape(value, true);
    ZELVORA_TRY(decoded);
    if (auto st = LoadLocation(*decoded); !st) return st;
    cfg.loc = *decoded;
    return {};
  }
  if (key == "maxAllowedPacket") {
    auto n = text::ParseInt64(value);
    // Text that is no number and a number too large for 64 bits get different messages. Zero and
    // negative numbers are accepted.
    if (!n && n.error() == text::IntError::kSyntax) return Errf("invalid integer {}", text::Quote(value));
    if (!n) return Errf("integer {} out of range", text::Quote(value));
    cfg.maxAllowedPacket = *n;
    return {};
  }
  if (key == "multiStatements") return ParseBoolInto(value, cfg.multiStatements);
  if (key == "parseTime") return ParseBoolInto(value, cfg.parseTime);
  if (key == "readTimeout") {
    auto d = text::ParseDuration(value);
    ZELVORA_TRY(d);
    cfg.readTimeout = *d;
    return {};
  }
  if (key == "rejectReadOnly") return ParseBoolInto(value, cfg.rejectReadOnly);
  if (key == "serverPubKey") {
    auto decoded = Unescape(value, true);
    if (!decoded) return Errf("invalid value for server pub key name: {}", decoded.error().message);
    cfg.serverPubKey = std::move(*decoded);
    return {};
  }
  if (key == "strict") return Err("strict mode has been removed; the strict option is not supported");
  if (key == "timeTruncate") {
    auto d = text::ParseDuration(value);
    if (!d) return Errf("invalid timeTruncate value: {}, error: {}", value, d.error().message);
    cfg.timeTruncate = *d;
    return {};
  }
  if (key == "timeout") {
    auto d = text::ParseDuration(value);
    ZELVORA_TRY(d);
    cfg.timeout = *d;
    return {};
  }
  if (key == "tls") {
    // Clears what an earlier tls option left, so the last one alone decides:
    // "tls=custom&tls=preferred" is accepted.
    pending.tlsName.reset();
    cfg.tls = TLSMode::kOff;
    if (auto b = text::ParseBool(value, kBoolWords)) {
      cfg.tls = *b ? TLSMode::kVerify : TLSMode::kOff;
      return {};
    }
    std::string lower = text::ToLowerASCII(value);
    if (lower == "skip-verify") {
      cfg.tls = TLSMode::kSkipVerify;
      return {};
    }
    if (lower == "preferred") {
      cfg.tls = TLSMode::kPreferred;
      return {};
    }
    auto decoded = Unescape(value, true);
    if (!decoded) return Errf("invalid value for TLS config name: {}", decoded.error().message);
    // No named TLS configurations exist; the name is refused once the
    // address checks, which come first, have passed.
    pending.tlsName = std::move(*decoded);
    return {};
  }
  if (key == "writeTimeout") {
    auto d = text::ParseDuration(value);
    ZELVORA_TRY(d);
    cfg.writeTimeout = *d;
    return {};
  }
  auto decoded = Unescape(value, true);
  ZELVORA_TRY(decoded);
  // The value is decoded but the name is kept as written; a later option of the same name wins.
  cfg.params[std::string(key)] = std::move(*decoded);
  return {};
}

// Collations refused together with interpolateParams. In character sets such as gbk and sjis the
// second byte of a character can equal the backslash, which makes escaping quotes on the client
// unreliable.
constexpr std::string_view kUnsafeCollations[] = {
    "big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci",     "big5_bin",    "gb2312_bin",
    "gbk_bin",         "sjis_bin",         "cp932_japanese_ci",  "cp932_bin",   "gb18030_chinese_ci",
    "gb18030_bin",     "gb18030_unicode_520_ci",
};

// A TCP address without a usable port gets the default one. A bracketed
// literal ("[::1]") only lacks the port; a bare one ("::1") is bracketed first.
std::string WithDefaultPort(const std::string& addr) {
  // An address that already splits is kept, even with an empty port: "h:" stays "h:".
  if (url::SplitHostPort(addr)) return addr;
  // Accepts brackets only as the first and last characters: in "[::1]" the next bracket after the
  // first is at 4, the last index.
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']' &&
      addr.find_first_of("[]", 1) == addr.size() - 1) {
    return addr + ":3306";
  }
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:3306";
  return addr + ":3306";
}

// Completes and checks cfg once all options are known. The order of the steps decides which error
// is reported when several apply.
Status Normalize(Config& cfg, const Pending& pending) {
  if (cfg.interpolateParams && cfg.collation) {
    for (auto unsafe : kUnsafeCollations) {
      if (*cfg.collation == unsafe) return Err("invalid DSN: interpolateParams can not be used with unsafe collations");
    }
  }
  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.addr.empty()) {
    if (cfg.net == "tcp") {
      cfg.addr = "127.0.0.1:3306";
    } else if (cfg.net == "unix") {
      cfg.addr = "/tmp/mysql.sock";
    } else {
      // Only tcp and unix have a default address; other networks must bring their own.
      return Err("default addr for network '" + cfg.net + "' unknown");
    }
  } else if (cfg.net == "tcp") {
    cfg.addr = WithDefaultPort(cfg.addr);
  }

  if (pending.tlsName) return Err("invalid value / unknown config name: " + *pending.tlsName);
  // Overrides an explicit allowFallbackToPlaintext=false, wherever that stands in the string.
  if (cfg.tls == TLSMode::kPreferred) cfg.allowFallbackToPlaintext = true;
  if (cfg.tls == TLSMode::kVerify) {
    // Needs the port added above, since the split fails without one. It also strips the brackets:
    // "[::1]:3306" gives "::1".
    if (auto hp = url::SplitHostPort(cfg.addr)) cfg.tlsServerName = hp->host;
  }

  // No key can be looked up by name, so any name that is not empty is refused.
  if (!cfg.serverPubKey.empty()) return Err("invalid value / unknown server pub key name: " + cfg.serverPubKey);
  return {};
}

}  // namespace

Result<Config> ParseDSN(std::string_view dsn) {
  Config cfg;
  Pending pending;
  // The last slash is used because passwords and socket paths may contain slashes themselves.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    // An empty string is valid and goes on to Normalize with nothing set.
    if (!dsn.empty()) return Err("invalid DSN: missing the slash separating the database name");
  } else {
    std::string_view left = dsn.substr(0, slash);
    if (!left.empty()) {
      // Credentials end at the last "@"; the user name at the first ":".
      std::string_view network = left;
      if (size_t at = left.rfind('@'); at != std::string_view::npos) {
        std::string_view creds = left.substr(0, at);
        size_t colon = creds.find(':');
        cfg.user = std::string(creds.substr(0, colon));
        if (colon != std::string_view::npos) cfg.password = std::string(creds.substr(colon + 1));
        network = left.substr(at + 1);
      }
      size_t paren = network.find('(');
      if (paren != std::string_view::npos) {
        // The network holds at least the "(" here, so back() is valid. A ")" that is not last
        // means more text follows the address, often an option value with a plain "/" that moved
        // the split.
        if (network.back() != ')') {
          if (network.find(')', paren + 1) != std::string_view::npos) {
            return Err("invalid DSN: did you forget to escape a param value?");
          }
          return Err("invalid DSN: network address not terminated (missing closing brace)");
        }
        // For "tcp(h:1)" the size is 8 and paren is 3, so 3 characters are taken from index 4:
        // "h:1".
        cfg.addr = std::string(network.substr(paren + 1, network.size() - paren - 2));
      }
      // Without a "(" the whole text is the network name. "(h)" leaves it empty, to become tcp in
      // Normalize.
      cfg.net = std::string(network.substr(0, paren));
    }

    std::string_view right = dsn.substr(slash + 1);
    size_t question = right.find('?');
    std::string_view dbName = right.substr(0, question);
    if (question != std::string_view::npos) {
      // Options come before the name is decoded, so a bad option is reported first.
      std::string_view rest = right.substr(question + 1);
      while (true) {
        size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        // Splits at the first "=", so a value may contain more of them. Items without one, empty
        // ones included, are skipped.
        if (size_t eq = item.find('='); eq != std::string_view::npos) {
          ZELVORA_TRY(ParseParam(cfg, pending, item.substr(0, eq), item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    // Decoding after the split lets a name contain "/" or "?" as %2F or %3F.
    auto decoded = Unescape(dbName, false);
    if (!decoded) return Errf("invalid dbname {}: {}", text::Quote(dbName), decoded.error().message);
    cfg.dbName = std::move(*decoded);
  }
  ZELVORA_TRY(Normalize(cfg, pending));
  return cfg;
}

}  // namespace zelvora::collectors::mysql
