/*
 * Pins down how a connection string, an environment snapshot and an account turn into settings,
 * mostly through tables of cases whose loops call one function and compare the outcome. The URL
 * and key/value forms are tested alone first. The ResolveTest fixture then runs the whole
 * resolution and the password-file lookup, with real files in a scratch directory and an account
 * without a home, so a password file comes into play when a test names one. Snapshots are built by
 * hand; the one test of FromProcess is the one that changes the process environment.
 */
#include "internal/collectors/postgres/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/scratch_dir.h"

namespace zelvora::collectors::postgres {
namespace {

namespace fs = std::filesystem;

// The prefix must match in full from the first byte, both slashes included, so "postgres:/h" and a
// leading blank are each enough to miss.
TEST(URLFormTest, RecognisesOnlyTheLowerCaseSchemes) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"postgres://h", true},     {"postgresql://h", true}, {"POSTGRES://h", false},
      {"postgres:/h", false},     {"host=h", false},        {" postgres://h", false},
      {"postgresql:", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsURLForm(c.in), c.want);
  }
}

// The comparison is on the exact text, which fixes the order of the items, the single blanks
// between them and the quotes around each value, not just the settings they stand for.
TEST(URLFormTest, RewritesToSortedEscapedKeyValueText) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  };
  // Parts are split before they are decoded: in "u%40x:p%3Aw%2F@h%41" the encoded colon does not
  // divide user from password and the encoded slash does not end the authority, giving user u@x,
  // password p:w/ and host hA. Query items are split at & alone, so "a=1;b=2&c=3" holds two items,
  // and the first is dropped whole because of its semicolon. Two items with the same name both
  // stay, and the sort covers the value as well, so host='ha' stands before host='hz'.
  const std::vector<Case> cases = {
      {"nothing", "postgres://", ""},
      {"all parts", "postgres://u:p@h:5433/db?sslmode=disable",
       "dbname='db' host='h' password='p' port='5433' sslmode='disable' user='u'"},
      {"postgresql scheme", "postgresql://h/d", "dbname='d' host='h'"},
      {"percent-decoded parts", "postgres://u%40x:p%3Aw%2F@h%41/d%2Fb", "dbname='d/b' host='hA' password='p:w/' user='u@x'"},
      {"password with @ before the last @", "postgres://u:p@ss@h", "host='h' password='p@ss' user='u'"},
      {"quote and backslash escaped", "postgres://u:a'b%5Cc@h", "host='h' password='a\\'b\\\\c' user='u'"},
      {"plus is a blank only in the query", "postgres://h/a+b?application_name=my+app%2B",
       "application_name='my app+' dbname='a+b' host='h'"},
      {"empty parts contribute nothing", "postgres://:@:/?sslmode=", ""},
      {"user without password", "postgres://u@h", "host='h' user='u'"},
      {"path keeps its slashes", "postgres://h/a/b", "dbname='a/b' host='h'"},
      {"bracketed IPv6 with port", "postgres://[::1]:5433", "host='::1' port='5433'"},
      {"bracketed IPv6 with zone", "postgres://[fe80::1%25eth0]/", "host='fe80::1%eth0'"},
      {"empty port after colon", "postgres://h:/", "host='h'"},
      {"first value of a repeated parameter", "postgres://h?a=1&a=2", "a='1' host='h'"},
      {"parameter without =", "postgres://h?flag&b=1", "b='1' host='h'"},
      {"items with a semicolon are dropped", "postgres://h?a=1;b=2&c=3", "c='3' host='h'"},
      {"items with a bad escape are dropped", "postgres://h?a=%zz&b=1", "b='1' host='h'"},
      {"fragment ignored", "postgres://h/d#frag", "dbname='d' host='h'"},
      {"host in authority and parameter: both kept, sorted", "postgres://hz/?host=ha", "host='ha' host='hz'"},
      {"value with blanks and quotes", "postgres://h?options=-c%20geqo%3D'off'", "host='h' options='-c geqo=\\'off\\''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kv = URLToKeyValue(c.url);
    // This must be an ASSERT, because the next line reads a value that a failed result does not
    // hold.
    ASSERT_TRUE(kv) << kv.error().message;
    EXPECT_EQ(*kv, c.want);
  }
}

