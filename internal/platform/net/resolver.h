// Host name lookups bounded in time. The system's getaddrinfo has no time
// limit of its own (with a DNS server that never answers it waits its
// timeout times its attempts, per address family), so a name is looked up on
// a thread of its own and the caller waits for it no longer than its token
// and its `until` allow. A caller that gives up leaves the thread behind; the
// thread ends when the system answers and is joined then, or detached at
// Close (it touches only state it shares with nobody but its waiters).
//
// Lookups are single-flight: while the lookup of a (host, port) is still
// running, a new call for the same pair waits on that one instead of starting
// another, so a silent DNS server costs at most one thread per name and
// resolver, however often the name is asked for.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "internal/platform/cancel/cancel.h"

namespace zelvora::net {

using Clock = std::chrono::steady_clock;

// One socket address as the system gives it: a sockaddr of bytes.size() bytes.
struct Address {
  std::vector<unsigned char> bytes;

  [[nodiscard]] const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(bytes.data()); }
  // The address as numeric text ("192.0.2.1", "2001:db8::1"), without port
  // or brackets; empty when the system cannot write it.
  [[nodiscard]] std::string Text() const;
};

enum class LookupFail {
  kNotFound,   // the system answered: no such name, or no address for it
  kTimeout,    // the caller's `until` came first
  kDeadline,   // the token's deadline passed
  kCancelled,  // the token was cancelled
  kSystem,     // no thread or descriptor to be had, or the resolver is closed
};

struct LookupError {
  LookupFail kind;
  std::string message;  // "lookup db.example: i/o timeout"
};

template <typename T>
using LookupResult = tl::expected<T, LookupError>;

// True when `host` is a literal IPv4 or IPv6 address (scope included), which
// is never looked up.
[[nodiscard]] bool IsLiteral(const std::string& host);

class Resolver {
 public:
  // The blocking lookup of `host` for TCP `port`: getaddrinfo's code, and the
  // addresses in `out` when it is 0. It runs on the lookup's own thread and
  // may outlive the resolver, so it must own whatever it uses.
  using LookupFn = std::function<int(const std::string& host, const std::string& port, std::vector<Address>& out)>;
  // The system's lookup (getaddrinfo, stream sockets, numeric port).
  static int SystemLookup(const std::string& host, const std::string& port, std::vector<Address>& out);

  explicit Resolver(LookupFn lookup = SystemLookup);
  ~Resolver() { Close(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` for TCP `port`, in the system's order. Literal
  // addresses come back at once; names are waited for until `token` ends or
  // `until`, whichever is first. Safe to call from several threads; the
  // resolver must outlive every call.
  [[nodiscard]] LookupResult<std::vector<Address>> Resolve(const std::string& host, const std::string& port,
                                                           const cancel::Token& token,
                                                           Clock::time_point until = Clock::time_point::max());

  // Joins the lookups that have ended and detaches those still running; later
  // calls fail without starting a lookup. Callers still waiting are not woken:
  // their own token or limit ends their wait.
  void Close();

 private:
  struct Lookup;
  struct Running {
    std::string host;
    std::string port;
    std::shared_ptr<Lookup> lookup;
    std::thread thread;
  };
  // Moves out the threads of lookups that have ended, for joining outside the lock.
  void TakeFinishedLocked(std::vector<std::thread>& out);
  void JoinFinished();

  const LookupFn lookup_;
  std::mutex mu_;
  std::vector<Running> running_;  // guarded by mu_: lookups not yet joined
  bool closed_ = false;           // guarded by mu_
};

}  // namespace zelvora::net
