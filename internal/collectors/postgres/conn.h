// Connections to PostgreSQL servers on libpq for the shared SQL pool. The
// settings of each attempt are resolved by our own code (settings.h) and
// handed to libpq explicitly, every one of them, so that nothing depends on
// libpq reading the environment or a password file by itself. Host names are
// looked up by us, bounded by the token, and handed to libpq as addresses
// (libpq's own lookup runs inside its connect step, out of reach of any
// deadline). Connecting and every statement run through libpq's non-blocking
// calls, waited for no longer than the token allows; a statement cut off by
// the deadline is cancelled on the server from a helper thread and its
// connection is never reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/collectors/postgres/settings.h"
#include "internal/platform/net/resolver.h"
#include "internal/platform/sqlpool/sqlpool.h"

struct pg_cancel;

namespace zelvora::collectors::postgres {

// Sends the server's cancel requests for statements abandoned at the deadline.
// libpq's cancel call has no time limit of its own, so it runs on a detached
// thread that owns everything it touches; at most one request is under way per
// helper, and one asked for meanwhile is dropped (the connection it concerns is
// discarded anyway).
class CancelHelper : public std::enable_shared_from_this<CancelHelper> {
 public:
  // Takes ownership of `cancel` (from PQgetCancel).
  void Start(pg_cancel* cancel);
  // Waits until no request is under way, for at most `limit`. True when idle.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
};

// Private files holding inline PEM text for one connection attempt; removed
// when the attempt is over, successful or not.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles();
  // Writes `content` to a new file of mode 0600 and returns its path.
  [[nodiscard]] Result<std::string> Write(std::string_view content);
  [[nodiscard]] const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// What one connection attempt hands to libpq, worked out from the resolved
// settings: libpq keywords and values (every one that matters given
// explicitly), the files made for inline certificates, and the checks the
// attempt adds on its own.
struct Plan {
  std::vector<std::pair<std::string, std::string>> params;
  TempFiles files;
  std::string checkName;  // when set, the server's certificate must be valid for this name
  int timeoutSeconds = 0;  // connect_timeout; 0: bounded by the caller's token alone
  // A TCP host name we look up ourselves before libpq dials; empty for a
  // socket directory or a literal address.
  std::string lookupHost;
};

// Fails for settings no connection can be made with: an sslmode other than
// require, verify-ca, verify-full and disable (or empty), an inline
// certificate without its key, a connect_timeout that is not a whole number,
// an empty user name, a host or port libpq would read as a list.
[[nodiscard]] Status MakePlan(const Resolved& resolved, const Account& account, Plan& plan);

// Points the attempt at `addresses` (numeric texts, from our own lookup of
// plan.lookupHost): libpq dials each `hostaddr` in turn and keeps `host` for
// the TLS server name, the certificate check and its messages. libpq pairs
// the two lists entry by entry, so the name is repeated once per address.
// Repeated and empty addresses are dropped; fails when none is left.
[[nodiscard]] Status DialAddresses(Plan& plan, const std::vector<std::string>& addresses);

// Opens connections for one connection string, resolving it anew from `env`
// and the current account at every attempt. The connections may outlive the
// connector; all of them share `helper`. Host names are looked up through
// `resolver` (the system's lookup on a resolver of the connector's own when
// null), bounded by the attempt's token.
[[nodiscard]] std::unique_ptr<sqlpool::Connector> NewConnector(std::string connection,
                                                               std::shared_ptr<const Environment> env,
                                                               std::shared_ptr<CancelHelper> helper,
                                                               std::shared_ptr<net::Resolver> resolver = nullptr);

// Removes from the process environment every variable libpq would read on its
// own. Not thread-safe: only before other threads start.
void UnsetClientVariables();

}  // namespace zelvora::collectors::postgres
