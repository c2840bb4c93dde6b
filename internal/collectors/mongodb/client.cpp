#include "internal/collectors/mongodb/client.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal/collectors/collector.h"
#include "internal/collectors/mongodb/framing_stream.h"
#include "internal/collectors/mongodb/library_version.h"
#include "internal/collectors/mongodb/probe.h"
#include "internal/collectors/mongodb/reason.h"
#include "internal/collectors/mongodb/tls_files.h"
#include "internal/collectors/mongodb/uri.h"
#include "internal/platform/cancel/bounded.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/text/quote.h"

namespace zelvora::collectors::mongodb {

// The library's own connection opener: exported by it but declared only in
// its private headers, like the hook that installs an opener on a pool.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* client,
                                                                   bson_error_t* error);
extern "C" void _mongoc_client_pool_set_stream_initiator(mongoc_client_pool_t* pool,
                                                         mongoc_stream_initiator_t initiator, void* context);

namespace {

// Connection establishment and server selection: one pass each.
constexpr auto kClientTimeoutMs = static_cast<int32_t>(std::chrono::milliseconds(kPassLimit).count());
// How long a connection asked for before the client is popped waits for it:
// the pop follows the opener's installation at once, so this is only an
// upper bound, one pass's length.
constexpr auto kSourceWait = kPassLimit;
// How long a probe of a failed server may take (probe.h; bounds.h).
using bounds::kProbeLimit;

void DiscardLog(mongoc_log_level_t, const char*, const char*, void*) {}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library reports unknown options and deprecated values on standard
    // error; the agent's standard error carries only its own lines.
    mongoc_log_set_handler(DiscardLog, nullptr);
    mongoc_init();
  });
}

// A hello sent in the clear that failed on a connection that opened: a
// server that answers a TLS hello is one that expects TLS.
std::optional<Error> ExplainCheck(const Watched& w, const mongoc_host_list_t* host, const bson_error_t& error) {
  if (w.tls || host->family == AF_UNIX || error.domain != MONGOC_ERROR_STREAM ||
      error.code == MONGOC_ERROR_STREAM_CONNECT || error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + kProbeLimit;
  auto found = w.resolver->Resolve(host->host, std::to_string(host->port), cancel::Token::WithTimeout(*w.stop, kProbeLimit));
  if (!found || Probe(*found, Ask::kTLSHello, until) != Seen::kTLS) return std::nullopt;
  return ExpectsTLS(host->host_and_port);
}

// The library's monitoring events, with the opener as their context: the
// monitors' checks, and each command as it goes out.
void CheckFailed(const mongoc_apm_server_heartbeat_failed_t* event) {
  const Watched& watched = *static_cast<Watched*>(mongoc_apm_server_heartbeat_failed_get_context(event));
  bson_error_t error{};
  mongoc_apm_server_heartbeat_failed_get_error(event, &error);
  const mongoc_host_list_t* host = mongoc_apm_server_heartbeat_failed_get_host(event);
  watched.trail->CheckFailed(host->host_and_port, error, ExplainCheck(watched, host, error));
}

void CheckSucceeded(const mongoc_apm_server_heartbeat_succeeded_t* event) {
  Trail* trail = static_cast<Watched*>(mongoc_apm_server_heartbeat_succeeded_get_context(event))->trail;
  trail->CheckSucceeded(mongoc_apm_server_heartbeat_succeeded_get_host(event)->host_and_port);
}

void CommandStarted(const mongoc_apm_command_started_t* event) {
  Trail* trail = static_cast<Watched*>(mongoc_apm_command_started_get_context(event))->trail;
  trail->CommandSent(mongoc_apm_command_started_get_command_name(event));
}

void ServerChanged(const mongoc_apm_server_changed_t* event) {
  Trail* trail = static_cast<Watched*>(mongoc_apm_server_changed_get_context(event))->trail;
  const mongoc_server_description_t* now = mongoc_apm_server_changed_get_new_description(event);
  std::string setName;
  bson_iter_t it;
  if (bson_iter_init_find(&it, mongoc_server_description_hello_response(now), "setName") &&
      BSON_ITER_HOLDS_UTF8(&it)) {
    setName = bson_iter_utf8(&it, nullptr);
  }
  trail->ServerSeen(mongoc_apm_server_changed_get_host(event)->host_and_port, mongoc_server_description_type(now),
                    std::move(setName));
}

void ServerOpening(const mongoc_apm_server_opening_t* event) {
  auto* watched = static_cast<Watched*>(mongoc_apm_server_opening_get_context(event));
  const char* host = mongoc_apm_server_opening_get_host(event)->host_and_port;
  watched->members->Opened(host);
  watched->trail->ServerWatched(host);
}

void ServerClosed(const mongoc_apm_server_closed_t* event) {
  auto* watched = static_cast<Watched*>(mongoc_apm_server_closed_get_context(event));
  const char* host = mongoc_apm_server_closed_get_host(event)->host_and_port;
  watched->members->Closed(host);
  watched->trail->ServerLeftOut(host);
}

// The files the library opens for a TLS connection, checked just before it
// does: the file may have changed since the monitor was built.
Status CheckTLSFiles(const mongoc_uri_t* uri) {
  if (!mongoc_uri_get_tls(uri)) return {};
  // The library reads the deprecated ssl* spellings into these two.
  for (const auto& [key, option] : {std::pair{MONGOC_URI_TLSCAFILE, "tlsCAFile"},
                                    std::pair{MONGOC_URI_TLSCERTIFICATEKEYFILE, "tlsCertificateKeyFile"}}) {
    const char* path = mongoc_uri_get_option_as_utf8(uri, key, nullptr);
    if (path != nullptr) ZELVORA_TRY(CheckTLSFile(option, path));
  }
  return {};
}

Peer PeerOf(const mongoc_uri_t* uri, const mongoc_host_list_t* host) {
  return Peer{host->host, host->host_and_port, mongoc_uri_get_tls(uri),
              mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, "")};
}

