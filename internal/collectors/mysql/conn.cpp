#include "internal/collectors/mysql/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/collectors/collector.h"
#include "internal/collectors/mysql/killer.h"
#include "internal/collectors/mysql/reason.h"
#include "internal/collectors/mysql/settings.h"
#include "internal/collectors/mysql/watchdog.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/wait.h"
#include "internal/platform/log/log.h"
#include "internal/collectors/sql/helper_connector.h"
#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::mysql {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

namespace {

using Clock = cancel::Clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// Largest packet the library accepts from the server. Its default is 1 GiB,
// and it allocates and fills whatever a server announces up to that; every
// answer these connections ask for (the greeting, the login exchange, one
// status row per variable) fits in a few kilobytes.
constexpr unsigned long kReceiveLimit = 1 << 20;
constexpr std::string_view kIOTimeout = "i/o timeout";

// The longest one attempt to stop an abandoned statement may take (bounds.h).
// It runs beside the passes, never inside one: a pass that finds it under way
// waits for it under its own deadline.
using bounds::kKillLimit;

// One "[mysql] " line: the date, the time, the source position and the text.
void Diag(const char* file, int line, std::string_view message) {
  log::WriteStderr(log::SourceLine("[mysql] ", std::time(nullptr), file, line, message));
}

// The step the connection being opened is at. A caller that gives up on the
// opening reads it from its own thread, so it is guarded.
class Progress {
 public:
  void Set(std::string step) {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
  }
  [[nodiscard]] std::string Get() const {
    std::lock_guard lock(mu_);
    return step_;
  }

