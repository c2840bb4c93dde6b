/*
 * Checks that passwords taken from a connection string are replaced in an error text while the
 * words around them stay readable. Most cases go through MaskPassword, which collects the
 * candidates and masks them; others call MaskSecrets directly to pin down the order and the single
 * pass. PercentDecode is tested here too, as it supplies the decoded candidates.
 */
#include "internal/platform/text/mask.h"

#include <gtest/gtest.h>

#include "internal/platform/text/percent.h"

namespace zelvora::text {
namespace {

// The secrets come from `connection` alone; `errorText` is what gets masked, and `want` must match
// in full, so masking too much fails as well.
struct Case {
  std::string name;
  std::string connection;
  std::string errorText;
  std::string want;
};

TEST(MaskTest, PasswordNeverSurvivesInAnyForm) {
  // For "u:pa@ss@tcp(h:3306)/db" the candidates are "pa@ss" and "pa", and the longer one has to
  // win or "@ss" would remain. A bare "user" is masked before "@" but kept in "username", where a
  // letter follows it.
  const std::vector<Case> cases = {
      {"url user info", "redis://u:s3cret@h:6379/0", "parse \"redis://u:s3cret@h:6379/0\": bad",
       "parse \"redis://u:xxxxx@h:6379/0\": bad"},
      {"percent-decoded form too", "redis://u:p%40ss@h", "auth failed for p@ss and p%40ss",
       "auth failed for xxxxx and xxxxx"},
      {"password holding an at sign, split at the last one", "u:pa@ss@tcp(h:3306)/db", "login pa@ss refused",
       "login xxxxx refused"},
      {"no password, the user masked where it stands alone", "user@tcp(h)/db",
       "cannot reach user@tcp(h)/db as username", "cannot reach xxxxx@tcp(h)/db as username"},
      {"user information without a colon", "redis://Pw-SECRET@host:notaport/0",
       "invalid port \"redis://Pw-SECRET@host:notaport/0\"", "invalid port \"redis://xxxxx@host:notaport/0\""},
      {"user information without a colon, decoded", "redis://Pw%2DSECRET@h/0", "AUTH Pw-SECRET failed",
       "AUTH xxxxx failed"},
      {"user and password without their at sign", "monitor:Pw-SECRET/",
       "default addr for network 'monitor:Pw-SECRET' unknown", "default addr for network 'monitor:xxxxx' unknown"},
      {"an address is not a password", "tcp(h:3306)/db", "dial tcp h:3306: refused", "dial tcp h:3306: refused"},
      {"blanks around the key/value equals sign", "host=h password = hunter2 user=u", "bad hunter2",
       "bad xxxxx"},
      {"quoted key/value password with escapes", R"(password='a\'b c' host=h)", R"(saw a\'b c and a'b c)",
       "saw xxxxx and xxxxx"},
      {"a key/value password holding a colon masks no fragment of it", "host=h password=a:b",
       "unknown option \"bogus\"", "unknown option \"bogus\""},
      {"key/value password", "host=h password=hunter2 user=u", "bad: password=hunter2",
       "bad: password=xxxxx"},
      {"quoted key/value password", "host=h password='a b' user=u", "bad 'a b'", "bad 'xxxxx'"},
      {"query password", "mongodb://h/?password=pw1&x=1", "saw pw1", "saw xxxxx"},
      {"every occurrence", "redis://:zz9@h", "zz9 zz9", "xxxxx xxxxx"},
      {"empty password masks nothing", "redis://u:@h", "u:@h", "u:@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskPassword(c.errorText, c.connection), c.want);
  }
}

// Masking "cd" first would break up "abcdef" and leave "ab" and "ef" in the text.
TEST(MaskTest, LongerSecretsGoFirst) {
  EXPECT_EQ(MaskSecrets("abcdef", {"cd", "abcdef"}), "xxxxx");
}

// A password that is part of the mask itself, given once per entry of a
// connection string: each pass used to mask the masks again, five times the
// text per repetition (found by fuzzing: seconds for a 482-byte string).
TEST(MaskTest, ASecretInsideTheMaskIsMaskedOnceHoweverOftenItRepeats) {
  // The forty copies collapse into one secret. "xx" is matched first and takes its pair as one
  // span, then "x" takes the single letters that are left.
  std::vector<std::string> secrets(40, "x");
  secrets.push_back("xx");
  EXPECT_EQ(MaskSecrets("a=x&b=xx&c=x", secrets), "a=xxxxx&b=xxxxx&c=xxxxx");
  EXPECT_EQ(MaskPassword("mongodb://u:x@h/?password=x&password=x&password=x", "mongodb://u:x@h/?password=x"),
            "mongodb://u:xxxxx@h/?password=xxxxx&password=xxxxx&password=xxxxx");
}

// A cut-off or non-hex escape gives no value at all, in which case the masking keeps just the raw
// form as a candidate. "+" becomes a blank only when `plus` is set, so the same input appears
// twice.
TEST(PercentTest, DecodeTable) {
  struct P {
    std::string in;
    std::optional<std::string> want;
    bool plus = false;
  };
  const std::vector<P> cases = {
      {"plain", "plain"}, {"a%40b", "a@b"},   {"%2f%2F", "//"},    {"a+b", "a+b"}, {"a+b", "a b", true},
      {"%", std::nullopt}, {"%4", std::nullopt}, {"%zz", std::nullopt}, {"x%4", std::nullopt}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.want);
  }
}

}  // namespace
}  // namespace zelvora::text