// Why the library's own opener failed, when a probe of `addresses` tells
// more than its words: a connect refused by every address (the library
// keeps no errno), or a TLS handshake with a server that answers in the
// clear. `took` is how long the library tried: a connect that ran into its
// time-out was not refused.
struct Explained {
  Error reason;
  bool refused;  // every address refused the connect
};

std::optional<Explained> ExplainOpen(const Peer& peer, const bson_error_t& error,
                                     const std::vector<net::Address>& addresses,
                                     std::chrono::steady_clock::duration took) {
  if (error.domain != MONGOC_ERROR_STREAM || addresses.empty()) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + kProbeLimit;
  if (error.code == MONGOC_ERROR_STREAM_CONNECT && took < std::chrono::milliseconds(kClientTimeoutMs)) {
    if (Probe(addresses, Ask::kConnect, until) == Seen::kRefused) return Explained{Refused(peer), true};
    return std::nullopt;
  }
  if (peer.tls && error.code == MONGOC_ERROR_STREAM_SOCKET && Probe(addresses, Ask::kWireHello, until) == Seen::kPlain) {
    return Explained{NotTLS(peer), false};
  }
  return std::nullopt;
}

}  // namespace

Status CheckLibrary() { return CheckLibraryVersion(LoadedLibraryVersion(), FirstTestedLibraryVersion()); }