TEST(URLFormTest, RefusesStringsThatAreNoURI) {
  // Values are quoted in the rewritten text but names are not, so a name must not carry a blank, a
  // quote or nothing at all. Were it let through, "sslmode%3Ddisable%20x=1" would decode to the
  // name "sslmode=disable x" and yield the item sslmode=disable x='1'. That sorts after
  // sslmode='verify-full', since a quote is byte 0x27 and d is 0x64, and as a later setting
  // replaces an earlier one, the connection would lose its certificate check.
  const std::vector<std::string> cases = {
      "postgres://h:abc",        // port not a number
      "postgres://h:5432x/d",    // port with trailing junk
      "postgres://u%zz@h",       // bad escape in the user
      "postgres://u:p%4@h",      // truncated escape in the password
      "postgres://h/%zz",        // bad escape in the path
      "postgres://h%zz",         // bad escape in the host
      "postgres://[::1",         // unterminated IPv6 literal
      "postgres://[::1]x",       // junk after the literal
      "postgres://::1:5432",     // IPv6 without brackets
      "postgres://h\x01/d",      // control character
      "postgres://h o/d",        // blank in the host
      "postgres://u p@h",        // blank in the user information
      "postgres://u{x}@h",       // brace in the user information
      "postgres://h/d#%zz",      // bad escape in the fragment
      "postgres://h/d\x7f",      // DEL
      "postgres://h?a+b=c",      // a blank in a parameter name
      "postgres://h/?sslmode=verify-full&sslmode%3Ddisable%20x=1",  // a name that would set sslmode
      "postgres://h?a%27b=1",    // a quote in a parameter name
      "postgres://h?=x",         // an empty parameter name
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(URLToKeyValue(url));
  }
}

