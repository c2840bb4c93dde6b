/*
 * Builds the final connection settings from built-in defaults, environment variables, the
 * connection string and, for a password still lacking, the password file. Resolve drives it: it
 * lays the first three over each other in one Settings map, then checks and completes the result.
 * A URL is first rewritten as key/value text, so both spellings go through one parser, and the
 * rewrite's quoting must match what that parser undoes. Environment and account are captured
 * beforehand and passed in as values. The password file comes last because its lines are matched
 * against the settled host, port, database and user.
 */
#include "internal/collectors/postgres/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/platform/fs/file.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/percent.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/space.h"
#include "internal/platform/text/utf8.h"

namespace zelvora::collectors::postgres {
namespace {

// The most a password file may hold; one line per server, a few lines in all.
constexpr size_t kPasswordFileBytes = size_t{1} << 20;

// Pairs a variable with the setting its value is stored under.
struct EnvSetting {
  std::string_view var;
  std::string_view setting;
};

// Variables that set a setting, in the order they are applied.
constexpr EnvSetting kEnvSettings[] = {
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "dbname"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGOPTIONS", "options"},
    {"PGAPPNAME", "application_name"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLSNI", "sslsni"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGCLIENTENCODING", "client_encoding"},
    {"PGDATESTYLE", "datestyle"},
    {"PGTZ", "timezone"},
    {"PGGEQO", "geqo"},
};

// Variables whose meaning the agent does not support; while one is present no
// connection is made rather than one made with a setting silently ignored.
constexpr std::string_view kRefusedVars[] = {
    "PGHOSTADDR", "PGSERVICE",      "PGSERVICEFILE", "PGREALM",  "PGREQUIRESSL",  "PGSSLCRL",
    "PGREQUIREPEER", "PGKRBSRVNAME", "PGGSSLIB",     "PGSYSCONFDIR", "PGLOCALEDIR",
};

// Variables that are not settings themselves: the first two locate the password file, the last is
// a fallback user name. FromProcess captures just the names in these three tables, so a variable
// missing from them looks unset to Resolve.
constexpr std::string_view kOtherVars[] = {"PGPASSFILE", "HOME", "USER"};

// Serves both as the default host and as the host name a password-file line may carry to match a
// local connection.
constexpr std::string_view kLoopbackHost = "localhost";

// Byte length of the white-space character at s[i], or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) { return text::SpaceAtStart(s.substr(i)); }

// Byte length of the character at s[i]; a stray byte counts as one.
size_t CharAt(std::string_view s, size_t i) {
  // At least 1 in every case, so a loop that steps by this value makes progress even on bytes that
  // do not decode.
  size_t width = text::DecodeUTF8(s.substr(i)).width;
  return width > 0 ? width : 1;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Judges the text before decoding, so "%" passes here and DecodePart checks the escapes. "@"
// passes because the caller splits at the last one. Bytes beyond ASCII are refused unless
// percent-encoded, unlike in a host name.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

// A registered name: unreserved characters, sub-delimiters, percent escapes,
// and bytes beyond ASCII (internationalised names written raw).
bool ValidRegName(std::string_view s) {
  for (char c : s) {
    // Where char is signed, such a byte is negative; without the cast the comparison would not see
    // it as 0x80 or more.
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%') return false;
  }
  return true;
}

// True for empty text too, so "db:" is accepted; the empty port is then left out of the rewrite
// and the port set earlier stands.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Backslash and quote are the two characters ParseKeyValue treats specially inside quotes, so
// escaping them is enough for a value to come back unchanged: it's becomes 'it\'s'.
std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// `what` names the part in the message and also selects the message: the password's caller must
// pass exactly "password", or the raw text would be quoted in the error.
Result<std::string> DecodePart(std::string_view part, std::string_view what) {
  auto d = text::PercentDecode(part);
  if (!d) {
    // The password is never echoed: masking cannot find it reliably in a
    // string that is malformed to begin with.
    if (what == "password") return Err("invalid URL escape in password");
    return Errf("invalid URL escape in {}: {}", what, text::Quote(part));
  }
  return *d;
}

// A setting with an empty value counts as present: password='' in the connection string keeps the
// password file from being consulted.
bool HasSetting(const Settings& s, std::string_view name) { return s.find(name) != s.end(); }

std::string_view SettingOr(const Settings& s, std::string_view name, std::string_view fallback) {
  auto it = s.find(name);
  return it == s.end() ? fallback : std::string_view(it->second);
}

// Splits one password-file line at unescaped colons, undoing the escapes.
std::vector<std::string> PasswordFields(std::string_view line) {
  // Starts with one field, so n unescaped colons give n + 1 fields. For example a\:b:5432 gives
  // "a:b" and "5432". A lone backslash at the end of the line is kept as it is.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[++i]);
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace

// Keeps "unset" (nullopt) apart from "set to nothing" (an empty view); Resolve treats the two
// differently. The view points into `vars` and holds as long as that entry does.
std::optional<std::string_view> Environment::Get(std::string_view name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return std::string_view(it->second);
}

Environment Environment::FromProcess() {
  Environment env;
  auto take = [&](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise. The value is copied
    // at once, because a later change to the environment may invalidate the pointer.
    std::string n(name);
    if (const char* v = std::getenv(n.c_str())) env.vars[n] = v;
  };
  for (const auto& e : kEnvSettings) take(e.var);
  for (auto v : kRefusedVars) take(v);
  for (auto v : kOtherVars) take(v);
  return env;
}

// Looks up the real user id. When the lookup fails, the fields are left as they were constructed,
// and Resolve turns to USER for the name.
Account Account::Current() {
  Account a;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing entry is reported as success with `found` null, so both are tested. The strings
  // found point into `buf` and must be copied before it goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    if (found->pw_name) a.name = found->pw_name;
    if (found->pw_dir) a.home = found->pw_dir;
  }
  return a;
}

bool IsURLForm(std::string_view s) { return s.starts_with("postgres://") || s.starts_with("postgresql://"); }

Result<std::string> URLToKeyValue(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (!IsURLForm(url) || schemeEnd == std::string_view::npos) return Err("not a postgres:// URL");
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Err("invalid control character in URL");
  }
  std::string_view rest = url.substr(schemeEnd + 3);

  // The fragment is cut first, then the query, then the path: a "?" after "#" belongs to the
  // fragment, and a "/" inside the query must not start the path. The fragment is checked for bad
  // escapes and then dropped.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!text::PercentDecode(rest.substr(hash + 1))) return Err("invalid URL escape in fragment");
    rest = rest.substr(0, hash);
  }
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::vector<std::string> items;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) items.push_back(std::string(name) + "=" + QuoteValue(value));
  };

  std::string_view hostport = authority;
  // Split at the last "@" and then at the first ":", both before decoding: "bob:a:b@db" gives user
  // "bob" and password "a:b", and an escaped %3A in the user name does not split it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (!ValidUserinfo(userinfo)) return Err("invalid userinfo");
    size_t colon = userinfo.find(':');
    auto user = DecodePart(userinfo.substr(0, colon), "user");
    ZELVORA_TRY(user);
    add("user", *user);
    if (colon != std::string_view::npos) {
      auto password = DecodePart(userinfo.substr(colon + 1), "password");
      ZELVORA_TRY(password);
      add("password", *password);
    }
  }

  std::string_view rawHost = hostport;
  std::string_view port;
  std::string host;
  // Brackets keep an address's own colons apart from the port's: "[::1]:5433" gives host "::1" and
  // port "5433". Anything after the "]" other than a colon and digits is refused.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Err("missing ']' in host");
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !AllDigits(after.substr(1))) return Errf("invalid port {} after host", text::Quote(after));
      port = after.substr(1);
    }
    auto literal = DecodePart(hostport.substr(1, close - 1), "host");
    ZELVORA_TRY(literal);
    host = *literal;  // the address without its brackets
  } else {
    if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      rawHost = hostport.substr(0, colon);
      if (!AllDigits(port)) return Errf("invalid port {} after host", text::Quote(hostport.substr(colon)));
    }
    // An address with several colons and no brackets fails here or at the port check: "::1" splits
    // into host ":" and port "1", and ":" is not allowed in a name.
    if (!ValidRegName(rawHost)) return Errf("invalid character in host name {}", text::Quote(rawHost));
    // Decoding can bring in a leading slash: "%2Ftmp" becomes "/tmp", which Resolve takes for a
    // Unix socket directory.
    auto decoded = DecodePart(rawHost, "host");
    ZELVORA_TRY(decoded);
    host = *decoded;
  }
  add("host", host);
  add("port", port);

  if (!path.empty()) {
    auto decoded = DecodePart(path, "path");
    ZELVORA_TRY(decoded);
    // The path starts at its slash, so there is a first character to drop. A bare "/" leaves an
    // empty name, which `add` skips.
    add("dbname", std::string_view(*decoded).substr(1));
  }

  // Query parameters as form values: items with a ";" or a bad escape are
  // dropped rather than failing the string; a name keeps its first value.
  std::vector<std::pair<std::string, std::string>> params;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view item = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    size_t eq = item.find('=');
    auto name = text::PercentDecode(item.substr(0, eq), true);
    // A parameter without "=" gets an empty value. It still counts as the first one of its name,
    // so in "a&a=1" the second is ignored and nothing is written for "a".
    auto value = text::PercentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (!name || !value) continue;
    // The rewrite puts the name unquoted into key/value text, where a blank,
    // "=", a quote or a backslash would let one parameter set others (an
    // sslmode hidden in a name overriding the real one), and an empty name
    // would leave a bare "=". No setting is named like that, so such a name
    // refuses the string.
    if (name->empty()) return Errf("invalid URL parameter name {}", text::Quote(*name));
    for (size_t i = 0; i < name->size(); i += CharAt(*name, i)) {
      char c = (*name)[i];
      if (SpaceAt(*name, i) > 0 || c == '=' || c == '\'' || c == '\\') {
        return Errf("invalid URL parameter name {}", text::Quote(*name));
      }
    }
    bool seen = std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == *name; });
    if (!seen) params.emplace_back(std::move(*name), std::move(*value));
  }
  for (const auto& [name, value] : params) add(name, value);

  // Makes the text independent of the order in which differently named parameters were written.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& it : items) {
    if (!out.empty()) out.push_back(' ');
    out += it;
  }
  return out;
}

