#include "internal/collectors/postgres/plan.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/collectors/collector.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/fs/file.h"
#include "internal/platform/net/resolver.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/quote.h"

namespace zelvora::collectors::postgres {
namespace {

// The most a certificate, key or root file named for libpq may hold; a bundle
// of every public authority takes about 220 kB.
constexpr size_t kTLSFileBytes = size_t{1} << 20;

// Settings that steer the client and are not sent to the server.
constexpr std::string_view kClientOnly[] = {
    "host",     "port",        "password",         "sslmode",
    "sslcert",  "sslkey",      "sslrootcert",      "sslinline",
    "sslsni",   "connect_timeout", "fallback_application_name", "binary_parameters",
    "disable_prepared_binary_result", "krbsrvname", "krbspn",
};
// Sent settings that libpq takes under a keyword of its own.
constexpr std::string_view kKeywordParams[] = {"user", "dbname", "application_name", "client_encoding", "options"};

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (auto v : set) {
    if (v == s) return true;
  }
  return false;
}

// Escapes a word for the server's options string, which splits at white
// space and takes the character after a backslash literally.
void AppendOptionWord(std::string& out, std::string_view word) {
  for (char c : word) {
    if (c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') out.push_back('\\');
    out.push_back(c);
  }
}

// libpq sends no server name for a host written as an address (digits and
// dots, or anything with a colon); the name check follows the same rule, so
// it applies exactly when a name was sent.
bool IsIPAddress(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view Get(const Settings& s, std::string_view name, std::string_view fallback = {}) {
  auto it = s.find(name);
  return it == s.end() ? fallback : std::string_view(it->second);
}

Status PlanTLS(const Resolved& r, const Account& account, Plan& plan) {
  const Settings& s = r.settings;
  std::string_view mode = Get(s, "sslmode");
  if (mode.empty()) mode = "require";
  // "allow" and "prefer" would let libpq fall back to an unencrypted
  // connection, which the agent never does.
  if (mode != "require" && mode != "verify-ca" && mode != "verify-full" && mode != "disable") {
    return Errf("unsupported sslmode {}", text::Quote(mode));
  }
  plan.params.emplace_back("sslmode", mode);
  if (mode == "disable") return {};

  const bool verifying = mode != "require";
  const bool inlined = Get(s, "sslinline") == "true";
  std::string_view host = Get(s, "host");

  std::string root;
  bool rootInForce = false;
  std::string_view rootSetting = Get(s, "sslrootcert");
  if (!rootSetting.empty()) {
    if (inlined) {
      auto path = plan.files.Write(rootSetting);
      ZELVORA_TRY(path);
      root = *path;
      rootInForce = true;
    } else if (verifying || FileExists(std::string(rootSetting))) {
      root = rootSetting;  // a missing file makes libpq fail in the verifying modes
      rootInForce = true;
    }
  }
  if (root.empty() && verifying) {
    root = kSystemCABundle;  // the verifying modes without sslrootcert
    rootInForce = true;
  }
  plan.params.emplace_back("sslrootcert", root.empty() ? kNoFile : root);

  std::string cert, key;
  if (inlined) {
    std::string_view certText = Get(s, "sslcert"), keyText = Get(s, "sslkey");
    if (certText.empty() || keyText.empty()) return Err("sslinline needs a certificate in sslcert and its key in sslkey");
    auto c = plan.files.Write(certText);
    ZELVORA_TRY(c);
    auto k = plan.files.Write(keyText);
    ZELVORA_TRY(k);
    cert = *c;
    key = *k;
  } else {
    std::string home = account.home.empty() ? std::string() : account.home + "/.postgresql/";
    cert = s.count("sslcert") ? std::string(Get(s, "sslcert")) : (home.empty() ? kNoFile : home + "postgresql.crt");
    key = s.count("sslkey") ? std::string(Get(s, "sslkey")) : (home.empty() ? kNoFile : home + "postgresql.key");
    if (cert.empty()) cert = kNoFile;
    if (key.empty()) key = kNoFile;
  }
  plan.params.emplace_back("sslcert", cert);
  plan.params.emplace_back("sslkey", key);

  auto sniIt = s.find("sslsni");
  bool sni = sniIt == s.end() || sniIt->second.empty() || sniIt->second.starts_with('1') || mode == "verify-full";
  plan.params.emplace_back("sslsni", sni ? "1" : "0");
  // libpq checks the name itself only for verify-full; where a verified
  // chain is asked for and a server name is sent, the name must match too.
  if (rootInForce && mode != "verify-full" && sni && !host.empty() && !IsIPAddress(host)) {
    plan.checkName = host;
  }
  plan.params.emplace_back("sslcrl", kNoFile);
  plan.params.emplace_back("sslcrldir", kNoFile);
  return {};
}

}  // namespace

Status MakePlan(const Resolved& r, const Account& account, Plan& plan) {
  const Settings& s = r.settings;
  auto& p = plan.params;

  std::string host(Get(s, "host"));
  if (host.empty()) host = "localhost";  // an empty host means this machine, over TCP
  if (host.find(',') != std::string::npos) return Errf("invalid host {}", text::Quote(host));
  std::string_view port = Get(s, "port");
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errf("invalid port {}", text::Quote(port));
  }
  std::string_view user = Get(s, "user");
  if (user.empty()) return Err("no user name given");

  if (auto it = s.find("connect_timeout"); it != s.end()) {
    std::string_view t = it->second;
    std::string_view digits = t.starts_with('-') || t.starts_with('+') ? t.substr(1) : t;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 9) {
      return Errf("invalid connect_timeout {}", text::Quote(t));
    }
    // At most nine digits, so the value fits an int.
    auto v = static_cast<int>(text::ParseUint64(digits).value_or(0));
    plan.timeoutSeconds = t.starts_with('-') ? 0 : v;
  }

