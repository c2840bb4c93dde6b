/*
 * Checks ParseEnvFile in three ways: text it reads without remark, lines that earn a note, and a
 * NUL byte that fails the parse. The first two tests walk tables, and Assigned turns each result
 * into pairs that compare with the expected list in one step. A case fits the first table only if
 * it leaves no note, and the second only if it leaves exactly one.
 */
#include "internal/config/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelvora::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps file order and repeated names, which a map would lose: "A=1\nA=2" has to show up as two
// pairs.
Pairs Assigned(const EnvFile& f) {
  Pairs out;
  for (const auto& a : f.assignments) out.emplace_back(a.name, a.value);
  return out;
}

TEST(EnvFileTest, ReadsValuesAsTheServiceManagerDoes) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  };
  // Raw literals hand their backslashes to the parser as written; in the others C++ takes one
  // level away first. "A=one\\\ntwo" is therefore a backslash followed by a line end, which the
  // parser drops to give "onetwo".
  const std::vector<Case> cases = {
      {"plain lines, comments and blank lines",
       "# comment\n; another\n\nA=1\n  B = two words  \nC=\n", {{"A", "1"}, {"B", "two words"}, {"C", ""}}},
      {"no line end after the last value", "A=x", {{"A", "x"}}},
      {"CRLF line ends", "A=x\r\nB=\"y\"\r\n", {{"A", "x"}, {"B", "y"}}},
      {"a comment sign inside a value is kept", "A=x#y ;z\n", {{"A", "x#y ;z"}}},
      {"unquoted: a backslash keeps the next character", R"(A=a\ b\\c\"d\$)", {{"A", R"(a b\c"d$)"}}},
      {"unquoted: a backslash at the line end joins the next line", "A=one\\\ntwo\nB=3\n", {{"A", "onetwo"}, {"B", "3"}}},
      {"single quotes keep everything", "A='  $x \\n \"y\" '\n", {{"A", R"(  $x \n "y" )"}}},
      {"single quotes span lines", "A='a\nb'\nB=c\n", {{"A", "a\nb"}, {"B", "c"}}},
      {"double quotes: only \" \\ ` $ and the line end are escaped",
       R"(A="q\" b\\ t\` d\$ n\n x\y")", {{"A", R"(q" b\ t` d$ n\n x\y)"}}},
      {"double quotes: an escaped line end disappears", "A=\"a\\\nb\"\n", {{"A", "ab"}}},
      {"blanks around quotes go, pieces next to each other join", "A=  \"x y\"  'z'w  \n", {{"A", "x yzw"}}},
      {"a later assignment of a name is kept after the earlier one", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"a line without = sets nothing", "JUSTTEXT\nA=1\n", {{"A", "1"}}},
      {"UTF-8 values are kept", "A=h\xc3\xa9llo\n", {{"A", "h\xc3\xa9llo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEnvFile(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Assigned(*got), c.want);
    // front() is reached only when the expectation fails, so there is a note to show.
    EXPECT_TRUE(got->notes.empty()) << got->notes.front();
  }
}

TEST(EnvFileTest, IgnoredLinesGetANoteThatNeverShowsTheValue) {
  const std::string secret = "s3cr3t-token";
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"a shell export prefix is not part of the syntax", "export ZELVORA_API_TOKEN=" + secret + "\nB=1\n",
       {{"B", "1"}}, "line 1: invalid variable name \"export ZELVORA_API_TOKEN\": ignored"},
      {"a name starting with a digit", "\n1A=" + secret + "\n", {}, "line 2: invalid variable name \"1A\": ignored"},
      {"an empty name", "=" + secret + "\n", {}, "line 1: invalid variable name \"\": ignored"},
      // A typo before the "=" moves the value into the name: the note stops
      // where the name does.
      {"a colon typed for the equals sign", "ZELVORA_API_TOKEN: " + secret + "=x\n", {},
       "line 1: invalid variable name \"ZELVORA_API_TOKEN\u2026\": ignored"},
      {"a blank typed for the equals sign", "ZELVORA_API_TOKEN " + secret + "=x\n", {},
       "line 1: invalid variable name \"ZELVORA_API_TOKEN\u2026\": ignored"},
      {"the secret glued to a stray character", "export ZELVORA_API_TOKEN:" + secret + "=\n", {},
       "line 1: invalid variable name \"export ZELVORA_API_TOKEN\u2026\": ignored"},
      {"a name of many characters shows its first ones", std::string(40, 'A') + "-" + secret + "=x\n", {},
       "line 1: invalid variable name \"" + std::string(32, 'A') + "\u2026\": ignored"},
      {"a value that is not UTF-8", "A=" + secret + "\xff\n", {}, "line 1: the value of A is not UTF-8: ignored"},
      {"an unclosed quote runs to the end of the file", "A=1\nT=\"" + secret + "\nB=2\n",
       {{"A", "1"}, {"T", secret + "\nB=2\n"}},
       "line 2: the quote opened here is not closed: the value runs to the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEnvFile(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Assigned(*got), c.want);
    // Has to stop the test on a mismatch, since notes[0] is read next.
    ASSERT_EQ(got->notes.size(), 1u);
    EXPECT_EQ(got->notes[0], c.note);
    // Guards the table itself: an expected note that quoted the value would pass the comparison
    // above but fail here.
    EXPECT_EQ(got->notes[0].find(secret), std::string::npos);
  }
}

TEST(EnvFileTest, ANulByteIsNotAnEnvironmentFile) {
  // The length is given because a plain literal would end at the NUL, leaving the 7 bytes
  // "A=1\nB=x", which parse without error.
  auto got = ParseEnvFile(std::string("A=1\nB=x\0y\n", 10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "line 2: a NUL byte: not a text file");
}

}  // namespace
}  // namespace zelvora::config
