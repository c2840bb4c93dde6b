/*
 * Runs CheckConnectionString over tables of connection strings and, for the refused and accepted
 * tables, also builds a collector with New from the same string. Refused strings must give one
 * exact message from both calls; accepted ones must pass both. Two further tests look at the
 * returned string itself and at messages that must not reveal a password. No server is needed, but
 * the TLS rows depend on files: the paths under /nonexistent must be missing and /etc/passwd must
 * be readable.
 */
#include "internal/collectors/mongodb/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/collectors/mongodb/mongodb.h"

namespace zelvora::collectors::mongodb {
namespace {

struct URICase {
  std::string name;
  std::string url;
  // Holds the whole message, prefix included. The prefix tells which stage refused: "error parsing
  // uri" for syntax, "error validating uri" for an empty username or a direct connection to
  // several hosts, and neither for the settings checked last.
  std::string wantError;  // empty: accepted
};

// The listed conditions, each with its exact text.
const std::vector<URICase> kRefused = {
    {"other scheme", "postgres://h/", R"(error parsing uri: scheme must be "mongodb" or "mongodb+srv")"},
    {"scheme in capitals", "MONGODB://h/", R"(error parsing uri: scheme must be "mongodb" or "mongodb+srv")"},
    {"srv scheme in capitals", "mongodb+SRV://h/", R"(error parsing uri: scheme must be "mongodb" or "mongodb+srv")"},
    {"no scheme", "h:27017", R"(error parsing uri: scheme must be "mongodb" or "mongodb+srv")"},
    {"empty", "", R"(error parsing uri: scheme must be "mongodb" or "mongodb+srv")"},
    {"slash in user name", "mongodb://a/b:pw@h/", "error parsing uri: unescaped slash in username"},
    {"first @ ends the user information, even in the query", "mongodb://h/?authSource=a@b",
     "error parsing uri: unescaped slash in username"},
    {"colon in password", "mongodb://u:p:w@h/", "error parsing uri: unescaped colon in password"},
    {"slash in password", "mongodb://u:p/w@h/", "error parsing uri: unescaped slash in password"},
    {"second @ before the path", "mongodb://u:pw@x@h/", "error parsing uri: unescaped @ sign in user info"},
    {"second @ without a path", "mongodb://u@p@h", "error parsing uri: unescaped @ sign in user info"},
    {"query without a slash", "mongodb://h?connectTimeoutMS=1", "error parsing uri: must have a / before the query ?"},
    {"query without a slash after several hosts", "mongodb://a,b:27018?x=1",
     "error parsing uri: must have a / before the query ?"},
    {"port not a number", "mongodb://h:x/",
     R"(error parsing uri: invalid host "h:x": port must be an integer: parsing "x": invalid syntax)"},
    {"empty port", "mongodb://h:/",
     R"(error parsing uri: invalid host "h:": port must be an integer: parsing "": invalid syntax)"},
    {"port beyond any integer", "mongodb://h:99999999999999999999/",
     R"(error parsing uri: invalid host "h:99999999999999999999": port must be an integer: )"
     R"(parsing "99999999999999999999": value out of range)"},
    {"second host's port", "mongodb://a:27017,b:2x7/",
     R"(error parsing uri: invalid host "b:2x7": port must be an integer: parsing "2x7": invalid syntax)"},
    {"IPv6 port not a number", "mongodb://[::1]:abc/",
     R"(error parsing uri: invalid host "[::1]:abc": port must be an integer: parsing "abc": invalid syntax)"},
    {"port zero", "mongodb://h:0/", R"(error parsing uri: invalid host "h:0": port must be in the range [1, 65535])"},
    {"negative port", "mongodb://h:-1/",
     R"(error parsing uri: invalid host "h:-1": port must be in the range [1, 65535])"},
    {"port above 65535", "mongodb://h:65536/",
     R"(error parsing uri: invalid host "h:65536": port must be in the range [1, 65535])"},
    {"host item quoted as written", "mongodb://h%3A70000/",
     R"(error parsing uri: invalid host "h%3A70000": port must be in the range [1, 65535])"},
    {"no host", "mongodb://", "error parsing uri: must have at least 1 host"},
    {"only empty host items", "mongodb://,,/db", "error parsing uri: must have at least 1 host"},
    {"user information and no host", "mongodb://u:pw@/", "error parsing uri: must have at least 1 host"},
    {"malformed escape in the database", "mongodb://h/a%zzb",
     R"(error parsing uri: invalid database "a%zzb": invalid URL escape "%zz")"},
    {"option without =", "mongodb://h/?tls", "error parsing uri: invalid option"},
    {"option with an empty key", "mongodb://h/?=1", "error parsing uri: invalid option"},
    {"second option without =", "mongodb://h/?tls=true;appname", "error parsing uri: invalid option"},
    {"flag not true or false", "mongodb://h/?tls=yes", R"(error parsing uri: invalid value for "tls": "yes")"},
    {"flag key as written", "mongodb://h/?DirectConnection=1",
     R"(error parsing uri: invalid value for "DirectConnection": "1")"},
    {"number not a number", "mongodb://h/?connectTimeoutMS=abc",
     R"(error parsing uri: invalid value for "connectTimeoutMS": "abc")"},
    {"negative pool size", "mongodb://h/?maxPoolSize=-1",
     R"(error parsing uri: invalid value for "maxPoolSize": "-1")"},
    {"heartbeat below its minimum", "mongodb://h/?heartbeatFrequencyMS=100",
     R"(error parsing uri: invalid value for "heartbeatFrequencyMS": "100")"},
    {"compression level out of range", "mongodb://h/?zlibCompressionLevel=10",
     R"(error parsing uri: invalid value for "zlibCompressionLevel": "10")"},
    {"value is percent-decoded before the check", "mongodb://h/?socketTimeoutMS=%31x",
     R"(error parsing uri: invalid value for "socketTimeoutMS": "1x")"},
    {"srv with two hosts", "mongodb+srv://a.example.com,b.example.com/",
     "error parsing uri: URI with SRV must include one and only one hostname"},
    {"srv with a port", "mongodb+srv://a.example.com:27017/",
     "error parsing uri: URI with srv must not include a port number"},
    {"empty user name", "mongodb://:pw@h/", "error validating uri: username required if URI contains user info"},
    {"empty user information", "mongodb://@h/", "error validating uri: username required if URI contains user info"},
    {"direct connection to several hosts", "mongodb://a,b/?directConnection=true",
     "error validating uri: a direct connection cannot be made if multiple hosts are specified"},
    {"unknown read preference mode", "mongodb://h/?readPreference=fastest",
     R"(unknown read preference mode "fastest")"},
    {"unknown authentication mechanism", "mongodb://u@h/?authMechanism=KERBEROS5",
     R"(error creating authenticator: unknown mechanism "KERBEROS5")"},
    {"minimum pool above the maximum", "mongodb://h/?minPoolSize=5&maxPoolSize=2",
     "minPoolSize (5) is greater than maxPoolSize (2)"},
    {"unreadable certificate authority file", "mongodb://h/?tls=true&tlsCAFile=%2Fnonexistent%2Fca.pem",
     R"(cannot read tlsCAFile "/nonexistent/ca.pem": No such file or directory)"},
    {"unreadable client certificate", "mongodb://h/?tlsCertificateKeyFile=/nonexistent/me.pem",
     R"(cannot read tlsCertificateKeyFile "/nonexistent/me.pem": No such file or directory)"},
};

// Several rows sit at the edge of a rule. "maxStalenessSeconds=-1" is the lowest value that option
// takes, "maxPoolSize=0" lifts the limit that could otherwise refuse a minimum of 5, and "a,,b,/"
// counts as two hosts. /etc/passwd is not a certificate file, so its row shows that being readable
// is enough at this point. The last field stays empty and the loop does not read it.
const std::vector<URICase> kAccepted = {
    {"one host", "mongodb://h", ""},
    {"one host and a slash", "mongodb://h/", ""},
    {"several hosts with and without ports", "mongodb://a,b:27018,c:1/", ""},
    {"empty host items are dropped", "mongodb://a,,b,/", ""},
    {"options separated by &", "mongodb://h/?connectTimeoutMS=100&appname=x", ""},
    {"options separated by ;", "mongodb://h/?connectTimeoutMS=100;socketTimeoutMS=5;tls=false", ""},
    {"separators mixed, empty items skipped", "mongodb://h/?a=1;&b=2&", ""},
    {"percent-encoded credentials", "mongodb://us%2Fer:p%3Aw%2F%40d@h/", ""},
    {"user name only", "mongodb://user@h/", ""},
    {"empty password", "mongodb://user:@h/", ""},
    {"Unix socket path", "mongodb://%2Ftmp%2Fmongodb-27017.sock", ""},
    {"Unix socket path with a database", "mongodb://%2Fvar%2Frun%2Fmongo.sock/admin?appname=a", ""},
    {"IPv6 hosts", "mongodb://[::1]:27017,[fe80::1]/", ""},
    {"IPv6 host alone", "mongodb://[::1]", ""},
    {"unknown options", "mongodb://h/?fooBar=1&zelvora=yes", ""},
    {"option keys ignore case", "mongodb://h/?CONNECTTIMEOUTMS=100&TLS=false", ""},
    {"database and options", "mongodb://u:pw@h:27017/appdb?authSource=admin&readPreference=secondary", ""},
    {"replica set with direct connection off", "mongodb://a,b/?replicaSet=rs0&directConnection=false", ""},
    {"direct connection to one host", "mongodb://h/?directConnection=true", ""},
    {"our timeouts in the string", "mongodb://h/?connectTimeoutMS=60000&serverSelectionTimeoutMS=60000", ""},
    {"write concern and journal", "mongodb://h/?w=majority&journal=true&wtimeoutMS=100", ""},
    {"stale reads allowed", "mongodb://h/?readPreference=secondary&maxStalenessSeconds=-1", ""},
    {"read preference in another case", "mongodb://h/?readPreference=SecondaryPreferred", ""},
    {"pool without a maximum", "mongodb://h/?minPoolSize=5&maxPoolSize=0", ""},
    {"readable certificate authority file", "mongodb://h/?tls=true&tlsCAFile=%2Fetc%2Fpasswd", ""},
    {"plus sign kept in a value", "mongodb://h/?appname=a+b", ""},
    {"authentication mechanisms", "mongodb://u:p@h/?authMechanism=SCRAM-SHA-256&authSource=admin", ""},
    {"certificate authentication", "mongodb://CN%3Dme@h/?authMechanism=MONGODB-X509", ""},
};

TEST(ConnectionStringTest, ListedConditionsAreRefusedWithTheirTexts) {
  for (const auto& c : kRefused) {
    // Adds the row's name and string to a failure below, which would otherwise show only a line
    // shared by the whole table.
    SCOPED_TRACE(c.name + ": " + c.url);
    auto checked = CheckConnectionString(c.url);
    // Stops the test at the first string wrongly accepted, since error() may not be read from a
    // result that holds a value. The streamed `*checked` is evaluated only on failure, when there
    // is a value to print.
    ASSERT_FALSE(checked.has_value()) << *checked;
    EXPECT_EQ(checked.error().message, c.wantError);
    // New reports the same text, before the client library sees the string.
    auto made = New(c.url, cancel::Token::Root());
    ASSERT_FALSE(made.has_value());
    // New must hand the message on unchanged: a prefix or other wording added there would fail
    // here.
    EXPECT_EQ(made.error().message, c.wantError);
  }
}

// New is given the string as written, with ";" separators and empty items where a row has them.
// The library reads neither, so those rows also depend on New passing on the rewritten string and
// not its own argument.
TEST(ConnectionStringTest, StandardFormsAreAccepted) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name + ": " + c.url);
    auto checked = CheckConnectionString(c.url);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    // The client library takes it too, and New does not wait for any server.
    auto made = New(c.url, cancel::Token::Root());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // An EXPECT, so a wrong name does not skip the Close that follows, and the collector is closed
    // before the next row builds its own.
    EXPECT_EQ((*made)->Name(), "mongodb");
    (*made)->Close();
  }
}

