#include "internal/collectors/sql/sqlpool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/platform/text/number.h"
#include "internal/platform/text/quote.h"

namespace zelvora::sqlpool {

using cancel::Clock;

namespace detail {

struct IdleConn {
  std::unique_ptr<Conn> conn;
  Clock::time_point created;
  Clock::time_point returned;
};

// A caller waiting for a connection: a releasing caller either hands it a
// connection directly or, when one was discarded, the right to open a new
// one (`slot`, already counted in numOpen).
struct Waiter {
  std::unique_ptr<Conn> conn;
  Clock::time_point created;
  bool slot = false;
  bool served = false;
};

struct PoolState {
  explicit PoolState(std::unique_ptr<Connector> c, Limits l) : connector(std::move(c)), limits(l) {}

  const std::unique_ptr<Connector> connector;
  mutable std::mutex mu;
  std::condition_variable cv;
  Limits limits;                  // guarded by mu
  bool closed = false;            // guarded by mu
  int numOpen = 0;                // guarded by mu: idle + in use + being made + being closed
  std::deque<IdleConn> idle;      // guarded by mu: oldest first
  std::deque<Waiter*> waiters;    // guarded by mu: first come, first served
  uint64_t opened = 0;            // guarded by mu
  uint64_t closedCount = 0;       // guarded by mu

  bool ExpiredLocked(Clock::time_point created, Clock::time_point now) const {
    return limits.maxLifetime.count() > 0 && now - created >= limits.maxLifetime;
  }
  bool IdleTooLongLocked(const IdleConn& c, Clock::time_point now) const {
    return limits.maxIdleTime.count() > 0 && now - c.returned >= limits.maxIdleTime;
  }
  bool MayOpenLocked() const { return limits.maxOpen <= 0 || numOpen < limits.maxOpen; }

  // Lets waiting callers open connections while the limit allows.
  void GrantSlotsLocked() {
    bool any = false;
    while (!waiters.empty() && MayOpenLocked()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->slot = true;
      w->served = true;
      numOpen++;
      any = true;
    }
    if (any) cv.notify_all();
  }

  // Counts `n` connections as gone once they are closed. Their slots are
  // given up only then, so that a connection never opens while the one it
  // replaces is still being closed and the peer never sees more than the limit.
  void ClosedLocked(int n) {
    numOpen -= n;
    closedCount += static_cast<uint64_t>(n);
    GrantSlotsLocked();
  }

  // Takes back a connection that is no longer in use. Returns it when it
  // must be closed, which the caller does after unlocking (see retire).
  std::unique_ptr<Conn> ReleaseLocked(std::unique_ptr<Conn> conn, Clock::time_point created, bool reusable) {
    auto now = Clock::now();
    bool overLimit = limits.maxOpen > 0 && numOpen > limits.maxOpen;
    if (!reusable || closed || overLimit || ExpiredLocked(created, now)) return conn;
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->conn = std::move(conn);
      w->created = created;
      w->served = true;
      cv.notify_all();
      return nullptr;
    }
    if (static_cast<int>(idle.size()) < limits.maxIdle) {
      idle.push_back(IdleConn{std::move(conn), created, now});
      return nullptr;
    }
    return conn;
  }

