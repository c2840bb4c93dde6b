#include "internal/collectors/mysql/settings.h"

#include <string_view>
#include <utility>

#include "internal/platform/net/resolver.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/url/url.h"

namespace zelvora::collectors::mysql {
namespace {

// The authentication methods the client may answer besides the optional
// ones. Others the library knows (the dialog plugin, GSSAPI) could hand the
// password over in ways no option permits, so they stay off.
constexpr std::string_view kAlwaysAllowedAuth = "caching_sha2_password,sha256_password,client_ed25519";

}  // namespace

std::shared_ptr<const Settings> MakeSettings(Config cfg) {
  auto s = std::make_shared<Settings>();

  // Where to connect. The library dials TCP and Unix sockets only; tcp4 and
  // tcp6 are dialled as TCP without pinning the address family.
  if (cfg.net == "tcp" || cfg.net == "tcp4" || cfg.net == "tcp6") {
    auto hp = url::SplitHostPort(cfg.addr);
    auto port = hp ? text::ParseUint64(hp->port) : std::nullopt;
    if (!hp) {
      s->setupError = fmt::format("dial {} {}: missing port in address", cfg.net, cfg.addr);
    } else if (!port || *port == 0 || *port > 65535) {
      s->setupError = fmt::format("dial {} {}: invalid port {}", cfg.net, cfg.addr, text::Quote(hp->port));
    } else {
      // An empty host means this machine, as for any dialer; the library
      // would read it as "use the local socket".
      s->host = hp->host.empty() ? "127.0.0.1" : hp->host;
      s->port = static_cast<unsigned int>(*port);
    }
  } else if (cfg.net == "unix") {
    s->protocol = MYSQL_PROTOCOL_SOCKET;
    s->socketPath = cfg.addr;
  } else {
    s->setupError = fmt::format("dial {}: unknown network {}", cfg.net, cfg.net);
  }

  // The login carries a character set, not a collation: the library picks
  // that set's default collation, so any other one is set after login.
  std::string collation = cfg.collation.value_or(std::string(kDefaultCollation));
  const MARIADB_CHARSET_INFO* found = nullptr;
  for (unsigned int nr = 1; nr < 2048 && !found; nr++) {
    const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(nr);
    if (cs && cs->name && collation == cs->name) found = cs;
  }
  if (!found) {
    if (!s->setupError) s->setupError = fmt::format("unknown collation: {}", text::Quote(collation));
  } else {
    s->charsetName = found->csname;
    const MARIADB_CHARSET_INFO* primary = mariadb_get_charset_by_name(found->csname);
    if (!primary || primary->nr != found->nr) {
      s->collationStatement = fmt::format("SET NAMES {} COLLATE {}", found->csname, found->name);
    }
  }

  s->restrictedAuth = std::string(kAlwaysAllowedAuth);
  if (cfg.allowNativePasswords) s->restrictedAuth += ",mysql_native_password";
  if (cfg.allowCleartextPasswords) s->restrictedAuth += ",mysql_clear_password";
  if (cfg.allowOldPasswords) s->restrictedAuth += ",mysql_old_password";

  for (const auto& [name, value] : cfg.params) {
    if (name == "charset") {
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        s->charsets.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      continue;
    }
    s->sessionStatement += s->sessionStatement.empty() ? "SET " : ", ";
    s->sessionStatement += name + " = " + value;
    s->sessionLabel += s->sessionLabel.empty() ? "" : ", ";
    s->sessionLabel += name;
  }
  if (!s->sessionLabel.empty()) {
    bool several = s->sessionLabel.find(", ") != std::string::npos;
    s->sessionLabel = (several ? "system variables " : "system variable ") + s->sessionLabel;
  }

  s->to.host = s->host;
  s->to.port = s->port;
  s->to.socketPath = s->socketPath;
  if (cfg.tls == TLSMode::kVerify) {
    // The library checks the certificate for the host it dials.
    s->to.verifiedName = s->host.empty() ? s->socketPath : s->host;
    s->to.authorities = "the system's certificate authorities";
  }
  s->lookedUp = s->protocol == MYSQL_PROTOCOL_TCP && !s->host.empty() && !net::IsLiteral(s->host);

  s->cfg = std::move(cfg);
  return s;
}

}  // namespace zelvora::collectors::mysql
