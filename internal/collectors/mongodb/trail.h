// Where the command in flight stands, and what the client library last saw
// of each server, for a pass that ends before its command does. libmongoc
// waits out its whole server-selection time before it says why no server
// would do, and that time is the pass's own; the trail has the reasons as
// they happen, from the collector's connection opener and the library's
// monitoring events, so the pass can say at its deadline which step it was
// in and what went wrong meanwhile.
//
// Written by the pool's monitoring threads and by the thread running
// commands, read by the pass; every call is thread-safe.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

class Trail {
 public:
  // The calling thread runs a command from now on; it starts by selecting a
  // server.
  void CommandBegins();
  // The library sent `command` (a monitoring event, on the command's thread).
  void CommandSent(std::string_view command);

  // The opener, on any thread: a connection to `hostAndPort` is being
  // opened, was opened, or failed with `reason` (OpenFailure's words).
  void Opening(std::string_view hostAndPort);
  // The opener, on any thread: the name `host` is being looked up, or its
  // lookup ended (either way). A pass that ends while selecting, with no
  // failure to show, names a lookup still unanswered.
  void LookingUp(std::string_view host);
  void LookedUp(std::string_view host);
  void Opened();
  // `refused`: every address refused the connect (Refused's words).
  void OpenFailed(Error reason, bool refused = false);

  // A monitor's check of `hostAndPort` failed or succeeded. A failure right
  // after this thread's opener failed is that failure, in its words; else
  // `explained`, when given, is what a probe of the server found.
  void CheckFailed(std::string_view hostAndPort, const bson_error_t& error,
                   std::optional<Error> explained = std::nullopt);
  void CheckSucceeded(std::string_view hostAndPort);

  // The connection string's replica set, if it names one; set before the
  // monitoring starts.
  void ExpectReplicaSet(std::string name);
  // The library's view of `hostAndPort` after a check: a server of `type`
  // in replica set `setName` (empty: none). Left out of the deployment
  // afterwards, it cannot be used, and that is worded with what it was
  // seen as and the replica set expected.
  void ServerSeen(std::string_view hostAndPort, std::string type, std::string setName);
  void ServerLeftOut(std::string_view hostAndPort);
  // The library watches `hostAndPort` from now on, until ServerLeftOut.
  void ServerWatched(std::string_view hostAndPort);

  // When every server the library watches had its latest connection refused
  // at or after `since`, why, naming each; otherwise none. A server that
  // refused and then comes up answers the next check it is given, so an
  // older refusal says nothing of it.
  [[nodiscard]] std::optional<Error> RefusedByAll(std::chrono::steady_clock::time_point since) const;

  // The framing guard refused what a server sent on a connection this
  // thread reads (`why`, framing_stream.h); the library's failure that
  // follows on this thread is worded with it.
  void AnswerUnreadable(std::string why);

  struct Standing {
    std::string step;         // "selecting a server", "serverStatus", ...
    bool selecting = false;   // the step is server selection
    std::string lastFailure;  // while selecting: the latest failure of a server not heard from since
  };
  [[nodiscard]] Standing Now() const;

  // Why the command thread's last connection failed to open, if it did.
  [[nodiscard]] std::optional<Error> CommandOpenFailure() const;
  // What the framing guard refused on the command thread since the command
  // began, if it did.
  [[nodiscard]] std::optional<std::string> CommandUnreadable() const;

 private:
  struct Failure {
    std::string hostAndPort;
    std::string reason;
    uint64_t seq;  // order of arrival
    bool refused;  // the connect was refused
    std::chrono::steady_clock::time_point at;
  };
  struct FailedOpen {
    Error reason;
    bool refused;
  };

  // Keeps `reason` as the latest failure of `hostAndPort`; mu_ held.
  void Record(std::string_view hostAndPort, std::string reason, bool refused = false);

  mutable std::mutex mu_;
  std::thread::id commandThread_;                    // guarded by mu_
  std::string step_;                                 // guarded by mu_: the command thread's step
  std::string openingHost_;                          // guarded by mu_: where the command thread connects
  bool selecting_ = false;                           // guarded by mu_: step_ is server selection
  std::map<std::thread::id, FailedOpen> openFailures_;  // guarded by mu_: each thread's last failed open
  std::map<std::thread::id, std::string> unreadable_;  // guarded by mu_: each thread's last refused answer
  std::vector<Failure> failures_;                    // guarded by mu_: one per server at most
  struct Seen {
    std::string type;
    std::string setName;
  };
  std::map<std::string, Seen, std::less<>> seen_;    // guarded by mu_: by host and port
  std::map<std::string, int, std::less<>> lookups_;  // guarded by mu_: lookups in flight, by name
  std::set<std::string, std::less<>> watched_;       // guarded by mu_: the servers the library watches
  std::string wantedSet_;                            // guarded by mu_
  uint64_t seq_ = 0;                                 // guarded by mu_
};

}  // namespace zelvora::collectors::mongodb
