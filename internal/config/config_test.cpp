#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <map>

namespace zelvora::config {
namespace {

struct Case {
  std::string name;
  std::map<std::string, std::string> env;
  std::string wantErr;  // empty: success
  std::string wantPath;
};

TEST(ConfigTest, LoadValidatesInOrderAndPicksThePath) {
  const std::map<std::string, std::string> full = {
      {"ZELVORA_ENDPOINT", "https://collector.example"},
      {"ZELVORA_AGENT_ID", "agent-1"},
      {"ZELVORA_API_TOKEN", "tok"},
  };
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = full;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const std::vector<Case> cases = {
      {"all missing reports only the endpoint", {}, "ZELVORA_ENDPOINT not set", ""},
      {"empty endpoint counts as missing", with({{"ZELVORA_ENDPOINT", ""}, {"ZELVORA_AGENT_ID", ""}}),
       "ZELVORA_ENDPOINT not set", ""},
      {"agent id next", with({{"ZELVORA_AGENT_ID", ""}, {"ZELVORA_API_TOKEN", ""}}), "ZELVORA_AGENT_ID not set", ""},
      {"token last", with({{"ZELVORA_API_TOKEN", ""}}), "ZELVORA_API_TOKEN not set", ""},
      {"default path", full, "", "/etc/zelvora/databases.json"},
      {"path from the environment", with({{"ZELVORA_DB_CONFIG", "/a"}}), "", "/a"},
      {"empty path variable gives the default", with({{"ZELVORA_DB_CONFIG", ""}}), "", "/etc/zelvora/databases.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->dbConfigPath, c.wantPath);
  }
}

TEST(ConfigTest, ValuesAreKeptVerbatim) {
  std::map<std::string, std::string> env = {
      {"ZELVORA_ENDPOINT", " http://x/ "}, {"ZELVORA_AGENT_ID", "a/b"}, {"ZELVORA_API_TOKEN", "t k"},
      {"ZELVORA_HOST_ID", "h"},            {"ZELVORA_ENVIRONMENT", "prod"},
  };
  auto got = Load([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoint, " http://x/ ");
  EXPECT_EQ(got->agentID, "a/b");
  EXPECT_EQ(got->apiToken, "t k");
  EXPECT_EQ(got->hostID, "h");
  EXPECT_EQ(got->env, "prod");
}

TEST(ConfigTest, StatusFileAndChangeLinesFollowTheirVariables) {
  struct Want {
    std::string name;
    std::map<std::string, std::string> env;
    std::string statusFile;
    bool logChanges;
  };
  const std::map<std::string, std::string> full = {
      {"ZELVORA_ENDPOINT", "https://collector.example"},
      {"ZELVORA_AGENT_ID", "agent-1"},
      {"ZELVORA_API_TOKEN", "tok"},
  };
  const std::vector<Want> cases = {
      {"neither: no status file, no change lines", {}, "", false},
      {"the runtime directory wins", {{"RUNTIME_DIRECTORY", "/run/zelvora"}, {"ZELVORA_STATUS_FILE", "/x"}},
       "/run/zelvora/status.json", false},
      {"the first of several runtime directories", {{"RUNTIME_DIRECTORY", "/run/a:/run/b"}}, "/run/a/status.json",
       false},
      {"the variable outside a service", {{"ZELVORA_STATUS_FILE", "/tmp/s.json"}}, "/tmp/s.json", false},
      {"change lines on", {{"ZELVORA_LOG_CHANGES", "1"}}, "", true},
      {"any case of a yes word", {{"ZELVORA_LOG_CHANGES", "TRUE"}}, "", true},
      {"zero is off", {{"ZELVORA_LOG_CHANGES", "0"}}, "", false},
      {"a stray word is off", {{"ZELVORA_LOG_CHANGES", "please"}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = full;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = Load([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->statusFile, c.statusFile);
    EXPECT_EQ(got->logChanges, c.logChanges);
  }
}

}  // namespace
}  // namespace zelvora::config
