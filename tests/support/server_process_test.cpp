#include "tests/support/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvora::testsupport {
namespace {

using namespace std::chrono_literals;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Each case runs a shell script as the "server" in a fresh home; `dir` in
// the script is the home's directory.
TEST(ServerHomeTest, LaunchNamesEachOutcomeWithTheLogsEnd) {
  struct Case {
    const char* name;
    std::string program;  // "" for /bin/sh running `script`
    std::string script;
    std::chrono::seconds limit;
    std::string want;  // "" when it should answer
    bool running;      // a server that is late is left for the owner to stop
  };
  const Case cases[] = {
      {"answers once its file appears", "", "echo up >> \"$0/log\"; touch \"$0/ready\"; exec sleep 30", 20s, "", true},
      {"exits before answering", "", "echo boom-line >> \"$0/log\"; exit 3", 20s, "sh exited at start: boom-line\n", false},
      {"never answers", "", "echo waiting >> \"$0/log\"; exec sleep 30", 1s, "sh did not answer within 1 s: waiting\n", true},
      {"program missing", "/nonexistent/zelvora-server", "", 20s, "cannot start sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir;
    {
      ServerHome home;
      ASSERT_TRUE(home.MakeDir("/tmp/zelvora-home-test-"));
      dir = home.Dir();
      const auto args = c.program.empty() ? std::vector<std::string>{"/bin/sh", "-c", c.script, dir}
                                          : std::vector<std::string>{c.program};
      auto why = home.Launch({.what = "sh",
                              .args = args,
                              .outPath = dir + "/out",
                              .ready = [&] { return Exists(dir + "/ready"); },
                              .limit = c.limit,
                              .logPath = dir + "/log",
                              .logTail = 2000});
      EXPECT_EQ(why, c.want);
      EXPECT_EQ(home.Process().Running(), c.running);
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the home's directory outlived it";
  }
}

// A home is stopped with its own signal: one that ignores SIGTERM ends at
// once on SIGINT instead of after the 30 s a stop waits before it kills.
TEST(ServerHomeTest, StopsWithItsOwnSignal) {
  const auto begun = std::chrono::steady_clock::now();
  {
    ServerHome home(SIGINT);
    ASSERT_TRUE(home.MakeDir("/tmp/zelvora-home-test-"));
    const std::string dir = home.Dir();
    auto why = home.Launch({.what = "sh",
                            .args = {"/bin/sh", "-c", "trap '' TERM; touch \"$0/ready\"; while :; do sleep 0.1; done",
                                     dir},
                            .outPath = dir + "/out",
                            .ready = [&] { return Exists(dir + "/ready"); },
                            .limit = 20s,
                            .logPath = dir + "/out",
                            .logTail = 2000});
    ASSERT_EQ(why, "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
}

}  // namespace
}  // namespace zelvora::testsupport
