#include "internal/collectors/postgres/conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "internal/collectors/collector.h"
#include "internal/collectors/postgres/reason.h"
#include "internal/collectors/postgres/relay.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/wait.h"
#include "internal/platform/fs/file.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/quote.h"

namespace zelvora::collectors::postgres {
namespace {

using namespace std::chrono_literals;
using cancel::Clock;

// Paths handed to libpq where it must find nothing, so that it neither reads
// a password file nor falls back to files in the home directory.
constexpr const char* kNoFile = "/nonexistent/zelvora/none";
// The most a certificate, key or root file named for libpq may hold; a bundle
// of every public authority takes about 220 kB.
constexpr size_t kTLSFileBytes = size_t{1} << 20;

// What a server may send in answer to one statement, and while a connection
// is set up, before the connection is dropped. libpq bounds neither (see
// relay.h); the statements here answer with one short row each, and setting
// up takes a few kilobytes (the certificate chain, the parameters). A result
// of many small rows is bounded with it, each row costing libpq a few times
// its size on the wire.
constexpr uint64_t kAnswerBytes = uint64_t{4} << 20;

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

std::string ErrorText(PGconn* c) { return c ? OneLine(PQerrorMessage(c)) : "out of memory"; }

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

MemoryFiles::~MemoryFiles() {
  for (int fd : fds_) ::close(fd);
}

Result<std::string> MemoryFiles::Write(std::string_view content) {
  int fd = ::memfd_create("zelvora-pg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Err("cannot create a file for inline TLS material");
  fds_.push_back(fd);
  // Memory files start out open to everyone (0777).
  if (::fchmod(fd, 0600) != 0) return Err("cannot create a file for inline TLS material");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err("cannot write inline TLS material");
    done += static_cast<size_t>(n);
  }
  // From here on the text is fixed: no write through this descriptor or any
  // other opening of the file can change what libpq reads.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return Err("cannot write inline TLS material");
  }
  paths_.push_back("/proc/self/fd/" + std::to_string(fd));
  return paths_.back();
}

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

namespace {

// The server's certificate must be valid for `name`; checked as soon as the
// handshake is done, before any password goes out.
Status CheckPeerName(PGconn* c, const std::string& name, const std::string& authority) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"));
  X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  const char* why = nullptr;
  if (!cert) {
    why = "the server sent no certificate";
  } else if (X509_check_host(cert, name.data(), name.size(), 0, nullptr) != 1) {
    why = "the server's certificate does not match host name";
  }
  if (why) {
    return Errf(ErrorKind::kRefused, "certificate verification of \"{}\" against {} failed: {}", name, authority, why);
  }
  return {};
}

Stage StageOf(ConnStatusType status) {
  switch (status) {
    case CONNECTION_SSL_STARTUP:
      return Stage::kTLS;
    case CONNECTION_AWAITING_RESPONSE:
      return Stage::kAuthentication;
    case CONNECTION_AUTH_OK:
    case CONNECTION_SETENV:
    case CONNECTION_CHECK_WRITABLE:
    case CONNECTION_CONSUME:
    case CONNECTION_CHECK_TARGET:
    case CONNECTION_CHECK_STANDBY:
      return Stage::kStartup;
    default:
      return Stage::kConnecting;
  }
}

std::string WhereNow(PGconn* c) {
  auto text = [](const char* s) { return std::string_view(s ? s : ""); };
  return Where(text(PQhost(c)), text(PQhostaddr(c)), text(PQport(c)));
}

// Watches libpq's TLS session from outside, without changing it: OpenSSL
// reports every protocol message to this callback, which notes the chain's
// verify result (libpq's own message says only "certificate verify failed")
// and whether the handshake had completed, because libpq frees the session
// within the call that fails.
struct TLSWatch {
  long verifyResult = X509_V_OK;
  bool handshakeDone = false;

