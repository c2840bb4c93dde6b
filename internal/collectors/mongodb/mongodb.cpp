#include "internal/collectors/mongodb/mongodb.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/collectors/mongodb/framing_stream.h"
#include "internal/collectors/mongodb/library_version.h"
#include "internal/collectors/mongodb/reply.h"
#include "internal/collectors/mongodb/uri.h"
#include "internal/platform/cancel/bounded.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/net/resolver.h"
#include "internal/platform/text/quote.h"

namespace zelvora::collectors::mongodb {

namespace {

// What one pass has learnt so far; the worker fills it in as each command
// ends, and the pass reads it until its deadline. Everything but `bound` is
// guarded by the client's mutex.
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
  std::string error;  // why the first failed command failed
};

}  // namespace

// The client and the worker thread that runs every command on it. libmongoc
// bounds a command only by its socket timeout, once server selection is done,
// and has no limit per call; running the commands on a worker lets a pass end
// at its deadline whatever the server does, while the command in flight runs
// into the client's own timeouts.
struct Collector::Client {
  // Opens the pool's connections, monitoring ones included, and puts a
  // framing guard in front of each (see framing_stream.h). The library's own
  // opener takes its TLS settings from a client of the pool, so it is given
  // `client` once popped; connections asked for before then wait for it, and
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
  };

  mongoc_client_pool_t* pool = nullptr;
  mongoc_client_t* client = nullptr;  // popped from `pool`; used by the worker only
  mongoc_read_prefs_t* primary = nullptr;
  Opener opener;  // outlives the pool's threads: the pool is destroyed first

  std::mutex mu;
  std::condition_variable cv;     // any change below
  bool stop = false;              // guarded by mu
  std::shared_ptr<Pass> pending;  // guarded by mu: the pass to run next
  std::thread worker;             // joined before the client is destroyed

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    {
      std::unique_lock lock(opener.mu);
      opener.closing = true;
      opener.cv.notify_all();
      opener.stop.Cancel();
      opener.cv.wait(lock, [this] { return opener.opening == 0; });
    }
    if (client != nullptr) mongoc_client_pool_push(pool, client);
    // Stops the monitoring threads and closes every connection.
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
    if (primary != nullptr) mongoc_read_prefs_destroy(primary);
  }
};

namespace {

using namespace std::chrono_literals;
using Client = Collector::Client;

constexpr auto kNewLimit = 5s;
constexpr auto kPassLimit = 3s;
constexpr auto kCloseLimit = 2s;
constexpr int32_t kClientTimeoutMs = 3000;  // connection establishment and server selection

void discardLog(mongoc_log_level_t, const char*, const char*, void*) {}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library reports unknown options and deprecated values on standard
    // error; the agent's standard error carries only its own lines.
    mongoc_log_set_handler(discardLog, nullptr);
    mongoc_init();
  });
}

// Runs one command on "admin" against the primary. False when the command
// could not be run, failed on the server, or its reply is not a well-formed
// document, with the reason in `why`; `reply` must be destroyed either way.
bool runCommand(const Client& c, const bson_t* command, bson_t* reply, std::string& why) {
  bson_error_t error{};
  if (!mongoc_client_command_simple(c.client, "admin", command, c.primary, reply, &error)) {
    why = error.message;
    return false;
  }
  size_t offset = 0;
  if (bson_validate(reply, BSON_VALIDATE_NONE, &offset)) return true;
  why = "the reply is not a well-formed document";
  return false;
}

