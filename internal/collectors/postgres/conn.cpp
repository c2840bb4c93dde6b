#include "internal/collectors/postgres/conn.h"

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/collectors/postgres/plan.h"
#include "internal/collectors/postgres/reason.h"
#include "internal/collectors/postgres/relay.h"
#include "internal/collectors/postgres/tls_watch.h"
#include "internal/platform/cancel/wait.h"

namespace zelvora::collectors::postgres {
namespace {

// What a server may send in answer to one statement, and while a connection
// is set up, before the connection is dropped. libpq bounds neither (see
// relay.h); the statements here answer with one short row each, and setting
// up takes a few kilobytes (the certificate chain, the parameters). A result
// of many small rows is bounded with it, each row costing libpq a few times
// its size on the wire.
constexpr uint64_t kAnswerBytes = uint64_t{4} << 20;

std::string ErrorText(PGconn* c) { return c ? OneLine(PQerrorMessage(c)) : "out of memory"; }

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

}  // namespace

std::unique_ptr<sqlpool::Connector> NewConnector(std::string connection, std::shared_ptr<const Environment> env,
                                                 std::shared_ptr<CancelHelper> helper,
                                                 std::shared_ptr<net::Resolver> resolver) {
  return std::make_unique<PgConnector>(std::move(connection), std::move(env), std::move(helper), std::move(resolver));
}

}  // namespace zelvora::collectors::postgres
