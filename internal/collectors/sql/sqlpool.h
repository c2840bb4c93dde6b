// The connection an SQL engine's collector runs its statements on, with no
// knowledge of any engine. An engine supplies a Connector that opens its
// Conn; the Pool keeps one connection from statement to statement while it
// stays healthy and younger than its age limit, replaces it when it broke,
// and bounds every step by the caller's cancellation token.
//
// A collector makes one call at a time, so one kept connection serves it.
// A statement started while the caller still holds the Rows of another runs
// on a short-lived connection of its own, closed when its Rows are.
//
// Contract for drivers:
//   - Every Conn call that may block takes the statement's token and must
//     return once it is cancelled or its deadline has passed.
//   - After a call that ended early (deadline, broken connection, protocol
//     error) Reusable() answers false; the Pool then destroys the Conn
//     instead of keeping it. Destroying a Conn closes it.
//   - A Conn is used by one thread at a time; the Pool never shares one.
//
// Contract for callers: Pool is thread-safe. Rows belongs to one thread and
// holds its connection until it is closed or destroyed; it may outlive the
// Pool object (the connection is then closed instead of kept).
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

// A kept connection is retired this long after it was made, so a server
// that drops idle or old sessions never sees a very old one from a monitor.
inline constexpr std::chrono::minutes kMaxConnAge{5};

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

  // Called before the kept connection serves another statement: a cheap
  // check, without a round trip, that the peer has not gone away meanwhile.
  // A false answer makes the Pool close it and open a new one.
  [[nodiscard]] virtual bool Alive() { return true; }
};

// Opens connections of one engine for one connection string.
class Connector {
 public:
  virtual ~Connector() = default;
  // Connects, logs in and prepares the session, returning once `token` ends.
  // Called without any Pool lock held, possibly from several threads at once.
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> Connect(const cancel::Token& token) = 0;
};

// Counters for tests and benchmarks.
struct Stats {
  int open = 0;         // kept and in use, plus connections being made
  int idle = 0;         // 1 while a kept connection waits for the next statement
  uint64_t opened = 0;  // successful Connect calls over the Pool's life
  uint64_t closed = 0;  // connections destroyed by the Pool
};

namespace detail {
struct PoolState;
struct Lease;
}  // namespace detail

// The rows of one statement. Next() advances; Row() and Scan() read the
// current row; Err() tells, after Next() returned false, whether the rows
// ended early because of an error. Close() (or destruction) reads what is
// left of the result under the statement's token and gives the connection
// back to be kept, or discards it when that fails.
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
  // `maxAge` bounds how long after it was made a connection is kept; only
  // tests pass anything but kMaxConnAge.
  explicit Pool(std::unique_ptr<Connector> connector, std::chrono::nanoseconds maxAge = kMaxConnAge);
  // Closes the Pool (see Close).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `statement` on the kept connection, or on a new one when there is
  // none, it aged, its peer went away or it is busy with the caller's open
  // Rows. `token` bounds connecting, sending and every later read through
  // the Rows.
  [[nodiscard]] Result<Rows> Query(const cancel::Token& token, std::string_view statement);

  // The first row of `statement` copied into `out` (exactly out.size()
  // columns, none NULL); later rows are ignored. No row fails with
  // "sql: no rows in result set".
  [[nodiscard]] Status QueryRow(const cancel::Token& token, std::string_view statement, std::span<std::string> out);

  // A single-column row read as a base-10 unsigned 64-bit integer; a sign,
  // fraction, blank or any other character fails, as does a value out of range.
  [[nodiscard]] Result<uint64_t> QueryUint64(const cancel::Token& token, std::string_view statement);

  // Closes the kept connection and fails every later Query with "sql:
  // database is closed"; a connection still in use is closed when its Rows are.
  void Close();

  [[nodiscard]] Stats GetStats() const;

 private:
  std::shared_ptr<detail::PoolState> s_;
};

}  // namespace zelvora::sqlpool
