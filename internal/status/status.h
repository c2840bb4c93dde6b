// The agent's view of its own health: the last delivery, the last reload of
// the monitor list and each monitor's last pass, kept current by the run loop
// and shown to whoever asks (the service manager's status line, the status
// file, `zelvora status`, and, when the operator opts in, one log line per
// change). Every connection string and reason held here is masked before it
// is stored; a raw connection string is kept only to mask later reasons and
// never reaches a document, a summary or a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cancel/bounds.h"
#include "internal/platform/result/result.h"

namespace zelvora::json {
class Writer;
}  // namespace zelvora::json

namespace zelvora::status {

using WallTime = std::chrono::system_clock::time_point;

struct Delivery {
  std::optional<WallTime> lastAttempt;   // none: not attempted yet (not a failure)
  std::optional<long> httpStatus;        // the last attempt's answer, when one came
  std::string error;                     // masked: why the last attempt got no answer; empty otherwise
  std::optional<WallTime> lastAccepted;  // the last 2xx answer
  uint64_t consecutiveFailures = 0;      // a non-2xx answer counts as a failure
  std::optional<WallTime> failingSince;  // the first failure of the current run of them

  [[nodiscard]] bool Failing() const { return consecutiveFailures > 0; }
  bool operator==(const Delivery&) const = default;
};

struct MonitorList {
  enum class Outcome {
    kNotRead,     // no reload has ended yet
    kLoaded,      // read and parsed: `built` of `entries` collectors made
    kMissing,     // no file at the path: no monitors
    kInvalid,     // not a monitor list: `error` gives the position and the reason
    kUnreadable,  // could not be read: `error` says why; the previous set keeps running
  };
  std::string path;
  std::optional<WallTime> lastReload;  // when the last reload ended, whatever its outcome
  Outcome outcome = Outcome::kNotRead;
  size_t entries = 0;
  size_t built = 0;
  std::string error;  // masked; empty unless kInvalid or kUnreadable

  // The list cannot be used: its monitors are not what the file says.
  [[nodiscard]] bool Unusable() const { return outcome == Outcome::kInvalid || outcome == Outcome::kUnreadable; }
  bool operator==(const MonitorList&) const = default;
};

struct Monitor {
  enum class State {
    kPending,   // built, no pass ended yet (not a failure)
    kOK,        // the last pass answered
    kFailing,   // the last pass failed
    kNotBuilt,  // its collector could not be made; tried again at every reload
  };
  size_t position = 0;  // 1-based, in the file's order
  std::string driver;   // as written in the file
  std::string url;      // masked
  State state = State::kPending;
  std::optional<WallTime> lastPass;         // when its last pass ended
  std::chrono::microseconds lastPassTook{};  // how long that pass took
  std::string error;                        // masked: the last failure's reason (the build's when not built)
  uint64_t consecutiveFailures = 0;         // passes (or builds) failed in a row
  std::optional<WallTime> failingSince;     // the first failure of that run

  [[nodiscard]] bool Bad() const { return state == State::kFailing || state == State::kNotBuilt; }
  bool operator==(const Monitor&) const = default;
};

// The whole status, as the status file carries it.
struct Document {
  std::string version;  // the agent's
  long pid = 0;
  WallTime started;
  WallTime written;     // set by whoever writes the document out
  bool running = true;  // false in the last document written at shutdown
  Delivery delivery;
  MonitorList list;
  std::vector<Monitor> monitors;  // in file order

  // Every field, in order: what a reader of the status file must get back.
  bool operator==(const Document&) const = default;
};

// What one reload of the monitor list gave, as the manager reports it. The
// manager numbers each set of collectors it installs (`generation`); a pass
// reported against another generation than the last reload's is ignored, so
// a pass that ran on the old set is never put on the new set's monitors.
struct ListReload {
  struct Entry {
    std::string driver;
    std::string url;     // masked
    std::string rawURL;  // only to mask this monitor's later reasons; never shown or stored elsewhere
    std::optional<std::string> buildError;  // masked; set when its collector could not be made
  };
  uint64_t generation = 0;
  WallTime at;
  MonitorList::Outcome outcome = MonitorList::Outcome::kLoaded;
  std::string error;  // masked; kInvalid or kUnreadable only
  // kLoaded: every entry in file order. Empty for kMissing; for kInvalid and
  // kUnreadable the previous entries stay as they were and this is ignored.
  std::vector<Entry> entries;
};

// Keeps the Document current from what the run loop sees. Called from one
// thread only (the run loop's); not thread-safe. On a tick where nothing
// changed (every pass as it was, no delivery, no reload) it allocates
// nothing and Dirty() stays false.
class Tracker {
 public:
  struct Options {
    std::string version;
    long pid = 0;
    WallTime started;
    std::string listPath;
    // Set: one line per transition (delivery or monitor turning failing,
    // and recovering) is handed here, already in its final words.
    std::function<void(std::string_view line)> changeLog;
  };
  explicit Tracker(Options options);

