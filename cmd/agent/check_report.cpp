// The two forms of a check report: aligned text for a terminal, one JSON
// document for scripts. Both print the same facts from the same Report.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "cmd/agent/check_command.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/quote.h"

namespace zelvora::check {
namespace {

// Fractional, so a step shorter than a millisecond still shows: 1250 microseconds give 1.25.
double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Names and texts come from the monitor list, servers and client libraries:
// one that could move the terminal's cursor, split a line or is not UTF-8 is
// shown quoted and escaped instead; the rest (most of them) as they are.
std::string Shown(std::string_view s) { return text::QuoteIfUnsafe(s); }

// The word goes into the text's "build failed: ..." line and the JSON's "failed_at" alike, so
// rewording it here changes what scripts read.
std::string_view StageName(MonitorResult::Stage stage) {
  return stage == MonitorResult::Stage::kBuild ? "build" : "pass";
}

// The figures a pass read, in the payload's order, as "name value" texts.
std::vector<std::string> FigureTexts(const aggregate::DBReadings& r) {
  // A figure that was not read, or is not finite, is left out rather than shown as zero, so an
  // empty result means the caller prints no figures line at all.
  std::vector<std::string> out;
  if (r.connPct && std::isfinite(*r.connPct)) out.push_back(fmt::format("connections {:.2f} %", *r.connPct));
  if (r.threadsRunning && std::isfinite(*r.threadsRunning)) {
    // {:g} drops trailing zeros: a reading of 3.0 prints as "3".
    out.push_back(fmt::format("threads running {:g}", *r.threadsRunning));
  }
  // Tests whether there is a reading, not its value: a delta of 0 still prints "slow queries 0".
  if (r.slowQueriesDelta) out.push_back(fmt::format("slow queries {}", *r.slowQueriesDelta));
  if (r.sizeBytes) out.push_back(fmt::format("size {} bytes", *r.sizeBytes));
  return out;
}

// A monitor counts as failed by its error alone, whatever its stage or figures. Report::OK and the
// text's result line both count through here, so they cannot disagree.
size_t FailedCount(const Report& report) {
  return static_cast<size_t>(
      std::count_if(report.monitors.begin(), report.monitors.end(), [](const auto& m) { return m.error.has_value(); }));
}

}  // namespace

// An empty monitor list passes, as nothing in it failed, and so does a report without a delivery.
// Warnings are left out of the verdict.
bool Report::OK() const {
  return !listError && !payloadError && FailedCount(*this) == 0 && (!delivery || delivery->OK());
}

// Builds the whole text in one string, section by section, and ends with a one-line result. Texts
// from outside go through Shown, the payload excepted.
std::string FormatText(const Report& report) {
  std::string out;
  if (report.envFile) out += fmt::format("using {}\n\n", Shown(*report.envFile));
  const auto& h = report.host;
  out += "Host (one pass, two readings a second apart)\n";
  out += fmt::format("  cpu     {:.2f} %\n", h.cpuAvg);
  out += fmt::format("  memory  {:.2f} %\n", h.memAvg);
  out += fmt::format("  disk    {:.2f} %\n", h.diskAvg);
  out += fmt::format("  uptime  {} s\n", h.uptime);
  out += fmt::format("  load    {:.2f}\n", h.load);

  out += fmt::format("\nMonitors ({})\n", Shown(report.dbConfigPath));
  if (report.listError) {
    out += fmt::format("  the monitor list cannot be used: {}\n", Shown(*report.listError));
  } else if (report.monitors.empty()) {
    out += "  none\n";
  } else {
    // Cells are turned into text before anything is printed, because a column's width is known
    // only once every row has been seen.
    struct Row {
      std::string position, driver, result, took, url;
    };
    std::vector<Row> rows;
    // The headings are a row like the others so that they count towards the widths: with only "ok"
    // results, that column is still six wide for "result".
    Row head{"#", "driver", "result", "time", "connection"};
    rows.push_back(head);
    for (const auto& m : report.monitors) {
      rows.push_back({std::to_string(m.position), Shown(m.driver), m.error ? "failed" : "ok",
                      fmt::format("{:.1f} ms", Millis(m.took)), Shown(m.url)});
    }
    // Widths of the first four columns; the connection comes last and needs no padding.
    size_t w[4] = {0, 0, 0, 0};
    for (const auto& r : rows) {
      w[0] = std::max(w[0], r.position.size());
      w[1] = std::max(w[1], r.driver.size());
      w[2] = std::max(w[2], r.result.size());
      w[3] = std::max(w[3], r.took.size());
    }
    // Details sit under the driver column, so every monitor's lines read as one block.
    const std::string indent(2 + w[0] + 2, ' ');
    for (size_t i = 0; i < rows.size(); i++) {
      const auto& r = rows[i];
      // Each nested {} takes its width from the argument after the value. Position and time are
      // right-aligned so their digits line up: with ten monitors, the seventh shows as " 7".
      out += fmt::format("  {:>{}}  {:<{}}  {:<{}}  {:>{}}  {}\n", r.position, w[0], r.driver, w[1], r.result, w[2],
                         r.took, w[3], r.url);
      if (i == 0) continue;
      // Row 0 holds the headings, so row i belongs to monitor i - 1; this holds only while rows
      // are added in the list's order, one per monitor.
      const auto& m = report.monitors[i - 1];
      // Figures are printed for a failed monitor too, ahead of its notes and its error.
      auto figures = FigureTexts(m.readings);
      if (!figures.empty()) out += indent + fmt::format("{}\n", fmt::join(figures, ", "));
      for (const auto& note : m.notes) out += indent + fmt::format("note: {}\n", Shown(note));
      if (m.error) out += indent + fmt::format("{} failed: {}\n", StageName(m.stage), Shown(*m.error));
    }
  }

  out += "\nPayload\n";
  if (report.payloadError) {
    out += fmt::format("  cannot be encoded: {}\n", Shown(*report.payloadError));
  } else {
    // Not passed through Shown: this is the request body itself, and quoting would show other
    // bytes than those.
    out += fmt::format("  {}\n", report.payload);
  }

  if (report.delivery) {
    const Delivery& d = *report.delivery;
    out += "\nDelivery\n";
    if (!d.address.empty()) out += fmt::format("  PUT {}\n", Shown(d.address));
    if (!d.proxy.empty()) out += fmt::format("  via proxy {}\n", Shown(d.proxy));
    // Any answer from the server lands here, a refusal included: a 401 prints its status and time
    // with "(not accepted)". The other branch is for no answer at all.
    if (d.httpStatus) {
      out += fmt::format("  HTTP {} in {:.1f} ms{}\n", *d.httpStatus, Millis(d.took), d.OK() ? "" : " (not accepted)");
    } else {
      // The error is optional, so value_or keeps a delivery with neither status nor error from
      // dereferencing nothing.
      out += fmt::format("  failed after {:.1f} ms: {}\n", Millis(d.took), Shown(d.error.value_or("")));
    }
  }

  if (!report.warnings.empty()) {
    out += "\nWarnings\n";
    for (const auto& w : report.warnings) out += fmt::format("  {}\n", Shown(w));
  }

  // One entry for each condition that Report::OK tests. A condition added to only one of the two
  // would let this result line contradict the JSON's "ok".
  std::vector<std::string> problems;
  if (report.listError) problems.push_back("the monitor list cannot be used");
  if (size_t failed = FailedCount(report); failed > 0) {
    problems.push_back(fmt::format("{} of {} monitors failed", failed, report.monitors.size()));
  }
  if (report.payloadError) problems.push_back("no payload");
  if (report.delivery && !report.delivery->OK()) problems.push_back("the delivery failed");
  out += "\n";
  if (!problems.empty()) {
    out += fmt::format("Result: {}\n", fmt::join(problems, "; "));
  } else {
    // No problems means no monitor failed, so the total serves as both numbers. The parenthesis
    // stays open for the next line to close: three monitors and a delivery give "Result: ok (3 of
    // 3 monitors answered, delivered)".
    out += report.monitors.empty() ? std::string("Result: ok (no monitors")
                                   : fmt::format("Result: ok ({0} of {0} monitors answered", report.monitors.size());
    out += report.delivery ? ", delivered)\n" : ")\n";
  }
  return out;
}

// Most facts that do not apply leave their key out, so a reader must test for the key. Texts are
// handed to the writer as stored, without Shown's quoting, since escaping is the writer's work
// here.
std::string FormatJSON(const Report& report) {
  json::Writer w;
  // Every figure below is finite (the window drops the others; readings are
  // checked here), so Float cannot fail and its status is not needed.
  auto number = [&w](std::string_view key, double v) {
    // Must come before the key is written: a key with no value after it would break the document.
    if (!std::isfinite(v)) return;
    w.Key(key);
    (void)w.Float(v);
  };
  auto strings = [&w](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  // The verdict on the whole report: it can be false while every monitor's own "ok" below is true,
  // for instance after a refused delivery.
  w.BoolMember("ok", report.OK());
  if (report.envFile) w.StringMember("env_file", *report.envFile);
  strings("warnings", report.warnings);
  w.StringMember("db_config", report.dbConfigPath);
  w.Key("host");
  w.BeginObject();
  number("cpu_avg", report.host.cpuAvg);
  number("mem_avg", report.host.memAvg);
  number("disk_avg", report.host.diskAvg);
  w.UintMember("uptime", report.host.uptime);
  number("load", report.host.load);
  w.EndObject();
  if (report.listError) w.StringMember("monitor_list_error", *report.listError);
  w.Key("monitors");
  w.BeginArray();
  for (const auto& m : report.monitors) {
    w.BeginObject();
    w.UintMember("position", m.position);
    w.StringMember("driver", m.driver);
    w.StringMember("url", m.url);
    w.BoolMember("ok", !m.error);
    number("took_ms", Millis(m.took));
    // Written even when nothing was read, as an empty object, unlike the optional keys around it.
    w.Key("figures");
    w.BeginObject();
    if (m.readings.connPct) number("conn_pct", *m.readings.connPct);
    if (m.readings.threadsRunning) number("threads_running", *m.readings.threadsRunning);
    if (m.readings.slowQueriesDelta) w.UintMember("slow_queries", *m.readings.slowQueriesDelta);
    if (m.readings.sizeBytes) w.UintMember("size_bytes", *m.readings.sizeBytes);
    w.EndObject();
    strings("notes", m.notes);
    if (m.error) {
      w.StringMember("failed_at", StageName(m.stage));
      w.StringMember("error", *m.error);
    }
    w.EndObject();
  }
  w.EndArray();
  // Exactly one of "payload_error" and "payload" appears.
  if (report.payloadError) {
    w.StringMember("payload_error", *report.payloadError);
  } else {
    w.StringMember("payload", report.payload);
  }
  if (report.delivery) {
    const Delivery& d = *report.delivery;
    w.Key("delivery");
    w.BeginObject();
    w.StringMember("address", d.address);
    w.TextOrNullMember("proxy", d.proxy);
    w.BoolMember("ok", d.OK());
    if (d.httpStatus) w.IntMember("http_status", *d.httpStatus);
    number("took_ms", Millis(d.took));
    if (d.error) w.StringMember("error", *d.error);
    w.EndObject();
  }
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace zelvora::check
