#include "internal/config/config.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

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

std::string StatusFilePath(const Getenv& getenv) {
  // The service manager may list several runtime directories, separated by
  // ":"; the first is the unit's own.
  std::string runtime = getenv("RUNTIME_DIRECTORY").value_or("");
  runtime = runtime.substr(0, runtime.find(':'));
  if (!runtime.empty()) return runtime + "/status.json";
  return getenv("ZELVORA_STATUS_FILE").value_or("");
}

namespace {

bool On(std::string_view v) {
  std::string lower(v);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

}  // namespace

Result<Config> Load(const Getenv& getenv) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  Config c;
  c.dbConfigPath = DBConfigPath(getenv);
  c.endpoint = get("ZELVORA_ENDPOINT");
  c.agentID = get("ZELVORA_AGENT_ID");
  c.apiToken = get("ZELVORA_API_TOKEN");
  c.hostID = get("ZELVORA_HOST_ID");
  c.env = get("ZELVORA_ENVIRONMENT");
  c.statusFile = StatusFilePath(getenv);
  c.logChanges = On(get("ZELVORA_LOG_CHANGES"));

  if (c.endpoint.empty()) return Err("ZELVORA_ENDPOINT not set");
  if (c.agentID.empty()) return Err("ZELVORA_AGENT_ID not set");
  if (c.apiToken.empty()) return Err("ZELVORA_API_TOKEN not set");
  return c;
}

}  // namespace zelvora::config
