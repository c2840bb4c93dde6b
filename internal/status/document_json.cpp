// The status document in JSON: written with the project's writer, read back
// with nlohmann's DOM (the document is the agent's own, so the DOM's sorted
// keys lose nothing).
#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "internal/platform/json/writer.h"
#include "internal/status/status.h"
#include "internal/status/wall_time.h"

namespace zelvora::status {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kOutcomeNames[] = {"not read yet", "loaded", "missing", "invalid", "unreadable"};
constexpr std::string_view kStateNames[] = {"pending", "ok", "failing", "not built"};

std::string_view OutcomeName(MonitorList::Outcome o) { return kOutcomeNames[static_cast<size_t>(o)]; }
std::string_view StateName(Monitor::State s) { return kStateNames[static_cast<size_t>(s)]; }

std::string_view DeliveryState(const Delivery& d) {
  if (!d.lastAttempt) return "not attempted yet";
  return d.Failing() ? "failing" : "ok";
}

void Time(json::Writer& w, std::string_view key, const std::optional<WallTime>& t) {
  w.Key(key);
  if (t) {
    w.String(FormatRFC3339(*t));
  } else {
    w.Null();
  }
}

void WriteDelivery(json::Writer& w, const Delivery& d) {
  w.BeginObject();
  w.StringMember("state", DeliveryState(d));
  Time(w, "last_attempt", d.lastAttempt);
  w.Key("http_status");
  if (d.httpStatus) {
    w.Int(*d.httpStatus);
  } else {
    w.Null();
  }
  w.TextOrNullMember("error", d.error);
  Time(w, "last_accepted", d.lastAccepted);
  w.UintMember("consecutive_failures", d.consecutiveFailures);
  Time(w, "failing_since", d.failingSince);
  w.EndObject();
}

void WriteList(json::Writer& w, const MonitorList& l) {
  w.BeginObject();
  w.StringMember("path", l.path);
  Time(w, "last_reload", l.lastReload);
  w.StringMember("outcome", OutcomeName(l.outcome));
  w.UintMember("entries", l.entries);
  w.UintMember("built", l.built);
  w.TextOrNullMember("error", l.error);
  w.EndObject();
}

void WriteMonitor(json::Writer& w, const Monitor& m) {
  w.BeginObject();
  w.UintMember("position", m.position);
  w.StringMember("driver", m.driver);
  w.StringMember("connection", m.url);
  w.StringMember("state", StateName(m.state));
  Time(w, "last_pass", m.lastPass);
  w.Key("last_pass_ms");
  if (m.lastPass) {
    // A finite quotient of an integer: Float cannot fail here.
    (void)w.Float(static_cast<double>(m.lastPassTook.count()) / 1000.0);
  } else {
    w.Null();
  }
  w.TextOrNullMember("error", m.error);
  w.UintMember("consecutive_failures", m.consecutiveFailures);
  Time(w, "failing_since", m.failingSince);
  w.EndObject();
}

// Reads one object's known keys, naming each by its path in an error
// ("delivery.http_status"); unknown keys are passed over, so a newer agent's
// file still reads.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  [[nodiscard]] const std::string& Error() const { return error_; }

  void String(std::string_view key, std::string& out, bool nullable = false) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (nullable && v->is_null()) return out.clear();
    if (!v->is_string()) return Wrong(key, nullable ? "a string or null" : "a string", *v);
    out = v->get<std::string>();
  }

  template <typename Int>
  void Integer(std::string_view key, Int& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return Wrong(key, "an integer", *v);
    if constexpr (std::is_unsigned_v<Int>) {
      if (v->is_number_unsigned()) {
        out = static_cast<Int>(v->get<uint64_t>());
        return;
      }
      return Wrong(key, "an integer of at least 0", *v);
    } else {
      out = static_cast<Int>(v->get<int64_t>());
    }
  }

  void OptionalInteger(std::string_view key, std::optional<long>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) return out.reset();
    if (!v->is_number_integer()) return Wrong(key, "an integer or null", *v);
    out = static_cast<long>(v->get<int64_t>());
  }

  void Bool(std::string_view key, bool& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Wrong(key, "true or false", *v);
    out = v->get<bool>();
  }

  void Time(std::string_view key, std::optional<WallTime>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) return out.reset();
    if (!v->is_string()) return Wrong(key, "a time or null", *v);
    auto t = ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) return Fail(fmt::format("{}: not a time such as 2027-01-02T22:01:54Z", Name(key)));
    out = *t;
  }

  void Millis(std::string_view key, std::chrono::microseconds& out) {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_number()) return Wrong(key, "a number or null", *v);
    const double ms = v->get<double>();
    if (!std::isfinite(ms) || ms < 0 || ms > 1e15) return Fail(fmt::format("{}: out of range", Name(key)));
    out = std::chrono::microseconds(std::llround(ms * 1000.0));
  }

  // One of `names`, stored as its index.
  template <typename Enum, size_t N>
  void OneOf(std::string_view key, const std::string_view (&names)[N], Enum& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Wrong(key, "a string", *v);
    const auto& s = v->get_ref<const std::string&>();
    for (size_t i = 0; i < N; i++) {
      if (s == names[i]) {
        out = static_cast<Enum>(i);
        return;
      }
    }
    Fail(fmt::format("{}: unknown value {}", Name(key), Json(s).dump(-1, ' ', true)));
  }

  // The value at `key` when it is an object (or an array, with `array`).
  const Json* Nested(std::string_view key, bool array = false) {
    const Json* v = Find(key);
    if (v == nullptr) return nullptr;
    if (array ? !v->is_array() : !v->is_object()) {
      Wrong(key, array ? "an array" : "an object", *v);
      return nullptr;
    }
    return v;
  }

  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  // Fails unless every key of `keys` is there.
  void Require(std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
      if (error_.empty() && object_.find(key) == object_.end()) Fail(fmt::format("{}: missing", Name(key)));
    }
  }

  [[nodiscard]] std::string Name(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : fmt::format("{}.{}", prefix_, key);
  }

 private:
  const Json* Find(std::string_view key) const {
    if (!error_.empty()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  void Wrong(std::string_view key, std::string_view want, const Json& got) {
    Fail(fmt::format("{}: want {}, not {}", Name(key), want, got.type_name()));
  }

  const Json& object_;
  std::string prefix_;
  std::string error_;
};

// nlohmann's what() starts with "[json.exception.parse_error.101] " and may
// quote what it last read; the line, column and reason are enough.
std::string SyntaxError(std::string_view what) {
  if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
  if (auto pos = what.find("; last read: "); pos != std::string_view::npos) what = what.substr(0, pos);
  return std::string(what);
}

}  // namespace

