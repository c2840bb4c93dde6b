#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zelvora::log {
namespace {

TEST(LogTest, LineHasLocalDateTimeAndOneNewline) {
  // 2024-05-01 13:07:42 in the local zone of the test run.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 13;
  tm.tm_min = 7;
  tm.tm_sec = 42;
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  EXPECT_EQ(FormatLine(when, "hello"), "2024/05/01 13:07:42 hello\n");
  EXPECT_EQ(FormatLine(when, "hello\n"), "2024/05/01 13:07:42 hello\n");
  EXPECT_EQ(FormatLine(when, ""), "2024/05/01 13:07:42 \n");

  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"/src/internal/collectors/mysql/conn.cpp", "[mysql] 2024/05/01 13:07:42 conn.cpp:75: closing\n"},
      {"conn.cpp", "[mysql] 2024/05/01 13:07:42 conn.cpp:75: closing\n"},
      {"dir/", "[mysql] 2024/05/01 13:07:42 :75: closing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(SourceLine("[mysql] ", when, c.file, 75, "closing"), c.want);
  }
}

TEST(LogTest, PrintfGoesThroughTheSinkAsWholeLines) {
  std::vector<std::string> lines;
  SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  Printf("db config: {}", "/tmp/x.json");
  SetSinkForTest({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} db config: /tmp/x\.json\n)")))
      << lines[0];
}

// Standard error is pointed at a pipe whose reader starts only after the
// writer was interrupted by a signal (installed without SA_RESTART): a pipe
// takes 64 KiB at a time, so the large text arrives whole only if the short
// write that the signal causes is carried on.
TEST(LogTest, WriteStderrWritesAllOfTheTextAsItIs) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  const std::string texts[] = {
      "",
      "redis: no newline added",
      std::string("a NUL \0 inside\n", 15),
      std::string(1 << 20, 'x') + "end",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    pthread_t writer = ::pthread_self();
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::pthread_kill(writer, SIGUSR1);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    ::close(fds[1]);
    WriteStderr(text);
    ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end, so the reader sees the end
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(LogDeathTest, FatalPrintsOneLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("configuration error: boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} configuration error: boom\n$");
}

}  // namespace
}  // namespace zelvora::log
