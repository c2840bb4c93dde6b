#include "internal/config/config.h"

#include <cstdlib>
#include <string_view>

#include "internal/config/token_file.h"
#include "internal/platform/text/boolean.h"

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

bool On(std::string_view v) { return text::ParseBool(v, {.digits = true, .anyCase = true}).value_or(false); }

// The token from the first of its sources that is set: the variable itself,
// the file ZELVORA_API_TOKEN_FILE names, then the service manager's
// credential. An empty result means none is set. Errors name where the token
// was looked for, never what it holds.
Result<std::string> APIToken(const Getenv& getenv) {
  if (auto token = getenv("ZELVORA_API_TOKEN").value_or(""); !token.empty()) return token;
  if (auto path = getenv("ZELVORA_API_TOKEN_FILE").value_or(""); !path.empty()) {
    auto token = ReadTokenFile(path, {.ownerOnly = true, .missingIsUnset = false});
    if (!token) return Errf(ErrorKind::kInvalidInput, "ZELVORA_API_TOKEN_FILE: {}", token.error().message);
    return token;
  }
  if (auto dir = getenv("CREDENTIALS_DIRECTORY").value_or(""); !dir.empty()) {
    // The service manager made the file and chose its mode; a unit without
    // LoadCredential=api_token has a directory without it, for other
    // credentials or none.
    auto token = ReadTokenFile(dir + "/api_token", {.ownerOnly = false, .missingIsUnset = true});
    if (!token) return Errf(ErrorKind::kInvalidInput, "CREDENTIALS_DIRECTORY: {}", token.error().message);
    return token;
  }
  return std::string();
}

}  // namespace

Result<Config> Load(const Getenv& getenv) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  Config c;
  c.dbConfigPath = DBConfigPath(getenv);
  c.endpoint = get("ZELVORA_ENDPOINT");
  c.agentID = get("ZELVORA_AGENT_ID");
  c.hostID = get("ZELVORA_HOST_ID");
  c.env = get("ZELVORA_ENVIRONMENT");
  c.statusFile = StatusFilePath(getenv);
  c.logChanges = On(get("ZELVORA_LOG_CHANGES"));

  if (c.endpoint.empty()) return Err("ZELVORA_ENDPOINT not set");
  if (c.agentID.empty()) return Err("ZELVORA_AGENT_ID not set");
  // Only now the token: a missing endpoint is reported first, even beside a
  // token file that cannot be read.
  auto token = APIToken(getenv);
  ZELVORA_TRY(token);
  if (token->empty()) return Err("ZELVORA_API_TOKEN not set");
  c.apiToken = std::move(*token);
  return c;
}

}  // namespace zelvora::config