// Reads name = value pairs parted by white space, which may also surround the "=". Values may be
// quoted, and a backslash takes the next character literally: password='a b\'c' gives a b'c. Empty
// text gives an empty map.
Result<Settings> ParseKeyValue(std::string_view text) {
  Settings out;
  size_t i = 0;
  const size_t n = text.size();
  auto skipSpace = [&] {
    while (i < n) {
      size_t len = SpaceAt(text, i);
      if (len == 0) break;
      i += len;
    }
  };
  for (;;) {
    skipSpace();
    if (i == n) break;

    size_t start = i;
    while (i < n && text[i] != '=' && SpaceAt(text, i) == 0) i += CharAt(text, i);
    std::string name(text.substr(start, i - start));
    if (name.empty()) return Err("missing setting name before \"=\"");
    skipSpace();
    if (i == n || text[i] != '=') return Errf("missing \"=\" after {} in connection info string", text::Quote(name));
    i++;
    // Because blanks after "=" are skipped, "a= b=c" gives "a" the value "b=c"; an empty value
    // before another setting has to be written ''.
    skipSpace();

    std::string value;
    if (i < n && text[i] == '\'') {
      i++;
      bool closed = false;
      while (i < n) {
        char c = text[i];
        if (c == '\\') {
          // A backslash as the last character leaves `closed` false, so it ends in the
          // unterminated-string error below.
          if (++i == n) break;
          size_t len = CharAt(text, i);
          value.append(text.substr(i, len));
          i += len;
        } else if (c == '\'') {
          i++;
          closed = true;
          break;
        } else {
          value.push_back(c);
          i++;
        }
      }
      // Names the setting and leaves the value out, since that may be a password.
      if (!closed) return Errf("unterminated quoted string in connection info string at {}", text::Quote(name));
    } else {
      // Without an opening quote the value runs to the next white space, and a quote or "=" inside
      // it is an ordinary character.
      while (i < n && SpaceAt(text, i) == 0) {
        char c = text[i];
        if (c == '\\') {
          if (++i == n) return Errf("missing character after backslash in value of {}", text::Quote(name));
          size_t len = CharAt(text, i);
          value.append(text.substr(i, len));
          i += len;
        } else {
          value.push_back(c);
          i++;
        }
      }
    }
    // A repeated name keeps its last value, whereas a repeated URL parameter keeps its first.
    out[std::move(name)] = std::move(value);
  }
  return out;
}