mongoc_stream_t* Client::OpenGuarded(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* context,
                                     bson_error_t* error) {
  auto& o = *static_cast<Opener*>(context);
  o.trail.Opening(host->host_and_port);
  auto failed = [&] {
    o.trail.OpenFailed(OpenFailure(PeerOf(uri, host), *error));
    return nullptr;
  };
  // Where a probe of a failed connection goes (literal addresses need no lookup).
  std::vector<net::Address> addresses;
  // Once the name has answered here, the library's own lookup of it is as
  // quick; a name that does not answer in time fails this connection instead
  // of holding the thread for the system's full retry schedule.
  if (host->family != AF_UNIX && !net::IsLiteral(host->host)) {
    o.trail.LookingUp(host->host);
    auto found = o.resolver.Resolve(host->host, std::to_string(host->port),
                                    cancel::Token::WithTimeout(o.stop, std::chrono::milliseconds(kClientTimeoutMs)));
    if (!found) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "%s",
                     found.error().message.c_str());
      // The failure is on the trail before the lookup leaves it, so a pass
      // ending in between still has one of the two to name.
      failed();
      o.trail.LookedUp(host->host);
      return nullptr;
    }
    o.trail.LookedUp(host->host);
    addresses = std::move(*found);
  } else if (host->family != AF_UNIX) {
    auto literal = o.resolver.Resolve(host->host, std::to_string(host->port), o.stop);
    if (literal) addresses = std::move(*literal);
  }
  mongoc_client_t* source = nullptr;
  {
    std::unique_lock lock(o.mu);
    // The client is popped right after the opener is installed.
    o.cv.wait_for(lock, kSourceWait, [&] { return o.tlsSource != nullptr || o.closing; });
    if (o.tlsSource == nullptr || o.closing) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "the collector is closing");
      return failed();
    }
    source = o.tlsSource;
    o.opening++;
  }
  mongoc_stream_t* stream = nullptr;
  bool filesOK = true;
  const auto started = std::chrono::steady_clock::now();
  if (auto files = CheckTLSFiles(uri); !files) {
    filesOK = false;
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s", files.error().message.c_str());
  } else {
    stream = mongoc_client_default_stream_initiator(uri, host, source, error);
  }
  {
    std::lock_guard lock(o.mu);
    o.opening--;
  }
  o.cv.notify_all();
  if (stream == nullptr && filesOK) {
    if (auto explained = ExplainOpen(PeerOf(uri, host), *error, addresses, std::chrono::steady_clock::now() - started)) {
      o.trail.OpenFailed(std::move(explained->reason), explained->refused);
      return nullptr;
    }
  }
  if (stream == nullptr) return failed();
  o.trail.Opened();
  return NewFramingStream(stream, &o.trail, &o.members);
}

