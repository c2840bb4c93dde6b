#include "internal/collectors/mongodb/mongodb.h"

#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/collectors/mongodb/framing_stream.h"
#include "internal/collectors/mongodb/library_version.h"
#include "internal/platform/cancel/bounded.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/net/resolver.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/percent.h"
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

// ---------------------------------------------------------------------------
// Connection-string checks. The library accepts some strings the agent must
// refuse (a second "@"), refuses some it must accept (";" separators, empty
// option items) and words its complaints its own way, so the syntax is
// checked here first.

tl::unexpected<Error> parseError(std::string_view what) { return Errf("error parsing uri: {}", what); }
tl::unexpected<Error> validateError(std::string_view what) { return Errf("error validating uri: {}", what); }

// The first malformed "%" escape in `s`, for messages.
std::string_view badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (!text::PercentDecode(s.substr(i, 3))) return s.substr(i, 3);
  }
  return s;
}

std::string escapeError(std::string_view s) { return fmt::format("invalid URL escape {}", text::Quote(badEscape(s))); }

// A decimal integer with an optional sign, as a port or an option value is
// written. Empty when the text is not one; `overflow` tells the two apart.
std::optional<int64_t> parseInteger(std::string_view s, bool* overflow) {
  *overflow = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto magnitude = text::ParseUint64(s);
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  if (!magnitude || *magnitude > limit) {
    *overflow = true;
    return std::nullopt;
  }
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

struct HostPort {
  bool portGiven = false;
  std::string_view port;
};

// Splits a decoded host item into host and port. Socket paths have no port;
// IPv6 addresses are in brackets.
Result<HostPort> splitHostPort(std::string_view host) {
  HostPort out;
  if (host.size() >= 4 && host.substr(host.size() - 4) == "sock") return out;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Err("missing ']' in address");
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return out;
    if (after[0] != ':') return Err("unexpected characters after ']' in address");
    out.portGiven = true;
    out.port = after.substr(1);
    return out;
  }
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return out;
  if (host.find(':', colon + 1) != std::string_view::npos) return Err("too many colons in address");
  out.portGiven = true;
  out.port = host.substr(colon + 1);
  return out;
}

Result<HostPort> checkHost(std::string_view item) {
  auto decoded = text::PercentDecode(item);
  if (!decoded) return Errf("invalid host {}: {}", text::Quote(item), escapeError(item));
  auto split = splitHostPort(*decoded);
  if (!split) return Errf("invalid host {}: {}", text::Quote(item), split.error().message);
  if (!split->portGiven) return split;
  bool overflow = false;
  auto port = parseInteger(split->port, &overflow);
  if (!port) {
    return Errf("invalid host {}: port must be an integer: parsing {}: {}", text::Quote(item), text::Quote(split->port),
                overflow ? "value out of range" : "invalid syntax");
  }
  if (*port < 1 || *port > 65535) {
    return Errf("invalid host {}: port must be in the range [1, 65535]", text::Quote(item));
  }
  return split;
}

// The options whose values have a fixed form; any other option is passed on
// as written (an unknown one has no effect).
struct OptionForm {
  std::string_view name;  // lower case
  bool flag;              // "true" or "false"; otherwise an integer in [min, max]
  int64_t min = 0;
  int64_t max = std::numeric_limits<int32_t>::max();
};

