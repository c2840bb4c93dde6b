#include "cmd/agent/status_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/platform/flags/flags.h"
#include "internal/platform/fs/file.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/quote.h"
#include "internal/status/wall_time.h"

namespace zelvora::statuscmd {
namespace {

using status::Document;
using status::Monitor;
using status::Verdict;
using status::WallTime;

// A status file is a few kilobytes even with hundreds of monitors; a file
// near this is not one, and is not read whole.
constexpr size_t kMaxStatusBytes = 4 * 1024 * 1024;

std::string Shown(std::string_view s) { return text::QuoteIfUnsafe(s); }

std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kOK: return "OK";
    case Verdict::kWarning: return "WARNING";
    case Verdict::kCritical: return "CRITICAL";
    case Verdict::kUnknown: break;
  }
  return "UNKNOWN";
}

std::string When(const std::optional<WallTime>& t) {
  return t ? status::LocalDateTime(*t) : std::string("never");
}

// "12 s ago", "4 min ago"; "in 3 s" for a time ahead of this clock.
std::string Ago(WallTime t, WallTime now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  if (secs < 0) return fmt::format("in {} s", -secs);
  if (secs < 120) return fmt::format("{} s ago", secs);
  return fmt::format("{} min ago", secs / 60);
}

std::string_view StateName(Monitor::State s) {
  switch (s) {
    case Monitor::State::kPending: return "pending";
    case Monitor::State::kOK: return "ok";
    case Monitor::State::kFailing: return "failing";
    case Monitor::State::kNotBuilt: break;
  }
  return "not built";
}

// Label and value lines with the values in one column.
void AppendFields(std::string& out, const std::vector<std::pair<std::string, std::string>>& fields) {
  size_t width = 0;
  for (const auto& f : fields) width = std::max(width, f.first.size());
  for (const auto& [label, value] : fields) out += fmt::format("  {:<{}}  {}\n", label, width, value);
}

void AppendAgent(std::string& out, const Document& d, WallTime now) {
  out += "\nAgent\n";
  AppendFields(out, {{"version", Shown(d.version)},
                     {"pid", std::to_string(d.pid)},
                     {"started", status::LocalDateTime(d.started)},
                     {"written", fmt::format("{} ({}){}", status::LocalDateTime(d.written), Ago(d.written, now),
                                             d.running ? "" : ", at shutdown")}});
}

void AppendDelivery(std::string& out, const status::Delivery& d) {
  out += "\nDelivery\n";
  std::vector<std::pair<std::string, std::string>> fields;
  if (!d.lastAttempt) {
    fields.push_back({"state", "not attempted yet"});
  } else {
    fields.push_back({"state", d.Failing() ? fmt::format("failing since {}", When(d.failingSince)) : "ok"});
    std::string answer = d.httpStatus ? fmt::format("HTTP {}", *d.httpStatus) : "no answer: " + Shown(d.error);
    fields.push_back({"last attempt", fmt::format("{}, {}", When(d.lastAttempt), answer)});
    fields.push_back({"last accepted", When(d.lastAccepted)});
    fields.push_back({"failures", fmt::format("{} in a row", d.consecutiveFailures)});
  }
  AppendFields(out, fields);
}

void AppendList(std::string& out, const status::MonitorList& l) {
  out += fmt::format("\nMonitor list ({})\n", Shown(l.path));
  using Outcome = status::MonitorList::Outcome;
  std::string outcome;
  switch (l.outcome) {
    case Outcome::kNotRead: outcome = "not read yet"; break;
    case Outcome::kLoaded: outcome = fmt::format("loaded: {} of {} built", l.built, l.entries); break;
    case Outcome::kMissing: outcome = "missing: no monitors"; break;
    case Outcome::kInvalid: outcome = "invalid; the previous monitors go on: " + Shown(l.error); break;
    case Outcome::kUnreadable: outcome = "unreadable; the previous monitors go on: " + Shown(l.error); break;
  }
  AppendFields(out, {{"outcome", outcome}, {"last reload", When(l.lastReload)}});
}