// Runs the two commands of one pass, publishing each result as it comes.
void runPass(Client& c, Pass& pass) {
  // The command documents are built afresh each time, keys in this order.
  bson_t command;
  bson_init(&command);
  BSON_APPEND_INT32(&command, "serverStatus", 1);
  BSON_APPEND_INT32(&command, "repl", 0);
  BSON_APPEND_INT32(&command, "metrics", 0);
  BSON_APPEND_INT32(&command, "locks", 0);
  bool ok = false;
  std::string why = "no time left for it";
  std::optional<Connections> connections;
  // A pass that waited out its budget behind an earlier one sends nothing.
  if (!pass.bound.Cancelled()) {
    bson_t reply;
    ok = runCommand(c, &command, &reply, why);
    if (ok) connections = readConnections(&reply);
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
  why = "no time left for it";
  double size = 0;
  if (!pass.bound.Cancelled()) {
    bson_t reply;
    bson_init(&command);
    BSON_APPEND_INT32(&command, "listDatabases", 1);
    BSON_APPEND_BOOL(&command, "nameOnly", false);
    ok = runCommand(c, &command, &reply, why);
    bson_destroy(&command);
    if (ok) size = toFloat64(&reply, "totalSize");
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

void work(Client& c) {
  std::unique_lock lock(c.mu);
  for (;;) {
    c.cv.wait(lock, [&] { return c.stop || c.pending; });
    if (c.stop) return;
    std::shared_ptr<Pass> pass = std::move(c.pending);
    c.pending.reset();
    lock.unlock();
    runPass(c, *pass);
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

// The library's own connection opener: exported by it but declared only in
// its private headers, like the hook that installs an opener on a pool.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* client,
                                                                   bson_error_t* error);
extern "C" void _mongoc_client_pool_set_stream_initiator(mongoc_client_pool_t* pool,
                                                         mongoc_stream_initiator_t initiator, void* context);

namespace {

// Runs on the pool's monitoring threads and the worker.
mongoc_stream_t* openGuarded(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* context,
                             bson_error_t* error) {
  auto& o = *static_cast<Client::Opener*>(context);
  // Once the name has answered here, the library's own lookup of it is as
  // quick; a name that does not answer in time fails this connection instead
  // of holding the thread for the system's full retry schedule.
  if (host->family != AF_UNIX && !net::IsLiteral(host->host)) {
    auto found = o.resolver.Resolve(host->host, std::to_string(host->port),
                                    cancel::Token::WithTimeout(o.stop, std::chrono::milliseconds(kClientTimeoutMs)));
    if (!found) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "%s",
                     found.error().message.c_str());
      return nullptr;
    }
  }
  mongoc_client_t* source = nullptr;
  {
    std::unique_lock lock(o.mu);
    // The client is popped right after the opener is installed.
    o.cv.wait_for(lock, kPassLimit, [&] { return o.tlsSource != nullptr || o.closing; });
    if (o.tlsSource == nullptr || o.closing) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "the collector is closing");
      return nullptr;
    }
    source = o.tlsSource;
    o.opening++;
  }
  mongoc_stream_t* stream = mongoc_client_default_stream_initiator(uri, host, source, error);
  {
    std::lock_guard lock(o.mu);
    o.opening--;
  }
  o.cv.notify_all();
  return stream != nullptr ? NewFramingStream(stream) : nullptr;
}

}  // namespace