constexpr OptionForm kOptionForms[] = {
    {"directconnection", true},
    {"journal", true},
    {"loadbalanced", true},
    {"retryreads", true},
    {"retrywrites", true},
    {"serverselectiontryonce", true},
    {"ssl", true},
    {"tls", true},
    {"tlsallowinvalidcertificates", true},
    {"tlsallowinvalidhostnames", true},
    {"tlsinsecure", true},
    {"tlsdisablecertificaterevocationcheck", true},
    {"tlsdisableocspendpointcheck", true},
    {"connecttimeoutms", false},
    {"heartbeatfrequencyms", false, 500},
    {"localthresholdms", false},
    {"maxidletimems", false},
    {"maxpoolsize", false},
    {"minpoolsize", false},
    {"maxconnecting", false, 1},
    {"maxstalenessseconds", false, -1},
    {"serverselectiontimeoutms", false},
    {"sockettimeoutms", false},
    {"srvmaxhosts", false},
    {"timeoutms", false},
    {"waitqueuetimeoutms", false},
    {"wtimeoutms", false},
    {"zlibcompressionlevel", false, -1, 9},
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool wellFormedValue(const OptionForm& form, std::string_view value) {
  if (form.flag) return value == "true" || value == "false";
  bool overflow = false;
  auto n = parseInteger(value, &overflow);
  return n && *n >= form.min && *n <= form.max;
}

// The last element named `key`, as a map from keys to values would keep it.
bool findLast(const bson_t* doc, std::string_view key, bson_iter_t* out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  bool found = false;
  while (bson_iter_next(&it)) {
    if (bson_iter_key_len(&it) == key.size() && std::memcmp(bson_iter_key(&it), key.data(), key.size()) == 0) {
      *out = it;
      found = true;
    }
  }
  return found;
}

struct Connections {
  double current;
  double available;
};

// The connection counters of a server-status reply; empty when "connections"
// is missing or not a nested document.
std::optional<Connections> readConnections(const bson_t* reply) {
  bson_iter_t it;
  if (!findLast(reply, "connections", &it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t connections;
  if (!bson_init_static(&connections, data, len)) return std::nullopt;
  return Connections{toFloat64(&connections, "current"), toFloat64(&connections, "available")};
}

uint64_t truncateToUint64(double positive) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (positive >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(positive);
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

Result<std::string> checkConnectionString(std::string_view url) {
  constexpr std::string_view kPlain = "mongodb://";
  constexpr std::string_view kSRV = "mongodb+srv://";
  bool srv = false;
  std::string_view rest;
  if (url.substr(0, kSRV.size()) == kSRV) {
    srv = true;
    rest = url.substr(kSRV.size());
  } else if (url.substr(0, kPlain.size()) == kPlain) {
    rest = url.substr(kPlain.size());
  } else {
    return parseError("scheme must be \"mongodb\" or \"mongodb+srv\"");
  }

  // User information ends at the first "@" wherever it is.
  bool hasUserInfo = false;
  bool emptyUsername = false;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    hasUserInfo = true;
    std::string_view userInfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::string_view username = userInfo;
    std::string_view password;
    if (size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
      username = userInfo.substr(0, colon);
      password = userInfo.substr(colon + 1);
    }
    if (username.find('/') != std::string_view::npos) return parseError("unescaped slash in username");
    auto decodedUser = text::PercentDecode(username);
    if (!decodedUser) return parseError("invalid username: " + escapeError(username));
    emptyUsername = decodedUser->empty();
    if (password.find(':') != std::string_view::npos) return parseError("unescaped colon in password");
    if (password.find('/') != std::string_view::npos) return parseError("unescaped slash in password");
    // Never quote any part of a password, not even a bad escape.
    if (!text::PercentDecode(password)) return parseError("invalid password: malformed percent-escape");
  }

  size_t hostsEnd = rest.find_first_of("/?@");
  if (hostsEnd != std::string_view::npos) {
    if (rest[hostsEnd] == '@') return parseError("unescaped @ sign in user info");
    if (rest[hostsEnd] == '?') return parseError("must have a / before the query ?");
  }
  std::string_view hosts = rest.substr(0, hostsEnd);
  int hostCount = 0;
  bool portGiven = false;
  std::string hostList;  // the host items for the library, empty ones left out
  for (size_t start = 0; start <= hosts.size();) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    std::string_view item = hosts.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    auto checked = checkHost(item);
    if (!checked) return parseError(checked.error().message);
    hostCount++;
    portGiven = portGiven || checked->portGiven;
    if (!hostList.empty()) hostList.push_back(',');
    hostList.append(item);
  }
  if (hostCount == 0) return parseError("must have at least 1 host");
  if (srv && hostCount > 1) return parseError("URI with SRV must include one and only one hostname");
  if (srv && portGiven) return parseError("URI with srv must not include a port number");

  std::string_view path = hostsEnd == std::string_view::npos ? std::string_view{} : rest.substr(hostsEnd + 1);
  size_t question = path.find('?');
  std::string_view database = path.substr(0, question);
  if (!text::PercentDecode(database)) {
    return parseError(fmt::format("invalid database {}: {}", text::Quote(database), escapeError(database)));
  }

  std::string_view query = question == std::string_view::npos ? std::string_view{} : path.substr(question + 1);
  std::string items;  // the option items for the library, joined by "&"
  bool directConnection = false;
  std::optional<std::string> readPreference, caFile, keyFile, mechanism;
  std::optional<int64_t> minPool, maxPool;
  for (size_t start = 0; start <= query.size();) {
    size_t sep = query.find_first_of("&;", start);
    if (sep == std::string_view::npos) sep = query.size();
    std::string_view item = query.substr(start, sep - start);
    start = sep + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return parseError("invalid option");
    std::string_view rawKey = item.substr(0, eq);
    // "+" stays as written, as the client library reads it.
    auto key = text::PercentDecode(rawKey);
    if (!key) return parseError(fmt::format("invalid option key {}: {}", text::Quote(rawKey), escapeError(rawKey)));
    // Option values may hold secrets (authentication properties): never quoted.
    auto value = text::PercentDecode(item.substr(eq + 1));
    if (!value) {
      return parseError(fmt::format("invalid option value for {}: malformed percent-escape", text::Quote(*key)));
    }
    const std::string lower = lowerASCII(*key);
    for (const auto& form : kOptionForms) {
      if (form.name != lower) continue;
      if (!wellFormedValue(form, *value)) {
        return parseError(fmt::format("invalid value for {}: {}", text::Quote(*key), text::Quote(*value)));
      }
      break;
    }
    bool overflow = false;
    if (lower == "directconnection") directConnection = *value == "true";
    if (lower == "readpreference") readPreference = *value;
    if (lower == "authmechanism") mechanism = *value;
    if (lower == "tlscafile") caFile = *value;
    if (lower == "tlscertificatekeyfile") keyFile = *value;
    if (lower == "minpoolsize") minPool = parseInteger(*value, &overflow);
    if (lower == "maxpoolsize") maxPool = parseInteger(*value, &overflow);
    if (!items.empty()) items.push_back('&');
    items.append(item);
  }

  if (hasUserInfo && emptyUsername) return validateError("username required if URI contains user info");
  if (directConnection && hostCount > 1) {
    return validateError("a direct connection cannot be made if multiple hosts are specified");
  }

  // Settings the library would only find wrong once connected, or words in
  // its own way; these texts stand alone.
  if (readPreference) {
    const std::string mode = lowerASCII(*readPreference);
    if (mode != "primary" && mode != "primarypreferred" && mode != "secondary" && mode != "secondarypreferred" &&
        mode != "nearest") {
      return Errf("unknown read preference mode {}", text::Quote(*readPreference));
    }
  }
  if (mechanism) {
    constexpr std::string_view kMechanisms[] = {"scram-sha-1", "scram-sha-256", "mongodb-cr", "mongodb-x509",
                                                "mongodb-aws", "gssapi",        "plain"};
    const std::string name = lowerASCII(*mechanism);
    if (std::find(std::begin(kMechanisms), std::end(kMechanisms), name) == std::end(kMechanisms)) {
      return Errf("error creating authenticator: unknown mechanism {}", text::Quote(*mechanism));
    }
  }
  if (minPool && maxPool && *maxPool > 0 && *minPool > *maxPool) {
    return Errf("minPoolSize ({}) is greater than maxPoolSize ({})", *minPool, *maxPool);
  }
  for (const auto& [name, file] : {std::pair{"tlsCAFile", caFile}, std::pair{"tlsCertificateKeyFile", keyFile}}) {
    if (!file) continue;
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Errf("cannot read {} {}: {}", name, text::Quote(*file),
                  std::error_code(errno, std::generic_category()).message());
    }
    ::close(fd);
  }

  // Scheme and user information as written, then what was checked above.
  std::string normalised(url.substr(0, url.size() - rest.size()));
  normalised.append(hostList);
  if (hostsEnd != std::string_view::npos) {
    normalised.push_back('/');
    normalised.append(database);
    if (question != std::string_view::npos) {
      normalised.push_back('?');
      normalised.append(items);
    }
  }
  return normalised;
}

void ForgetCounterFile() {
  // The library names the file "mongoc-<pid>"; its own removal at exit then
  // finds nothing, which it ignores.
  std::string name = "/mongoc-" + std::to_string(static_cast<unsigned>(getpid()));
  shm_unlink(name.c_str());
}

double toFloat64(const bson_t* doc, std::string_view key) {
  bson_iter_t it;
  if (!findLast(doc, key, &it)) return 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it);
    default:
      return 0;  // numbers written as text, decimals, booleans and the rest
  }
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
