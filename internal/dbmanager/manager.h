// Keeps the set of database collectors in step with the monitor list file and
// runs one pass of database collection per tick for the run loop.
//
// Threads: the run loop calls Collect; the watcher thread
// runs Watch, which reloads the file and swaps whole sets. Collect holds the
// lock shared for the whole pass and swap holds it exclusively only to
// exchange the sets, so a collector is never closed while it collects. New
// collectors are built, and old ones closed, outside the lock, by the watcher
// thread and the workers of `chores_`, side by side; the passes run side by
// side on the run loop's thread and the workers of `passes_`, which hold no
// lock of their own: the caller's shared lock covers them until Collect
// returns. Each pool keeps its threads (at most workers::kCeiling) from one
// batch to the next; with no monitors, or one, none is started.
#pragma once

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/collectors/collector.h"
#include "internal/dbmanager/entries.h"
#include "internal/dbmanager/registry.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"
#include "internal/platform/workers/workers.h"
#include "internal/status/status.h"

namespace zelvora::dbmanager {

using CollectorPtr = std::unique_ptr<collectors::DBCollector>;
// Builds one entry's collector; cancelling `build` ends whatever the build
// waits for at once (NewCollector).
using Factory = std::function<Result<CollectorPtr>(const std::string& driver, const std::string& url,
                                                   const cancel::Token& build)>;

// One entry to build: its driver and connection string, which the caller
// keeps unchanged until the build returns.
struct Wanted {
  const std::string* driver;
  const std::string* url;
};

// What building one entry gave, and how long the build took.
struct BuildOutcome {
  Result<CollectorPtr> collector;
  std::chrono::steady_clock::duration took{};
};

// Builds every entry of `wanted` with `factory`, side by side on the caller's
// thread and `workers` under `token`, outcomes in `wanted`'s order: a slow
// entry (a seed list behind a silent name server) costs its own limit once,
// not a delay for every entry behind it. A build no thread could take up
// before `token` ended fails with the pool's reason.
[[nodiscard]] std::vector<BuildOutcome> BuildSideBySide(const std::vector<Wanted>& wanted, const Factory& factory,
                                                        const cancel::Token& token, workers::Pool& workers);

// How a failed build reads where there is room for its hint (the status, a
// check's report), `url`'s password masked. The log line has no hint.
[[nodiscard]] std::string ShownBuildError(const Error& error, const std::string& url);

class Manager {
 public:
  explicit Manager(std::string configPath, Factory factory = NewCollector);
  // Closes whatever set is still active.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reloads at once, then every `period`, until `token` ends; then swaps to
  // an empty set, closing every collector, and returns. Builds run under
  // `token`, so its end stops those in progress and Watch returns promptly.
  void Watch(const cancel::Token& token, std::chrono::steady_clock::duration period = std::chrono::seconds(30));

  // Makes a running Watch reload at once rather than at its next period,
  // whose schedule goes on unchanged. Safe from any thread, and quick: it
  // only wakes the watcher. A request made during a reload brings one more
  // reload right after it; one made while no Watch runs is dropped (Watch
  // reloads as soon as it starts anyway).
  void ReloadSoon();

  // Told how long each collector's pass took (the soak build logs it).
  using PassObserver = std::function<void(std::string_view driver, std::chrono::steady_clock::duration took)>;

  // What one collector's pass gave.
  struct PassOutcome {
    std::string_view driver;  // the collector's name, valid while its set is active
    size_t position = 0;      // the monitor's index in the file (Collect only)
    aggregate::DBReadings readings;
    Status status;
    std::chrono::steady_clock::duration took{};
  };

  // What one Collect ran: the number of the set it ran on (see
  // TakeListReport) and each pass's outcome, with its position in the file.
  struct Passes {
    uint64_t generation = 0;
    std::vector<PassOutcome> outcomes;
  };

  // One pass for the run loop: one pass of every active collector, all side
  // by side under one deadline (collectors::kPassLimit, or `token`'s own if
  // earlier), the window filled from them as RunPassesInto fills it. Returns
  // once every pass has ended. Cancelling `token` ends the passes in
  // progress; none starts once it is cancelled. A pass no worker could take
  // up before the deadline fails with "no thread to run the pass: <why>"
  // (RunPassesSideBySide).
  Passes Collect(const cancel::Token& token, aggregate::Window& window, const PassObserver& observe = {});

  // What the latest reload found, once per reload: the list's outcome and,
  // for a list that was loaded, every entry with its build's failure, under
  // the number of the set then active. Empty when no reload ended since the
  // last call. A cheap check when there is none: the run loop calls it every
  // tick. Safe from any thread.
  [[nodiscard]] std::optional<status::ListReload> TakeListReport();