 private:
  mutable std::mutex mu_;
  std::string step_;  // guarded by mu_
};

// What the library may go on with, as its MYSQL_WAIT_* bits, after a wait
// for `status` ended with poll's `revents`.
int ReadyEvents(short revents, int status) {
  int ready = 0;
  if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
  if (revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
  if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  // The library asked for these events; report them so it looks itself.
  if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return ready;
}

// Whether the peer has sent bytes not yet read on `fd`; looks without taking them.
bool BytesWaiting(int fd) {
  if (fd < 0) return false;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

class MariaConn final : public sqlpool::Conn {
 public:
  // `killer` stops the statements this connection abandons; none for the
  // connection that sends the kills itself.
  MariaConn(std::shared_ptr<const Settings> settings, std::shared_ptr<Watchdog> watchdog,
            std::shared_ptr<Progress> progress, std::shared_ptr<Killer> killer)
      : s_(std::move(settings)),
        watchdog_(std::move(watchdog)),
        progress_(std::move(progress)),
        killer_(std::move(killer)) {}
  ~MariaConn() override;
  MariaConn(const MariaConn&) = delete;
  MariaConn& operator=(const MariaConn&) = delete;

  // Connects, logs in and, when `prepare`, prepares the session. `tls` false
  // forces a plain connection whatever the string asked for. Fails with
  // kRefused exactly when the server offers no TLS at all.
  Status Open(const cancel::Token& token, bool tls, bool prepare = true);
  // Stops the statement running on connection `id` of the same server.
  // Succeeds when the server did so or no longer knows the connection.
  Status KillQuery(const cancel::Token& token, uint64_t id);

  Status Query(const cancel::Token& token, std::string_view statement) override;
  Result<bool> NextRow(const cancel::Token& token, std::vector<sqlpool::Value>& row) override;
  bool Reusable() const override { return m_ && !broken_ && !active_; }
  bool Alive() override;

 private:
  // Runs one non-blocking library call to its end: `start()` begins it and
  // `cont(ready)` continues it, each returning what to wait for next (0 when
  // done). `limit` is an extra bound on the whole call. Fails with the bare
  // cause (a time-out, a cancellation); callers put the step in front.
  template <typename Start, typename Cont>
  Status Drive(const cancel::Token& token, Clock::time_point limit, Start start, Cont cont);
  // Reads one row into `row` (when given); false at the end of the result.
  Result<bool> Fetch(const cancel::Token& token, std::vector<sqlpool::Value>* row);
  // Sends `statement`, named `label` in reasons.
  Status Send(const cancel::Token& token, std::string_view statement, std::string label);
  // Runs a statement of the session set-up and reads its result away.
  Status Exec(const cancel::Token& token, std::string_view statement, std::string label);
  Status PrepareSession(const cancel::Token& token);
  // Tells a caller waiting for the opening which step it is at.
  void Mark(const std::string& step) {
    if (progress_) progress_->Set(step);
  }
  [[nodiscard]] LibraryError LastError() const;
  // The statement under way has ended on the server when `code` is the
  // server's own error: a client-side code (2000 to 2999, a lost connection
  // say) tells nothing of what the server is doing.
  void EndedWith(unsigned int code) {
    if (code != 0 && (code < 2000 || code >= 3000)) running_ = false;
  }

  std::shared_ptr<const Settings> s_;
  std::shared_ptr<Watchdog> watchdog_;  // set when the connection may use TLS
  std::shared_ptr<Progress> progress_;  // shared with the connector while opening; reset once open
  std::shared_ptr<Killer> killer_;      // shared by the connector's connections; null on a kill's own
  uint64_t threadID_ = 0;               // the server's id of this connection, once logged in
  // A statement was sent and its end not seen: it may still be running on
  // the server, and closing the connection does not stop it there.
  bool running_ = false;
  std::string label_;                   // the statement being read, as reasons name it
  MYSQL* m_ = nullptr;
  MYSQL_RES* res_ = nullptr;  // the result being read, if it has rows
  bool active_ = false;       // a statement's result has not been read to its end
  bool broken_ = false;       // the connection must not serve another statement
  // Largest packet this client sends: the string's maxAllowedPacket, or the
  // server's own setting read after login.
  uint64_t sendLimit_ = UINT64_MAX;
};

MariaConn::~MariaConn() {
  if (!m_) return;
  if (running_ && killer_ && threadID_ != 0) killer_->Abandoned(threadID_);
  if (broken_ || active_) {
    // Nothing more is to be said to this peer. Cutting the socket first
    // makes the library's reads and writes while freeing and closing fail
    // at once instead of waiting on a server that stopped answering.
    int fd = static_cast<int>(mysql_get_socket(m_));
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (res_) mysql_free_result(res_);
  mysql_close(m_);
}

template <typename Start, typename Cont>
Status MariaConn::Drive(const cancel::Token& token, Clock::time_point limit, Start start, Cont cont) {
  if (token.Cancelled()) return Err(token.Reason());
  const auto& cfg = s_->cfg;

  // Over TLS the library blocks inside its calls, so the deadline is kept by
  // cutting the socket, and so is a cancellation, which cannot wait for the
  // deadline. Each network read being that blocking call, the read limit
  // bounds the whole call there.
  std::optional<uint64_t> armed;
  bool unbounded = false;  // no thread to cut the socket: the call must not start
  cancel::Token::Registration cutOnCancel;
  Clock::time_point cutAt = std::min(limit, token.Deadline().value_or(kNever));
  if (cfg.readTimeout.count() > 0) cutAt = std::min(cutAt, cancel::SaturatingAdd(Clock::now(), cfg.readTimeout));
  auto arm = [&] {
    if (!watchdog_ || armed) return;
    int fd = static_cast<int>(mysql_get_socket(m_));
    if (fd < 0) return;
    const uint64_t id = watchdog_->Arm(fd, cutAt);
    if (id == Watchdog::kNotArmed) {
      unbounded = true;
      return;
    }
    armed = id;
    // Weak: the callback may run on the cancelling thread after this call
    // has returned; by then Disarm has made the cut a no-op.
    cutOnCancel = token.OnCancel([wd = std::weak_ptr<Watchdog>(watchdog_), id = *armed] {
      if (auto w = wd.lock()) w->Cut(id);
    });
  };

  std::optional<std::string> cut;
  // Over TLS a call nobody can cut may block for as long as the server likes.
  constexpr std::string_view kNoWatchdog = "no thread to cut the connection at its deadline";
  arm();
  if (unbounded) return Err(std::string(kNoWatchdog));
  int status = start();
  while (status != 0) {
    // Connecting has a socket only once the first call returned.
    arm();
    if (unbounded) return Err(std::string(kNoWatchdog));
    const auto waitStart = Clock::now();
    Clock::time_point ioEnd = kNever;
    if ((status & MYSQL_WAIT_READ) && cfg.readTimeout.count() > 0) ioEnd = cancel::SaturatingAdd(waitStart, cfg.readTimeout);
    if ((status & MYSQL_WAIT_WRITE) && cfg.writeTimeout.count() > 0) {
      ioEnd = std::min(ioEnd, cancel::SaturatingAdd(waitStart, cfg.writeTimeout));
    }
    Clock::time_point libEnd = kNever;
    if (status & MYSQL_WAIT_TIMEOUT) libEnd = waitStart + std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));

    const int fd = static_cast<int>(mysql_get_socket(m_));
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;

    int ready = 0;
    while (ready == 0 && !cut) {
      // The token's wake descriptor ends the wait at once on cancellation.
      short revents = 0;
      auto w = cancel::WaitFd(fd, events, token, std::min({limit, ioEnd, libEnd}), &revents);
      auto now = Clock::now();
      if (w == cancel::Wait::kReady) {
        ready = ReadyEvents(revents, status);
      } else if (w == cancel::Wait::kError) {
        cut = text::SystemReason(errno);
      } else if (token.Cancelled()) {
        cut = token.Reason();
      } else if (now >= limit || now >= ioEnd) {
        cut = std::string(kIOTimeout);
      } else if (now >= libEnd) {
        ready = MYSQL_WAIT_TIMEOUT;
      }
    }
    // Abandoned mid-call: the library is left waiting and only closing the
    // connection is safe from here on.
    if (cut) break;
    status = cont(ready);
  }
  bool fired = armed && watchdog_->Disarm(*armed);
  if (cut || fired) {
    broken_ = true;
    if (cut) return Err(*cut);
    return Err(token.Cancelled() ? token.Reason() : std::string(kIOTimeout));
  }
  return {};
}

LibraryError MariaConn::LastError() const {
  return LibraryError{mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)};
}

Status MariaConn::Open(const cancel::Token& token, bool tls, bool prepare) {
  const Config& cfg = s_->cfg;
  if (s_->setupError) return Err(*s_->setupError);
  m_ = mysql_init(nullptr);
  if (!m_) return Err("out of memory");

  mysql_options(m_, MYSQL_OPT_NONBLOCK, nullptr);
  unsigned int protocol = s_->protocol;
  mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, s_->charsetName.c_str());
  // On in the library unless switched off.
  unsigned int localInfile = cfg.allowAllFiles ? 1 : 0;
  mysql_optionsv(m_, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // Only this list stops the library from answering a request for the
  // clear-text or the pre-4.1 method.
  mysql_optionsv(m_, MARIADB_OPT_RESTRICTED_AUTH, s_->restrictedAuth.c_str());
  // The library's own packet limit bounds what it receives, not what it
  // sends, so the limit on sending is checked in Query instead.
  unsigned long receiveLimit = kReceiveLimit;
  mysql_optionsv(m_, MYSQL_OPT_MAX_ALLOWED_PACKET, &receiveLimit);
  for (const auto& [name, value] : cfg.connectionAttributes) {
    mysql_optionsv(m_, MYSQL_OPT_CONNECT_ATTR_ADD, name.c_str(), value.c_str());
  }

  my_bool yes = 1;
  my_bool no = 0;
  if (tls) {
    switch (cfg.tls) {
      case TLSMode::kVerify:
        // The library checks the certificate against the host name it dials,
        // which is the host part of the address.
        mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        mysql_optionsv(m_, MYSQL_OPT_SSL_CA, kSystemCABundle);
        break;
      case TLSMode::kSkipVerify:
        // Without verification the library goes on in plain text when the
        // server has no TLS; that is caught after the login below.
        mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case TLSMode::kPreferred:
        mysql_ssl_set(m_, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case TLSMode::kOff:
        break;
    }
  }

  // interpolateParams, parseTime, loc, columnsWithAlias and timeTruncate
  // shape statement arguments and typed values; these connections send no
  // arguments and hand every value over as text, so they change nothing here.
  unsigned long flags = 0;
  if (cfg.clientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (cfg.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;

  const char* host = s_->protocol == MYSQL_PROTOCOL_SOCKET ? nullptr : s_->host.c_str();
  const char* socketPath = s_->protocol == MYSQL_PROTOCOL_SOCKET ? s_->socketPath.c_str() : nullptr;
  const char* db = cfg.dbName.empty() ? nullptr : cfg.dbName.c_str();
  // The connect timeout covers the whole login here: the library does not
  // report where dialling ends.
  Clock::time_point limit = cfg.timeout.count() > 0 ? cancel::SaturatingAdd(Clock::now(), cfg.timeout) : kNever;

  // The library reports none of its steps, so the step is worked out from
  // what it waits for: the lookup runs inside the first call, before any
  // socket exists; a wait to write before any greeting is the TCP connect
  // (the client says nothing before the server has); once the greeting is
  // read the server's version is known. Over TLS the library reads the
  // greeting and goes straight on, blocking, into the handshake within the
  // same call, so a call made while greeting bytes wait to be read is taken
  // as the start of the handshake.
  const bool tlsWanted = tls && cfg.tls != TLSMode::kOff;
  OpenStep step = s_->lookedUp ? OpenStep::kLookup : OpenStep::kConnect;
  Mark(OpenStepName(step, s_->to));
  auto enter = [&](OpenStep next) {
    if (next == step) return;
    step = next;
    Mark(OpenStepName(step, s_->to));
  };
  auto track = [&](int status) {
    if (status == 0) return status;
    if (mysql_get_server_info(m_) != nullptr) {
      enter(OpenStep::kAuthentication);
    } else if (status & MYSQL_WAIT_WRITE) {
      enter(OpenStep::kConnect);
    } else {
      enter(OpenStep::kGreeting);
    }
    return status;
  };

  MYSQL* connected = nullptr;
  // Over TLS, the call that finishes the connect reads a greeting already
  // there and blocks in the handshake before it returns, so whether the
  // greeting had come could not be told afterwards. That call is held back
  // until the greeting arrives (or the socket fails, or the wait ends) and
  // then made with the connect's own readiness.
  int connectReady = 0;  // the connect's readiness while held back; never 0 then
  auto st = Drive(
      token, limit,
      [&] {
        return track(mysql_real_connect_start(&connected, m_, host, cfg.user.c_str(), cfg.password.c_str(), db,
                                              s_->port, socketPath, flags));
      },
      [&](int ready) {
        if (connectReady != 0) {
          ready = std::exchange(connectReady, 0);
        } else if (tlsWanted && step == OpenStep::kConnect && (ready & MYSQL_WAIT_WRITE)) {
          connectReady = ready;
          enter(OpenStep::kGreeting);
          return MYSQL_WAIT_READ;
        }
        // The connect's wait is over: this call reads the greeting when the
        // connect worked (a failed one is named by its own error).
        if (step == OpenStep::kConnect) enter(OpenStep::kGreeting);
        if (tlsWanted && mysql_get_server_info(m_) == nullptr && BytesWaiting(static_cast<int>(mysql_get_socket(m_)))) {
          enter(OpenStep::kTLSHandshake);
        }
        return track(mysql_real_connect_cont(&connected, m_, ready));
      });
  if (!st) {
    // Cut inside the library over TLS: it has ended its call by now and its
    // error tells whether the handshake was over.
    unsigned int code = mysql_errno(m_);
    if (step == OpenStep::kTLSHandshake && code != 0 && code != CR_SSL_CONNECTION_ERROR) {
      step = OpenStep::kAuthentication;
    }
    return Err(st.error().kind, OpenStepName(step, s_->to) + ": " + st.error().message);
  }
  if (!connected) {
    broken_ = true;
    // The library gives this one code to a failed verification too; only its
    // own text tells a server without TLS apart.
    bool lacksTLS =
        mysql_errno(m_) == CR_SSL_CONNECTION_ERROR && std::strstr(mysql_error(m_), "does not support") != nullptr;
    // No certificate was checked then, so the reason does not say it was.
    Destination to = s_->to;
    if (lacksTLS) to.verifiedName.clear();
    return Err(lacksTLS ? ErrorKind::kRefused : ErrorKind::kOther, OpenFailure(LastError(), step, to));
  }

  bool required = tls && (cfg.tls == TLSMode::kVerify || cfg.tls == TLSMode::kSkipVerify);
  if (required && !cfg.allowFallbackToPlaintext && mysql_get_ssl_cipher(m_) == nullptr) {
    broken_ = true;
    return Err(OpenStepName(OpenStep::kTLSHandshake, s_->to) + ": TLS requested but server does not support TLS");
  }
  threadID_ = mysql_thread_id(m_);
  if (!prepare) {
    progress_.reset();
    return {};
  }
  auto prepared = PrepareSession(token);
  progress_.reset();
  return prepared;
}

Status MariaConn::PrepareSession(const cancel::Token& token) {
  const Config& cfg = s_->cfg;
  if (cfg.maxAllowedPacket > 0) {
    sendLimit_ = static_cast<uint64_t>(cfg.maxAllowedPacket);
  } else {
    // The server's own limit becomes the client's.
    constexpr std::string_view kPacketStatement = "SELECT @@max_allowed_packet";
    Mark(std::string(kPacketStatement));
    if (auto st = Send(token, kPacketStatement, std::string(kPacketStatement)); !st) return st;
    std::vector<sqlpool::Value> row;
    auto got = Fetch(token, &row);
    ZELVORA_TRY(got);
    std::optional<uint64_t> packet;
    if (*got && row.size() == 1 && row[0]) packet = text::ParseUint64(*row[0]);
    while (true) {
      auto more = Fetch(token, nullptr);
      ZELVORA_TRY(more);
      if (!*more) break;
    }
    if (!packet) {
      broken_ = true;
      return Err("cannot read the server's max_allowed_packet");
    }
    sendLimit_ = *packet;
  }

  if (!s_->charsets.empty()) {
    Status last;
    for (const auto& cs : s_->charsets) {
      std::string statement = "SET NAMES " + cs;
      std::string label = "character set " + cs;
      if (cfg.collation) {
        statement += " COLLATE " + *cfg.collation;
        label += " with collation " + *cfg.collation;
      }
      last = Exec(token, statement, label);
      if (last || broken_) break;
    }
    if (!last) return last;
  } else if (!s_->collationStatement.empty()) {
    if (auto st = Exec(token, s_->collationStatement, "collation " + *cfg.collation); !st) return st;
  }
  if (!s_->sessionStatement.empty()) {
    if (auto st = Exec(token, s_->sessionStatement, s_->sessionLabel); !st) return st;
  }
  return {};
}

Status MariaConn::Exec(const cancel::Token& token, std::string_view statement, std::string label) {
  Mark(label);
  if (auto st = Send(token, statement, std::move(label)); !st) return st;
  while (true) {
    auto more = Fetch(token, nullptr);
    ZELVORA_TRY(more);
    if (!*more) return {};
  }
}

Status MariaConn::Query(const cancel::Token& token, std::string_view statement) {
  return Send(token, statement, StatementLabel(statement));
}

Status MariaConn::Send(const cancel::Token& token, std::string_view statement, std::string label) {
  if (broken_ || active_) return Err("invalid connection");
  label_ = std::move(label);
  // The command byte travels in the same packet as the text.
  if (statement.size() + 1 > sendLimit_) {
    return Errf("packet for query is too large ({} bytes; the limit is {})", statement.size() + 1, sendLimit_);
  }
  // No statement starts while one abandoned before may still be running on
  // the server: each one cut at a deadline would otherwise stay there, held
  // as long as the server holds it, beside every later one. The connection
  // itself is sound, so it stays in the pool for the next try.
  if (killer_) {
    if (auto clear = killer_->Clear(token, threadID_); !clear) {
      return Err(clear.error().kind,
                 label_ + ": an earlier statement may still be running on the server: " + clear.error().message);
    }
  }
  int rc = 0;
  auto st = Drive(
      token, kNever,
      [&] {
        running_ = true;
        return mysql_real_query_start(&rc, m_, statement.data(), statement.size());
      },
      [&](int ready) { return mysql_real_query_cont(&rc, m_, ready); });
  if (!st) return Err(st.error().kind, label_ + ": " + st.error().message);
  if (rc != 0) {
    unsigned int code = mysql_errno(m_);
    EndedWith(code);
    // A client-side error means the connection itself failed. Read-only
    // errors drop it on request, so the pool reconnects, perhaps elsewhere.
    if (code >= 2000 && code < 3000) broken_ = true;
    if (s_->cfg.rejectReadOnly && (code == 1792 || code == 1290)) broken_ = true;
    return Err(StepFailure(label_, LastError()));
  }
  res_ = mysql_use_result(m_);
  if (!res_ && mysql_field_count(m_) != 0) {
    broken_ = true;
    return Err(StepFailure(label_, LastError()));
  }
  active_ = true;
  return {};
}

Result<bool> MariaConn::Fetch(const cancel::Token& token, std::vector<sqlpool::Value>* row) {
  while (active_) {
    if (res_) {
      MYSQL_ROW r = nullptr;
      auto st = Drive(
          token, kNever, [&] { return mysql_fetch_row_start(&r, res_); },
          [&](int ready) { return mysql_fetch_row_cont(&r, res_, ready); });
      if (!st) return Err(st.error().kind, label_ + ": " + st.error().message);
      if (r) {
        if (!row) continue;
        unsigned int n = mysql_num_fields(res_);
        unsigned long* lengths = mysql_fetch_lengths(res_);
        row->resize(n);
        for (unsigned int i = 0; i < n; i++) {
          auto& v = (*row)[i];
          if (!r[i]) {
            v.reset();
          } else if (v) {
            v->assign(r[i], lengths[i]);
          } else {
            v.emplace(r[i], lengths[i]);
          }
        }
        return true;
      }
      if (mysql_errno(m_) != 0) {
        EndedWith(mysql_errno(m_));
        broken_ = true;
        return Err(StepFailure(label_, LastError()));
      }
      // Every row was read, so freeing reads nothing more.
      mysql_free_result(res_);
      res_ = nullptr;
    }
    // Results of further statements in the same text are read away, so the
    // connection is in step for the next statement; only the first is shown.
    if (!mysql_more_results(m_)) {
      active_ = false;
      running_ = false;
      break;
    }
    row = nullptr;
    int rc = 0;
    auto st = Drive(
        token, kNever, [&] { return mysql_next_result_start(&rc, m_); },
        [&](int ready) { return mysql_next_result_cont(&rc, m_, ready); });
    if (!st) return Err(st.error().kind, label_ + ": " + st.error().message);
    if (rc > 0) {
      EndedWith(mysql_errno(m_));
      broken_ = true;
      return Err(StepFailure(label_, LastError()));
    }
    res_ = mysql_use_result(m_);
    if (!res_ && mysql_field_count(m_) != 0) {
      broken_ = true;
      return Err(StepFailure(label_, LastError()));
    }
  }
  return false;
}

Status MariaConn::KillQuery(const cancel::Token& token, uint64_t id) {
  const std::string statement = fmt::format("KILL QUERY {}", id);
  if (auto st = Send(token, statement, statement); !st) {
    // The connection has ended, and its statement with it.
    if (!broken_ && mysql_errno(m_) == ER_NO_SUCH_THREAD) return {};
    return st;
  }
  while (true) {
    auto more = Fetch(token, nullptr);
    ZELVORA_TRY(more);
    if (!*more) return {};
  }
}

Result<bool> MariaConn::NextRow(const cancel::Token& token, std::vector<sqlpool::Value>& row) {
  return Fetch(token, &row);
}

bool MariaConn::Alive() {
  if (!s_->cfg.checkConnLiveness) return true;
  int fd = static_cast<int>(mysql_get_socket(m_));
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // An idle connection has nothing to read: anything there, even the end of
  // the stream, means the server dropped it or is out of step.
  std::string why;
  if (n == 0) {
    why = "EOF";
  } else if (n > 0) {
    why = "unexpected read from socket";
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return true;
  } else {
    why = text::SystemReason(errno);
  }
  Diag(__FILE__, __LINE__, "closing bad idle connection: " + why);
  broken_ = true;
  return false;
}

class MariaConnector final : public sqlpool::Connector {
 public:
  explicit MariaConnector(Config cfg, std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {
    InitLibrary();
    if (cfg.tls != TLSMode::kOff) watchdog_ = std::make_shared<Watchdog>();
    s_ = MakeSettings(std::move(cfg));
    // The kill goes over a connection opened exactly as the monitor's own:
    // same address, account, TLS mode and trust, authentication methods and
    // packet limit, so it is never sent more weakly than the statement was.
    killer_ = std::make_shared<Killer>(
        [s = s_, wd = watchdog_](const cancel::Token& token, uint64_t id) -> Status {
          auto conn = OpenLike(s, wd, nullptr, nullptr, token, false);
          ZELVORA_TRY(conn);
          return (*conn)->KillQuery(token, id);
        },
        kKillLimit);
  }

  Result<std::unique_ptr<sqlpool::Conn>> Connect(const cancel::Token& token) override {
    auto conn = OpenLike(s_, watchdog_, progress_, killer_, token, true);
    ZELVORA_TRY(conn);
    return std::unique_ptr<sqlpool::Conn>(std::move(*conn));
  }

 private:
  // Opens a connection of these settings, the session prepared when
  // `prepare`. A verified-TLS string that allows plain text falls back only
  // when the server has no TLS at all, never after a failed verification.
  static Result<std::unique_ptr<MariaConn>> OpenLike(const std::shared_ptr<const Settings>& s,
                                                     const std::shared_ptr<Watchdog>& watchdog,
                                                     const std::shared_ptr<Progress>& progress,
                                                     const std::shared_ptr<Killer>& killer, const cancel::Token& token,
                                                     bool prepare) {
    bool tls = s->cfg.tls != TLSMode::kOff;
    auto conn = std::make_unique<MariaConn>(s, watchdog, progress, killer);
    auto st = conn->Open(token, tls, prepare);
    if (!st && s->cfg.tls == TLSMode::kVerify && s->cfg.allowFallbackToPlaintext &&
        st.error().kind == ErrorKind::kRefused) {
      conn = std::make_unique<MariaConn>(s, nullptr, progress, killer);
      st = conn->Open(token, false, prepare);
    }
    ZELVORA_TRY(st);
    return conn;
  }

  std::shared_ptr<const Settings> s_;
  std::shared_ptr<Watchdog> watchdog_;  // shared with the connections, which may outlive this
  std::shared_ptr<Progress> progress_;  // the step of the opening under way, one at a time
  std::shared_ptr<Killer> killer_;      // shared with the connections, which may outlive this
};

}  // namespace

std::unique_ptr<sqlpool::Connector> NewConnector(Config cfg) {
  // The library looks the host name up inside mysql_real_connect_start,
  // through glibc, before any socket exists: no poll and no watchdog reaches
  // it, and against a DNS server that never answers it waits for tens of
  // seconds. Looking the name up ourselves and dialling the address would
  // break verified TLS: the library checks the certificate against the host
  // string it dials and has no option to name the host apart from it. So the
  // whole opening (lookup, login, session set-up) runs on a helper thread
  // that the caller abandons when its token ends; the helper then gives up
  // as soon as the lookup returns and closes what it made.
  // A caller that gives up names the step the helper was at ("lookup
  // db.example"), which is what the time went on.
  auto progress = std::make_shared<Progress>();
  auto inner = std::make_shared<MariaConnector>(std::move(cfg), progress);
  return std::make_unique<sqlpool::HelperConnector>(std::move(inner), [progress] { return progress->Get(); });
}

}  // namespace zelvora::collectors::mysql