  // Removes idle connections beyond maxIdle, oldest first.
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& out) {
    int keep = std::max(limits.maxIdle, 0);
    while (static_cast<int>(idle.size()) > keep) {
      out.push_back(std::move(idle.front().conn));
      idle.pop_front();
    }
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

// Closes `doomed` outside the pool's lock (closing may talk to the peer), then
// gives up their slots. Must be called unlocked.
void Retire(PoolState& s, std::vector<std::unique_ptr<Conn>>& doomed) {
  const auto n = std::count_if(doomed.begin(), doomed.end(), [](const auto& c) { return c != nullptr; });
  doomed.clear();
  if (n == 0) return;
  std::lock_guard lock(s.mu);
  s.ClosedLocked(static_cast<int>(n));
}

void Release(Lease& lease, bool reusable) {
  if (!lease.conn) return;
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard lock(lease.pool->mu);
    doomed.push_back(lease.pool->ReleaseLocked(std::move(lease.conn), lease.created, reusable));
  }
  Retire(*lease.pool, doomed);
}

// Opens a connection for a slot already counted in numOpen.
Result<Lease> OpenCounted(const std::shared_ptr<PoolState>& s, const cancel::Token& token) {
  auto made = s->connector->Connect(token);
  std::unique_lock lock(s->mu);
  if (!made) {
    s->numOpen--;
    s->GrantSlotsLocked();
    return tl::unexpected(std::move(made.error()));
  }
  s->opened++;
  if (s->closed) {
    lock.unlock();
    made->reset();
    lock.lock();
    s->ClosedLocked(1);
    return Err(std::string(kClosedText));
  }
  return Lease{s, std::move(*made), Clock::now()};
}

Result<Lease> Acquire(const std::shared_ptr<PoolState>& s, const cancel::Token& token) {
  // Explicit cancellation wakes a waiting caller; deadlines are honoured by
  // the timed wait below. Locking before notifying closes the gap between a
  // waiter's check and its wait.
  std::weak_ptr<PoolState> weak = s;
  auto wake = token.OnCancel([weak] {
    if (auto p = weak.lock()) {
      { std::lock_guard lock(p->mu); }
      p->cv.notify_all();
    }
  });

  for (;;) {
    std::vector<std::unique_ptr<Conn>> doomed;
    std::unique_lock lock(s->mu);
    if (s->closed) return Err(std::string(kClosedText));
    if (token.Cancelled()) return Err(token.Reason());

    // Newest idle connection first; retire the ones that aged meanwhile.
    auto now = Clock::now();
    std::optional<detail::IdleConn> picked;
    while (!s->idle.empty()) {
      detail::IdleConn c = std::move(s->idle.back());
      s->idle.pop_back();
      if (s->ExpiredLocked(c.created, now) || s->IdleTooLongLocked(c, now)) {
        doomed.push_back(std::move(c.conn));
        continue;
      }
      picked = std::move(c);
      break;
    }
    if (picked || !doomed.empty()) {
      lock.unlock();
      Retire(*s, doomed);
      if (!picked) continue;  // their slots may be free now
      if (picked->conn->Alive()) return Lease{s, std::move(picked->conn), picked->created};
      picked->conn.reset();
      std::lock_guard relock(s->mu);
      s->ClosedLocked(1);
      continue;
    }

    if (s->MayOpenLocked()) {
      s->numOpen++;
      lock.unlock();
      return OpenCounted(s, token);
    }

    detail::Waiter me;
    s->waiters.push_back(&me);
    auto deadline = token.Deadline();
    while (!me.served && !s->closed && !token.Cancelled()) {
      if (deadline) {
        s->cv.wait_until(lock, *deadline);
      } else {
        s->cv.wait(lock);
      }
    }
    if (!me.served) {
      s->waiters.erase(std::find(s->waiters.begin(), s->waiters.end(), &me));
      continue;  // the next round reports why
    }
    if (s->closed || token.Cancelled()) {
      // Served just as the wait ended: give it back rather than use it late.
      if (me.conn) {
        doomed.push_back(s->ReleaseLocked(std::move(me.conn), me.created, true));
        lock.unlock();
        Retire(*s, doomed);
      } else {
        s->numOpen--;
        s->GrantSlotsLocked();
      }
      continue;
    }
    if (me.conn) return Lease{s, std::move(me.conn), me.created};
    lock.unlock();
    return OpenCounted(s, token);
  }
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

Pool::Pool(std::unique_ptr<Connector> connector, Limits limits)
    : s_(std::make_shared<PoolState>(std::move(connector), limits)) {
  if (limits.maxOpen > 0 && s_->limits.maxIdle > limits.maxOpen) s_->limits.maxIdle = limits.maxOpen;
}

Pool::~Pool() { Close(); }

void Pool::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard lock(s_->mu);
    s_->limits.maxOpen = n;
    if (n > 0 && s_->limits.maxIdle > n) {
      s_->limits.maxIdle = n;
      s_->TrimIdleLocked(doomed);
    }
    s_->GrantSlotsLocked();
  }
  Retire(*s_, doomed);
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard lock(s_->mu);
    if (s_->limits.maxOpen > 0 && n > s_->limits.maxOpen) n = s_->limits.maxOpen;
    s_->limits.maxIdle = n;
    s_->TrimIdleLocked(doomed);
  }
  Retire(*s_, doomed);
}

void Pool::SetMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  s_->limits.maxLifetime = d;
}

void Pool::SetMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  s_->limits.maxIdleTime = d;
}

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
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    for (auto& c : s_->idle) doomed.push_back(std::move(c.conn));
    s_->idle.clear();
  }
  s_->cv.notify_all();
  Retire(*s_, doomed);
}

Stats Pool::GetStats() const {
  std::lock_guard lock(s_->mu);
  Stats st;
  st.open = s_->numOpen;
  st.idle = static_cast<int>(s_->idle.size());
  st.waiting = static_cast<int>(s_->waiters.size());
  st.opened = s_->opened;
  st.closed = s_->closedCount;
  return st;
}

}  // namespace zelvora::sqlpool
