#include "internal/config/config.h"

#include <cstdlib>

namespace zelvora::config {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<Config> Load(const Getenv& getenv) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  Config c;
  c.DBConfigPath = get("ZELVORA_DB_CONFIG");
  if (c.DBConfigPath.empty()) c.DBConfigPath = kDefaultDBConfigPath;
  c.Endpoint = get("ZELVORA_ENDPOINT");
  c.AgentID = get("ZELVORA_AGENT_ID");
  c.APIToken = get("ZELVORA_API_TOKEN");
  c.HostID = get("ZELVORA_HOST_ID");
  c.Env = get("ZELVORA_ENVIRONMENT");

  if (c.Endpoint.empty()) return Err("ZELVORA_ENDPOINT not set");
  if (c.AgentID.empty()) return Err("ZELVORA_AGENT_ID not set");
  if (c.APIToken.empty()) return Err("ZELVORA_API_TOKEN not set");
  return c;
}

}  // namespace zelvora::config