Result<std::unique_ptr<Client>> Client::Open(const std::string& normalised, cancel::Clock::time_point deadline,
                                             const cancel::Token& build) {
  InitLibrary();
  bson_error_t error{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(normalised.c_str(), &error);
  if (uri == nullptr) return ParseError(error.message);
  // After the string, so these two replace whatever it says.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kClientTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kClientTimeoutMs);
  // A command whose reply never comes holds its caller for the socket
  // timeout (five minutes by default), and every pass in that time finds the
  // client busy.
  const int32_t socketMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0);
  if (socketMs <= 0 || socketMs > kClientTimeoutMs) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kClientTimeoutMs);
  }
  // A +srv string's SRV answer is the seed list, and each target gets a
  // monitoring thread: at most kMaxMembers of them are taken (0 means all).
  const int32_t srvMax = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SRVMAXHOSTS, 0);
  if (mongoc_uri_get_srv_hostname(uri) != nullptr && (srvMax <= 0 || srvMax > static_cast<int32_t>(kMaxMembers))) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SRVMAXHOSTS, static_cast<int32_t>(kMaxMembers));
  }

  // Creating the pool looks up the seed list of a +srv string in DNS, which
  // can hang on a resolver that does not answer; it runs on its own thread
  // so that opening keeps to its deadline.
  struct Made {
    std::mutex mu;
    bool finished = false;
    bool abandoned = false;
    mongoc_client_pool_t* pool = nullptr;
    bson_error_t error{};
  };
  auto made = std::make_shared<Made>();
  const char* replicaSet = mongoc_uri_get_replica_set(uri);
  const std::string wantedSet = replicaSet != nullptr ? replicaSet : "";
  const char* srvHost = mongoc_uri_get_srv_hostname(uri);
  const std::string lookupName = srvHost != nullptr ? srvHost : "";
  const bool tls = mongoc_uri_get_tls(uri);
  auto create = [made, uri] {
    bson_error_t err{};
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
    mongoc_uri_destroy(uri);
    std::lock_guard lock(made->mu);
    made->finished = true;
    if (made->abandoned) {
      if (pool != nullptr) mongoc_client_pool_destroy(pool);
      return;
    }
    made->pool = pool;
    made->error = err;
  };
  if (lookupName.empty()) {
    create();
  } else if (auto ran = cancel::RunBounded(create, cancel::Token::WithDeadline(build, deadline)); !ran) {
    // `create` never ran, so the string is still ours.
    mongoc_uri_destroy(uri);
    return Err(ErrorKind::kUnavailable, fmt::format("no thread to look up the seed list of {}: {}",
                                                    text::Quote(lookupName), ran.error().message));
  }
  {
    std::lock_guard lock(made->mu);
    if (!made->finished) {
      made->abandoned = true;
      // A build called off (a shutdown) stops waiting at once.
      if (build.Cancelled()) {
        return Err(ErrorKind::kCancelled,
                   fmt::format("lookup of the seed list of {} stopped: {}", text::Quote(lookupName), build.Reason()));
      }
      return ParseError(fmt::format("lookup of the seed list of {} did not finish within {}s", text::Quote(lookupName),
                                    kOpenLimit.count()));
    }
  }
  if (made->pool == nullptr) {
    // DNS failures belong to reading the string; other set-up failures (TLS
    // files, for one) carry the library's own text.
    if (made->error.domain == MONGOC_ERROR_STREAM && made->error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
      return ParseError(made->error.message);
    }
    return Err(made->error.message);
  }

  std::unique_ptr<Client> client(new Client());
  client->pool_ = made->pool;
  mongoc_client_pool_set_error_api(client->pool_, MONGOC_ERROR_API_VERSION_2);
  client->primary_ = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  // Before the first pop: pooled clients copy the opener and the event
  // callbacks when they are made.
  _mongoc_client_pool_set_stream_initiator(client->pool_, OpenGuarded, &client->opener_);
  client->opener_.trail.ExpectReplicaSet(wantedSet);
  client->opener_.events.tls = tls;
  mongoc_apm_callbacks_t* events = mongoc_apm_callbacks_new();
  mongoc_apm_set_server_heartbeat_failed_cb(events, CheckFailed);
  mongoc_apm_set_server_heartbeat_succeeded_cb(events, CheckSucceeded);
  mongoc_apm_set_command_started_cb(events, CommandStarted);
  mongoc_apm_set_server_changed_cb(events, ServerChanged);
  mongoc_apm_set_server_opening_cb(events, ServerOpening);
  mongoc_apm_set_server_closed_cb(events, ServerClosed);
  mongoc_client_pool_set_apm_callbacks(client->pool_, events, &client->opener_.events);
  mongoc_apm_callbacks_destroy(events);
  // The first pop starts the background monitoring; it does not wait for it.
  client->client_ = mongoc_client_pool_pop(client->pool_);
  {
    std::lock_guard lock(client->opener_.mu);
    client->opener_.tlsSource = client->client_;
  }
  client->opener_.cv.notify_all();
  return client;
}

Client::~Client() {
  {
    std::unique_lock lock(opener_.mu);
    opener_.closing = true;
    opener_.cv.notify_all();
    opener_.stop.Cancel();
    opener_.cv.wait(lock, [this] { return opener_.opening == 0; });
  }
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  // Stops the monitoring threads and closes every connection.
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
  if (primary_ != nullptr) mongoc_read_prefs_destroy(primary_);
}

bool Client::RunCommand(std::string_view name, const bson_t* command, bson_t* reply, Error& why) {
  opener_.trail.CommandBegins();
  bson_error_t error{};
  if (!mongoc_client_command_simple(client_, "admin", command, primary_, reply, &error)) {
    // A connection this command needed and could not open says more than
    // the library's summary of it.
    auto open = opener_.trail.CommandOpenFailure();
    if (open) {
      why = std::move(*open);
    } else if (auto refused = opener_.trail.CommandUnreadable()) {
      // The command's own connection may still have been in its handshake.
      why = UnreadableAnswer(opener_.trail.Now().step, *refused, error);
    } else if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
      why = SelectionFailure(error, opener_.trail.Now().lastFailure);
    } else {
      why = CommandFailure(name, error);
    }
    return false;
  }
  size_t offset = 0;
  if (bson_validate(reply, BSON_VALIDATE_NONE, &offset)) return true;
  why = MalformedReply(name);
  return false;
}

}  // namespace zelvora::collectors::mongodb
