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

// Secrets the engines accept beyond the user information, and passwords a
// parser cut short: each case is an error text a parser or client gave.
TEST(MaskTest, EverySecretTheEnginesAcceptIsMaskedWhereverAParserCutIt) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n-----END PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"an unescaped slash: the parser takes the password's start for the port",
       "redis://mon:Gx7/Pw-SECRET@127.0.0.1:1/0",
       "parse \"redis://mon:Gx7/Pw-SECRET@127.0.0.1:1/0\": invalid port \":Gx7\" after host",
       "parse \"redis://mon:xxxxx@127.0.0.1:1/0\": invalid port \":xxxxx\" after host"},
      {"an unescaped hash: the quoted string ends inside the password", "redis://mon:Gx7#Pw-SECRET@127.0.0.1:1/0",
       "parse \"redis://mon:Gx7\": invalid port \":Gx7\" after host",
       "parse \"redis://mon:xxxxx\": invalid port \":xxxxx\" after host"},
      {"an unescaped question mark: the rest read as a query", "postgresql://mon:Gx7?Pw-SECRET@127.0.0.1:1/db",
       "invalid port \":Gx7\" after host; bad query \"Pw-SECRET@127.0.0.1:1/db\"",
       "invalid port \":xxxxx\" after host; bad query \"xxxxx@127.0.0.1:1/db\""},
      {"a key in capitals", "host=h PASSWORD=Pw-SECRET", "unrecognized parameter PASSWORD=Pw-SECRET",
       "unrecognized parameter PASSWORD=xxxxx"},
      {"passwd", "host=h passwd=Pw-SECRET user=u", "no passwd Pw-SECRET", "no passwd xxxxx"},
      {"a percent-encoded key", "host=h pass%77ord=Pw-SECRET", "bad option pass%77ord=Pw-SECRET",
       "bad option pass%77ord=xxxxx"},
      {"a percent-encoded key and value in a query", "postgresql://h/db?pass%77ord=Pw%2DSECRET",
       "auth Pw-SECRET and Pw%2DSECRET", "auth xxxxx and xxxxx"},
      {"sslpassword", "host=h sslpassword='Pw SECRET'", "cannot decrypt with Pw SECRET", "cannot decrypt with xxxxx"},
      {"an inline key, whole or one line of it", "host=h sslinline=true sslkey='" + pem + "'",
       "bad key line MIIEvQIBADANBgkqhkiG9w0B in " + pem, "bad key line xxxxx in xxxxx"},
      {"tlsCertificateKeyFilePassword in any case", "mongodb://h/?TLSCERTIFICATEKEYFILEPASSWORD=Pw-SECRET",
       "key file password Pw-SECRET refused", "key file password xxxxx refused"},
      {"authMechanismProperties values, raw and decoded",
       "mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=SERVICE_NAME:x,AWS_SESSION_TOKEN:tok%2Fen9",
       "bad AWS_SESSION_TOKEN:tok%2Fen9 (tok/en9)", "bad AWS_SESSION_TOKEN:xxxxx (xxxxx)"},
      {"a MySQL DSN without its at sign glues the password to the network", "mon:PWsecret9tcp(127.0.0.1:1)/",
       "dial mon:PWsecret9tcp: unknown network mon:PWsecret9tcp", "dial mon:xxxxx: unknown network mon:xxxxx"},
      {"a one-letter password is not masked inside words", "redis://u:t@127.0.0.1:notaport/0",
       "parse \"redis://u:t@127.0.0.1:notaport/0\": invalid port \":notaport\" after host (context: t)",
       "parse \"redis://u:xxxxx@127.0.0.1:notaport/0\": invalid port \":notaport\" after host (context: xxxxx)"},
      {"a two-letter password likewise", "mongodb://admin:ti@h/", "timeout reaching h as admin, password ti",
       "timeout reaching h as admin, password xxxxx"},
      // Shown, the user name would show the password.
      {"a user name equal to the password is masked with it", "redis://Pw7SECRET:Pw7SECRET@h:bad/0",
       "parse \"redis://Pw7SECRET:Pw7SECRET@h:bad/0\": invalid port", "parse \"redis://xxxxx:xxxxx@h:bad/0\": invalid port"},
      {"and in a string the parser masked itself", "redis://Pw7SECRET:Pw7SECRET@h:bad/0",
       "parse \"redis://Pw7SECRET:xxxxx@h:bad/0\": invalid port (Pw7SECRET)",
       "parse \"redis://xxxxx:xxxxx@h:bad/0\": invalid port (xxxxx)"},
      {"a certificate file name is no secret", "host=h sslkey=/etc/zelvora/client.key",
       "sslkey /etc/zelvora/client.key: not a regular file", "sslkey /etc/zelvora/client.key: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskPassword(c.errorText, c.connection), c.want);
  }
}

