/*
 * Turns a host and port into socket addresses while keeping the blocking system call off the
 * caller's thread. Resolve tries the text as a literal, then joins or starts a lookup under mu_,
 * waits on its descriptor with no lock held, and copies the result out under the lookup's own
 * mutex. Worker and waiters share the Lookup by shared_ptr, so whichever lets go last closes the
 * descriptor. Where both mutexes are held, mu_ is taken first.
 */
#include "internal/platform/net/resolver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "internal/platform/cancel/wait.h"
#include "internal/platform/text/errno_text.h"

namespace zelvora::net {

// What a lookup's thread shares with its waiters. `doneFd` turns readable,
// for good, once the result is in, so any number of waiters can poll it.
struct Resolver::Lookup {
  std::mutex mu;
  bool done = false;           // guarded by mu
  int rc = 0;                  // guarded by mu
  std::vector<Address> addrs;  // guarded by mu
  const int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (doneFd >= 0) ::close(doneFd);
  }
};

namespace {

// Copies each sockaddr at its full ai_addrlen, because the caller frees the list right afterwards.
std::vector<Address> AddressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto* p = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    out.push_back({std::vector<unsigned char>(p, p + ai->ai_addrlen)});
  }
  return out;
}

int LookUp(const std::string& host, const std::string& port, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits: a service name such as "http" fails here instead of being looked up.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc == 0) {
    out = AddressesOf(res);
    ::freeaddrinfo(res);
  }
  return rc;
}

tl::unexpected<LookupError> Failure(LookupFail kind, const std::string& host, std::string_view why) {
  return tl::unexpected<LookupError>(LookupError{kind, fmt::format("lookup {}: {}", host, why)});
}

}  // namespace

std::string Address::Text() const {
  char text[NI_MAXHOST];
  if (bytes.empty() ||
      ::getnameinfo(Sockaddr(), static_cast<socklen_t>(bytes.size()), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

// The "0" only fills the port argument. AI_NUMERICHOST makes getaddrinfo fail on a name rather
// than query for it.
bool IsLiteral(const std::string& host) {
  std::vector<Address> ignored;
  return LookUp(host, "0", AI_NUMERICHOST, ignored) == 0;
}

int Resolver::SystemLookup(const std::string& host, const std::string& port, std::vector<Address>& out) {
  return LookUp(host, port, 0, out);
}

Resolver::Resolver(LookupFn lookup) : lookup_(std::move(lookup)) {}

LookupResult<std::vector<Address>> Resolver::Resolve(const std::string& host, const std::string& port,
                                                     const cancel::Token& token, Clock::time_point until) {
  // Literal addresses never wait: the system turns them into a sockaddr
  // without asking anyone.
  std::vector<Address> literal;
  // This runs before closed_ is checked, so a literal still resolves after Close.
  if (LookUp(host, port, AI_NUMERICHOST, literal) == 0) return literal;

  std::shared_ptr<Lookup> lookup;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    TakeFinishedLocked(finished);
    if (closed_) return Failure(LookupFail::kSystem, host, "resolver is closed");
    // Host and port must both match: the same host asked for with ports 5432 and 3306 gets two
    // lookups.
    auto same = std::find_if(running_.begin(), running_.end(),
                             [&](const Running& r) { return r.host == host && r.port == port; });
    if (same != running_.end()) {
      lookup = same->lookup;
    } else {
      lookup = std::make_shared<Lookup>();
      if (lookup->doneFd < 0) return Failure(LookupFail::kSystem, host, text::SystemReason(errno));
      try {
        // The thread owns copies of all it touches, so that it may outlive
        // this resolver once detached.
        std::thread worker([lookup, fn = lookup_, host, port] {
          // The lookup function runs with no lock held, so a slow answer blocks neither new calls
          // nor other lookups.
          std::vector<Address> addrs;
          int rc = fn(host, port, addrs);
          {
            std::lock_guard l(lookup->mu);
            lookup->rc = rc;
            lookup->addrs = std::move(addrs);
            lookup->done = true;
          }
          // Written only after done is set, so a waiter woken by the descriptor finds the result
          // in place. The captured shared_ptr keeps the descriptor open until this write, even if
          // the waiters have all left.
          uint64_t one = 1;
          (void)!::write(lookup->doneFd, &one, sizeof one);
        });
        running_.push_back(Running{host, port, lookup, std::move(worker)});
      } catch (const std::system_error& e) {
        return Failure(LookupFail::kSystem, host, e.what());
      }
    }
  }
  for (auto& t : finished) t.join();

  cancel::Wait w = cancel::WaitFd(lookup->doneFd, POLLIN, token, until);
  switch (w) {
    case cancel::Wait::kReady:
      break;
    case cancel::Wait::kTimeout:
      return Failure(LookupFail::kTimeout, host, cancel::WaitText(w, token));
    case cancel::Wait::kDeadline:
      return Failure(LookupFail::kDeadline, host, cancel::WaitText(w, token));
    case cancel::Wait::kCancelled:
      return Failure(LookupFail::kCancelled, host, cancel::WaitText(w, token));
    case cancel::Wait::kError:
      return Failure(LookupFail::kSystem, host, text::SystemReason(errno));
  }

  int rc;
  std::vector<Address> addrs;
  {
    std::lock_guard l(lookup->mu);
    rc = lookup->rc;
    addrs = lookup->addrs;  // a copy: other waiters may share this lookup
  }
  // This call's own lookup is done by now, so it leaves running_ here unless another caller took
  // it first. Results aren't cached: a later call for the same pair starts a new lookup.
  JoinFinished();
  if (rc != 0) return Failure(LookupFail::kNotFound, host, ::gai_strerror(rc));
  if (addrs.empty()) return Failure(LookupFail::kNotFound, host, "no addresses");
  return addrs;
}

// The caller must hold mu_.
void Resolver::TakeFinishedLocked(std::vector<std::thread>& out) {
  // The predicate also moves the thread out when it returns true. That has to happen before the
  // entry is overwritten or erased, since destroying a joinable std::thread ends the process.
  auto ended = [&](Running& r) {
    std::lock_guard l(r.lookup->mu);
    if (!r.lookup->done) return false;
    out.push_back(std::move(r.thread));
    return true;
  };
  running_.erase(std::remove_if(running_.begin(), running_.end(), ended), running_.end());
}

void Resolver::JoinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    TakeFinishedLocked(finished);
  }
  // A finished lookup's thread has only its last write left to do.
  for (auto& t : finished) t.join();
}

void Resolver::Close() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties running_, so no Resolve can add a lookup in between.
    closed_ = true;
    TakeFinishedLocked(finished);
    // Joining here could wait as long as getaddrinfo does. A second Close, such as the
    // destructor's, finds the list empty and does nothing more.
    for (auto& r : running_) r.thread.detach();
    running_.clear();
  }
  for (auto& t : finished) t.join();
}

}  // namespace zelvora::net
