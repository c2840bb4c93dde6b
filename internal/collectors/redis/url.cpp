#include "internal/collectors/redis/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "internal/platform/text/space.h"
#include "internal/platform/text/boolean.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/url/url.h"

namespace zelvora::collectors::redis {
namespace {

using namespace std::chrono_literals;

// ---- Numbers and durations ----

// A whole decimal number with an optional sign, within [lo, hi].
Result<int64_t> ParseInt(std::string_view s, int64_t lo = std::numeric_limits<int64_t>::min(),
                         int64_t hi = std::numeric_limits<int64_t>::max()) {
  auto v = text::ParseInt64Within(s, lo, hi);
  if (v) return *v;
  return Errf("parsing {}: {}", text::Quote(s),
              v.error() == text::IntError::kSyntax ? "not a whole number" : "out of range");
}


// kNo keeps an option's default, while kOff is an explicit request for zero; Pick depends on the
// two staying apart.
enum class Given { kNo, kOff, kYes };

struct Dur {
  Given given = Given::kNo;
  resp::Duration value{};
};

// Reads options by name, consuming each it reads so that what is left is
// unknown. Every option is read even after a malformed one; the first
// problem is kept.
class OptionReader {
 public:
  explicit OptionReader(url::Values v) : values_(std::move(v)) {}

  // A name given with an empty value counts as present, so "conn_max_idle_time=" still shuts out
  // idle_timeout.
  [[nodiscard]] bool Has(const std::string& name) const {
    auto it = values_.find(name);
    return it != values_.end() && !it->second.empty();
  }

  // The last value given, or empty; the option counts as read either way.
  std::string Text(const std::string& name) {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return {};
    // Copied before the erase, which destroys the list it sits in. For pool_size=1&pool_size=2
    // this returns 2 and drops both.
    std::string v = it->second.back();
    values_.erase(it);
    return v;
  }

  // Absent, empty and malformed options all give 0, even where 0 lies outside [lo, hi], so a
  // caller can't tell an explicit 0 from a missing option.
  int64_t Integer(const std::string& name, int64_t lo, int64_t hi) {
    std::string s = Text(name);
    if (s.empty()) return 0;
    auto v = ParseInt(s, lo, hi);
    if (v) return *v;
    Keep(fmt::format("redis: invalid {} number: {}", name, v.error().message));
    return 0;
  }

  Dur Duration(const std::string& name) {
    std::string s = Text(name);
    if (s.empty()) return {};
    if (auto seconds = ParseInt(s)) {
      if (*seconds <= 0) return {Given::kOff, {}};
      // Caps the count so that converting seconds to a nanosecond duration can't overflow.
      constexpr int64_t kMaxSeconds = std::numeric_limits<resp::Duration::rep>::max() / 1000000000;
      return {Given::kYes, std::chrono::seconds(std::min(*seconds, kMaxSeconds))};
    }
    // Text ParseInt refused for any reason, even a whole number out of its range, is tried as a
    // duration.
    auto d = text::ParseDuration(s);
    if (!d) {
      Keep(fmt::format("redis: invalid {} duration: {}", name, d.error().message));
      return {};
    }
    // "0s" counts as not given and keeps the default, whereas a bare 0 switches the setting off
    // above.
    if (d->count() == 0) return {};
    // A negative duration text switches the setting off, like a negative number.
    if (d->count() < 0) return {Given::kOff, {}};
    return {Given::kYes, *d};
  }

  bool Boolean(const std::string& name) {
    std::string s = Text(name);
    if (s.empty()) return false;
    if (auto b = text::ParseBool(s, {.digits = true})) return *b;
    Keep(fmt::format("redis: invalid {} boolean: expected true/false/1/0 or an empty string, got {}", name,
                     text::Quote(s)));
    return false;
  }

  [[nodiscard]] const std::optional<std::string>& Problem() const { return problem_; }

  [[nodiscard]] std::vector<std::string> Remaining() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
  }

 private:
  void Keep(std::string message) {
    // The problem kept is the first in the order ReadOptions reads, not the order in the query.
    if (!problem_) problem_ = std::move(message);
  }