Result<std::unique_ptr<Collector>> New(const std::string& url) {
  const auto deadline = cancel::Clock::now() + kNewLimit;
  // Before anything reaches the library: the opener hooks below are its
  // private interface, known to hold only for the series tested with.
  if (auto st = CheckLibraryVersion(LoadedLibraryVersion(), FirstTestedLibraryVersion()); !st) {
    return tl::unexpected(st.error());
  }
  auto normalised = checkConnectionString(url);
  if (!normalised) return tl::unexpected(normalised.error());

  initLibrary();
  bson_error_t error{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(normalised->c_str(), &error);
  if (uri == nullptr) return parseError(error.message);
  // After the string, so these two replace whatever it says.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kClientTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kClientTimeoutMs);
  // A command whose reply never comes holds the worker for the socket timeout
  // (five minutes by default), and every pass in that time finds it busy.
  const int32_t socketMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0);
  if (socketMs <= 0 || socketMs > kClientTimeoutMs) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kClientTimeoutMs);
  }

  // Creating the pool looks up the seed list of a +srv string in DNS, which
  // can hang on a resolver that does not answer; it runs on its own thread
  // so that New keeps to its deadline.
  struct Made {
    std::mutex mu;
    bool finished = false;
    bool abandoned = false;
    mongoc_client_pool_t* pool = nullptr;
    bson_error_t error{};
  };
  auto made = std::make_shared<Made>();
  const char* srvHost = mongoc_uri_get_srv_hostname(uri);
  const std::string lookupName = srvHost != nullptr ? srvHost : "";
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
  } else {
    cancel::RunBounded(create, deadline);
  }
  {
    std::lock_guard lock(made->mu);
    if (!made->finished) {
      made->abandoned = true;
      return parseError(fmt::format("lookup of the seed list of {} did not finish within {}s", text::Quote(lookupName),
                                    kNewLimit.count()));
    }
  }
  if (made->pool == nullptr) {
    // DNS failures belong to reading the string; other set-up failures (TLS
    // files, for one) carry the library's own text.
    if (made->error.domain == MONGOC_ERROR_STREAM && made->error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
      return parseError(made->error.message);
    }
    return Err(made->error.message);
  }

  auto client = std::make_shared<Client>();
  client->pool = made->pool;
  mongoc_client_pool_set_error_api(client->pool, MONGOC_ERROR_API_VERSION_2);
  client->primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  // Before the first pop: pooled clients copy the opener when they are made.
  _mongoc_client_pool_set_stream_initiator(client->pool, openGuarded, &client->opener);
  // The first pop starts the background monitoring; it does not wait for it.
  client->client = mongoc_client_pool_pop(client->pool);
  {
    std::lock_guard lock(client->opener.mu);
    client->opener.tlsSource = client->client;
  }
  client->opener.cv.notify_all();
  client->worker = std::thread([c = client.get()] { work(*c); });
  return std::make_unique<Collector>(std::move(client));
}

Collector::Collector(std::shared_ptr<Client> client) : client_(std::move(client)) {}

Collector::~Collector() { Close(); }

Status Collector::Collect(const cancel::Token& token, aggregate::DBReadings& out) {
  if (!client_) return Err("mongodb: collector is closed");
  Client& c = *client_;
  // One deadline for the whole pass: the second command gets what the first
  // left.
  auto passToken = cancel::Token::WithTimeout(token, kPassLimit);
  const auto deadline = passToken.Deadline().value_or(cancel::Clock::now() + kPassLimit);
  auto pass = std::make_shared<Pass>(passToken);
  // A cancelled pass stops waiting at once; the worker finishes the command
  // on its own within the client's timeouts.
  auto wake = passToken.OnCancel([client = client_] {
    std::lock_guard lock(client->mu);
    client->cv.notify_all();
  });
  auto ended = [&] { return passToken.Cancelled(); };
  std::unique_lock lock(c.mu);
  // A worker still held by an earlier pass that ran out of time takes this
  // one up when it is free, with what is left of this budget.
  c.pending = pass;
  c.cv.notify_all();
  struct Withdraw {
    Client& c;
    const std::shared_ptr<Pass>& pass;
    ~Withdraw() {
      if (c.pending == pass) c.pending.reset();
    }
  };
  {
    Withdraw withdraw{c, pass};
    if (!c.cv.wait_until(lock, deadline, [&] { return pass->statusDone || ended(); }) || !pass->statusDone) {
      return Errf("mongodb: serverStatus: {}", passToken.Reason().empty() ? "context deadline exceeded" : passToken.Reason());
    }
  }
  if (!pass->statusOK) return Errf("mongodb: serverStatus: {}", pass->error);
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
    return Errf("mongodb: listDatabases: {}", passToken.Reason().empty() ? "context deadline exceeded" : passToken.Reason());
  }
  if (!pass->listOK) return Errf("mongodb: listDatabases: {}", pass->error);
  const double size = pass->size;
  lock.unlock();
  if (size > 0) out.sizeBytes = truncateToUint64(size);
  return {};
}

void Collector::Close() {
  std::shared_ptr<Client> c = std::move(client_);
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
  cancel::RunBounded(
      [c = std::move(c)]() mutable {
        if (c->worker.joinable()) c->worker.join();
        c.reset();
      },
      cancel::Clock::now() + kCloseLimit);
}

}  // namespace zelvora::collectors::mongodb