  p.emplace_back("host", host);
  p.emplace_back("port", port);
  // libpq would look a name up inside its connect step, beyond the reach of
  // any deadline; addresses and socket directories need no lookup.
  if (!r.unixSocket && !net::IsLiteral(host)) plan.lookupHost = host;
  p.emplace_back("user", user);
  if (auto it = s.find("dbname"); it != s.end()) p.emplace_back("dbname", it->second);
  if (auto it = s.find("password"); it != s.end()) p.emplace_back("password", it->second);
  if (auto it = s.find("application_name"); it != s.end()) p.emplace_back("application_name", it->second);
  p.emplace_back("client_encoding", "UTF8");
  p.emplace_back("passfile", kNoFile);
  p.emplace_back("gssencmode", "disable");
  p.emplace_back("channel_binding", "disable");
  p.emplace_back("target_session_attrs", "any");
  // Bounds unacknowledged data, and libpq's cancel request inherits it.
  p.emplace_back("tcp_user_timeout", std::to_string(bounds::kTCPUserTimeout.count()));

  // Run-time parameters without a libpq keyword travel as "-c name=value"
  // after the operator's own options, so that they win as they would as
  // parameters of the start-up message.
  std::string options(Get(s, "options"));
  for (const auto& [name, value] : s) {
    if (OneOf(name, kClientOnly) || OneOf(name, kKeywordParams)) continue;
    if (!options.empty()) options.push_back(' ');
    options += "-c ";
    AppendOptionWord(options, name);
    options.push_back('=');
    AppendOptionWord(options, value);
  }
  p.emplace_back("options", options);

  if (r.unixSocket) {
    p.emplace_back("sslmode", "disable");
    return {};
  }
  return PlanTLS(r, account, plan);
}

Status CheckNamedFiles(const Plan& plan) {
  const auto& inlined = plan.files.Paths();
  for (const auto& [key, path] : plan.params) {
    if (key != "sslrootcert" && key != "sslcert" && key != "sslkey") continue;
    // Paths of our own: nothing there, the system bundle, or our sealed
    // memory files.
    if (path == kNoFile || path == kSystemCABundle || std::find(inlined.begin(), inlined.end(), path) != inlined.end()) {
      continue;
    }
    auto checked = fs::CheckRegularFile(path, kTLSFileBytes);
    // A missing file stays libpq's to judge: ignored, or a failed connect in
    // the verifying modes and for a key beside a certificate.
    if (!checked && checked.error().kind != fs::ReadFailure::Kind::kMissing) {
      return Errf(ErrorKind::kInvalidInput, "{}: {}", key, checked.error().reason);
    }
  }
  return {};
}

Status CheckConnectionFiles(std::string_view connection, const Environment& env, const Account& account) {
  // A string that cannot be resolved names no file yet; it fails at every
  // connection attempt, as it always did.
  auto resolved = Resolve(connection, env, account);
  if (!resolved) return {};
  Plan plan;
  if (!MakePlan(*resolved, account, plan)) return {};
  return CheckNamedFiles(plan);
}

Status DialAddresses(Plan& plan, const std::vector<std::string>& addresses) {
  std::vector<std::string_view> unique;
  for (const auto& a : addresses) {
    if (!a.empty() && std::find(unique.begin(), unique.end(), a) == unique.end()) unique.emplace_back(a);
  }
  if (unique.empty()) return Errf("lookup {}: no usable address", plan.lookupHost);
  std::string hosts, addrs;
  for (size_t i = 0; i < unique.size(); i++) {
    if (i > 0) {
      hosts.push_back(',');
      addrs.push_back(',');
    }
    hosts += plan.lookupHost;
    addrs += unique[i];
  }
  for (auto& [key, value] : plan.params) {
    if (key == "host") value = hosts;
  }
  plan.params.emplace_back("hostaddr", addrs);
  return {};
}

}  // namespace zelvora::collectors::postgres
