// Connections to PostgreSQL servers on libpq for the shared SQL pool. The
// settings of each attempt are resolved by our own code (settings.h) and
// handed to libpq explicitly, every one of them, so that nothing depends on
// libpq reading the environment or a password file by itself. Host names are
// looked up by us, bounded by the token, and handed to libpq as addresses
// (libpq's own lookup runs inside its connect step, out of reach of any
// deadline). Connecting and every statement run through libpq's non-blocking
// calls, waited for no longer than the token allows; a statement cut off by
// the deadline is cancelled on the server from a child process and its
// connection is never reused. From its first read on, libpq talks to the
// server through a relay (relay.h) that hands it no more than a few megabytes
// while setting up and per statement, since libpq itself holds whatever a
// server sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/collectors/postgres/settings.h"
#include "internal/platform/net/resolver.h"
#include "internal/collectors/sql/sqlpool.h"

struct pg_cancel;

namespace zelvora::collectors::postgres {

// Sends the server's cancel requests for statements abandoned at the deadline.
//
// libpq 15's cancel call has no time limit: it waits for the server to close
// the cancel connection, and a peer that never does holds it for ever. The
// call takes no deadline, the request's secret key is sealed inside libpq's
// opaque cancel object (reading it from there would tie us to one build's
// private layout), and the non-blocking cancel calls arrived only in libpq 17.
// What libpq does promise is that the call is safe inside a signal handler,
// that is, it uses only async-signal-safe calls. So each request runs in a
// forked child process of its own: a child can be bounded from outside
// (an alarm of its own, a kill at Close), where a thread cannot, and it takes
// no descriptor of ours along (it closes them all before it starts).
//
// At most one request is under way per helper; one asked for meanwhile is
// dropped (the connection it concerns is discarded anyway). The parent never
// waits for a running child except in Close, and then for about a second at
// most; a child past its limit is killed, then collected. Thread-safe.
class CancelHelper {
 public:
  CancelHelper() = default;
  // Ends a request still under way without waiting.
  ~CancelHelper() { Close(std::chrono::milliseconds(0)); }
  CancelHelper(const CancelHelper&) = delete;
  CancelHelper& operator=(const CancelHelper&) = delete;

  // Takes ownership of `cancel` (from PQgetCancel) and sends its request
  // unless one is still under way or the helper is closed.
  void Start(pg_cancel* cancel);
  // Collects a request that has ended and ends one past its limit, without
  // waiting; cheap enough for every pass.
  void Reap();
  // Waits until no request is under way, for at most `limit`. True when idle.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Lets a request under way run until `limit` after it started, then ends
  // it; afterwards no child process remains and later requests are dropped.
  void Close(std::chrono::milliseconds limit);

 private:
  void ReapLocked(bool block);
  std::mutex mu_;
  pid_t child_ = -1;                                    // guarded by mu_: the request under way
  std::chrono::steady_clock::time_point childStarted_;  // guarded by mu_
  std::chrono::steady_clock::time_point childUntil_;    // guarded by mu_: when it is ended
  bool closed_ = false;                                 // guarded by mu_
};

// Inline PEM text for one connection attempt, handed to libpq by path
// although it never reaches a file system: each text sits in a memory file
// of this process, named as /proc/self/fd/N. libpq reads the files while it
// sets up TLS inside its connect step, once per address tried, and never
// after; the files live until this object goes, which the attempt keeps until
// the connection is established or has failed.
//
// /proc/self/fd stays open to the process itself when it is not dumpable (the
// agent makes itself so, which hands its /proc entries to root): the kernel
// lets any thread of the owning process through, whatever the user.
class MemoryFiles {
 public:
  MemoryFiles() = default;
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;
  ~MemoryFiles();
  // Holds `content` in a new sealed memory file of mode 0600 (libpq refuses a
  // key file that others may read) and returns the path that opens it.
  [[nodiscard]] Result<std::string> Write(std::string_view content);
  [[nodiscard]] const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<int> fds_;  // owned; closing the last descriptor frees the file
  std::vector<std::string> paths_;
};

// What one connection attempt hands to libpq, worked out from the resolved
// settings: libpq keywords and values (every one that matters given
// explicitly), the memory files made for inline certificates, and the checks the
// attempt adds on its own.
struct Plan {
  std::vector<std::pair<std::string, std::string>> params;
  MemoryFiles files;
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

// Fails when a file the attempt hands to libpq by path (sslrootcert, sslcert,
// sslkey, given or defaulted) is anything but a regular file of at most 1 MiB,
// with "<setting>: <reason>" ("sslrootcert: not a regular file"). libpq opens
// these files blocking while it sets up TLS, so a FIFO would hold the attempt
// beyond every deadline. A missing file passes: libpq's own rules for it stand.
// Memory files of inline text and the paths we put in place of none are not
// checked. Opens each file without waiting and reads nothing.
[[nodiscard]] Status CheckNamedFiles(const Plan& plan);

// CheckNamedFiles for the files `connection` names once resolved against
// `env` and `account`, for the build of a collector. A string that does not
// resolve or plan passes: it fails at each connection attempt instead.
[[nodiscard]] Status CheckConnectionFiles(std::string_view connection, const Environment& env, const Account& account);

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

}  // namespace zelvora::collectors::postgres