  static void OnMessage(int, int, int, const void*, size_t, SSL* ssl, void* arg) {
    auto* w = static_cast<TLSWatch*>(arg);
    if (!w) return;
    if (long r = SSL_get_verify_result(ssl); r != X509_V_OK) w->verifyResult = r;
    if (SSL_is_init_finished(ssl)) w->handshakeDone = true;
  }
  // Follows the session libpq uses now (a new one for each address tried).
  void Attach(PGconn* c) {
    if (auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"))) {
      SSL_set_msg_callback(ssl, OnMessage);
      SSL_set_msg_callback_arg(ssl, this);
    }
  }
  static void Detach(PGconn* c) {
    if (auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"))) {
      SSL_set_msg_callback(ssl, nullptr);
      SSL_set_msg_callback_arg(ssl, nullptr);
    }
  }
};

class PgConn : public sqlpool::Conn {
 public:
  PgConn(PGconn* c, std::unique_ptr<Relay> relay, std::shared_ptr<CancelHelper> helper)
      : conn_(c), relay_(std::move(relay)), helper_(std::move(helper)) {}
  ~PgConn() override {
    ClearResult();
    PQfinish(conn_);
    // libpq's farewell went into the pair; it goes on to the server so that
    // the server sees a proper end rather than a dropped connection.
    relay_->Flush();
  }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  Status Query(const cancel::Token& token, std::string_view statement) override {
    ClearResult();
    statement_.assign(statement);
    if (token.Cancelled()) return Errf(ErrorKind::kCancelled, "{}: {}", StatementStep(statement_), token.Reason());
    relay_->Allow(kAnswerBytes);
    if (!PQsendQuery(conn_, statement_.c_str())) return Fail();

    for (;;) {
      int f = PQflush(conn_);
      if (f == 0) break;
      if (f < 0) return Fail();
      switch (relay_->Pump(token)) {
        case Relay::Pumped::kTimeout:
          return Abandon(token);
        case Relay::Pumped::kOverLimit:
          return TooLong();
        case Relay::Pumped::kError:
        case Relay::Pumped::kMoved:
          // libpq reports a failed socket itself.
          if (!PQconsumeInput(conn_)) return Fail();
      }
    }

    PGresult* first = nullptr;
    for (;;) {
      while (!PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        if (!r) return Finish(first);
        ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
          PQclear(r);
          if (first) PQclear(first);
          broken_ = true;
          return Errf("{}: COPY statements are not supported", StatementStep(statement_));
        }
        if (!first) {
          first = r;
        } else {
          PQclear(r);  // rows of later statements in the same text are not read
        }
      }
      Relay::Pumped pumped = relay_->Pump(token);
      if (pumped == Relay::Pumped::kTimeout || pumped == Relay::Pumped::kOverLimit ||
          !PQconsumeInput(conn_)) {
        if (first) PQclear(first);
        if (pumped == Relay::Pumped::kTimeout) return Abandon(token);
        return pumped == Relay::Pumped::kOverLimit ? TooLong() : Fail();
      }
    }
  }

  Result<bool> NextRow(const cancel::Token&, std::vector<sqlpool::Value>& row) override {
    if (!result_) return false;
    if (nextRow_ >= PQntuples(result_)) {
      ClearResult();
      return false;
    }
    int cols = PQnfields(result_);
    row.resize(static_cast<size_t>(cols));
    for (int c = 0; c < cols; c++) {
      auto& v = row[static_cast<size_t>(c)];
      if (PQgetisnull(result_, nextRow_, c)) {
        v.reset();
        continue;
      }
      const char* data = PQgetvalue(result_, nextRow_, c);
      auto len = static_cast<size_t>(PQgetlength(result_, nextRow_, c));
      if (v) {
        v->assign(data, len);
      } else {
        v.emplace(data, len);
      }
    }
    nextRow_++;
    return true;
  }