  [[nodiscard]] size_t ActiveCount() const;

 private:
  friend class ManagerTestPeer;
  using Digest = std::array<uint8_t, 16>;

  // Re-reads the file and rebuilds the set when its bytes changed. Entries
  // whose build failed are tried again at every reload, changed file or not,
  // and join the set in their place once built; a failure's line is logged
  // again only when its text changes. Every entry is built side by side
  // under `token`, so a reload takes the slowest build, not their sum; the
  // lines are logged in file order once all have ended. A reload whose
  // token ends during its builds closes what it built, logs nothing and
  // leaves the set as it was.
  void Reload(const cancel::Token& token);
  // Installs `list` and closes the set it replaces outside the lock, all
  // collectors side by side.
  void Swap(std::vector<CollectorPtr> list);

  // An entry of the current file whose collector could not be built.
  struct Failed {
    size_t position;  // index in the file's list
    std::string driver;
    std::string url;
    std::string lastError;  // the masked text last logged for it
  };
  // Builds what it can of `failed_`, side by side under `token`, and slots it
  // into the active set.
  void RetryFailed(const cancel::Token& token);
  // Closes whatever `made` holds, for a reload given up.
  void Discard(std::vector<BuildOutcome>& made);
  void Install(std::vector<CollectorPtr> list, std::vector<size_t> positions);
  // Hands the run loop what this reload found (TakeListReport).
  void Publish(status::MonitorList::Outcome outcome, std::string error = {});
  // The entries of the list last loaded, as reported; used only by the thread that reloads.
  void RememberEntries(const std::vector<Entry>& entries);

  mutable std::shared_mutex mu_;
  std::vector<CollectorPtr> active_;  // guarded by mu_, in file order
  std::vector<size_t> positions_;     // guarded by mu_: each active collector's index in the file
  std::vector<Failed> failed_;        // used only by the thread that reloads
  std::string configPath_;
  Digest lastHash_{};  // guarded by mu_: digest of the bytes `active_` was built from
  uint64_t generation_ = 0;  // guarded by mu_: bumped whenever active_ or positions_ change
  std::vector<status::ListReload::Entry> reported_;  // used only by the thread that reloads
  std::mutex reportMu_;
  std::optional<status::ListReload> report_;  // guarded by reportMu_
  std::atomic<bool> reportReady_{false};      // report_ holds a report not yet taken
  Factory factory_;
  // MD5 fetched from the provider once: an implicit fetch at every digest
  // (EVP_md5()) looks the algorithm up again each reload.
  struct MDFree {
    void operator()(EVP_MD* md) const;
  };
  std::unique_ptr<EVP_MD, MDFree> md5_;
  // Watch waits on this child of its token: ReloadSoon cancels it to wake
  // the watcher, and Watch makes a fresh one before each reload it serves.
  std::mutex wakeMu_;
  std::optional<cancel::Token> wake_;  // guarded by wakeMu_; set while Watch runs
  // Declared last, so they are stopped before anything their tasks touch goes.
  workers::Pool chores_;  // the watcher's builds and closes (and the destructor's)
  workers::Pool passes_;  // the run loop's passes
};

// One pass of every collector in `list`, as Collect runs them: side by side
// on the caller's thread and `workers`, under one shared deadline, outcomes in
// list order. A pass that no thread could take up before the deadline (every
// worker busy, or no thread could be started) is not run and fails with "no
// thread to run the pass: <why>". For a caller that holds its own collectors
// (a one-shot check); the caller keeps `list` unchanged until it returns.
std::vector<Manager::PassOutcome> RunPassesSideBySide(const std::vector<CollectorPtr>& list,
                                                      const cancel::Token& token, workers::Pool& workers);

// One pass of every collector in `list` (RunPassesSideBySide), with the
// window filled as the run loop fills it: stamped with the first collector's
// driver code, then each pass's readings added in list order, a failed pass's
// included for whatever figures it read before failing. An empty list leaves
// the window as it was.
std::vector<Manager::PassOutcome> RunPassesInto(const std::vector<CollectorPtr>& list, const cancel::Token& token,
                                                workers::Pool& workers, aggregate::Window& window);

// Closes every collector in `list` side by side on the caller's thread and
// `workers`, so that the whole costs the slowest Close rather than their sum
// (a server gone silent holds its collector's Close up to its bound). With
// fewer threads than collectors, the rest are closed as threads come free.
void CloseSideBySide(std::vector<CollectorPtr>& list, workers::Pool& workers);

}  // namespace zelvora::dbmanager