void WriteJSON(json::Writer& w, const Document& doc) {
  w.BeginObject();
  w.StringMember("version", doc.version);
  w.IntMember("pid", doc.pid);
  w.StringMember("started", FormatRFC3339(doc.started));
  w.StringMember("written", FormatRFC3339(doc.written));
  w.BoolMember("running", doc.running);
  w.StringMember("summary", Summary(doc));
  w.Key("delivery");
  WriteDelivery(w, doc.delivery);
  w.Key("monitor_list");
  WriteList(w, doc.list);
  w.Key("monitors");
  w.BeginArray();
  for (const auto& m : doc.monitors) WriteMonitor(w, m);
  w.EndArray();
  w.EndObject();
}

std::string EncodeJSON(const Document& doc) {
  json::Writer w;
  WriteJSON(w, doc);
  return w.Take() + "\n";
}

Result<Document> DecodeJSON(std::string_view bytes) {
  Json root;
  try {
    root = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& ex) {
    return Err(ErrorKind::kInvalidInput, SyntaxError(ex.what()));
  }
  if (!root.is_object()) return Errf(ErrorKind::kInvalidInput, "want an object, not {}", root.type_name());

  Document doc;
  ObjectReader top(root, "");
  std::optional<WallTime> started, written;
  std::string summary;
  // What makes a status document; everything inside them may be left out.
  top.Require({"version", "pid", "started", "written", "running", "delivery", "monitor_list", "monitors"});
  top.String("version", doc.version);
  top.Integer("pid", doc.pid);
  top.Time("started", started);
  top.Time("written", written);
  top.Bool("running", doc.running);
  top.String("summary", summary);  // derived from the rest; read only to check its type
  doc.started = started.value_or(WallTime{});
  doc.written = written.value_or(WallTime{});
  if (!top.Error().empty()) return Err(ErrorKind::kInvalidInput, top.Error());

  if (const Json* d = top.Nested("delivery")) {
    ObjectReader r(*d, "delivery");
    std::string state;
    r.String("state", state);
    r.Time("last_attempt", doc.delivery.lastAttempt);
    r.OptionalInteger("http_status", doc.delivery.httpStatus);
    r.String("error", doc.delivery.error, true);
    r.Time("last_accepted", doc.delivery.lastAccepted);
    r.Integer("consecutive_failures", doc.delivery.consecutiveFailures);
    r.Time("failing_since", doc.delivery.failingSince);
    if (!r.Error().empty()) return Err(ErrorKind::kInvalidInput, r.Error());
  }
  if (const Json* l = top.Nested("monitor_list")) {
    ObjectReader r(*l, "monitor_list");
    r.String("path", doc.list.path);
    r.Time("last_reload", doc.list.lastReload);
    r.OneOf("outcome", kOutcomeNames, doc.list.outcome);
    r.Integer("entries", doc.list.entries);
    r.Integer("built", doc.list.built);
    r.String("error", doc.list.error, true);
    if (!r.Error().empty()) return Err(ErrorKind::kInvalidInput, r.Error());
  }
  if (const Json* ms = top.Nested("monitors", true)) {
    for (size_t i = 0; i < ms->size(); i++) {
      const Json& item = (*ms)[i];
      const std::string prefix = fmt::format("monitors[{}]", i);
      if (!item.is_object()) return Errf(ErrorKind::kInvalidInput, "{}: want an object, not {}", prefix, item.type_name());
      ObjectReader r(item, prefix);
      Monitor m;
      r.Integer("position", m.position);
      r.String("driver", m.driver);
      r.String("connection", m.url);
      r.OneOf("state", kStateNames, m.state);
      r.Time("last_pass", m.lastPass);
      r.Millis("last_pass_ms", m.lastPassTook);
      r.String("error", m.error, true);
      r.Integer("consecutive_failures", m.consecutiveFailures);
      r.Time("failing_since", m.failingSince);
      if (!r.Error().empty()) return Err(ErrorKind::kInvalidInput, r.Error());
      doc.monitors.push_back(std::move(m));
    }
  }
  if (!top.Error().empty()) return Err(ErrorKind::kInvalidInput, top.Error());
  return doc;
}

}  // namespace zelvora::status
