/*
 * Runs ReadFirstNumber over a table of file contents, setting one fixture file anew for each case,
 * and checks which first fields give a number and which give nullopt.
 */
#include "internal/collectors/first_number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/fixture_file.h"

namespace zelvora::collectors {
namespace {

TEST(ReadFirstNumberTest, ReadsOnlyAFiniteDecimalFirstField) {
  testsupport::FixtureFile file("proc");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // no value: file missing
    std::optional<double> want;
  };
  // The long case is 10006 bytes against a 256-byte scratch buffer, so it takes the overflow path
  // and must still give 99.9.
  const Case cases[] = {
      {"load line", "0.52 0.58 0.59 1/123 4567\n", 0.52},
      {"uptime line", "3600.75 7000.10\n", 3600.75},
      {"integer without newline", "3", 3},
      {"exponent form", "1.5e3 0\n", 1500},
      {"negative kept for the caller", "-5.5 1\n", -5.5},
      {"leading white space skipped", " \n\t77.5 1\n", 77.5},
      {"longer than the scratch buffer", "99.9 " + std::string(10000, '1') + "\n", 99.9},
      {"word", "busy 0.58\n", std::nullopt},
      {"comma decimal", "0,52 0,58\n", std::nullopt},
      {"trailing garbage in the field", "12.5x 1\n", std::nullopt},
      {"nan", "nan 1\n", std::nullopt},
      {"infinity", "inf 1\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"blank file", " \n", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.Set(c.content);
    // Both sides are optionals, so a refused field matches only nullopt; a 0 returned for it would
    // fail.
    EXPECT_EQ(ReadFirstNumber(file.Path()), c.want);
  }
}

}  // namespace
}  // namespace zelvora::collectors
