#include "internal/collectors/mongodb/mongodb.h"

#include <bson/bson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/collectors/mongodb/client.h"
#include "internal/collectors/mongodb/reason.h"
#include "internal/collectors/mongodb/reply.h"
#include "internal/collectors/mongodb/uri.h"
#include "internal/platform/cancel/bounded.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"
#include "internal/platform/text/errno_text.h"

namespace zelvora::collectors::mongodb {

namespace {

// What one pass has learnt so far; the worker fills it in as each command
// ends, and the pass reads it until its deadline. Everything but `bound` is
// guarded by the collector's mutex.
struct Pass {
  explicit Pass(cancel::Token b) : bound(std::move(b)) {}
  const cancel::Token bound;
  bool statusDone = false;
  bool statusOK = false;
  bool hasConnections = false;  // "connections" was a nested document
  double current = 0;
  double available = 0;
  bool listDone = false;
  bool listOK = false;
  double size = 0;
  Error error;  // why the first failed command failed, reason.h's words
};

}  // namespace

// The client and the worker thread that runs every command on it. libmongoc
// bounds a command only by its socket timeout, once server selection is done,
// and has no limit per call; running the commands on a worker lets a pass end
// at its deadline whatever the server does, while the command in flight runs
// into the client's own timeouts.
struct Collector::State {
  explicit State(std::unique_ptr<Client> c) : client(std::move(c)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Commands run on the worker only; the pass reads the client's progress.
  const std::unique_ptr<Client> client;

  std::mutex mu;
  std::condition_variable cv;     // any change below
  bool stop = false;              // guarded by mu
  std::shared_ptr<Pass> pending;  // guarded by mu: the pass to run next
  std::thread worker;             // joined before the state is destroyed
};

namespace {

using namespace std::chrono_literals;
using State = Collector::State;

using bounds::kCloseLimit;
// How far ahead of the pass's deadline a selection that gave up counts as
// having run into it (measured: up to 1.3 ms ahead).
constexpr auto kSelectionSlack = 50ms;
// The library checks a server it is asked to select at most once per 500 ms
// (its minimum heartbeat interval): a refusal that recent is as fresh as any
// this pass could get, and an older one may be from before the server came
// up, which the pass's own selection is about to find out.
constexpr auto kFreshRefusal = 500ms;
// How often a pass waiting for its server looks whether every server has
// refused: the library's selection does not give up before its time-out.
constexpr auto kRefusalLook = 10ms;

tl::unexpected<Error> Failed(const Error& e) { return Err(e.kind, "mongodb: " + e.message); }

std::string WhyEnded(const cancel::Token& pass) {
  std::string why = pass.Reason();
  return why.empty() ? std::string(cancel::EndText(cancel::End::kDeadline)) : why;
}

// Runs the two commands of one pass, publishing each result as it comes.
void RunPass(State& c, Pass& pass) {
  // The command documents are built afresh each time, keys in this order.
  bson_t command;
  bson_init(&command);
  BSON_APPEND_INT32(&command, "serverStatus", 1);
  BSON_APPEND_INT32(&command, "repl", 0);
  BSON_APPEND_INT32(&command, "metrics", 0);
  BSON_APPEND_INT32(&command, "locks", 0);
  bool ok = false;
  Error why{"serverStatus: no time left for it", ErrorKind::kCancelled};
  std::optional<Connections> connections;
  // A pass that waited out its budget behind an earlier one sends nothing.
  if (!pass.bound.Cancelled()) {
    bson_t reply;
    ok = c.client->RunCommand("serverStatus", &command, &reply, why);
    if (ok) connections = ReadConnections(&reply);
    bson_destroy(&reply);
  }
  bson_destroy(&command);
  {
    std::lock_guard lock(c.mu);
    pass.statusDone = true;
    pass.statusOK = ok;
    if (!ok) pass.error = why;
    pass.hasConnections = connections.has_value();
    if (connections) {
      pass.current = connections->current;
      pass.available = connections->available;
    }
  }
  c.cv.notify_all();
  if (!ok) return;

  // The second command only has what the first left of the budget; with
  // nothing left it is not sent.
  ok = false;
  why = Error{"listDatabases: no time left for it", ErrorKind::kCancelled};
  double size = 0;
  if (!pass.bound.Cancelled()) {
    bson_t reply;
    bson_init(&command);
    BSON_APPEND_INT32(&command, "listDatabases", 1);
    BSON_APPEND_BOOL(&command, "nameOnly", false);
    ok = c.client->RunCommand("listDatabases", &command, &reply, why);
    bson_destroy(&command);
    if (ok) size = ToFloat64(&reply, "totalSize");
    bson_destroy(&reply);
  }
  {
    std::lock_guard lock(c.mu);
    pass.listDone = true;
    pass.listOK = ok;
    if (!ok) pass.error = why;
    pass.size = size;
  }
  c.cv.notify_all();
}

void Work(State& c) {
  std::unique_lock lock(c.mu);
  for (;;) {
    c.cv.wait(lock, [&] { return c.stop || c.pending; });
    if (c.stop) return;
    std::shared_ptr<Pass> pass = std::move(c.pending);
    c.pending.reset();
    lock.unlock();
    RunPass(c, *pass);
    lock.lock();
  }
}

}  // namespace

void ForgetCounterFile() {
  // The library names the file "mongoc-<pid>"; its own removal at exit then
  // finds nothing, which it ignores.
  std::string name = "/mongoc-" + std::to_string(static_cast<unsigned>(getpid()));
  shm_unlink(name.c_str());
}

Result<std::unique_ptr<Collector>> New(const std::string& url, const cancel::Token& build) {
  const auto deadline = cancel::Clock::now() + kOpenLimit;
  // Before anything reaches the library: the opener hooks the client
  // installs are its private interface, known to hold only for the series
  // tested with.
  ZELVORA_TRY(CheckLibrary());
  auto normalised = CheckConnectionString(url);
  ZELVORA_TRY(normalised);
  auto client = Client::Open(*normalised, deadline, build);
  ZELVORA_TRY(client);
  auto state = std::make_shared<State>(std::move(*client));
  try {
    state->worker = std::thread([s = state.get()] { Work(*s); });
  } catch (const std::system_error& e) {
    return Err(ErrorKind::kUnavailable, "mongodb: no thread to run commands: " + text::LowerReason(e.code().value()));
  }
  return std::make_unique<Collector>(std::move(state));
}

Collector::Collector(std::shared_ptr<State> state) : state_(std::move(state)) {}

Collector::~Collector() { Close(); }

Status Collector::Collect(const cancel::Token& passToken, aggregate::DBReadings& out) {
  if (!state_) return Err("mongodb: collector is closed");
  State& c = *state_;
  // One deadline for the whole pass, the caller's: the second command gets
  // what the first left. A token without one (the manager and CollectInto
  // always give one) still gets a finite wait.
  const auto deadline = passToken.Deadline().value_or(cancel::Clock::now() + kPassLimit);
  auto pass = std::make_shared<Pass>(passToken);
  // A cancelled pass stops waiting at once; the worker finishes the command
  // on its own within the client's timeouts.
  auto wake = passToken.OnCancel([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  auto ended = [&] { return passToken.Cancelled(); };
  std::unique_lock lock(c.mu);
  // A worker still held by an earlier pass that ran out of time takes this
  // one up when it is free, with what is left of this budget.
  c.pending = pass;
  c.cv.notify_all();
  struct Withdraw {
    State& c;
    const std::shared_ptr<Pass>& pass;
    ~Withdraw() {
      if (c.pending == pass) c.pending.reset();
    }
  };
  {
    Withdraw withdraw{c, pass};
    const auto since = cancel::Clock::now() - kFreshRefusal;
    std::optional<Error> refused;
    while (!pass->statusDone && !ended() && cancel::Clock::now() < deadline) {
      if ((refused = c.client->RefusedByAll(since))) break;
      c.cv.wait_until(lock, std::min(deadline, cancel::Clock::now() + kRefusalLook));
    }
    // Every server said no at once: waiting out the selection would only
    // hear the same.
    if (refused && !pass->statusDone) return Failed(*refused);
    if (!pass->statusDone) {
      if (c.pending == pass) {
        return Failed(EndedDuring("serverStatus: waiting for an earlier pass's command to end", WhyEnded(passToken), ""));
      }
      const Trail::Standing now = c.client->Progress();
      return Failed(EndedDuring(now.step, WhyEnded(passToken), now.lastFailure));
    }
  }
  if (!pass->statusOK) {
    // The library's selection time-out is the pass's own length, and its
    // clock gives up a millisecond or so before the pass's: a selection that
    // gave up at the pass's deadline ended with the pass, and says so the
    // same way whichever of the two was seen first.
    const Trail::Standing now = c.client->Progress();
    if (now.selecting && (ended() || cancel::Clock::now() + kSelectionSlack >= deadline)) {
      return Failed(EndedDuring(now.step, WhyEnded(passToken), now.lastFailure));
    }
    return Failed(pass->error);
  }
  const bool hasConnections = pass->hasConnections;
  const double current = pass->current;
  const double available = pass->available;
  lock.unlock();

  if (hasConnections) {
    const double total = available + current;
    // Comparisons with NaN are false, so a sum that is not a number adds nothing.
    if (total > 0) out.connPct = current / total * 100;
    if (current > 0) out.threadsRunning = current;
  }

  lock.lock();
  if (!c.cv.wait_until(lock, deadline, [&] { return pass->listDone || ended(); }) || !pass->listDone) {
    const Trail::Standing now = c.client->Progress();
    return Failed(EndedDuring(now.step, WhyEnded(passToken), now.lastFailure));
  }
  if (!pass->listOK) return Failed(pass->error);
  const double size = pass->size;
  lock.unlock();
  if (size > 0) out.sizeBytes = TruncateToUint64(size);
  return {};
}

void Collector::Close() {
  std::shared_ptr<State> c = std::move(state_);
  if (!c) return;
  {
    std::lock_guard lock(c->mu);
    c->stop = true;
    c->pending.reset();
  }
  c->cv.notify_all();
  // A command in flight holds the worker until the client's own timeouts end
  // it, and ending the client stops monitoring threads that may be mid-way
  // through a check; past the limit the teardown finishes on its own thread.
  // The state is released by whichever thread runs the teardown.
  auto held = std::make_shared<std::shared_ptr<State>>(std::move(c));
  auto teardown = [held] {
    if ((*held)->worker.joinable()) (*held)->worker.join();
    held->reset();
  };
  // With no thread to bound it, the teardown runs here.
  if (!cancel::RunBounded(teardown, cancel::Clock::now() + kCloseLimit)) teardown();
}

}  // namespace zelvora::collectors::mongodb
