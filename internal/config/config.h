// The agent's configuration, read from the environment. A variable set to the
// empty string counts as not set; values are used verbatim.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/platform/result/result.h"

namespace zelvora::config {

inline constexpr char kDefaultDBConfigPath[] = "/etc/zelvora/databases.json";

struct Config {
  std::string endpoint;
  std::string agentID;
  std::string apiToken;
  std::string hostID;
  std::string env;
  std::string dbConfigPath;
  // Where the agent keeps its status document: $RUNTIME_DIRECTORY/status.json
  // when the service manager gave it a runtime directory, else
  // $ZELVORA_STATUS_FILE; empty: no status file is written.
  std::string statusFile;
  // $ZELVORA_LOG_CHANGES is on ("1", "true", "yes" or "on", in any case):
  // one log line when the delivery or a monitor starts failing and one when
  // it recovers. Off, the log is only what it always was.
  bool logChanges = false;
};

// Looks up one environment variable; absent and empty are both "not set".
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// The monitor list's path before any option: $ZELVORA_DB_CONFIG, else the
// installed path. Needs none of the other variables.
[[nodiscard]] std::string DBConfigPath(const Getenv& getenv = ProcessEnv);

// The status file's path, as Config::statusFile. Needs none of the other variables.
[[nodiscard]] std::string StatusFilePath(const Getenv& getenv = ProcessEnv);

// Reads the variables and checks the three required ones in a fixed order,
// reporting only the first that is missing. On failure the Config is empty.
// The token is the first set of ZELVORA_API_TOKEN, the file named by
// ZELVORA_API_TOKEN_FILE (which only its owner may read: see ReadTokenFile),
// and $CREDENTIALS_DIRECTORY/api_token (a directory without it counts as not
// set). A token file is read here, once: a running agent does not see it
// change. Its errors read "ZELVORA_API_TOKEN_FILE: <op> <path>: <reason>" or
// "CREDENTIALS_DIRECTORY: ...", and are reported only once the endpoint and
// the agent id are there.
[[nodiscard]] Result<Config> Load(const Getenv& getenv = ProcessEnv);

}  // namespace zelvora::config
