/*
 * Pins down URL parsing through tables of input and expected result. Parse is checked twice: on
 * texts it accepts, flattened to one line by Describe, and on texts it rejects, by the exact error
 * message. Query decoding and the host and port split are tested on their own, since Parse leaves
 * the query raw and the port inside the host.
 */
#include "internal/platform/url/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvora::url {
namespace {

// Every part on one line, so a table compares whole results and a part that
// lands in the wrong field shows.
std::string Describe(const URL& u) {
  // The flag is printed beside the password because "u:@" and "u@" both give an empty one and
  // differ only in true or false.
  return fmt::format("scheme={} user={} pass={}({}) host={} path={} query={}", u.scheme, u.username, u.password,
                     u.hasPassword, u.host, u.path, u.rawQuery);
}

TEST(ParseTest, SplitsEachPartWithItsOwnEscapes) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The second row shows the escapes side by side: %40 becomes "@" in the password, %25 a "%" in
  // the IPv6 zone and %2F a "/" in the path, while %41 stays as written in the query.
  const std::vector<Case> cases = {
      {"Scheme+x://h", "scheme=scheme+x user= pass=(false) host=h path= query="},
      {"s://u:p%40w@[fe80::1%25eth0]:7/a%2Fb?x=%41+1&y",
       "scheme=s user=u pass=p@w(true) host=[fe80::1%eth0]:7 path=/a/b query=x=%41+1&y"},
      {"s://u:@h:/", "scheme=s user=u pass=(true) host=h: path=/ query="},
      {"s://u@h", "scheme=s user=u pass=(false) host=h path= query="},
      {"s://a:b:c@d@h", "scheme=s user=a pass=b:c@d(true) host=h path= query="},
      {"s:opaque/part?q", "scheme=s user= pass=(false) host= path= query=q"},
      {"a:u:p@h:1", "scheme=a user= pass=(false) host= path= query="},
      {"s:///abs", "scheme=s user= pass=(false) host= path=/abs query="},
      {"///abs", "scheme= user= pass=(false) host= path=///abs query="},
      {"//h/p", "scheme= user= pass=(false) host=h path=/p query="},
      {"rel/a:b", "scheme= user= pass=(false) host= path=rel/a:b query="},
      {"s://h?", "scheme=s user= pass=(false) host=h path= query="},
      {"s://h??", "scheme=s user= pass=(false) host=h path= query=?"},
      {"s://h/p#frag%20ment", "scheme=s user= pass=(false) host=h path=/p query="},
      {"", "scheme= user= pass=(false) host= path= query="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Parse(c.raw);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Describe(*got), c.want);
  }
}

TEST(ParseTest, ErrorsQuoteTheTextWithThePasswordMasked) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // A password is masked even where parsing fails for another reason, as in the "1u:" row. The raw
  // strings expect a backslash and a "t" where the input holds a real tab.
  const std::vector<Case> cases = {
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"-a:b", R"(parse "-a:b": first path segment in URL cannot contain colon)"},
      {"1u:s3cret@h", R"(parse "1u:xxxxx@h": first path segment in URL cannot contain colon)"},
      {"s://u:s3cret@h:8x", R"(parse "s://u:xxxxx@h:8x": invalid port ":8x" after host)"},
      {"s://u:s3c%zzret@h", R"(parse "s://u:xxxxx@h": invalid URL escape in the user information)"},
      {"s://u:s3cret@h/%1g", R"(parse "s://u:xxxxx@h/%1g": invalid URL escape "%1g")"},
      {"s://[fe80::1%25%00]", R"(parse "s://[fe80::1%25%00]": invalid URL escape "%00")"},
      {"s://h%41", R"(parse "s://h%41": invalid URL escape "%41")"},
      {"s://h\tx", R"(parse "s://h\tx": invalid control character in URL)"},
      // The fragment is shown with the rest when it is the part at fault.
      {"s://h#%", R"(parse "s://h#%": invalid URL escape "%")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Parse(c.raw);
    ASSERT_FALSE(got) << Describe(*got);
    EXPECT_EQ(got.error().message, c.want);
    // Both passwords in the table begin with "s3c", so one search covers them.
    EXPECT_EQ(got.error().message.find("s3c"), std::string::npos);
  }
}

TEST(ParseQueryTest, DecodesPairsAsAFormAndDropsWhatItCannotRead) {
  // "b" keeps 2 before 1, "c" without "=" gets an empty value, and "=v" lands under the empty
  // name. "e=1;f=2" is a single pair and goes as a whole.
  const Values got = ParseQuery("b=2&a=x+y%21&b=1&&c&bad%zz=1&d=%zz&e=1;f=2&=v");
  const Values want = {{"", {"v"}}, {"a", {"x y!"}}, {"b", {"2", "1"}}, {"c", {""}}};
  EXPECT_EQ(got, want);
}

TEST(SplitHostPortTest, TellsThePortApartOnlyWhereItIsUnambiguous) {
  struct Case {
    std::string in;
    bool split;
    std::string host, port;
  };
  // "h:" splits with an empty port, while "h" does not split at all.
  const std::vector<Case> cases = {
      {"h:6379", true, "h", "6379"},
      {"h:", true, "h", ""},
      {":1", true, "", "1"},
      {"[::1]:7", true, "::1", "7"},
      {"[::1]:3306", true, "::1", "3306"},
      {"[::1]", false, "", ""},
      {"h", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]x:7", false, "", ""},
      {"[h:1", false, "", ""},
      {"[::1]:1:2", false, "", ""},
      {"h]:7", false, "", ""},
      {"h[:7", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    // Past this check a missing result was expected, so the row has no host or port to compare.
    ASSERT_EQ(got.has_value(), c.split);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace zelvora::url
