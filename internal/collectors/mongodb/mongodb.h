// Samples one MongoDB deployment into the window's database fields: the share
// of the server's connection capacity in use, its current connections (as the
// running-threads reading) and the total size of all databases.
//
// The client library discovers and monitors the deployment on threads of its
// own from New until Close, so New never waits for a server and a collector
// built while the server is down starts reporting once it is reachable.
// Collect is bounded by 3 s, Close by 2 s. The manager's contract holds here:
// Collect and Close never overlap, and nothing is called after Close.
//
// A failed pass says, on one line, which step failed or was still running at
// its deadline (selecting a server, the command's own connection, or the
// command), and while no server could be used, what last went wrong with
// one: reason.h has the words. A pass whose every server has just refused the
// connection ends at once with those refusals instead of waiting out the
// selection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/collectors/collector.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

class Collector : public DBCollector {
 public:
  struct State;

  explicit Collector(std::shared_ptr<State> state);
  // Closes the client if Close was never called.
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void Close() override;
  Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) override;
  [[nodiscard]] std::string_view Name() const override { return "mongodb"; }

 private:
  std::shared_ptr<State> state_;  // empty once closed
};

// Builds a collector for a mongodb:// or mongodb+srv:// connection string. A
// malformed string fails with "error parsing uri: ..." or "error validating
// uri: ...", and any string on a libmongoc outside the tested series with
// "unsupported client library ..." (library_version.h). Only the +srv form
// does network work here (its DNS lookups), within kOpenLimit and ended at
// once when `build` is cancelled.
[[nodiscard]] Result<std::unique_ptr<Collector>> New(const std::string& url, const cancel::Token& build);

// The client library keeps statistics counters in a shared-memory file named
// after the process (/dev/shm/mongoc-<pid>), created when the library is
// loaded and removed only on a normal exit. A process that ends any other way
// (a fatal start-up error, a kill) leaves it behind, and a later process
// given the same PID then warns on standard error that it cannot create its
// own. Unlinking the file at once keeps the mapping the library uses and
// leaves nothing to outlive the process. The module's set-up (Module::setUp)
// calls it, once the registry has loaded the module and before its first build.
void ForgetCounterFile();

}  // namespace zelvora::collectors::mongodb
