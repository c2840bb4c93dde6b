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
#include <string_view>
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
  // What the entry says that the agent passes over (a key other than driver
  // and url: a typo, most likely), masked; none for most entries.
  std::vector<std::string> notes;
};

// The one delivery made on request.
struct Delivery {
  std::string address;             // masked
  std::optional<long> httpStatus;  // the server's answer, when one came
  std::optional<std::string> error;  // masked; why no answer came
  std::chrono::steady_clock::duration took{};
  std::string proxy{};  // masked; the proxy the delivery went through, empty when direct

  // Only a 2xx answer counts: a refused token is what an operator must see.
  [[nodiscard]] bool OK() const { return httpStatus && *httpStatus >= 200 && *httpStatus < 300; }
};

struct Report {
  std::string dbConfigPath;
  aggregate::Snapshot host;  // the host figures of this pass (the database fields unused)
  std::optional<std::string> listError;  // the monitor list could not be read
  std::vector<MonitorResult> monitors;
  std::string payload;                      // the body the agent would PUT
  std::optional<std::string> payloadError;  // why there is none
  std::optional<Delivery> delivery;         // when one was asked for
  // The service's environment file, when the check applied it because none
  // of the agent's variables was set (not when --env-file named a file).
  std::optional<std::string> envFile;
  // What in the configuration would make deliveries fail or go astray (an
  // endpoint without a scheme, one ending in "/"). Never quotes a value.
  // Not a failure of the check: the agent starts with such a configuration.
  std::vector<std::string> warnings;

  // True when the list was read, every monitor answered, a payload exists
  // and, when asked for, its delivery was accepted.
  [[nodiscard]] bool OK() const;
};

// Runs one pass: the host collectors twice, a second apart, with one pass of
// every monitor of the list at `cfg.dbConfigPath` side by side in between,
// under the same bound as the run loop's; with `deliver`, then one PUT of the
// payload to the agent's delivery address. Call once the registry's
// environment was taken (dbmanager::TakeEnvironments) and, to deliver, libcurl
// set up (http::GlobalInit).
[[nodiscard]] Report Run(const config::Config& cfg, bool deliver = false);

// The report for a terminal: sections, aligned columns, no colour.
[[nodiscard]] std::string FormatText(const Report& report);
// The same content as one JSON document (the payload as a string, byte for
// byte), ending with a newline.
[[nodiscard]] std::string FormatJSON(const Report& report);

// What `endpoint` (ZELVORA_ENDPOINT) would do to every delivery, as
// Report::warnings words it; empty when nothing.
[[nodiscard]] std::vector<std::string> EndpointWarnings(std::string_view endpoint);

// Where the service reads the agent's variables (EnvironmentFile= of its unit).
inline constexpr char kServiceEnvFile[] = "/etc/zelvora/agent.env";

// The command for the arguments that followed "check": [-db-config PATH]
// [--env-file PATH|- | --no-env-file] [--json] [--deliver]. Without
// --env-file, when none of ZELVORA_ENDPOINT, ZELVORA_AGENT_ID,
// ZELVORA_API_TOKEN and ZELVORA_API_TOKEN_FILE is set and kServiceEnvFile
// is readable, that file is applied as --env-file would, and the report
// says so first (the text's first line "using <file>", the JSON's
// "env_file"; before a configuration error, a line on standard error);
// --no-env-file keeps the environment as it is. Returns the exit status: 0 when
// every monitor answered (and the delivery was accepted, when asked for), 1
// when anything failed (the configuration included), 2 for a usage error.
[[nodiscard]] int RunCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace zelvora::check
