// One MongoDB deployment as libmongoc reaches it: a pool whose monitoring
// threads discover and watch the deployment from Open until destruction, the
// one client taken from it, and the opener every connection of the pool goes
// through. The opener is installed through two functions libmongoc exports
// but declares only in its private headers, which is why CheckLibrary comes
// before anything else reaches the library.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/collectors/mongodb/members.h"
#include "internal/collectors/mongodb/trail.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/net/resolver.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

// How long opening may take (bounds.h).
using bounds::kOpenLimit;

// Fails unless the loaded library is the release this build was tested with
// or a later one of its series (library_version.h).
[[nodiscard]] Status CheckLibrary();

// The context of the library's monitoring events.
struct Watched {
  Trail* trail;
  MemberCap* members;
  // For a probe of a server whose check failed (probe.h).
  net::Resolver* resolver;
  const cancel::Token* stop;
  bool tls = false;  // the string asks for TLS; set before the monitoring starts
};

class Client {
 public:
  // Opens a pool for `uri`, a string CheckConnectionString returned, and
  // takes its client; waits for no server. A string the library cannot read,
  // or a seed list not found by `deadline`, fails with "error parsing uri:
  // ..."; other set-up failures (TLS files, for one) carry the library's own
  // text. Cancelling `build` ends the wait for the seed list at once.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Open(const std::string& uri,
                                                            cancel::Clock::time_point deadline,
                                                            const cancel::Token& build);

  // Stops the opener (waiting for calls already inside it), returns the
  // client and destroys the pool, which stops the monitoring threads and
  // closes every connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command, named `name`, on "admin" against the primary. False
  // when the command could not be run, failed on the server, or its reply is
  // not a well-formed document, with the reason in `why` (reason.h's words);
  // `reply` must be destroyed either way. The client may move between
  // threads but never be used by two at once.
  bool RunCommand(std::string_view name, const bson_t* command, bson_t* reply, Error& why);

  // Where the command in flight stands, for a pass that stops waiting for it.
  [[nodiscard]] Trail::Standing Progress() const { return opener_.trail.Now(); }
  // Why no server can be used, when every one refused a connection at or
  // after `since` (Trail::RefusedByAll).
  [[nodiscard]] std::optional<Error> RefusedByAll(std::chrono::steady_clock::time_point since) const {
    return opener_.trail.RefusedByAll(since);
  }

 private:
  // Opens the pool's connections, monitoring ones included, and puts a
  // framing guard in front of each (see framing_stream.h). The library's own
  // opener takes its TLS settings from a client of the pool, so it is given
  // `client_` once popped; connections asked for before then wait for it, and
  // none is opened once teardown has begun, when the client goes away before
  // the monitoring threads do.
  struct Opener {
    std::mutex mu;
    std::condition_variable cv;
    mongoc_client_t* tlsSource = nullptr;  // guarded by mu
    bool closing = false;                  // guarded by mu
    int opening = 0;                       // guarded by mu: calls using tlsSource
    // Host names are looked up here first, under a limit and cancelled at
    // teardown: the library's own lookup inside its connect has no limit, and
    // a monitoring thread stuck in it holds the pool's teardown.
    cancel::Token stop = cancel::Token::Root();
    net::Resolver resolver;
    // Fed here and by the library's monitoring events, which get this
    // opener's `events` as their context.
    Trail trail;
    // The servers the library watches, as its events tell, held to the
    // bound by every connection's framing guard.
    MemberCap members;
    // What the library's monitoring events reach: both of the above.
    Watched events{&trail, &members, &resolver, &stop};
  };

  Client() = default;
  // Runs on the pool's monitoring threads and on whichever thread runs a command.
  static mongoc_stream_t* OpenGuarded(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* context,
                                      bson_error_t* error);

  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;  // popped from `pool_`
  mongoc_read_prefs_t* primary_ = nullptr;
  Opener opener_;  // outlives the pool's threads: the pool is destroyed first
};

}  // namespace zelvora::collectors::mongodb