TEST(ConnectionStringTest, OptionItemsAreRejoinedForTheLibrary) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mongodb://h/?a=1;b=2", "mongodb://h/?a=1&b=2"},
      {"mongodb://h/?a=1;&b=2&", "mongodb://h/?a=1&b=2"},
      {"mongodb://h/?", "mongodb://h/?"},
      {"mongodb://u:p@h/db", "mongodb://u:p@h/db"},
      {"mongodb://h", "mongodb://h"},
      {"mongodb://a,,b,/", "mongodb://a,b/"},
      {"mongodb://u@,h,", "mongodb://u@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = CheckConnectionString(c.url);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(*checked, c.want);
  }
}

// The strings fail at different points with the secret in reach: a bad escape in the password, a
// second "@", a slash, a colon, and a bad escape in an option value that repeats the secret. In
// the last one the message names the option key and leaves its value out.
TEST(ConnectionStringTest, ErrorsNeverQuoteThePassword) {
  const std::vector<std::string> urls = {
      "mongodb://u:s3cr%zzet@h/",
      "mongodb://u:s3cret@h@x/",
      "mongodb://u:s3c/ret@h/",
      "mongodb://u:s3c:ret@h/",
      "mongodb://u:s3cret@h/?authMechanismProperties=TOKEN:s3cret%zz",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto checked = CheckConnectionString(url);
    // Guards the line below: an accepted string would have no message to search.
    ASSERT_FALSE(checked.has_value());
    // Looks for "s3c" because it is the stretch the strings share before they differ: "s3c/ret"
    // and "s3c:ret" part right after it. A search for the full "s3cret" would miss a message that
    // quoted only the piece before the separator.
    EXPECT_EQ(checked.error().message.find("s3c"), std::string::npos) << checked.error().message;
  }
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