TEST(KeyValueFormTest, ParsesQuotingEscapesAndWhiteSpace) {
  struct Case {
    std::string name;
    std::string in;
    Settings want;
  };
  const std::vector<Case> cases = {
      {"empty string", "", {}},
      {"white space alone", " \t\n\r\v\f", {}},
      {"plain pairs", "host=h port=5433", {{"host", "h"}, {"port", "5433"}}},
      {"blanks around =", "host = h\tport\n=\n1", {{"host", "h"}, {"port", "1"}}},
      {"quoted values", "a='x y' b='it\\'s' c='back\\\\slash'", {{"a", "x y"}, {"b", "it's"}, {"c", "back\\slash"}}},
      {"backslash takes any character in quotes", "a='\\x'", {{"a", "x"}}},
      {"backslash blank in unquoted value", "a=x\\ y", {{"a", "x y"}}},
      {"unquoted value keeps = and '", "a=b=c'd", {{"a", "b=c'd"}}},
      {"empty at the end", "a=", {{"a", ""}}},
      {"empty at the end after blanks", "a=  \t", {{"a", ""}}},
      {"empty quoted", "a='' b=1", {{"a", ""}, {"b", "1"}}},
      {"host then blank takes the next word", "host= port=5433", {{"host", "port=5433"}}},
      {"later setting wins", "a=1 a=2", {{"a", "2"}}},
      {"names are case-sensitive", "Host=a host=b", {{"Host", "a"}, {"host", "b"}}},
      {"no-break space separates", "a=1\u00a0b=2", {{"a", "1"}, {"b", "2"}}},
      {"ideographic space separates", "a=1\u3000b=2", {{"a", "1"}, {"b", "2"}}},
      {"line separator separates", "a=1\u2028b=2", {{"a", "1"}, {"b", "2"}}},
      {"escaped no-break space is kept", "a=x\\\u00a0y", {{"a", "x\u00a0y"}}},
      {"other non-ASCII kept", "a=\u00e9t\u00e9", {{"a", "\u00e9t\u00e9"}}},
      {"quoted value followed at once by a name", "a='x'b=1", {{"a", "x"}, {"b", "1"}}},
      {"quoted value spans white space", "a='x\ny'", {{"a", "x\ny"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseKeyValue(c.in);
    ASSERT_TRUE(got) << got.error().message;
    // Whole maps are compared, so a setting too many fails just as a missing one does; for blank
    // input the right answer is success with an empty map.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(KeyValueFormTest, RefusesMalformedText) {
  // Blanks may stand between a name and its equals sign, so "host port=1" fails only on reaching
  // the p where an equals sign has to be. In "a='x\\'" the text is a='x\' and the backslash takes
  // the last quote as a plain character, which leaves the value open at the end.
  const std::vector<std::string> cases = {
      "host",          // name without =
      "host port=1",   // name followed by another word
      "=x",            // no name
      "a=1 =2",        // no name in the second setting
      "a='unclosed",   // quoted value not closed
      "a='x\\'",       // the closing quote is escaped
      "a='x\\",        // backslash at the end inside quotes
      "a=x\\",         // lone backslash ending an unquoted value
      "not a connection string",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    // Only the refusal is checked, so the wording of these messages can change without touching
    // this test.
    EXPECT_FALSE(ParseKeyValue(in));
  }
}

// Shared ground for the tests of Resolve and of the password file: a scratch directory for files
// with chosen modes, and a default account that individual tables may replace with their own.
class ResolveTest : public testing::Test {
 protected:
  // The empty home matters: with neither PGPASSFILE nor HOME in the snapshot there is no path to
  // consult, so a .pgpass of whoever runs the tests cannot slip a password into the results. The
  // name "agent" is the user that appears when nothing else sets one.
  void SetUp() override { account_ = Account{"agent", ""}; }

  // Writes a file in the scratch directory, gives it exactly the mode asked for and returns its
  // full path.
  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes. Setting the mode afterwards also gets round the umask, which would
    // otherwise trim the mode of the new file, and lets a read-only mode such as 0400 be used at
    // all.
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Builds the snapshot directly instead of through FromProcess, so variables set in the shell
  // that runs the tests have no effect.
  static Environment EnvOf(std::map<std::string, std::string, std::less<>> vars) { return Environment{std::move(vars)}; }

  // Must stay above dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  testsupport::ScratchDir scratch_;
  const fs::path dir_ = scratch_.Dir();
  Account account_;
};

TEST_F(ResolveTest, DefaultsFillWhatNothingElseSets) {
  auto r = Resolve("", Environment{}, account_);
  ASSERT_TRUE(r) << r.error().message;
  // This is the full map, so a new default has to be added here too. It has no password entry,
  // because an unset password is absent rather than empty.
  Settings want = {{"host", "localhost"},      {"port", "5432"},          {"extra_float_digits", "2"},
                   {"client_encoding", "UTF8"}, {"datestyle", "ISO, MDY"}, {"user", "agent"}};
  EXPECT_EQ(r->settings, want);
  EXPECT_FALSE(r->unixSocket);
}

TEST_F(ResolveTest, EachVariableSetsItsSetting) {
  struct Case {
    std::string var;
    std::string value;
    std::string setting;
    std::string want;
  };
  // Each row sets a single variable and leaves the string empty. PGCLIENTENCODING is the one row
  // whose value changes on the way: "unicode" is an accepted spelling and comes out as UTF8.
  const std::vector<Case> cases = {
      {"PGHOST", "envhost", "host", "envhost"},
      {"PGPORT", "6000", "port", "6000"},
      {"PGDATABASE", "envdb", "dbname", "envdb"},
      {"PGUSER", "envuser", "user", "envuser"},
      {"PGPASSWORD", "envpw", "password", "envpw"},
      {"PGOPTIONS", "-c geqo=off", "options", "-c geqo=off"},
      {"PGAPPNAME", "envapp", "application_name", "envapp"},
      {"PGSSLMODE", "verify-full", "sslmode", "verify-full"},
      {"PGSSLCERT", "/c.crt", "sslcert", "/c.crt"},
      {"PGSSLKEY", "/c.key", "sslkey", "/c.key"},
      {"PGSSLROOTCERT", "/root.crt", "sslrootcert", "/root.crt"},
      {"PGSSLSNI", "0", "sslsni", "0"},
      {"PGCONNECT_TIMEOUT", "7", "connect_timeout", "7"},
      {"PGCLIENTENCODING", "unicode", "client_encoding", "UTF8"},
      {"PGDATESTYLE", "ISO, MDY", "datestyle", "ISO, MDY"},
      {"PGTZ", "Europe/Berlin", "timezone", "Europe/Berlin"},
      {"PGGEQO", "off", "geqo", "off"},
      {"PGSSLMODE", "", "sslmode", ""},  // an empty value counts as present
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    auto r = Resolve("", EnvOf({{c.var, c.value}}), account_);
    ASSERT_TRUE(r) << r.error().message;
    // Checked first because at() throws on a missing name, which would hide which setting was
    // absent.
    ASSERT_TRUE(r->settings.count(c.setting));
    EXPECT_EQ(r->settings.at(c.setting), c.want);
  }
}

TEST_F(ResolveTest, StringWinsOverEnvironmentWhichWinsOverDefaults) {
  Environment env = EnvOf({{"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGUSER", "envuser"}});
  struct Case {
    std::string conn;
    std::string wantHost, wantPort, wantUser;
  };
  const std::vector<Case> cases = {
      {"", "envhost", "6000", "envuser"},
      {"port=7000", "envhost", "7000", "envuser"},
      {"postgres://h:7001", "h", "7001", "envuser"},
      {"postgres://u@h", "h", "6000", "u"},
      {"host='' user=x", "", "6000", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto r = Resolve(c.conn, env, account_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->settings.at("host"), c.wantHost);
    EXPECT_EQ(r->settings.at("port"), c.wantPort);
    EXPECT_EQ(r->settings.at("user"), c.wantUser);
  }
}

// Presence alone triggers the refusal, hence the empty value given to each variable.
TEST_F(ResolveTest, RefusedVariablesStopEveryAttempt) {
  const std::vector<std::string> refused = {"PGHOSTADDR",    "PGSERVICE",    "PGSERVICEFILE", "PGREALM",
                                            "PGREQUIRESSL",  "PGSSLCRL",     "PGREQUIREPEER", "PGKRBSRVNAME",
                                            "PGGSSLIB",      "PGSYSCONFDIR", "PGLOCALEDIR"};
  for (const auto& var : refused) {
    SCOPED_TRACE(var);
    // The string "malformed" would fail by itself for want of an equals sign. Expecting the same
    // message for it shows that the variables are checked before the string is read.
    for (std::string conn : {"host=h", "postgres://h", "malformed"}) {
      auto r = Resolve(conn, EnvOf({{var, ""}, {"PGHOST", "h"}}), account_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "setting " + var + " not supported");
    }
  }
}

TEST_F(ResolveTest, ChecksAndRewritesAfterReadingTheString) {
  struct Case {
    std::string name;
    std::string conn;
    Settings want;  // settings that must hold these values
    // The default lets the rows that succeed leave the flag out; the failing rows give an empty
    // map and false.
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"fallback application name copied", "fallback_application_name=fb", {{"application_name", "fb"}}},
      {"application name wins over fallback", "application_name=app fallback_application_name=fb",
       {{"application_name", "app"}}},
      {"client_encoding UTF-8", "client_encoding=UTF-8", {{"client_encoding", "UTF8"}}},
      {"client_encoding utf8", "client_encoding=utf8", {{"client_encoding", "UTF8"}}},
      {"client_encoding Unicode", "client_encoding=Unicode", {{"client_encoding", "UTF8"}}},
      {"client_encoding with punctuation", "client_encoding='u_t f-8'", {{"client_encoding", "UTF8"}}},
      {"client_encoding LATIN1", "client_encoding=LATIN1", {}, false},
      {"client_encoding empty", "client_encoding=''", {}, false},
      {"client_encoding UTF16", "client_encoding=UTF16", {}, false},
      {"datestyle exact", "datestyle='ISO, MDY'", {{"datestyle", "ISO, MDY"}}},
      {"datestyle without blank", "datestyle=ISO,MDY", {}, false},
      {"datestyle lower case", "datestyle='iso, mdy'", {}, false},
      {"datestyle other", "datestyle='German'", {}, false},
      {"binary_parameters yes", "binary_parameters=yes", {{"binary_parameters", "yes"}}},
      {"binary_parameters no", "binary_parameters=no", {{"binary_parameters", "no"}}},
      {"binary_parameters other", "binary_parameters=true", {}, false},
      {"disable_prepared_binary_result other", "disable_prepared_binary_result=1", {}, false},
      {"disable_prepared_binary_result yes", "disable_prepared_binary_result=yes",
       {{"disable_prepared_binary_result", "yes"}}},
      {"socket directory forces no TLS", "host=/run/pg sslmode=verify-full", {{"sslmode", "disable"}}},
      {"malformed string", "host", {}, false},
      {"malformed URL", "postgres://h:x", {}, false},
      {"URL query sets any name", "postgres://h?timezone=UTC&geqo=off", {{"timezone", "UTC"}, {"geqo", "off"}}},
      {"URL host item sorting later wins", "postgres://hz/?host=ha", {{"host", "hz"}}},
      {"URL parameter item sorting later wins", "postgres://ha/?host=hz", {{"host", "hz"}}},
      {"URL port parameter beside the authority port", "postgres://h:5433/?port=6000", {{"port", "6000"}}},
      {"host then blank sets no port", "host= port=5433", {{"host", "port=5433"}, {"port", "5432"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.conn, Environment{}, account_);
    // Compares both ways, so a row meant to fail that succeeds is caught too. The conditional
    // keeps error() from being called on a result that holds a value.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (!r) continue;
    // Only the settings named in the row are checked; defaults and the user are present as well
    // and would make a comparison of whole maps fail.
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(r->settings.count(k)) << k;
      EXPECT_EQ(r->settings.at(k), v) << k;
    }
  }
}

TEST_F(ResolveTest, UserFallsBackToTheAccountThenUSER) {
  struct Case {
    std::string name;
    Account account;
    Environment env;
    std::string want;  // empty: resolving fails
  };
  // The order is PGUSER, then the account name, then USER. An empty account name or an empty USER
  // counts as unknown, and with no name left resolving fails instead of going on without a user.
  const std::vector<Case> cases = {
      {"account name", {"acct", ""}, EnvOf({{"USER", "envuser"}}), "acct"},
      {"USER when the account has no name", {"", ""}, EnvOf({{"USER", "envuser"}}), "envuser"},
      {"PGUSER before both", {"acct", ""}, EnvOf({{"USER", "x"}, {"PGUSER", "pguser"}}), "pguser"},
      {"neither", {"", ""}, Environment{}, ""},
      {"empty USER", {"", ""}, EnvOf({{"USER", ""}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve("", c.env, c.account);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->settings.at("user"), c.want);
  }
}

TEST_F(ResolveTest, SocketDirectoryNamesTheSocketFileByPort) {
  struct Case {
    std::string conn;
    bool unix;
    std::string path;
  };
  // A host that begins with a slash is a directory, and the file in it is named after the resolved
  // port: /tmp/x with port 6543 gives /tmp/x/.s.PGSQL.6543. The URL form has to write the slashes
  // as %2F, since a plain one would end the authority. For TCP hosts the path stays empty.
  const std::vector<Case> cases = {
      {"host=/var/run/postgresql", true, "/var/run/postgresql/.s.PGSQL.5432"},
      {"host=/tmp/x port=6543", true, "/tmp/x/.s.PGSQL.6543"},
      {"postgres://%2Ftmp%2Fx/db", true, "/tmp/x/.s.PGSQL.5432"},
      {"host=localhost", false, ""},
      {"host=::1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto r = Resolve(c.conn, Environment{}, account_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->unixSocket, c.unix);
    EXPECT_EQ(r->socketPath, c.path);
  }
}

TEST_F(ResolveTest, PasswordFileIsFoundThroughPGPASSFILEThenHOMEThenTheAccount) {
  struct Case {
    std::string name;
    Environment env;
    Account account;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"PGPASSFILE", EnvOf({{"PGPASSFILE", "/x/pass"}, {"HOME", "/home/h"}}), {"a", "/home/a"}, "/x/pass"},
      {"empty PGPASSFILE falls to HOME", EnvOf({{"PGPASSFILE", ""}, {"HOME", "/home/h"}}), {"a", "/home/a"},
       "/home/h/.pgpass"},
      {"HOME", EnvOf({{"HOME", "/home/h"}}), {"a", "/home/a"}, "/home/h/.pgpass"},
      {"account home", Environment{}, {"a", "/home/a"}, "/home/a/.pgpass"},
      {"nothing known", Environment{}, {"a", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these paths needs to exist: this function only chooses one, and opening it is left
    // to LookupPassword.
    EXPECT_EQ(PasswordFilePath(c.env, c.account), c.want);
  }
}

TEST_F(ResolveTest, PasswordFileLinesMatchInOrder) {
  // The last line matches everything, so a line that is wrongly passed over shows up as "fallback"
  // instead of as no password; new lines belong above it. The C++ text "\\:" is \: in the file, a
  // colon inside a field. Both lines for frank are malformed, one with four fields and one with
  // six, and the line for erin ends in a carriage return that must not become part of the
  // password.
  std::string path = WriteFile("pgpass",
                               "# comment line\n"
                               "\n"
                               "db1.example:5432:app:alice:pw1\n"
                               "*:*:*:bob:pw\\:bob\n"
                               "localhost:5432:*:carol:pw-carol\n"
                               "h\\:x:5432:*:dave:pw-dave\n"
                               "h:5432::erin:pw-erin\r\n"
                               "too:few:fields:frank\n"
                               "h:5432:*:frank:pw:extra\n"
                               "h:5432:*:gina:first\n"
                               "h:5432:*:gina:second\n"
                               "*:*:*:*:fallback\n",
                               0600);
  struct Case {
    std::string name;
    std::string host, port, db, user;
    bool local;
    std::optional<std::string> want;
  };
  // The two socket rows pass a host that is not "localhost", so the local flag alone makes carol's
  // line match. With the flag off and the host "other", the same line is passed over and the last
  // one answers.
  const std::vector<Case> cases = {
      {"exact line", "db1.example", "5432", "app", "alice", false, "pw1"},
      {"port differs, falls through", "db1.example", "5433", "app", "alice", false, "fallback"},
      {"stars and escaped colon", "any", "1", "x", "bob", false, "pw:bob"},
      {"localhost line for a socket", "/run/pg", "5432", "x", "carol", true, "pw-carol"},
      {"localhost line for an empty host", "", "5432", "x", "carol", true, "pw-carol"},
      {"localhost line not for another TCP host", "other", "5432", "x", "carol", false, "fallback"},
      {"escaped colon in host field", "h:x", "5432", "x", "dave", false, "pw-dave"},
      {"absent database matches an empty field", "h", "5432", "", "erin", false, "pw-erin"},
      {"lines without five fields skipped", "h", "5432", "x", "frank", false, "fallback"},
      {"first match wins", "h", "5432", "x", "gina", false, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupPassword(path, c.host, c.port, c.db, c.user, c.local), c.want);
  }
}

// Taken together the refused bits are 0167: owner execute 0100, group read and write 0060, and
// 0007 for others. So 0640 is refused for its 0040 and 0700 for its 0100, while 0610 shares no bit
// with the mask and is read, group execute being harmless here.
TEST_F(ResolveTest, PasswordFileIsIgnoredWhenOpenToOthers) {
  struct Case {
    mode_t mode;
    bool read;
  };
  // Any of owner execute, group read or write, and all access by others.
  const std::vector<Case> cases = {
      {0600, true}, {0400, true}, {0640, false}, {0620, false}, {0604, false},
      {0602, false}, {0601, false}, {0700, false}, {0610, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    // The mode is part of the name so that each row creates a new file; writing again over one
    // left at 0400 would fail for an ordinary user.
    std::string path = WriteFile(fmt::format("pgpass-{:o}", c.mode), "*:*:*:*:secret\n", c.mode);
    auto got = LookupPassword(path, "h", "5432", "d", "u", false);
    EXPECT_EQ(got.has_value(), c.read);
  }
  EXPECT_FALSE(LookupPassword((dir_ / "missing").string(), "h", "5432", "d", "u", false));
  EXPECT_FALSE(LookupPassword(dir_.string(), "h", "5432", "d", "u", false)) << "a directory";
}

TEST_F(ResolveTest, PasswordFileIsIgnoredWhenNotASmallRegularFile) {
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here, so
  // the lookup has to turn it down without blocking.
  const std::string fifo = (dir_ / "pgpass-fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A real password line first, then enough comment to pass the cap.
  const std::string big =
      WriteFile("pgpass-big", "*:*:*:*:secret\n#" + std::string(size_t{1} << 20, 'x') + "\n", 0600);
  // /dev/zero can be opened but never ends, so reading to the end of the file is no option either.
  // The big file is 1048593 bytes, 17 more than 1 MiB, and its first line would match: the lookup
  // must refuse it as a whole rather than use the part that fits.
  for (const std::string& path : {fifo, std::string("/dev/zero"), big}) {
    SCOPED_TRACE(path);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(LookupPassword(path, "h", "5432", "d", "u", false));
    // Steady time cannot jump when the system clock is set, so the limit measures only how long
    // the lookup took.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST_F(ResolveTest, PasswordFileIsConsultedOnlyWithoutAPassword) {
  // The line asks for port 6000, which no connection string below mentions. It can match only if
  // the lookup uses the port after PGPORT has been merged in, not the default 5432.
  std::string path = WriteFile("pgpass", "h:6000:db:u:from-file\n", 0600);
  Environment env = EnvOf({{"PGPASSFILE", path}, {"PGPORT", "6000"}});
  struct Case {
    std::string name;
    std::string conn;
    Environment env;
    std::optional<std::string> want;
  };
  Environment withPGPASSWORD = env;
  // Set but empty, which differs from the other snapshot, where the variable is absent.
  withPGPASSWORD.vars["PGPASSWORD"] = "";
  const std::vector<Case> cases = {
      {"no password anywhere", "host=h dbname=db user=u", env, "from-file"},
      {"URL with PGPORT", "postgres://u@h/db", env, "from-file"},
      {"empty URL password sets nothing", "postgres://u:@h/db", env, "from-file"},
      {"empty key/value password counts as set", "host=h dbname=db user=u password=''", env, ""},
      {"empty PGPASSWORD counts as set", "host=h dbname=db user=u", withPGPASSWORD, ""},
      {"given password", "host=h dbname=db user=u password=pw", env, "pw"},
      {"no matching line", "host=h dbname=other user=u", env, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.conn, c.env, account_);
    ASSERT_TRUE(r) << r.error().message;
    auto it = r->settings.find("password");
    // An optional keeps "no password" apart from "empty password", which a plain string would
    // merge.
    std::optional<std::string> got;
    if (it != r->settings.end()) got = it->second;
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ResolveTest, SocketConnectionMatchesLocalhostLinesInThePasswordFile) {
  std::string path = WriteFile("pgpass", "localhost:5432:*:u:local-pw\n", 0600);
  // The host /run/pg does not equal the "localhost" of the file, so the match depends on Resolve
  // passing on that this is a socket connection. The port is the default 5432, and the star covers
  // the database that is not set.
  auto r = Resolve("host=/run/pg user=u", EnvOf({{"PGPASSFILE", path}}), account_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings.at("password"), "local-pw");
}

TEST(EnvironmentTest, FromProcessTakesOnlyTheClientVariables) {
  ::setenv("PGPORT", "6111", 1);
  ::setenv("PGSERVICE", "", 1);
  ::setenv("PGNOTOURS", "x", 1);
  // The snapshot keeps its own strings, so the variables can be removed right away, before the
  // checks, and do not leak into tests that run later in this process.
  auto env = Environment::FromProcess();
  ::unsetenv("PGPORT");
  ::unsetenv("PGSERVICE");
  ::unsetenv("PGNOTOURS");
  EXPECT_EQ(env.Get("PGPORT"), "6111");
  EXPECT_EQ(env.Get("PGSERVICE"), "") << "an empty value is present";
  EXPECT_FALSE(env.Get("PGNOTOURS"));
}

}  // namespace
}  // namespace zelvora::collectors::postgres

namespace zelvora::collectors::postgres {
namespace {

// The user information ends at the last @ before the path, so the password here is
// "p@ss%zzSecret7" and the @ in the query plays no part. The whole message is compared, because
// error texts may end up in logs and must not quote any piece of the password.
TEST(URLFormTest, ABadEscapeInThePasswordNeverEchoesIt) {
  auto kv = URLToKeyValue("postgres://u:p@ss%zzSecret7@h/db?application_name=a@b");
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().message, "invalid URL escape in password");
}

}  // namespace
}  // namespace zelvora::collectors::postgres
