#include "cmd/agent/check_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "cmd/agent/input_reader.h"
#include "internal/agent/agent.h"
#include "internal/config/env_file.h"
#include "internal/dbmanager/entries.h"
#include "internal/dbmanager/manager.h"
#include "internal/dbmanager/registry.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/fs/file.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/mask.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/workers/workers.h"
#include "internal/sender/sender.h"

namespace zelvora::check {
namespace {

// The CPU collector's first reading only primes it: the second, this far
// after, gives the figure the agent would report.
constexpr std::chrono::seconds kHostReadingGap{1};

// An environment file is a few hundred bytes; anything near this is not one.
constexpr size_t kEnvFileLimit = 64 * 1024;

// Standard input up to `limit` bytes (more is refused, not cut).
Result<std::string> ReadStandardInput(size_t limit) {
  auto in = input::ReadInput(STDIN_FILENO, limit, input::Until::kEnd);
  if (in) return std::move(*in);
  if (in.error().kind == input::ReadFailure::Kind::kTooLong) {
    return Errf("read standard input: larger than {} KiB", limit / 1024);
  }
  return Errf("read standard input: {}", text::LowerReason(in.error().err));
}

// Builds a collector for every entry and runs one pass of those built, both
// side by side as the agent's reload and tick run them. The passes sit
// between the two host readings, as they do on the agent's tick, so the
// check costs the longer of the gap and the pass bound, not both.
void CheckMonitors(const std::string& path, Report& report, aggregate::Window& window) {
  std::vector<dbmanager::SkippedKey> skipped;
  auto entries = dbmanager::ReadEntries(path, &skipped);
  if (!entries) {
    report.listError = entries.error().message;
    return;
  }
  // The raw connection strings stay in `entries`, only for masking the texts
  // derived from them.
  const auto& list = entries->list;
  std::vector<dbmanager::Wanted> wanted;
  wanted.reserve(list.size());
  for (const auto& e : list) wanted.push_back({&e.driver, &e.url});
  workers::Pool workers;
  auto made = dbmanager::BuildSideBySide(wanted, dbmanager::NewCollector, cancel::Token::Root(), workers);

  std::vector<dbmanager::CollectorPtr> built;
  std::vector<size_t> builtAt;  // each built collector's index in the list (and in report.monitors)
  for (size_t i = 0; i < list.size(); i++) {
    const auto& e = list[i];
    MonitorResult m;
    m.position = i + 1;
    m.driver = e.driver;
    m.url = text::MaskConnection(e.url);
    for (const auto& k : skipped) {
      // A key may be anything, a misplaced connection string included: it is
      // masked as one, and for the entry's own string.
      if (k.entry == i + 1) {
        std::string note = fmt::format("unknown key {}; the keys are driver and url", text::Quote(k.key));
        m.notes.push_back(text::MaskPassword(text::MaskPassword(std::move(note), k.key), e.url));
      }
    }
    m.took = made[i].took;
    if (made[i].collector) {
      builtAt.push_back(i);
      built.push_back(std::move(*made[i].collector));
    } else {
      m.stage = MonitorResult::Stage::kBuild;
      m.error = dbmanager::ShownBuildError(made[i].collector.error(), e.url);
    }
    report.monitors.push_back(std::move(m));
  }

  // A pass none of the bounded set of threads could take up fails with its
  // reason, as on the agent's tick.
  auto outcomes = dbmanager::RunPassesInto(built, cancel::Token::Root(), workers, window);
  for (size_t k = 0; k < outcomes.size(); k++) {
    MonitorResult& m = report.monitors[builtAt[k]];
    m.readings = outcomes[k].readings;
    m.took += outcomes[k].took;
    if (!outcomes[k].status) m.error = text::MaskPassword(outcomes[k].status.error().message, list[builtAt[k]].url);
  }
  dbmanager::CloseSideBySide(built, workers);
}

Delivery Deliver(const config::Config& cfg, const std::string& payload) {
  const std::string address = sender::DeliveryAddress(cfg.endpoint, cfg.agentID);
  Delivery d;
  // An endpoint may carry the token itself (a path segment or a query
  // parameter), not only a password in its user information.
  d.address = sender::MaskDeliveryText(address, address, cfg.apiToken);
  // Shown beside the address: a proxy's address in a reason is then not
  // mistaken for the collection server's.
  d.proxy = sender::MaskDeliveryText(sender::DeliveryProxy(address), address, cfg.apiToken);
  const auto start = std::chrono::steady_clock::now();
  auto status = sender::PutPayload(cancel::Token::Root(), address, cfg.apiToken, payload);
  d.took = std::chrono::steady_clock::now() - start;
  if (status) {
    d.httpStatus = *status;
  } else {
    d.error = sender::MaskDeliveryText(status.error().message, address, cfg.apiToken);
  }
  return d;
}

// Reads the environment file at `path` ("-": standard input, for a file
// only root may read: `sudo cat FILE | sudo -u zelvora zelvora check
// --env-file -`) and sets its variables over the process's. Ignored lines
// are reported on standard error; an error never quotes the file's values.
Status ApplyEnvFile(const std::string& path) {
  std::string bytes;
  if (path == "-") {
    auto read = ReadStandardInput(kEnvFileLimit);
    ZELVORA_TRY(read);
    bytes = std::move(*read);
  } else {
    auto read = fs::ReadRegularFile(path, kEnvFileLimit);
    if (!read) return Err(read.error().message);
    bytes = std::move(*read);
  }
  const std::string shown = path == "-" ? "standard input" : path;
  auto parsed = config::ParseEnvFile(bytes);
  if (!parsed) return Errf("{}: {}", shown, parsed.error().message);
  for (const auto& note : parsed->notes) std::fputs(fmt::format("{}: {}\n", shown, note).c_str(), stderr);
  // Single-threaded still: nothing else reads the environment yet.
  for (const auto& a : parsed->assignments) ::setenv(a.name.c_str(), a.value.c_str(), 1);
  return {};
}

// True when the process environment sets none of the variables the agent
// needs: then the operator has not chosen any, and the service's are meant.
bool NoAgentVariables() {
  for (const char* name : {"ZELVORA_ENDPOINT", "ZELVORA_AGENT_ID", "ZELVORA_API_TOKEN", "ZELVORA_API_TOKEN_FILE"}) {
    if (!config::ProcessEnv(name).value_or("").empty()) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::vector<std::string> EndpointWarnings(std::string_view endpoint) {
  std::vector<std::string> out;
  if (endpoint.empty()) return out;
  // The sender never guesses a scheme, so each of these fails every delivery
  // while the agent runs on as if all were well.
  if (!HasPrefixFold(endpoint, "http://") && !HasPrefixFold(endpoint, "https://")) {
    out.push_back(endpoint.find("://") == std::string_view::npos
                      ? "ZELVORA_ENDPOINT has no scheme (http:// or https://): deliveries will all fail"
                      : "ZELVORA_ENDPOINT has a scheme other than http:// or https://: deliveries will all fail");
  }
  // The path is appended as it is: "https://c/" + "/api/v1/agents/ID".
  if (endpoint.back() == '/') {
    out.push_back(
        "ZELVORA_ENDPOINT ends in \"/\": the address will hold // before api/v1/agents/, which a server may not "
        "route; drop the last \"/\"");
  }
  return out;
}

Report Run(const config::Config& cfg, bool deliver) {
  Report report;
  report.dbConfigPath = cfg.dbConfigPath;
  report.warnings = EndpointWarnings(cfg.endpoint);
  aggregate::Window window(aggregate::Instant::Now());
  auto hosts = agent::HostCollectors();

  const auto first = std::chrono::steady_clock::now();
  for (auto& c : hosts) c->Collect(window);
  CheckMonitors(cfg.dbConfigPath, report, window);
  std::this_thread::sleep_until(first + kHostReadingGap);
  for (auto& c : hosts) c->Collect(window);

  aggregate::Snapshot snapshot = window.Snapshot();
  report.host = snapshot;
  auto payload = sender::EncodePayload(snapshot, cfg.hostID, cfg.env);
  if (payload) {
    report.payload = std::move(*payload);
  } else {
    report.payloadError = payload.error().message;
  }
  if (deliver) {
    if (report.payloadError) {
      report.delivery = Delivery{.address = "", .httpStatus = {}, .error = "nothing to send", .took = {}};
    } else {
      report.delivery = Deliver(cfg, report.payload);
    }
  }
  return report;
}

int RunCommand(const std::string& program, const std::vector<std::string>& args) {
  // The options first: asking for the usage, or getting it wrong, must not
  // depend on the agent's variables being set.
  std::string dbConfig;
  std::string envFile;
  bool noEnvFile = false;
  bool asJSON = false;
  bool deliver = false;
  flags::FlagSet options(program + " check");
  options.String("db-config", &dbConfig, "",
                 "path to databases.json (default /etc/zelvora/databases.json, or $ZELVORA_DB_CONFIG)");
  options.String("env-file", &envFile, "",
                 "read the agent's variables from this file first, as the service does (- for standard input)");
  options.Bool("no-env-file", &noEnvFile,
               "do not read /etc/zelvora/agent.env when none of the agent's variables is set");
  options.Bool("json", &asJSON, "print one JSON document instead of the report");
  options.Bool("deliver", &deliver, "also PUT the payload to the endpoint once and show the answer");
  if (auto status = flags::ParseCommandLine(options, args)) return *status;
  if (!options.Args().empty()) {
    std::fputs(("unexpected argument: " + options.Args().front() + "\n" + options.Usage()).c_str(), stderr);
    return 2;
  }

  // Then the same variables as the agent, the service's file laid over the
  // environment when one is named. On a host where the service is set up,
  // an operator with none of the variables set means the service's: its
  // file is applied then, and the output says so.
  std::optional<std::string> usedDefault;
  if (envFile.empty() && !noEnvFile && NoAgentVariables() && ::access(kServiceEnvFile, R_OK) == 0) {
    envFile = kServiceEnvFile;
    usedDefault = envFile;
  }
  auto sayUsing = [&] {
    if (usedDefault) std::fputs(fmt::format("using {}\n", *usedDefault).c_str(), stderr);
  };
  if (!envFile.empty()) {
    if (auto applied = ApplyEnvFile(envFile); !applied) {
      sayUsing();
      log::Printf("configuration error: {}", applied.error().message);
      return 1;
    }
  }
  auto loaded = config::Load();
  if (!loaded) {
    sayUsing();
    log::Printf("configuration error: {}", loaded.error().message);
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  // The list path's default is the agent's: $ZELVORA_DB_CONFIG, else the
  // installed path.
  if (!dbConfig.empty()) cfg.dbConfigPath = dbConfig;

  // Before any thread starts: the engines' variables are handed to their
  // modules rather than left in the environment.
  dbmanager::TakeEnvironments();
  if (deliver) http::GlobalInit();

  Report report = Run(cfg, deliver);
  report.envFile = usedDefault;
  const std::string out = asJSON ? FormatJSON(report) : FormatText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report.OK() ? 0 : 1;
}

}  // namespace zelvora::check
