#include "internal/collectors/sql/sqlpool.h"

#include <mutex>
#include <utility>

#include "internal/platform/text/number.h"
#include "internal/platform/text/quote.h"

namespace zelvora::sqlpool {

using cancel::Clock;

namespace detail {

struct PoolState {
  PoolState(std::unique_ptr<Connector> c, std::chrono::nanoseconds age) : connector(std::move(c)), maxAge(age) {}

  const std::unique_ptr<Connector> connector;
  const std::chrono::nanoseconds maxAge;
  mutable std::mutex mu;
  bool closed = false;             // guarded by mu
  std::unique_ptr<Conn> kept;      // guarded by mu: the connection waiting for the next statement
  Clock::time_point keptCreated;   // guarded by mu
  int numOpen = 0;                 // guarded by mu: kept + in use + being made + being closed
  uint64_t opened = 0;             // guarded by mu
  uint64_t closedCount = 0;        // guarded by mu

  [[nodiscard]] bool Expired(Clock::time_point created, Clock::time_point now) const {
    return now - created >= maxAge;
  }
};

struct Lease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Conn> conn;
  Clock::time_point created;
};

}  // namespace detail

namespace {

using detail::Lease;
using detail::PoolState;

constexpr std::string_view kClosedText = "sql: database is closed";

// Closes `doomed` outside the lock (closing may talk to the peer) and only
// then stops counting it, so the count never drops below what the peer sees.
void Retire(PoolState& s, std::unique_ptr<Conn> doomed) {
  if (!doomed) return;
  doomed.reset();
  std::lock_guard lock(s.mu);
  s.numOpen--;
  s.closedCount++;
}

// Keeps a connection that finished its statement healthy and young when no
// other is kept; closes it otherwise.
void Release(Lease& lease, bool reusable) {
  if (!lease.conn) return;
  PoolState& s = *lease.pool;
  std::unique_ptr<Conn> doomed;
  {
    std::lock_guard lock(s.mu);
    if (reusable && !s.closed && !s.kept && !s.Expired(lease.created, Clock::now())) {
      s.kept = std::move(lease.conn);
      s.keptCreated = lease.created;
    } else {
      doomed = std::move(lease.conn);
    }
  }
  Retire(s, std::move(doomed));
}

// Opens a connection already counted in numOpen.
Result<Lease> OpenCounted(const std::shared_ptr<PoolState>& s, const cancel::Token& token) {
  auto made = s->connector->Connect(token);
  std::unique_lock lock(s->mu);
  if (!made) {
    s->numOpen--;
    return tl::unexpected(std::move(made.error()));
  }
  s->opened++;
  if (s->closed) {
    lock.unlock();
    Retire(*s, std::move(*made));
    return Err(std::string(kClosedText));
  }
  return Lease{s, std::move(*made), Clock::now()};
}

Result<Lease> Acquire(const std::shared_ptr<PoolState>& s, const cancel::Token& token) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) return Err(std::string(kClosedText));
      if (token.Cancelled()) return Err(token.Reason());
      if (!s->kept) {
        s->numOpen++;
        break;
      }
      conn = std::move(s->kept);
      created = s->keptCreated;
    }
    if (!s->Expired(created, Clock::now()) && conn->Alive()) return Lease{s, std::move(conn), created};
    // Aged or gone: close it, then look again, since closing took time.
    Retire(*s, std::move(conn));
  }
  return OpenCounted(s, token);
}

}  // namespace

// ---- Rows ----

Rows::Rows(std::unique_ptr<detail::Lease> lease, cancel::Token token)
    : lease_(std::move(lease)), token_(std::move(token)) {}

Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    lease_ = std::move(other.lease_);
    token_ = std::move(other.token_);
    row_ = std::move(other.row_);
    err_ = std::move(other.err_);
    hasRow_ = other.hasRow_;
    done_ = other.done_;
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  hasRow_ = false;
  if (done_ || !lease_) return false;
  auto r = lease_->conn->NextRow(token_, row_);
  if (!r) {
    err_ = std::move(r.error());
    done_ = true;
    return false;
  }
  if (!*r) {
    done_ = true;
    return false;
  }
  hasRow_ = true;
  return true;
}

Status Rows::Scan(std::span<std::string> out) const {
  if (!hasRow_) return zelvora::Err("sql: Scan called without a current row");
  if (row_.size() != out.size()) return Errf("sql: expected {} columns, the row has {}", out.size(), row_.size());
  for (size_t i = 0; i < row_.size(); i++) {
    if (!row_[i]) return Errf("sql: column {} is NULL", i);
  }
  for (size_t i = 0; i < row_.size(); i++) out[i] = *row_[i];
  return {};
}

Status Rows::Err() const {
  if (err_) return tl::unexpected(*err_);
  return {};
}

void Rows::Close() {
  if (!lease_) return;
  // The rest of the result must be read before the connection can serve
  // another statement; a failure here (often the deadline) discards it.
  while (!done_) {
    auto r = lease_->conn->NextRow(token_, row_);
    if (!r || !*r) done_ = true;
  }
  hasRow_ = false;
  Release(*lease_, lease_->conn->Reusable());
  lease_.reset();
}

// ---- Pool ----

Pool::Pool(std::unique_ptr<Connector> connector, std::chrono::nanoseconds maxAge)
    : s_(std::make_shared<PoolState>(std::move(connector), maxAge)) {}

Pool::~Pool() { Close(); }

Result<Rows> Pool::Query(const cancel::Token& token, std::string_view statement) {
  auto lease = Acquire(s_, token);
  ZELVORA_TRY(lease);
  auto sent = lease->conn->Query(token, statement);
  if (!sent) {
    Release(*lease, lease->conn->Reusable());
    return tl::unexpected(std::move(sent.error()));
  }
  return Rows(std::make_unique<Lease>(std::move(*lease)), token);
}

Status Pool::QueryRow(const cancel::Token& token, std::string_view statement, std::span<std::string> out) {
  auto rows = Query(token, statement);
  ZELVORA_TRY(rows);
  if (!rows->Next()) {
    auto err = rows->Err();
    if (!err) return err;
    return Err("sql: no rows in result set");
  }
  return rows->Scan(out);
}

Result<uint64_t> Pool::QueryUint64(const cancel::Token& token, std::string_view statement) {
  std::string value[1];
  auto st = QueryRow(token, statement, value);
  ZELVORA_TRY(st);
  auto v = text::ParseUint64(value[0]);
  if (!v) return Errf("sql: converting column 0 value {} to uint64: invalid syntax", text::Quote(value[0]));
  return *v;
}

void Pool::Close() {
  std::unique_ptr<Conn> doomed;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    doomed = std::move(s_->kept);
  }
  Retire(*s_, std::move(doomed));
}

Stats Pool::GetStats() const {
  std::lock_guard lock(s_->mu);
  Stats st;
  st.open = s_->numOpen;
  st.idle = s_->kept ? 1 : 0;
  st.opened = s_->opened;
  st.closed = s_->closedCount;
  return st;
}

}  // namespace zelvora::sqlpool
