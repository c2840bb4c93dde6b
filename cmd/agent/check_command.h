// The `check` command: one pass of everything the agent would do on a tick,
// printed for the operator instead of delivered, then the process ends. The
// agent itself stays silent about failing monitors; this is where an operator
// learns why one fails.
//
// Every connection string and every error text in a report has its
// passwords masked before it is stored there, so nothing printed from a
// report can carry one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/config/config.h"

namespace zelvora::check {

// One monitor list entry and what became of it.
struct MonitorResult {
  size_t position = 0;  // 1-based, in the file's order
  std::string driver;
  std::string url;  // masked
  enum class Stage { kBuild, kPass };
  Stage stage = Stage::kPass;     // where it ended: its collector not built, or built and run
  std::optional<std::string> error;  // masked; empty when the monitor answered
  aggregate::DBReadings readings;    // what the pass read (some figures survive a failure)
  std::chrono::steady_clock::duration took{};  // building and passing
};

struct Report {
  std::string dbConfigPath;
  aggregate::Snapshot host;  // the host figures of this pass (the database fields unused)
  std::optional<std::string> listError;  // the monitor list could not be read
  std::vector<MonitorResult> monitors;
  std::string payload;                      // the body the agent would PUT
  std::optional<std::string> payloadError;  // why there is none

  // True when the list was read, every monitor answered and a payload exists.
  [[nodiscard]] bool OK() const;
};

// Runs one pass: the host collectors twice, a second apart, with one pass of
// every monitor of the list at `cfg.dbConfigPath` side by side in between,
// under the same bound as the run loop's. Call once the registry's
// environment was taken (dbmanager::TakeEnvironments).
[[nodiscard]] Report Run(const config::Config& cfg);

// The report for a terminal: sections, aligned columns, no colour.
[[nodiscard]] std::string FormatText(const Report& report);
// The same content as one JSON document (the payload as a string, byte for
// byte), ending with a newline.
[[nodiscard]] std::string FormatJSON(const Report& report);

// The command for the arguments that followed "check": [-db-config PATH]
// [--json]. Returns the exit status: 0 when every monitor answered, 1 when
// anything failed (the configuration included), 2 for a usage error.
[[nodiscard]] int RunCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace zelvora::check
