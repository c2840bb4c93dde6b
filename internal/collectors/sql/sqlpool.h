// A small pool of SQL connections with no knowledge of any engine. An engine
// supplies a Connector that opens its Conn; the pool hands connections out one
// statement at a time, keeps a bounded number idle for reuse, retires them by
// age, and bounds every wait by the caller's cancellation token.
//
// Contract for drivers:
//   - Every Conn call that may block takes the statement's token and must
//     return once it is cancelled or its deadline has passed.
//   - After a call that ended early (deadline, broken connection, protocol
//     error) Reusable() answers false; the pool then destroys the Conn
//     instead of handing it out again. Destroying a Conn closes it.
//   - A Conn is used by one thread at a time; the pool never shares one.
//
// Contract for callers: Pool is thread-safe. Rows belongs to one thread and
// holds its connection until it is closed or destroyed; it may outlive the
// Pool object (the connection is then closed instead of returned).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::sqlpool {

// One column of a row as text; nullopt is SQL NULL.
using Value = std::optional<std::string>;

// One open connection of some engine.
class Conn {
 public:
  virtual ~Conn() = default;

  // Sends `statement` verbatim and waits for the start of its result. On
  // success the result's rows are then read with NextRow until it reports the
  // end; a statement without rows simply has none.
  [[nodiscard]] virtual Status Query(const cancel::Token& token, std::string_view statement) = 0;

  // Reads the next row of the current result into `row` (resized to the
  // column count; existing strings are reused). True with a row, false once
  // the result has ended cleanly; an error when reading failed, including a
  // statement error reported after some rows.
  [[nodiscard]] virtual Result<bool> NextRow(const cancel::Token& token, std::vector<Value>& row) = 0;

  // False once the connection must not serve another statement.
  [[nodiscard]] virtual bool Reusable() const = 0;

  // Called before an idle connection is handed out again: a cheap check,
  // without a round trip, that the peer has not gone away meanwhile. A false
  // answer makes the pool close it and try the next one.
  [[nodiscard]] virtual bool Alive() { return true; }
};

// Opens connections of one engine for one connection string.
class Connector {
 public:
  virtual ~Connector() = default;
  // Connects, logs in and prepares the session, returning once `token` ends.
  // Called without any pool lock held, possibly from several threads at once.
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> Connect(const cancel::Token& token) = 0;
};

// Pool limits. Zero means "no limit" for maxOpen, maxLifetime and
// maxIdleTime; maxIdle 0 keeps nothing idle.
struct Limits {
  int maxOpen = 0;
  int maxIdle = 2;
  std::chrono::nanoseconds maxLifetime{0};  // counted from when the connection was made
  std::chrono::nanoseconds maxIdleTime{0};  // counted from when it was last returned
};

// Counters for tests and benchmarks.
struct Stats {
  int open = 0;       // idle and in use, plus connections being made
  int idle = 0;
  int waiting = 0;    // callers waiting for a connection
  uint64_t opened = 0;  // successful Connect calls over the pool's life
  uint64_t closed = 0;  // connections destroyed by the pool
};

namespace detail {
struct PoolState;
struct Lease;
}  // namespace detail

// The rows of one statement. Next() advances; Row() and Scan() read the
// current row; Err() tells, after Next() returned false, whether the rows
// ended early because of an error. Close() (or destruction) reads what is
// left of the result under the statement's token and returns the connection
// to the pool, or discards it when that fails.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  [[nodiscard]] bool Next();
  // The current row; valid after Next() returned true.
  [[nodiscard]] const std::vector<Value>& Row() const { return row_; }
  // Copies the current row into `out`: fails when the row does not have
  // exactly out.size() columns or one of them is NULL.
  [[nodiscard]] Status Scan(std::span<std::string> out) const;
  [[nodiscard]] Status Err() const;
  void Close();

 private:
  friend class Pool;
  Rows(std::unique_ptr<detail::Lease> lease, cancel::Token token);

  std::unique_ptr<detail::Lease> lease_;
  cancel::Token token_;
  std::vector<Value> row_;
  std::optional<Error> err_;
  bool hasRow_ = false;
  bool done_ = false;  // the result was read to its end, cleanly or not
};

class Pool {
 public:
  explicit Pool(std::unique_ptr<Connector> connector, Limits limits = {});
  // Closes the pool (see Close).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Limits may be changed at any time; they apply from the next hand-out or
  // return. maxIdle is capped at maxOpen when that is set, and lowering it
  // closes the surplus idle connections.
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  void SetMaxLifetime(std::chrono::nanoseconds d);
  void SetMaxIdleTime(std::chrono::nanoseconds d);

  // Runs `statement` on a pooled connection. `token` bounds the wait for a
  // connection, connecting, sending and every later read through the Rows.
  // An idle connection is used first, else a new one while fewer than maxOpen
  // are open, else the first one freed.
  [[nodiscard]] Result<Rows> Query(const cancel::Token& token, std::string_view statement);

  // The first row of `statement` copied into `out` (exactly out.size()
  // columns, none NULL); later rows are ignored. No row fails with
  // "sql: no rows in result set".
  [[nodiscard]] Status QueryRow(const cancel::Token& token, std::string_view statement, std::span<std::string> out);

  // A single-column row read as a base-10 unsigned 64-bit integer; a sign,
  // fraction, blank or any other character fails, as does a value out of range.
  [[nodiscard]] Result<uint64_t> QueryUint64(const cancel::Token& token, std::string_view statement);

  // Closes the idle connections and fails every later Query with "sql:
  // database is closed"; connections still in use are closed when returned.
  // Callers waiting for a connection are woken and fail the same way.
  void Close();

  [[nodiscard]] Stats GetStats() const;

 private:
  std::shared_ptr<detail::PoolState> s_;
};

}  // namespace zelvora::sqlpool
