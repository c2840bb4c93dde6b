#include "internal/config/config.h"

#include <cstdlib>

namespace zelvora::config {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string DBConfigPath(const Getenv& getenv) {
  std::string path = getenv("ZELVORA_DB_CONFIG").value_or("");
  return path.empty() ? kDefaultDBConfigPath : path;
}

Result<Config> Load(const Getenv& getenv) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  Config c;
  c.dbConfigPath = DBConfigPath(getenv);
  c.endpoint = get("ZELVORA_ENDPOINT");
  c.agentID = get("ZELVORA_AGENT_ID");
  c.apiToken = get("ZELVORA_API_TOKEN");
  c.hostID = get("ZELVORA_HOST_ID");
  c.env = get("ZELVORA_ENVIRONMENT");

  if (c.endpoint.empty()) return Err("ZELVORA_ENDPOINT not set");
  if (c.agentID.empty()) return Err("ZELVORA_AGENT_ID not set");
  if (c.apiToken.empty()) return Err("ZELVORA_API_TOKEN not set");
  return c;
}

}  // namespace zelvora::config
