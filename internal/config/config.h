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
};

// Looks up one environment variable; absent and empty are both "not set".
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// The monitor list's path before any option: $ZELVORA_DB_CONFIG, else the
// installed path. Needs none of the other variables.
[[nodiscard]] std::string DBConfigPath(const Getenv& getenv = ProcessEnv);

// Reads the six variables and checks the three required ones in a fixed order,
// reporting only the first that is missing. On failure the Config is empty.
[[nodiscard]] Result<Config> Load(const Getenv& getenv = ProcessEnv);

}  // namespace zelvora::config