TEST(MaskTest, ConnectionShownWithItsStructureKept) {
  // A 2048-bit RSA key in PEM is about 1.7 kB.
  std::string key = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 26; i++) key += std::string(64, 'A' + static_cast<char>(i % 26)) + "\n";
  key += "-----END PRIVATE KEY-----\n";
  ASSERT_GT(key.size(), 1700u);
  ASSERT_LT(key.size(), 1750u);
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Shown {
    std::string name, connection, want;
  };
  const std::vector<Shown> cases = {
      {"user information", "redis://u:p@h/0", "redis://u:xxxxx@h/0"},
      {"a password cut by an unescaped slash", "redis://mon:Gx7/Pw@h:1/0", "redis://mon:xxxxx@h:1/0"},
      {"a user name equal to the password", "redis://same1:same1@h/0", "redis://xxxxx:xxxxx@h/0"},
      {"a user name that only contains the password", "redis://same1x:same1@h/0", "redis://same1x:xxxxx@h/0"},
      {"bare user information", "redis://secret@h/0", "redis://xxxxx@h/0"},
      {"a MySQL DSN", "mon:pw@tcp(h:3306)/db?tls=true", "mon:xxxxx@tcp(h:3306)/db?tls=true"},
      {"a MySQL DSN without its at sign", "mon:PWsecret9tcp(h:1)/", "mon:xxxxx(h:1)/"},
      {"inline key and certificate", "host=h sslinline=true sslkey='" + key + "' sslcert='" + cert + "'",
       "host=h sslinline=true sslkey='<private key, 1.7 kB>' sslcert='<certificate, 59 B>'"},
      {"an inline key in the URL form",
       "postgresql://h/db?sslinline=true&sslkey=-----BEGIN%20PRIVATE%20KEY-----%0AAAAA%0A-----END%20PRIVATE%20KEY-----"
       "&sslmode=require",
       "postgresql://h/db?sslinline=true&sslkey=<private key, 58 B>&sslmode=require"},
      {"key/value settings in any case", "host=h PASSWORD='a b' Passwd=c user=u",
       "host=h PASSWORD='xxxxx' Passwd=xxxxx user=u"},
      {"MongoDB options", "mongodb://h/?TLSCertificateKeyFilePassword=abc&tls=true",
       "mongodb://h/?TLSCertificateKeyFilePassword=xxxxx&tls=true"},
      {"authMechanismProperties keep their names",
       "mongodb://h/?authMechanismProperties=AWS_SESSION_TOKEN:abc,SERVICE_NAME%3Ax&w=1",
       "mongodb://h/?authMechanismProperties=AWS_SESSION_TOKEN:xxxxx,SERVICE_NAME%3Axxxxx&w=1"},
      {"file names and plain settings stay", "host=h sslkey=/k.pem sslmode=require", "host=h sslkey=/k.pem sslmode=require"},
      {"a key/value password with its equals sign forgotten", "host=h user=u password Pw-SECRET port=1",
       "host=h user=u password xxxxx port=1"},
      {"the same, quoted", "host=h password  'a b' port=1", "host=h password  'xxxxx' port=1"},
      {"a secret key as a plain word before a setting stays", "host=h password =x", "host=h password =xxxxx"},
      {"an address is not a password", "tcp(h:3306)/db", "tcp(h:3306)/db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskConnection(c.connection), c.want);
    // The same string quoted whole in an error reads the same way.
    EXPECT_EQ(MaskPassword("parse \"" + c.connection + "\": bad", c.connection), "parse \"" + c.want + "\": bad");
  }
}

TEST(MaskTest, AShortSecretIsMaskedOnlyAsAWord) {
  EXPECT_EQ(MaskSecrets("context t", {"t"}), "context xxxxx");
  EXPECT_EQ(MaskSecrets("contest", {"test"}), "conxxxxx");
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
