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

}  // namespace
}  // namespace zelvora::config
