// The two collector interfaces. Host collectors read a local source on every
// tick and add to the open window. Database collectors (`DBCollector`) hold a
// client to one monitored database; one pass fills a DBReadings under the
// caller's token and returns why it failed, if it did. The run loop ignores
// the failure (a reading that cannot be taken simply adds nothing); a one-shot
// check prints it.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/aggregate/window.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors {

// The longest a database pass may take (bounds.h); the token a caller hands
// to DBCollector::Collect carries it.
using bounds::kPassLimit;

// The system's trusted certificate authorities, for the engines that verify a
// server's certificate without a root file named in the connection string.
inline constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(aggregate::Window& window) = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
};

// Close releases the client and is called at most once, never while Collect
// runs; Collect is never called after Close. `pass` carries the pass deadline
// (the caller's, at most kPassLimit) and Collect runs under it as given, with
// no limit of its own on top. Collect ends promptly once `pass` is cancelled
// or its deadline passes, whatever the server and the network do; it may run
// on any thread, one call at a time. Figures it could read before a failure
// are kept in `out`.
class DBCollector {
 public:
  virtual ~DBCollector() = default;
  virtual void Close() = 0;
  [[nodiscard]] virtual Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
};

// One pass of `c` under its own kPassLimit, its figures added to `window`.
inline Status CollectInto(DBCollector& c, aggregate::Window& window) {
  aggregate::DBReadings out;
  auto st = c.Collect(cancel::Token::WithTimeout(cancel::Token::Root(), kPassLimit), out);
  window.AddDB(out);
  return st;
}

}  // namespace zelvora::collectors