void AppendMonitors(std::string& out, const std::vector<Monitor>& ms) {
  out += "\nMonitors\n";
  if (ms.empty()) {
    out += "  none\n";
    return;
  }
  struct Row {
    std::string position, driver, state, pass, failures, detail;
  };
  std::vector<Row> rows;
  rows.push_back({"#", "driver", "state", "last pass", "failures", "reason or connection"});
  for (const auto& m : ms) {
    std::string pass = m.lastPass ? fmt::format("{} ({:.1f} ms)", status::LocalClock(*m.lastPass),
                                                std::chrono::duration<double, std::milli>(m.lastPassTook).count())
                                  : "none yet";
    std::string detail = m.Bad() ? Shown(m.error) : Shown(m.url);
    rows.push_back({std::to_string(m.position), Shown(m.driver), std::string(StateName(m.state)), std::move(pass),
                    std::to_string(m.consecutiveFailures), std::move(detail)});
  }
  size_t w[5] = {0, 0, 0, 0, 0};
  for (const auto& r : rows) {
    w[0] = std::max(w[0], r.position.size());
    w[1] = std::max(w[1], r.driver.size());
    w[2] = std::max(w[2], r.state.size());
    w[3] = std::max(w[3], r.pass.size());
    w[4] = std::max(w[4], r.failures.size());
  }
  for (const auto& r : rows) {
    out += fmt::format("  {:>{}}  {:<{}}  {:<{}}  {:<{}}  {:>{}}  {}\n", r.position, w[0], r.driver, w[1], r.state,
                       w[2], r.pass, w[3], r.failures, w[4], r.detail);
  }
}

}  // namespace

Finding Inspect(const std::string& path, WallTime now) {
  Finding f;
  auto bytes = fs::ReadRegularFile(path, kMaxStatusBytes);
  if (!bytes) {
    f.headline = bytes.error().kind == fs::ReadFailure::Kind::kMissing
                     ? fmt::format("no status at {}: {}", Shown(path), bytes.error().reason)
                     : fmt::format("cannot read the status at {}: {}", Shown(path), bytes.error().reason);
    return f;
  }
  auto doc = status::DecodeJSON(*bytes);
  if (!doc) {
    f.headline = fmt::format("{} is not a status document: {}", Shown(path), Shown(doc.error().message));
    return f;
  }
  f.verdict = status::Judge(*doc, now);
  if (f.verdict != Verdict::kUnknown) {
    f.headline = status::Summary(*doc);
  } else if (!doc->running) {
    f.headline = fmt::format("the agent stopped at {}", status::LocalDateTime(doc->written));
  } else {
    f.headline = fmt::format("status not rewritten since {} ({}): the agent is not running or is stuck",
                             status::LocalDateTime(doc->written), Ago(doc->written, now));
  }
  f.doc = std::move(*doc);
  return f;
}

std::string FormatText(const Finding& f, WallTime now) {
  std::string out = fmt::format("{}: {}\n", VerdictName(f.verdict), f.headline);
  if (!f.doc) return out;
  AppendAgent(out, *f.doc, now);
  AppendDelivery(out, f.doc->delivery);
  AppendList(out, f.doc->list);
  AppendMonitors(out, f.doc->monitors);
  return out;
}

std::string FormatJSON(const Finding& f) {
  json::Writer w;
  w.BeginObject();
  w.Key("verdict");
  w.String(VerdictName(f.verdict));
  w.Key("exit");
  w.Int(static_cast<int>(f.verdict));
  w.Key("summary");
  w.String(f.headline);
  w.Key("status");
  if (f.doc) {
    status::WriteJSON(w, *f.doc);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take() + "\n";
}

int RunCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string path;
  bool asJSON = false;
  flags::FlagSet options(program + " status");
  options.String("status-file", &path, "",
                 fmt::format("the agent's status file (default $ZELVORA_STATUS_FILE, else {})", kDefaultPath));
  options.Bool("json", &asJSON, "print one JSON object with the verdict and the document");
  if (auto parsed = flags::ParseCommandLine(options, args)) {
    // A plugin runner reads any status but 0 to 3 as a failure of its own.
    return *parsed == 0 ? 0 : static_cast<int>(Verdict::kUnknown);
  }
  if (!options.Args().empty()) {
    std::fputs(("unexpected argument: " + options.Args().front() + "\n" + options.Usage()).c_str(), stderr);
    return static_cast<int>(Verdict::kUnknown);
  }
  if (path.empty()) {
    const char* env = std::getenv("ZELVORA_STATUS_FILE");
    path = env != nullptr && *env != '\0' ? env : kDefaultPath;
  }
  const WallTime now = std::chrono::system_clock::now();
  const Finding f = Inspect(path, now);
  const std::string out = asJSON ? FormatJSON(f) : FormatText(f, now);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return static_cast<int>(f.verdict);
}

}  // namespace zelvora::statuscmd
