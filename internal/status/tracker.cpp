#include <fmt/format.h>

#include <utility>

#include "internal/platform/text/mask.h"
#include "internal/platform/text/quote.h"
#include "internal/status/status.h"

namespace zelvora::status {
namespace {

bool Accepted(long code) { return code >= 200 && code < 300; }

std::string_view Plural(uint64_t n) { return n == 1 ? "failure" : "failures"; }

// What a reader of the document sees of a monitor row, apart from its times
// and counters: a change here is worth writing the document again.
bool SameRow(const Monitor& a, const Monitor& b) {
  return a.position == b.position && a.driver == b.driver && a.url == b.url && a.state == b.state &&
         a.error == b.error;
}

}  // namespace

Tracker::Tracker(Options options) : changeLog_(std::move(options.changeLog)) {
  doc_.version = std::move(options.version);
  doc_.pid = options.pid;
  doc_.started = options.started;
  doc_.list.path = std::move(options.listPath);
}

void Tracker::Log(std::string_view line) {
  if (changeLog_) changeLog_(line);
}

void Tracker::ListReloaded(const ListReload& reload) {
  generation_ = reload.generation;
  MonitorList& list = doc_.list;
  list.lastReload = reload.at;
  using Outcome = MonitorList::Outcome;

  if (reload.outcome == Outcome::kInvalid || reload.outcome == Outcome::kUnreadable ||
      reload.outcome == Outcome::kNotRead) {
    // The previous set keeps running, so its monitors stay as they were.
    if (list.outcome != reload.outcome || list.error != reload.error) dirty_ = true;
    list.outcome = reload.outcome;
    list.error = reload.error;
    return;
  }

  std::vector<Monitor> monitors;
  std::vector<std::string> rawURLs;
  std::vector<std::string> lastRaw;
  size_t built = 0;
  if (reload.outcome == Outcome::kLoaded) {
    monitors.reserve(reload.entries.size());
    rawURLs.reserve(reload.entries.size());
    lastRaw.reserve(reload.entries.size());
    // A monitor the reload left as it was (same driver, same connection)
    // keeps its history: a reload that only retried a failed build, or an
    // edit of another entry, must not make it look new. Each old monitor
    // is taken at most once, so two identical entries stay two monitors.
    std::vector<bool> taken(doc_.monitors.size(), false);
    for (size_t i = 0; i < reload.entries.size(); i++) {
      const ListReload::Entry& e = reload.entries[i];
      Monitor m;
      std::string raw;
      for (size_t j = 0; j < doc_.monitors.size(); j++) {
        if (taken[j] || doc_.monitors[j].driver != e.driver || rawURLs_[j] != e.rawURL) continue;
        taken[j] = true;
        m = doc_.monitors[j];
        raw = lastRaw_[j];
        break;
      }
      m.position = i + 1;
      m.driver = e.driver;
      m.url = e.url;
      if (e.buildError) {
        if (m.consecutiveFailures == 0) m.failingSince = reload.at;
        m.consecutiveFailures++;
        m.state = Monitor::State::kNotBuilt;
        m.error = *e.buildError;
        raw.clear();
      } else {
        built++;
        if (m.state == Monitor::State::kNotBuilt) {
          m.state = Monitor::State::kPending;
          m.error.clear();
          m.consecutiveFailures = 0;
          m.failingSince.reset();
          raw.clear();
        }
      }
      monitors.push_back(std::move(m));
      rawURLs.push_back(e.rawURL);
      lastRaw.push_back(std::move(raw));
    }
  }

  bool changed = list.outcome != reload.outcome || !list.error.empty() || list.entries != monitors.size() ||
                 list.built != built || monitors.size() != doc_.monitors.size();
  for (size_t i = 0; !changed && i < monitors.size(); i++) changed = !SameRow(monitors[i], doc_.monitors[i]);
  if (changed) dirty_ = true;

  list.outcome = reload.outcome;
  list.error.clear();
  list.entries = monitors.size();
  list.built = built;
  doc_.monitors = std::move(monitors);
  rawURLs_ = std::move(rawURLs);
  lastRaw_ = std::move(lastRaw);
}

void Tracker::PassEnded(uint64_t generation, size_t position, const Status& outcome, std::chrono::microseconds took,
                        WallTime at) {
  if (generation != generation_ || position >= doc_.monitors.size()) return;
  Monitor& m = doc_.monitors[position];
  if (m.state == Monitor::State::kNotBuilt) return;
  m.lastPass = at;
  m.lastPassTook = took;

  if (outcome) {
    if (m.state == Monitor::State::kOK) return;  // the usual tick: nothing to compare, nothing to write
    if (m.state == Monitor::State::kFailing) {
      Log(fmt::format("monitor {} ({}): ok again after {} {}", m.position, text::QuoteIfUnsafe(m.driver),
                      m.consecutiveFailures, Plural(m.consecutiveFailures)));
    }
    m.state = Monitor::State::kOK;
    m.error.clear();
    lastRaw_[position].clear();
    m.consecutiveFailures = 0;
    m.failingSince.reset();
    dirty_ = true;
    return;
  }

  // A failing monitor usually fails the same way tick after tick: the raw
  // text is compared in place, and masked only when it changed.
  const std::string& message = outcome.error().message;
  if (message != lastRaw_[position]) {
    lastRaw_[position] = message;
    std::string masked = text::MaskPassword(message, rawURLs_[position]);
    if (masked != m.error) {
      m.error = std::move(masked);
      dirty_ = true;
    }
  }
  m.consecutiveFailures++;
  if (m.state != Monitor::State::kFailing) {
    m.state = Monitor::State::kFailing;
    m.failingSince = at;
    dirty_ = true;
    Log(fmt::format("monitor {} ({}): failing: {}", m.position, text::QuoteIfUnsafe(m.driver),
                    text::QuoteIfUnsafe(m.error)));
  }
}

void Tracker::DeliveryEnded(WallTime at, const Result<long>& answer, std::string_view maskedReason) {
  Delivery& d = doc_.delivery;
  // Written after every attempt, so the file's age tells that the agent is alive.
  dirty_ = true;
  d.lastAttempt = at;
  if (answer && Accepted(*answer)) {
    d.httpStatus = *answer;
    d.error.clear();
    d.lastAccepted = at;
    if (d.Failing()) {
      Log(fmt::format("delivery ok again after {} {}", d.consecutiveFailures, Plural(d.consecutiveFailures)));
    }
    d.consecutiveFailures = 0;
    d.failingSince.reset();
    return;
  }
  if (answer) {
    d.httpStatus = *answer;
    d.error.clear();
  } else {
    d.httpStatus.reset();
    d.error = maskedReason;
  }
  const bool wasFailing = d.Failing();
  d.consecutiveFailures++;
  if (wasFailing) return;
  d.failingSince = at;
  if (answer) {
    Log(fmt::format("delivery failing: HTTP {}", *answer));
  } else {
    Log(fmt::format("delivery failing: {}", text::QuoteIfUnsafe(d.error)));
  }
}

void Tracker::Stopping() {
  doc_.running = false;
  dirty_ = true;
}

}  // namespace zelvora::status
