/*
 * Drives Load through maps that stand in for the environment, so no case depends on the variables
 * of the process running the tests. The tables pair a set of variables with either an exact error
 * message or the Config fields to expect. The token cases also need real files, because the
 * refusals turn on file type, permission bits and content. For those the order matters: the
 * scratch directory comes first, then the files, then the variables that point at them, since Load
 * reads the token file during the call.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "internal/config/token_file.h"
#include "tests/support/scratch_dir.h"

namespace zelvora::config {
namespace {

// One row of the validation table. wantPath is compared only when wantErr is empty, because a
// failed Load holds no Config to look into.
struct Case {
  std::string name;
  std::map<std::string, std::string> env;
  std::string wantErr;  // empty: success
  std::string wantPath;
};

// Rows that blank two variables pin the order of the checks: with the agent id and the token both
// empty, Load must name the agent id. Rows with a single variable missing would still pass if the
// checks were swapped.
TEST(ConfigTest, LoadValidatesInOrderAndPicksThePath) {
  const std::map<std::string, std::string> full = {
      {"ZELVORA_ENDPOINT", "https://collector.example"},
      {"ZELVORA_AGENT_ID", "agent-1"},
      {"ZELVORA_API_TOKEN", "tok"},
  };
  // Lays extra over a copy of the complete environment, so full stays intact for the next row. An
  // entry set to "" replaces the good value but keeps the name present, which is how rows reach
  // the rule that empty counts as not set.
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
    // An absent name gives nullopt and a name set to "" gives an empty string, the same two
    // answers ProcessEnv gives. Load must treat them alike.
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
  // For "/run/a:/run/b" the colon is at index 6, so the first six characters are kept and
  // "/run/a/status.json" results; a lone directory has no colon and is kept whole. A word that is
  // not a yes word leaves change lines off and does not make Load fail.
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
    // The rows touch only optional variables, so the three required ones stay set and each Load
    // here must succeed.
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

// A file the token sources read, made before the case runs.
struct FileSpec {
  enum class Kind { kRegular, kDirectory, kFIFO };
  std::string name;  // inside the scratch directory
  Kind kind = Kind::kRegular;
  std::string bytes;
  // Applied to regular files only; Make gives a directory 0700 and a FIFO 0600 whatever stands
  // here.
  mode_t mode = 0600;
};

// One row of the token table. Its env is laid over a base that already has the endpoint and the
// agent id, so only the token can make Load fail.
struct TokenCase {
  std::string name;
  std::vector<FileSpec> files;
  std::map<std::string, std::string> env;  // "{d}" stands for the scratch directory
  std::string wantToken;                    // when wantErr is empty
  std::string wantErr;                      // exact, "{d}" as above
};

// Puts dir in place of each "{d}", three characters long: with dir "/tmp/x", "read {d}/t: empty"
// becomes "read /tmp/x/t: empty". The search restarts at the front after each replacement, so dir
// must not contain "{d}" itself.
std::string Expand(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find("{d}")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

// The default mode gives group and others nothing, so a row that names no mode cannot be refused
// for its permissions.
FileSpec Reg(std::string name, std::string bytes, mode_t mode = 0600) {
  return {std::move(name), FileSpec::Kind::kRegular, std::move(bytes), mode};
}
FileSpec Dir(std::string name) { return {std::move(name), FileSpec::Kind::kDirectory, "", 0700}; }
FileSpec Fifo(std::string name) { return {std::move(name), FileSpec::Kind::kFIFO, "", 0600}; }

// Returns void because a failing ASSERT leaves the function with a plain return. That ends Make
// and marks the test failed, but the caller carries on. The parent directory must exist already.
void Make(const FileSpec& f, const testsupport::ScratchDir& scratch) {
  const std::string path = scratch.Path(f.name);
  switch (f.kind) {
    case FileSpec::Kind::kDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      return;
    case FileSpec::Kind::kFIFO:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return;
    case FileSpec::Kind::kRegular: {
      std::ofstream out(path, std::ios::binary);
      out << f.bytes;
      // Closing flushes the buffer, so the check that follows also catches a write that failed
      // late.
      out.close();
      ASSERT_TRUE(out) << path;
      // The mode is set after writing: creation would filter it through the umask, and a file
      // already at 0400 could not normally be opened for writing.
      ASSERT_EQ(::chmod(path.c_str(), f.mode), 0) << path;
      return;
    }
  }
}

// The first source that is set decides, for better or worse: an empty file named by
// ZELVORA_API_TOKEN_FILE is an error even when the credentials directory holds a good token. Only
// an absent credential falls through to "not set".
TEST(ConfigTest, TokenComesFromTheFirstSourceSetAndBadFilesAreRefused) {
  const std::map<std::string, std::string> base = {
      {"ZELVORA_ENDPOINT", "https://collector.example"},
      {"ZELVORA_AGENT_ID", "agent-1"},
  };
  // One byte over the limit, the smallest size that must be refused.
  const std::string big(kMaxTokenFileBytes + 1, 'x');
  // Refusals are matched as whole messages, so the prefix also proves which source was consulted.
  // The NUL row passes the length 6 (three letters, the NUL, two letters) because a plain literal
  // would end at the NUL. The FIFO row would hang, not fail, if opening it waited for a writer.
  const std::vector<TokenCase> cases = {
      // Which source wins.
      {"the variable beats a file and a credential",
       {Reg("t", "from-file\n"), Reg("c/api_token", "from-cred")},
       {{"ZELVORA_API_TOKEN", "from-env"}, {"ZELVORA_API_TOKEN_FILE", "{d}/t"}, {"CREDENTIALS_DIRECTORY", "{d}/c"}},
       "from-env", ""},
      {"the variable wins without the file being read", {},
       {{"ZELVORA_API_TOKEN", "from-env"}, {"ZELVORA_API_TOKEN_FILE", "{d}/missing"}}, "from-env", ""},
      {"the file beats a credential",
       {Reg("t", "from-file\n"), Reg("c/api_token", "from-cred")},
       {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}, {"CREDENTIALS_DIRECTORY", "{d}/c"}}, "from-file", ""},
      {"an empty variable passes to the file", {Reg("t", "from-file")},
       {{"ZELVORA_API_TOKEN", ""}, {"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "from-file", ""},
      {"the credential last, its mode not judged", {Reg("c/api_token", "from-cred\n", 0644)},
       {{"ZELVORA_API_TOKEN_FILE", ""}, {"CREDENTIALS_DIRECTORY", "{d}/c"}}, "from-cred", ""},
      {"a credentials directory without the token is not set", {Reg("c/other", "x")},
       {{"CREDENTIALS_DIRECTORY", "{d}/c"}}, "", "ZELVORA_API_TOKEN not set"},
      {"a credentials directory that is gone is not set", {}, {{"CREDENTIALS_DIRECTORY", "{d}/gone"}}, "",
       "ZELVORA_API_TOKEN not set"},
      {"none set", {}, {}, "", "ZELVORA_API_TOKEN not set"},

      // What is taken from a file.
      {"one CR LF removed", {Reg("t", "tok\r\n")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "tok", ""},
      {"no newline at all", {Reg("t", "tok")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "tok", ""},
      {"blanks are part of the token", {Reg("t", " tok \n")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}},
       " tok ", ""},
      {"read-only for its owner", {Reg("t", "tok\n", 0400)}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "tok",
       ""},
      {"the owner's execute bits do not matter", {Reg("t", "tok\n", 0711)},
       {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "tok", ""},

      // Refusals, each naming the variable, the file and the reason.
      {"missing file", {}, {{"ZELVORA_API_TOKEN_FILE", "{d}/missing"}}, "",
       "ZELVORA_API_TOKEN_FILE: open {d}/missing: no such file or directory"},
      {"a directory", {Dir("t")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: is a directory"},
      {"a FIFO is refused without waiting for a writer", {Fifo("t")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: not a regular file"},
      {"a device", {}, {{"ZELVORA_API_TOKEN_FILE", "/dev/zero"}}, "",
       "ZELVORA_API_TOKEN_FILE: read /dev/zero: not a regular file"},
      {"empty", {Reg("t", "")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: empty"},
      {"only a newline", {Reg("t", "\n")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: no token before the newline"},
      {"larger than 64 KiB", {Reg("t", big)}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: larger than 64 KiB"},
      {"readable by the group", {Reg("t", "tok\n", 0640)}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: readable or writable by group or others (mode 0640); chmod 600 it"},
      {"readable by others", {Reg("t", "tok\n", 0604)}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: readable or writable by group or others (mode 0604); chmod 600 it"},
      {"writable by others", {Reg("t", "tok\n", 0602)}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: readable or writable by group or others (mode 0602); chmod 600 it"},
      {"two lines would split the header", {Reg("t", "tok\nInjected: 1\n")},
       {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: more than one line; the token is one line"},
      {"a bare CR inside", {Reg("t", "tok\rInjected: 1")}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: more than one line; the token is one line"},
      {"a NUL inside", {Reg("t", std::string("tok\0en", 6))}, {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: holds a NUL byte"},
      {"a bad file is an error, not a pass to the credential",
       {Reg("t", ""), Reg("c/api_token", "from-cred")},
       {{"ZELVORA_API_TOKEN_FILE", "{d}/t"}, {"CREDENTIALS_DIRECTORY", "{d}/c"}}, "",
       "ZELVORA_API_TOKEN_FILE: read {d}/t: empty"},
      {"an empty credential", {Reg("c/api_token", "", 0644)}, {{"CREDENTIALS_DIRECTORY", "{d}/c"}}, "",
       "CREDENTIALS_DIRECTORY: read {d}/c/api_token: empty"},
      {"a credential that is a directory", {Dir("c/api_token")}, {{"CREDENTIALS_DIRECTORY", "{d}/c"}},
       "", "CREDENTIALS_DIRECTORY: read {d}/c/api_token: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row: names such as "t" recur as a file, a directory and a FIFO, and
    // a leftover would make mkdir or mkfifo fail.
    testsupport::ScratchDir scratch;
    const std::string dir = scratch.Dir().string();
    for (const auto& f : c.files) {
      // Makes the parent for a name like "c/api_token", one level deep. The result of mkdir is not
      // checked here; if the parent is not there, Make's own ASSERT fails next.
      if (auto slash = f.name.find('/'); slash != std::string::npos) {
        ::mkdir(scratch.Path(f.name.substr(0, slash)).c_str(), 0700);
      }
      Make(f, scratch);
    }
    auto env = base;
    // Expanded only now, when the scratch path is known. A value without "{d}", such as /dev/zero,
    // passes through unchanged.
    for (const auto& [k, v] : c.env) env[k] = Expand(v, dir);
    auto got = Load([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << "token " << got->apiToken;
      EXPECT_EQ(got.error().message, Expand(c.wantErr, dir));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->apiToken, c.wantToken);
  }
}

// Reading the token before checking the other two variables would give a message about the bad
// file instead of the one expected, so each row fails if that order changes.
TEST(ConfigTest, EndpointAndAgentIdAreReportedBeforeABadTokenFile) {
  testsupport::ScratchDir scratch;
  // A directory where a token file belongs: refused as soon as it is read.
  const std::string bad = scratch.Path("api_token");
  ASSERT_EQ(::mkdir(bad.c_str(), 0700), 0);
  struct Order {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantErr;
  };
  // The last row uses the scratch directory itself as the credentials directory, so the bad entry
  // is found as its api_token. The agent id is missing there too, and the endpoint must still be
  // named first.
  const std::vector<Order> cases = {
      {"no endpoint", {{"ZELVORA_AGENT_ID", "a"}, {"ZELVORA_API_TOKEN_FILE", bad}}, "ZELVORA_ENDPOINT not set"},
      {"no agent id", {{"ZELVORA_ENDPOINT", "http://x"}, {"ZELVORA_API_TOKEN_FILE", bad}}, "ZELVORA_AGENT_ID not set"},
      {"no endpoint beside a bad credential", {{"CREDENTIALS_DIRECTORY", scratch.Dir().string()}},
       "ZELVORA_ENDPOINT not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.wantErr);
  }
}

TEST(ConfigTest, ATokenFileErrorNeverQuotesTheFile) {
  // Every refusal that read some bytes: none of them may show.
  const std::string secret = "s3cr3t-t0ken-value";
  // The three are refused for different reasons: a mode open to group and others, a second line,
  // and a NUL byte between two copies of the secret.
  const std::vector<std::pair<std::string, mode_t>> files = {
      {secret + "\n", 0644},
      {secret + "\nsecond\n", 0600},
      {secret + std::string(1, '\0') + secret, 0600},
  };
  for (const auto& [bytes, mode] : files) {
    testsupport::ScratchDir scratch;
    const std::string path = scratch.Path("t");
    Make(Reg("t", bytes, mode), scratch);
    auto got = Load([&](const char* name) -> std::optional<std::string> {
      // Wrapped in a string_view to compare the text; two plain char pointers would compare
      // addresses.
      if (std::string_view(name) == "ZELVORA_API_TOKEN_FILE") return path;
      if (std::string_view(name) == "ZELVORA_ENDPOINT") return "http://x";
      if (std::string_view(name) == "ZELVORA_AGENT_ID") return "a";
      return std::nullopt;
    });
    ASSERT_FALSE(got.has_value());
    // Searching for the first few characters also catches a message that quotes the secret cut
    // short.
    EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos) << got.error().message;
    // APIToken wraps a refused file in this kind and carries over only the reader's message.
    EXPECT_EQ(got.error().kind, ErrorKind::kInvalidInput);
  }
}

}  // namespace
}  // namespace zelvora::config