  // A reload ended (the manager's report).
  void ListReloaded(const ListReload& reload);
  // One monitor's pass ended, on the set numbered `generation`; `position` is
  // its 0-based index in the file. `outcome` is the pass's own error text,
  // unmasked (it is masked here, and only when it changed).
  void PassEnded(uint64_t generation, size_t position, const Status& outcome, std::chrono::microseconds took,
                 WallTime at);
  // A delivery attempt ended: the server's HTTP status, or why none came
  // (`maskedReason`, already masked by the caller, used when `answer` is an error).
  void DeliveryEnded(WallTime at, const Result<long>& answer, std::string_view maskedReason);
  // The agent is stopping: the next document says so.
  void Stopping();

  // Something in the document changed since the last MarkWritten.
  [[nodiscard]] bool Dirty() const { return dirty_; }
  [[nodiscard]] const Document& Current() const { return doc_; }
  void MarkWritten() { dirty_ = false; }

 private:
  // Hands `line` to the change log, when there is one.
  void Log(std::string_view line);

  Document doc_;
  std::vector<std::string> rawURLs_;    // per monitor, for masking its reasons
  std::vector<std::string> lastRaw_;    // per monitor: the last unmasked reason, to spot a change cheaply
  uint64_t generation_ = 0;
  bool dirty_ = true;
  std::function<void(std::string_view)> changeLog_;
};

// The one-line summary for the service manager and the first line of
// `zelvora status`, in local time, for example
// "delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok; redis #3: connection refused".
[[nodiscard]] std::string Summary(const Document& doc);

// The document as the status file holds it: one compact JSON object, a
// newline at the end. Times are UTC to the second ("2027-01-02T22:01:54Z");
// a value not known (yet) is null; texts are masked already.
//   version               the agent's release version
//   pid                   the agent's process id
//   started, written      when the agent started; when this document was written
//   running               false in the last document, written at shutdown
//   summary               Summary() of the rest, in the agent's local time
//   delivery              state ("not attempted yet", "ok", "failing"),
//                         last_attempt, http_status (the last answer's, or
//                         null when none came), error (why none came),
//                         last_accepted (the last 2xx), consecutive_failures,
//                         failing_since
//   monitor_list          path, last_reload, outcome ("not read yet",
//                         "loaded", "missing", "invalid", "unreadable"),
//                         entries, built, error
//   monitors              in file order: position (1-based), driver,
//                         connection (masked), state ("pending", "ok",
//                         "failing", "not built"), last_pass, last_pass_ms,
//                         error, consecutive_failures, failing_since
[[nodiscard]] std::string EncodeJSON(const Document& doc);
// The same object written as one value into `w` (no newline), for a caller
// that carries the document inside a document of its own.
void WriteJSON(json::Writer& w, const Document& doc);
// Reads a status file's bytes back: every key above (summary is checked for
// its type only: it is derived), unknown keys passed over. Fails with the
// position and the reason for text that is not JSON, and with the key's path
// for a top-level key missing or any known key of the wrong type.
[[nodiscard]] Result<Document> DecodeJSON(std::string_view bytes);

// Nagios/Icinga plugin statuses for a document read back at `now`.
enum class Verdict { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
// Delivery failing: critical; a monitor failing or not built, or the list
// unusable: warning; not running, or written more than kStaleAfter before
// `now`: unknown; otherwise OK.
using bounds::kStaleAfter;
[[nodiscard]] Verdict Judge(const Document& doc, WallTime now);

}  // namespace zelvora::status
