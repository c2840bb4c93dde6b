#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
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

TEST(LogDeathTest, FatalPrintsOneLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("configuration error: boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} configuration error: boom\n$");
}

}  // namespace
}  // namespace zelvora::log