  url::Values values_;
  std::optional<std::string> problem_;
};

resp::Duration Pick(const Dur& d, resp::Duration fallback) {
  switch (d.given) {
    case Given::kNo:
      return fallback;
    case Given::kOff:
      return resp::Duration::zero();
    case Given::kYes:
      return d.value;
  }
  return fallback;
}

constexpr int64_t kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kIntMin = std::numeric_limits<int>::min();
// Beyond any sensible number of simultaneous commands to one server.
constexpr int64_t kMaxPoolSize = 100000;

Status ReadOptions(const url::URL& u, resp::Options& o) {
  OptionReader q(url::ParseQuery(u.rawQuery));

  // The database option is checked on its own, before everything else.
  if (std::string db = q.Text("db"); !db.empty()) {
    auto n = ParseInt(db);
    if (!n) return Errf("redis: invalid database number: {}", n.error().message);
    o.db = *n;
  }

  int64_t protocol = q.Integer("protocol", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  o.protocol = protocol < 2 ? 3 : protocol;
  o.clientName = q.Text("client_name");
  int64_t retries = q.Integer("max_retries", -1, kIntMax);
  o.maxRetries = retries == -1 ? 0 : retries == 0 ? 3 : static_cast<int>(retries);
  o.minRetryBackoff = Pick(q.Duration("min_retry_backoff"), 8ms);
  o.maxRetryBackoff = Pick(q.Duration("max_retry_backoff"), 512ms);
  o.dialTimeout = Pick(q.Duration("dial_timeout"), 3s);
  o.readTimeout = Pick(q.Duration("read_timeout"), 3s);
  o.writeTimeout = Pick(q.Duration("write_timeout"), 3s);
  // Checked like the rest, but the client keeps one connection for one caller
  // at a time: no order of reuse, number of turns, wait for one, or count of
  // connections to keep ready or open has anything to act on.
  (void)q.Boolean("pool_fifo");
  (void)q.Integer("pool_size", 0, kMaxPoolSize);
  (void)q.Duration("pool_timeout");
  (void)q.Integer("min_idle_conns", kIntMin, kIntMax);
  o.maxIdleConns = static_cast<int>(q.Integer("max_idle_conns", kIntMin, kIntMax));
  (void)q.Integer("max_active_conns", kIntMin, kIntMax);
  // The older names count only when the newer ones are absent; given both,
  // the older one is left over as unknown.
  o.connMaxIdleTime = Pick(q.Duration(q.Has("conn_max_idle_time") ? "conn_max_idle_time" : "idle_timeout"), 30min);
  o.connMaxLifetime =
      Pick(q.Duration(q.Has("conn_max_lifetime") ? "conn_max_lifetime" : "max_conn_age"), resp::Duration::zero());

  if (q.Problem()) return Err(*q.Problem());
  if (auto left = q.Remaining(); !left.empty()) return Errf("redis: unexpected option: {}", fmt::join(left, ", "));
  return {};
}

}  // namespace

Result<resp::Options> ParseURL(std::string_view raw) {
  auto parsed = url::Parse(raw);
  ZELVORA_TRY(parsed);
  const url::URL& u = *parsed;

  resp::Options o;
  o.username = u.username;
  o.password = u.hasPassword ? u.password : std::string();

  if (u.scheme == "unix") {
    if (text::TrimSpace(u.path).empty()) {
      return Err("redis: empty unix socket path");
    }
    o.unixSocket = true;
    o.path = u.path;
    ZELVORA_TRY(ReadOptions(u, o));
    return o;
  }
  if (u.scheme != "redis" && u.scheme != "rediss") return Errf("redis: invalid URL scheme: {}", u.scheme);

  std::string host, port;
  if (auto split = url::SplitHostPort(u.host)) {
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = u.host;
    // A bracketed IPv6 literal without a port.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  o.host = host.empty() ? "localhost" : host;
  o.port = port.empty() ? "6379" : port;

  std::vector<std::string_view> pieces;
  for (size_t i = 0; i <= u.path.size();) {
    size_t slash = u.path.find('/', i);
    if (slash == std::string::npos) slash = u.path.size();
    if (slash > i) pieces.push_back(std::string_view(u.path).substr(i, slash - i));
    i = slash + 1;
  }
  if (pieces.size() > 1) return Errf("redis: invalid URL path: {}", u.path);
  if (pieces.size() == 1) {
    auto n = ParseInt(pieces[0]);
    if (!n) return Errf("redis: invalid database number: {}", text::Quote(pieces[0]));
    o.db = *n;
  }

  if (u.scheme == "rediss") {
    o.tls = true;
    o.serverName = o.host;
  }
  ZELVORA_TRY(ReadOptions(u, o));
  return o;
}

}  // namespace zelvora::collectors::redis