// Precedence rises from the defaults through the environment to the connection string. What
// follows depends on that order: the fallbacks fill just what none of the three gave, and the
// checks see the value that won.
Result<Resolved> Resolve(std::string_view connection, const Environment& env, const Account& account) {
  Resolved r;
  Settings& s = r.settings;
  s["host"] = std::string(kLoopbackHost);
  s["port"] = "5432";
  s["extra_float_digits"] = "2";

  // Presence alone is refused, even with an empty value and whatever the connection string says.
  for (auto var : kRefusedVars) {
    if (env.Get(var)) return Errf("setting {} not supported", var);
  }
  for (const auto& e : kEnvSettings) {
    if (auto v = env.Get(e.var)) s[std::string(e.setting)] = std::string(*v);
  }

  // `connection` is pointed at this string below, so it has to live until ParseKeyValue is done.
  std::string rewritten;
  if (IsURLForm(connection)) {
    auto kv = URLToKeyValue(connection);
    ZELVORA_TRY(kv);
    rewritten = std::move(*kv);
    connection = rewritten;
  }
  auto given = ParseKeyValue(connection);
  ZELVORA_TRY(given);
  for (auto& [k, v] : *given) s[k] = std::move(v);

  if (!HasSetting(s, "application_name")) {
    if (auto it = s.find("fallback_application_name"); it != s.end()) s["application_name"] = it->second;
  }

  if (auto it = s.find("client_encoding"); it != s.end()) {
    std::string folded;
    // Compared by letters and digits alone, without case: "UTF-8" folds to "utf8" and passes,
    // "LATIN1" is refused. Accepted spellings are then replaced by the single form "UTF8".
    for (char c : it->second) {
      if (IsAlnum(c)) folded.push_back(text::ToLowerASCII(c));
    }
    if (folded != "utf8" && folded != "unicode") {
      return Errf("unsupported client_encoding {}: must be absent or UTF8", text::Quote(it->second));
    }
  }
  s["client_encoding"] = "UTF8";

  if (auto it = s.find("datestyle"); it != s.end()) {
    // An exact comparison: "ISO,MDY" without the blank is refused.
    if (it->second != "ISO, MDY") return Errf("setting datestyle must be absent or ISO, MDY (got {})", text::Quote(it->second));
  } else {
    s["datestyle"] = "ISO, MDY";
  }

  if (!HasSetting(s, "user")) {
    if (!account.name.empty()) {
      s["user"] = account.name;
    } else if (auto u = env.Get("USER"); u && !u->empty()) {
      s["user"] = std::string(*u);
    } else {
      return Err("user name not given and the current account has none");
    }
  }

  // Held by reference while "sslmode" may be inserted below, so Settings must be a map whose
  // elements stay in place on insertion.
  const std::string& host = s["host"];
  if (host.starts_with('/')) {
    r.unixSocket = true;
    // Host "/tmp" with port "5432" gives "/tmp/.s.PGSQL.5432". PostgreSQL does not use TLS over
    // Unix sockets, so a given sslmode is overridden.
    r.socketPath = host + "/.s.PGSQL." + s["port"];
    s["sslmode"] = "disable";
  }

  for (std::string_view name : {"disable_prepared_binary_result", "binary_parameters"}) {
    auto it = s.find(name);
    if (it != s.end() && it->second != "yes" && it->second != "no") {
      return Errf("setting {} must be yes or no, not {}", name, text::Quote(it->second));
    }
  }

  if (!HasSetting(s, "password")) {
    // Finding no file or no matching line is not an error: the password simply stays unset.
    if (auto path = PasswordFilePath(env, account)) {
      // For a socket the host is a directory path and may be empty otherwise, so a line for
      // "localhost" is let match as well.
      bool local = r.unixSocket || host.empty();
      if (auto pw = LookupPassword(*path, host, s["port"], SettingOr(s, "dbname", ""), s["user"], local)) {
        s["password"] = std::move(*pw);
      }
    }
  }
  return r;
}