  bool Reusable() const override {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  // An idle connection has nothing to say; anything readable (the server's
  // farewell before it closes, end of file), whether still at the server's
  // socket, in the relay or passed on to libpq, means it is no longer fit.
  bool Alive() override {
    if (!Reusable() || !relay_->Quiet()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  Status Finish(PGresult* first) {
    if (!first) return Errf("{}: no result from the server", StatementStep(statement_));
    switch (PQresultStatus(first)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        result_ = first;
        nextRow_ = 0;
        return {};
      default: {
        auto field = [&](int code) {
          const char* v = PQresultErrorField(first, code);
          return std::string(v ? v : "");
        };
        // Without the server's own fields the error is libpq's (a broken
        // connection, say), told by its message.
        std::string primary = field(PG_DIAG_MESSAGE_PRIMARY);
        std::string msg = primary.empty() ? OneLine(PQresultErrorMessage(first))
                                          : ServerErrorText(primary, field(PG_DIAG_MESSAGE_DETAIL),
                                                            field(PG_DIAG_MESSAGE_HINT));
        PQclear(first);
        return Errf(primary.empty() ? ErrorKind::kUnavailable : ErrorKind::kRefused, "{}: {}",
                    StatementStep(statement_), msg.empty() ? "statement failed" : msg);
      }
    }
  }

  Status Fail() {
    broken_ = true;
    return Errf(ErrorKind::kUnavailable, "{}: {}", StatementStep(statement_), ErrorText(conn_));
  }

  // The server has sent more for the statement under way than any answer
  // here can take: what it is still sending is not read, the connection
  // goes, and with it what libpq holds.
  Status TooLong() {
    broken_ = true;
    return Errf("{}: server sent more than {} bytes in answer to one statement", StatementStep(statement_),
                kAnswerBytes);
  }

  // The deadline passed with the statement under way: the server is asked to
  // stop it and the connection, its protocol state unknown, is not reused.
  Status Abandon(const cancel::Token& token) {
    broken_ = true;
    if (PGcancel* c = PQgetCancel(conn_)) helper_->Start(c);
    std::string why = token.Reason();
    return Errf(ErrorKind::kTimeout, "{}: {}", StatementStep(statement_),
                why.empty() ? std::string(cancel::EndText(cancel::End::kDeadline)) : why);
  }

  void ClearResult() {
    if (result_) PQclear(result_);
    result_ = nullptr;
    nextRow_ = 0;
  }

  PGconn* conn_;
  std::unique_ptr<Relay> relay_;  // between conn_ and the server
  std::shared_ptr<CancelHelper> helper_;
  PGresult* result_ = nullptr;
  int nextRow_ = 0;
  bool broken_ = false;
  std::string statement_;  // reused buffer for the NUL-terminated statement text
};

class PgConnector : public sqlpool::Connector {
 public:
  PgConnector(std::string connection, std::shared_ptr<const Environment> env, std::shared_ptr<CancelHelper> helper,
              std::shared_ptr<net::Resolver> resolver)
      : connection_(std::move(connection)),
        env_(std::move(env)),
        helper_(std::move(helper)),
        resolver_(resolver ? std::move(resolver) : std::make_shared<net::Resolver>()) {}

  Result<std::unique_ptr<sqlpool::Conn>> Connect(const cancel::Token& token) override {
    if (token.Cancelled()) return Err(token.Reason());
    Account account = Account::Current();
    auto resolved = Resolve(connection_, *env_, account);
    ZELVORA_TRY(resolved);
    Plan plan;
    ZELVORA_TRY(MakePlan(*resolved, account, plan));
    // Again at every attempt: a file may have been swapped for a FIFO since
    // the build, and libpq opens it blocking, beyond any deadline.
    ZELVORA_TRY(CheckNamedFiles(plan));
    cancel::Token bound = plan.timeoutSeconds > 0 ? cancel::Token::WithTimeout(token, std::chrono::seconds(plan.timeoutSeconds))
                                                  : token;
    if (!plan.lookupHost.empty()) {
      auto found = resolver_->Resolve(plan.lookupHost, Param(plan, "port"), bound);
      if (!found) return Err(found.error().message);
      std::vector<std::string> texts;
      for (const auto& a : *found) texts.push_back(a.Text());
      ZELVORA_TRY(DialAddresses(plan, texts));
    }

    std::vector<const char*> keys, values;
    for (const auto& [k, v] : plan.params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // Declared before the connection: libpq's farewell at PQfinish still
    // reaches the watch's callback.
    TLSWatch tls;
    PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
    std::unique_ptr<PGconn, void (*)(PGconn*)> guard(c, [](PGconn* p) { PQfinish(p); });
    if (!c) return Err("out of memory");
    // Server notices would otherwise go to standard error.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // Verbose messages carry the SQLSTATE of an error the server sends while
    // the connection is set up; back to the default once it is.
    PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
    const std::string authority = Authority(plan);
    ConnStatusType stage = PQstatus(c);
    auto failed = [&] {
      ConnectFailure f;
      f.message = PQerrorMessage(c);
      f.stage = StageOf(stage);
      f.certName = PQhost(c) ? PQhost(c) : "";
      f.authority = authority;
      if (tls.verifyResult != X509_V_OK) f.verifyError = X509_verify_cert_error_string(tls.verifyResult);
      f.handshakeDone = tls.handshakeDone;
      return tl::unexpected(ConnectFailureReason(f, WhereNow(c)));
    };
    auto timedOut = [&] {
      std::string why = token.Reason();
      // Only connect_timeout ended, not the caller's token.
      if (why.empty()) why = fmt::format("connect_timeout of {} s expired", plan.timeoutSeconds);
      return Errf(ErrorKind::kTimeout, "{}: {}", StageStep(StageOf(PQstatus(c)), WhereNow(c)), why);
    };
    if (PQstatus(c) == CONNECTION_BAD) return failed();

    bool nameChecked = plan.checkName.empty();
    // Set in once libpq reads from the server (see below). On a failed set-up
    // it goes before the connection, declared after its guard: the server's
    // socket closes at once and libpq's farewell goes nowhere.
    std::unique_ptr<Relay> relay;
    PostgresPollingStatusType ps = PGRES_POLLING_WRITING;
    for (;;) {
      if (!nameChecked && PQsslInUse(c)) {
        auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"));
        if (ssl && SSL_is_init_finished(ssl)) {
          ZELVORA_TRY(CheckPeerName(c, plan.checkName, authority));
          nameChecked = true;
        }
      }
      if (ps == PGRES_POLLING_OK) break;
      if (ps == PGRES_POLLING_FAILED) return failed();
      int fd = PQsocket(c);
      if (fd < 0) return failed();
      tls.Attach(c);
      // libpq gave up on an address and dialled the next one.
      if (relay && !relay->Serves(fd)) relay.reset();
      // Once libpq waits for the server's first answer on a socket, it has
      // made every check that needs the real socket (the connect's outcome,
      // the addresses) and only reads and writes from then on.
      if (!relay && ps == PGRES_POLLING_READING) {
        auto inserted = Relay::Insert(fd);
        ZELVORA_TRY(inserted);
        relay = std::move(*inserted);
        relay->Allow(kAnswerBytes);
      }
      if (relay) {
        switch (relay->Pump(bound)) {
          case Relay::Pumped::kTimeout:
            return timedOut();
          case Relay::Pumped::kOverLimit:
            return Errf("server sent more than {} bytes while the connection was set up", kAnswerBytes);
          case Relay::Pumped::kError:  // libpq reports a failed socket itself
          case Relay::Pumped::kMoved:
            break;
        }
        stage = PQstatus(c);
        ps = PQconnectPoll(c);
        continue;
      }
      // Errors and hang-ups count as ready too: libpq reports them itself.
      const auto events = static_cast<short>((ps == PGRES_POLLING_READING ? POLLIN : 0) |
                                             (ps == PGRES_POLLING_WRITING ? POLLOUT : 0));
      switch (cancel::WaitFd(fd, events, bound)) {
        case cancel::Wait::kReady:
          break;
        case cancel::Wait::kError:
          return Err("poll failed");
        case cancel::Wait::kTimeout:
        case cancel::Wait::kDeadline:
        case cancel::Wait::kCancelled:
          return timedOut();
      }
      stage = PQstatus(c);
      ps = PQconnectPoll(c);
    }
    TLSWatch::Detach(c);
    PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
    if (!nameChecked) return Err("TLS was expected but not in use");
    if (PQsetnonblocking(c, 1) != 0) return Err(ErrorText(c));
    if (!relay || !relay->Serves(PQsocket(c))) return Err("connection set up without a relay");
    return std::unique_ptr<sqlpool::Conn>(new PgConn(guard.release(), std::move(relay), helper_));
  }

 private:
  // The root file in force as a reason names it.
  static std::string Authority(const Plan& plan) {
    std::string root = Param(plan, "sslrootcert");
    if (root == kNoFile) root.clear();
    const auto& inlined = plan.files.Paths();
    return AuthorityName(root, !root.empty() && std::find(inlined.begin(), inlined.end(), root) != inlined.end());
  }

  static std::string Param(const Plan& plan, std::string_view key) {
    for (const auto& [k, v] : plan.params) {
      if (k == key) return v;
    }
    return {};
  }

  const std::string connection_;
  const std::shared_ptr<const Environment> env_;
  const std::shared_ptr<CancelHelper> helper_;
  const std::shared_ptr<net::Resolver> resolver_;
};

// Runs in the child after fork(): other threads of the agent do not exist
// here and any lock they held stays held, so only async-signal-safe calls
// follow, which libpq promises of PQcancel.
[[noreturn]] void SendCancel(PGcancel* cancel, int highestFd) {
  // Copies of the agent's descriptors (its connections, its listening and
  // wake-up descriptors) must not live on in this process; PQcancel opens
  // the one socket it needs itself.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd <= highestFd; fd++) ::close(fd);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // A peer that has already closed must not kill the request with SIGPIPE;
  // the signals that end it take their default action, whatever the agent
  // installed, and none stays blocked from the forking thread's mask.
  ::sigaction(SIGPIPE, &ign, nullptr);
  for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The request's own limit, kept even if the agent is gone.
  ::alarm(static_cast<unsigned>(bounds::kCancelChildLimit.count()));
  char err[256];
  int sent = PQcancel(cancel, err, sizeof err);
  ::_exit(sent ? 0 : 1);
}

}  // namespace

void CancelHelper::Start(pg_cancel* cancel) {
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> owned(cancel, PQfreeCancel);
  std::lock_guard lock(mu_);
  ReapLocked(false);
  if (closed_ || child_ > 0) return;
  // Taken before fork: getrlimit is not on the list of calls safe in the child.
  rlimit files{};
  int highestFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1
                      : 65535;
  pid_t pid = ::fork();
  if (pid == 0) SendCancel(cancel, highestFd);
  // Without a process the statement simply runs to its end on the server.
  if (pid < 0) return;
  child_ = pid;
  childStarted_ = std::chrono::steady_clock::now();
  childUntil_ = childStarted_ + bounds::kCancelChildLimit;
}

void CancelHelper::ReapLocked(bool block) {
  if (child_ <= 0) return;
  if (!block && std::chrono::steady_clock::now() >= childUntil_) {
    // Its alarm should have ended it already; make sure.
    block = true;
  }
  if (block) ::kill(child_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Ended and collected, or already collected by someone else (ECHILD).
  if (r == child_ || r < 0) child_ = -1;
}

void CancelHelper::Reap() {
  std::lock_guard lock(mu_);
  ReapLocked(false);
}

bool CancelHelper::WaitIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = 1ms;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      ReapLocked(false);
      if (child_ <= 0) return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, 50ms);
  }
}

void CancelHelper::Close(std::chrono::milliseconds limit) {
  auto grace = std::chrono::steady_clock::duration::zero();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ReapLocked(false);
    // The grace counts from the request's start: one that has been under way
    // for a while (the final delivery ran meanwhile) has had its chance.
    if (child_ > 0) grace = childStarted_ + limit - std::chrono::steady_clock::now();
  }
  if (grace > grace.zero()) (void)WaitIdle(std::chrono::ceil<std::chrono::milliseconds>(grace));
  std::lock_guard lock(mu_);
  ReapLocked(true);
}

std::unique_ptr<sqlpool::Connector> NewConnector(std::string connection, std::shared_ptr<const Environment> env,
                                                 std::shared_ptr<CancelHelper> helper,
                                                 std::shared_ptr<net::Resolver> resolver) {
  return std::make_unique<PgConnector>(std::move(connection), std::move(env), std::move(helper), std::move(resolver));
}

}  // namespace zelvora::collectors::postgres
