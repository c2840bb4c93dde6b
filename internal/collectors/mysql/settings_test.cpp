#include "internal/collectors/mysql/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/text/quote.h"

namespace zelvora::collectors::mysql {
namespace {

// Every field the connections read, in one line, so a failed comparison
// shows exactly which differs.
std::string Describe(const Settings& s) {
  // A new Settings field has to be added here too, or the table passes whatever its value is. An
  // absent setupError prints as a bare dash. cfg is left out; the loop checks its address
  // separately.
  std::string out = fmt::format(
      "error={} protocol={} host={} port={} socket={} charset={} collate={} auth={} session={} label={} "
      "to.host={} to.port={} to.socket={} to.verified={} to.authorities={} lookedUp={}",
      s.setupError ? text::Quote(*s.setupError) : "-", s.protocol, text::Quote(s.host), s.port,
      text::Quote(s.socketPath), text::Quote(s.charsetName), text::Quote(s.collationStatement),
      text::Quote(s.restrictedAuth), text::Quote(s.sessionStatement), text::Quote(s.sessionLabel),
      text::Quote(s.to.host), s.to.port, text::Quote(s.to.socketPath), text::Quote(s.to.verifiedName),
      text::Quote(s.to.authorities), s.lookedUp);
  // One entry per element, in order, so a swapped or extra element shows: the list utf8mb4, latin1
  // and an empty name adds three entries, an empty list none.
  for (const auto& cs : s.charsets) out += fmt::format(" charsets+={}", text::Quote(cs));
  return out;
}

// What a Config with only its network and address set makes: TCP to
// 127.0.0.1:3306, the default collation's character set, the default
// authentication methods with the native one allowed.
Settings Defaults() {
  // Fields not set here, such as socketPath and collationStatement, keep the values Settings
  // starts with, and MakeSettings must leave them so for a plain Config.
  Settings s;
  s.protocol = MYSQL_PROTOCOL_TCP;
  s.host = "127.0.0.1";
  s.port = 3306;
  s.charsetName = "utf8mb4";
  // Order counts, since the list is compared as one string: refusing native passwords drops the
  // last entry, and the optional methods are appended after it.
  s.restrictedAuth = "caching_sha2_password,sha256_password,client_ed25519,mysql_native_password";
  // The destination is held twice, at the top level and in `to`, so cases that change it set both.
  s.to.host = "127.0.0.1";
  s.to.port = 3306;
  return s;
}

// A connection that cannot be dialled: nothing of the destination is set.
void Undialled(Settings& s, std::string error) {
  // The protocol, character set and authentication list keep their defaults, even for the unknown
  // network udp: a bad address does not stop the other settings from being worked out.
  s.setupError = std::move(error);
  s.host.clear();
  s.port = 0;
  s.to.host.clear();
  s.to.port = 0;
}

TEST(MySQLSettingsTest, WorksOutEachConnectionsSettingsOnceFromTheConfig) {
  struct Case {
    std::string name;
    std::function<void(Config&)> config;  // applied to a Config for tcp 127.0.0.1:3306
    std::function<void(Settings&)> want;  // applied to Defaults()
  };
  // A valid port lies between 1 and 65535: one case dials port 1, others expect 0 and 65536 to be
  // refused. "db" lacks a port while "db:" has an empty one, and the two give different errors.
  // With a bad address and a bad collation together, the address error is reported, yet
  // charsetName is still empty.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, [](Settings&) {}},
      // Where to connect.
      {"a host name is looked up by the library", [](Config& c) { c.addr = "db.example:3307"; },
       [](Settings& s) { s.host = s.to.host = "db.example", s.port = s.to.port = 3307, s.lookedUp = true; }},
      {"an IPv6 literal loses its brackets and is not looked up", [](Config& c) { c.net = "tcp6", c.addr = "[::1]:3306"; },
       [](Settings& s) { s.host = s.to.host = "::1"; }},
      {"tcp4 dials as TCP", [](Config& c) { c.net = "tcp4", c.addr = "10.0.0.1:1"; },
       [](Settings& s) { s.host = s.to.host = "10.0.0.1", s.port = s.to.port = 1; }},
      {"an empty host is this machine", [](Config& c) { c.addr = ":3306"; }, [](Settings&) {}},
      {"a Unix socket", [](Config& c) { c.net = "unix", c.addr = "/run/mysqld/mysqld.sock"; },
       [](Settings& s) {
         s.protocol = MYSQL_PROTOCOL_SOCKET;
         // Defaults filled in a host and port, which mean nothing for a socket, so they must be
         // emptied again.
         s.host = s.to.host = "";
         s.port = s.to.port = 0;
         s.socketPath = s.to.socketPath = "/run/mysqld/mysqld.sock";
       }},
      {"missing port", [](Config& c) { c.addr = "db"; },
       [](Settings& s) { Undialled(s, "dial tcp db: missing port in address"); }},
      {"empty port", [](Config& c) { c.addr = "db:"; },
       [](Settings& s) { Undialled(s, "dial tcp db:: invalid port \"\""); }},
      {"port 0", [](Config& c) { c.addr = "db:0"; },
       [](Settings& s) { Undialled(s, "dial tcp db:0: invalid port \"0\""); }},
      {"port above 65535", [](Config& c) { c.addr = "db:65536"; },
       [](Settings& s) { Undialled(s, "dial tcp db:65536: invalid port \"65536\""); }},
      {"port not a number", [](Config& c) { c.addr = "db:x1"; },
       [](Settings& s) { Undialled(s, "dial tcp db:x1: invalid port \"x1\""); }},
      {"unknown network", [](Config& c) { c.net = "udp", c.addr = "db:1"; },
       [](Settings& s) { Undialled(s, "dial udp: unknown network udp"); }},
      // Character set and collation.
      {"a set's default collation needs no statement", [](Config& c) { c.collation = "latin1_swedish_ci"; },
       [](Settings& s) { s.charsetName = "latin1"; }},
      {"another collation is set after login", [](Config& c) { c.collation = "utf8mb4_unicode_ci"; },
       [](Settings& s) { s.collationStatement = "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci"; }},
      {"unknown collation", [](Config& c) { c.collation = "klingon_ci"; },
       [](Settings& s) { s.setupError = "unknown collation: \"klingon_ci\"", s.charsetName.clear(); }},
      {"empty collation", [](Config& c) { c.collation = ""; },
       [](Settings& s) { s.setupError = "unknown collation: \"\"", s.charsetName.clear(); }},
      {"the network's error comes first", [](Config& c) { c.addr = "db", c.collation = "klingon_ci"; },
       [](Settings& s) { Undialled(s, "dial tcp db: missing port in address"), s.charsetName.clear(); }},
      // Authentication methods.
      {"native passwords refused", [](Config& c) { c.allowNativePasswords = false; },
       [](Settings& s) { s.restrictedAuth = "caching_sha2_password,sha256_password,client_ed25519"; }},
      {"every optional method", [](Config& c) { c.allowCleartextPasswords = c.allowOldPasswords = true; },
       [](Settings& s) { s.restrictedAuth += ",mysql_clear_password,mysql_old_password"; }},
      // Session statements from the options the parser leaves alone.
      {"charset list, tried in order", [](Config& c) { c.params["charset"] = "utf8mb4,latin1,"; },
       [](Settings& s) { s.charsets = {"utf8mb4", "latin1", ""}; }},
      {"one system variable", [](Config& c) { c.params["sql_mode"] = "'ANSI'"; },
       [](Settings& s) { s.sessionStatement = "SET sql_mode = 'ANSI'", s.sessionLabel = "system variable sql_mode"; }},
      {"several system variables name no value", [](Config& c) {
         // The names go in as wait_timeout, charset, autocommit, but the statement must list
         // autocommit first, and charset must end up in the charsets list instead.
         c.params["wait_timeout"] = "10";
         c.params["charset"] = "utf8";
         c.params["autocommit"] = "1";
       },
       [](Settings& s) {
         s.charsets = {"utf8"};
         s.sessionStatement = "SET autocommit = 1, wait_timeout = 10";
         s.sessionLabel = "system variables autocommit, wait_timeout";
       }},
      // The name a verified certificate is checked for.
      {"verified TCP", [](Config& c) { c.tls = TLSMode::kVerify, c.addr = "db.example:3306"; },
       [](Settings& s) {
         // The certificate is checked for the host without its port: db.example:3306 gives
         // db.example.
         s.host = s.to.host = s.to.verifiedName = "db.example";
         s.to.authorities = "the system's certificate authorities";
         s.lookedUp = true;
       }},
      {"verified socket", [](Config& c) { c.tls = TLSMode::kVerify, c.net = "unix", c.addr = "/s.sock"; },
       [](Settings& s) {
         s.protocol = MYSQL_PROTOCOL_SOCKET;
         s.host = s.to.host = "";
         s.port = s.to.port = 0;
         // A socket has no host name to check, so its path is expected as the verified name.
         s.socketPath = s.to.socketPath = s.to.verifiedName = "/s.sock";
         s.to.authorities = "the system's certificate authorities";
       }},
      {"unverified TLS names nothing", [](Config& c) { c.tls = TLSMode::kSkipVerify; }, [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Config for each case keeps changes from leaking into the next. Network and address
    // are set before the case's function runs, so it can replace them.
    Config cfg;
    cfg.net = "tcp";
    cfg.addr = "127.0.0.1:3306";
    c.config(cfg);
    Settings want = Defaults();
    c.want(want);
    auto got = MakeSettings(cfg);
    // Stops the test, as the lines below dereference `got`; a mismatch there only moves on to the
    // next case. A bad address must not fail here: MakeSettings still returns Settings, with the
    // reason in setupError.
    ASSERT_TRUE(got);
    EXPECT_EQ(Describe(*got), Describe(want));
    EXPECT_EQ(got->cfg.addr, cfg.addr) << "the settings keep their Config";
  }
}

}  // namespace
}  // namespace zelvora::collectors::mysql