// Takes the first source that is not empty, without checking that the file exists; an empty
// variable counts as unset here.
std::optional<std::string> PasswordFilePath(const Environment& env, const Account& account) {
  if (auto p = env.Get("PGPASSFILE"); p && !p->empty()) return std::string(*p);
  if (auto h = env.Get("HOME"); h && !h->empty()) return std::string(*h) + "/.pgpass";
  if (!account.home.empty()) return account.home + "/.pgpass";
  return std::nullopt;
}

// Returns the password of the first line that matches, so a specific line must stand before a
// wildcard one. An unreadable file, an unsuitable mode and no match all give nullopt.
std::optional<std::string> LookupPassword(const std::string& path, std::string_view host, std::string_view port,
                                          std::string_view dbname, std::string_view user, bool local) {
  // Only a small regular file is read, through a descriptor opened without
  // waiting (a FIFO in its place cannot hold the open); the mode judged is
  // that of the file read.
  fs::FileFacts facts;
  auto read = fs::ReadRegularFile(path, kPasswordFileBytes, &facts);
  // The mask covers the owner's execute bit, the group's read and write, and everything for
  // others: 0600 passes, while 0640 leaves 0040 and the file is ignored.
  if (!read || (facts.mode & 0167) != 0) return std::nullopt;
  const std::string& content = *read;

  auto matches = [](std::string_view field, std::string_view want) { return field == "*" || field == want; };
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines may end in CR LF; without this the CR would become part of the password.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto f = PasswordFields(line);
    // A colon within a password must be written "\:"; unescaped it makes a sixth field and the
    // line is skipped.
    if (f.size() != 5) continue;
    bool hostOK = matches(f[0], host) || (local && f[0] == kLoopbackHost);
    if (hostOK && matches(f[1], port) && matches(f[2], dbname) && matches(f[3], user)) return f[4];
  }
  return std::nullopt;
}

}  // namespace zelvora::collectors::postgres
