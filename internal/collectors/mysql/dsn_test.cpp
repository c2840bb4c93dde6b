/*
 * Checks ParseDSN through two tables: strings it must accept, with the Config each produces, and
 * strings it must refuse, with the exact message. Accepted entries state only their differences
 * from Defaults, and Describe turns a Config into text so that two can be compared and shown. The
 * refusals also fix the order of the checks, by combining several faults in one string and
 * expecting the message of the first. The entries with zone names read the machine's zone
 * database, so Europe/Berlin must be installed there.
 */
#include "internal/collectors/mysql/dsn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/text/quote.h"
#include "tests/support/parse_table.h"

namespace zelvora::collectors::mysql {
namespace {

using namespace std::chrono_literals;

// Every field in one line, so a failed comparison shows exactly which differs.
std::string Describe(const Config& c) {
  // Config has no equality operator, so this text stands in for one: a field added to Config needs
  // a place here before the accepted table can notice it. Free text is quoted, which keeps blanks
  // and empty values visible. A collation that was never set prints as a bare dash, while an empty
  // one prints as a pair of quotes. Durations appear in nanoseconds, so 300ms reads 300000000, and
  // tls as its position in the enum, from 0 for kOff to 3 for kPreferred.
  std::string s = fmt::format(
      "user={} password={} net={} addr={} db={} allowAllFiles={} cleartext={} fallback={} native={} old={} "
      "liveness={} foundRows={} collation={} alias={} interpolate={} loc={} maxPacket={} multi={} parseTime={} "
      "readTimeout={} rejectReadOnly={} timeTruncate={} timeout={} tls={} serverName={} writeTimeout={}",
      text::Quote(c.user), text::Quote(c.password), c.net, text::Quote(c.addr), text::Quote(c.dbName),
      c.allowAllFiles, c.allowCleartextPasswords, c.allowFallbackToPlaintext, c.allowNativePasswords,
      c.allowOldPasswords, c.checkConnLiveness, c.clientFoundRows, c.collation ? text::Quote(*c.collation) : "-",
      c.columnsWithAlias, c.interpolateParams, c.loc, c.maxAllowedPacket, c.multiStatements, c.parseTime,
      c.readTimeout.count(), c.rejectReadOnly, c.timeTruncate.count(), c.timeout.count(), static_cast<int>(c.tls),
      c.tlsServerName, c.writeTimeout.count());
  // Attributes are printed in list order, so a wrong order shows up as a difference. Parameters
  // come from a map and print sorted by name, whatever order the string had.
  for (const auto& [k, v] : c.connectionAttributes) s += fmt::format(" attr[{}]={}", text::Quote(k), text::Quote(v));
  for (const auto& [k, v] : c.params) s += fmt::format(" param[{}]={}", text::Quote(k), text::Quote(v));
  return s;
}

// The configuration every omitted part falls back to.
Config Defaults() {
  Config c;
  // Only these two are set by hand, because Normalize fills them in; the other defaults are the
  // member initializers of Config.
  c.net = "tcp";
  c.addr = "127.0.0.1:3306";
  return c;
}

// Covers each part of the string in turn: defaults, addresses, credentials, database name, then
// options by type. A rule about repeated or ignored options is shown by an entry whose result
// would differ if the rule were dropped.
TEST(MySQLParseDSNTest, FillsDefaultsAndReadsEveryPart) {
  // Each function edits the default configuration into the expected one, so an empty function
  // means that the string yields plain defaults.
  const std::vector<testsupport::Accepted<Config>> ok = {
      // Defaults: an empty string, a bare slash, empty credentials and network.
      {"", [](Config&) {}},
      {"/", [](Config&) {}},
      {"@/", [](Config&) {}},
      {"tcp/", [](Config&) {}},
      {"tcp()/", [](Config&) {}},
      {"unix/", [](Config& c) { c.net = "unix", c.addr = "/tmp/mysql.sock"; }},
      {"unix(/run/mysqld/mysqld.sock)/app", [](Config& c) {
         // The socket path has slashes of its own; only the last one, after the ")", starts the
         // database name.
         c.net = "unix", c.addr = "/run/mysqld/mysqld.sock", c.dbName = "app";
       }},
      // TCP addresses get the default port; IPv6 literals end up bracketed.
      {"tcp(db.example)/", [](Config& c) { c.addr = "db.example:3306"; }},
      {"tcp(db.example:3307)/", [](Config& c) { c.addr = "db.example:3307"; }},
      {"tcp(::1)/", [](Config& c) { c.addr = "[::1]:3306"; }},
      {"tcp(fe80::1%25eth0)/", [](Config& c) { c.addr = "[fe80::1%25eth0]:3306"; }},
      {"tcp([::1])/", [](Config& c) { c.addr = "[::1]:3306"; }},
      {"tcp([::1]:3307)/", [](Config& c) { c.addr = "[::1]:3307"; }},
      {"tcp(h:)/", [](Config& c) { c.addr = "h:"; }},
      {"(h)/", [](Config& c) { c.addr = "h:3306"; }},
      // Other networks are taken as written, address included.
      {"tcp6(::1)/", [](Config& c) { c.net = "tcp6", c.addr = "::1"; }},
      // Credentials: user before the first ":", password up to the last "@".
      {"u:p@tcp(h:1)/db", [](Config& c) { c.user = "u", c.password = "p", c.addr = "h:1", c.dbName = "db"; }},
      {"u:p:a@s/s@tcp(h:1)/db", [](Config& c) {
         // The user ends at the first ":" and the password at the last "@", the one before "tcp".
         // The slash inside the password does no harm, as the split is at the last slash.
         c.user = "u", c.password = "p:a@s/s", c.addr = "h:1", c.dbName = "db";
       }},
      {"u:p(x)@/", [](Config& c) { c.user = "u", c.password = "p(x)"; }},
      {"monitor@/", [](Config& c) { c.user = "monitor"; }},
      {"u:@/", [](Config& c) { c.user = "u"; }},
      {":secret@/", [](Config& c) { c.password = "secret"; }},
      {"u%40x:p%40y@/", [](Config& c) { c.user = "u%40x", c.password = "p%40y"; }},  // credentials are raw
      // The database name is decoded as a path segment: "+" stays.
      {"/my+db%21", [](Config& c) { c.dbName = "my+db!"; }},
      {"/db?", [](Config& c) { c.dbName = "db"; }},
      // Items without "=" are ignored; later items override earlier ones.
      {"/?parseTime&multiStatements=true", [](Config& c) { c.multiStatements = true; }},
      {"/?multiStatements=true&multiStatements=false", [](Config&) {}},
      {"/?&&", [](Config&) {}},
      // The eight boolean forms.
      {"/?allowAllFiles=1&allowCleartextPasswords=true&allowFallbackToPlaintext=TRUE&allowOldPasswords=True"
       "&clientFoundRows=1&columnsWithAlias=true&interpolateParams=TRUE&multiStatements=True&parseTime=1"
       "&rejectReadOnly=true",
       [](Config& c) {
         // The ten options go through all four spellings of true. The fallback flag alone does not
         // turn TLS on, so tls stays kOff.
         c.allowAllFiles = c.allowCleartextPasswords = c.allowFallbackToPlaintext = c.allowOldPasswords = true;
         c.clientFoundRows = c.columnsWithAlias = c.interpolateParams = c.multiStatements = true;
         c.parseTime = c.rejectReadOnly = true;
       }},
      {"/?allowNativePasswords=0&checkConnLiveness=false&allowAllFiles=FALSE&parseTime=False", [](Config& c) {
         // These two are the flags that default to true. The other two options in the string
         // repeat their default of false and only check that "FALSE" and "False" are understood.
         c.allowNativePasswords = false, c.checkConnLiveness = false;
       }},
      // Raw options keep their escapes; decoded ones lose them ("+" is a blank).
      {"/?collation=utf8mb4%5Fbin", [](Config& c) { c.collation = "utf8mb4%5Fbin"; }},
      {"/?collation=utf8mb4_bin", [](Config& c) { c.collation = "utf8mb4_bin"; }},
      {"/?collation=", [](Config& c) { c.collation = ""; }},
      {"/?sql_mode=%27ANSI_QUOTES%27&time_zone=%27%2B00:00%27&x=a+b", [](Config& c) {
         // %27 becomes a quote and %2B a plus sign, while a plain "+" becomes a blank. The quotes
         // stay part of the value.
         c.params = {{"sql_mode", "'ANSI_QUOTES'"}, {"time_zone", "'+00:00'"}, {"x", "a b"}};
       }},
      {"/?charset=utf8mb4,latin1&charset=latin1", [](Config& c) { c.params = {{"charset", "latin1"}}; }},
      {"/?connectionAttributes=app:zelvora,bare,k:v:w,app:agent%2C2,sp:a+b", [](Config& c) {
         // Decoding first gives "app:zelvora,bare,k:v:w,app:agent,2,sp:a b". "bare" and "2" have
         // no ":" and are dropped, and the second "app" replaces the value of the first in its
         // original place.
         c.connectionAttributes = {{"app", "agent"}, {"k", "v:w"}, {"sp", "a b"}};
       }},
      {"/?loc=Europe%2FBerlin", [](Config& c) { c.loc = "Europe/Berlin"; }},
      {"/?loc=Local", [](Config& c) { c.loc = "Local"; }},
      {"/?loc=", [](Config& c) { c.loc = ""; }},
      // Integers and durations.
      {"/?maxAllowedPacket=0", [](Config& c) { c.maxAllowedPacket = 0; }},
      {"/?maxAllowedPacket=-1", [](Config& c) { c.maxAllowedPacket = -1; }},
      {"/?maxAllowedPacket=+1024", [](Config& c) { c.maxAllowedPacket = 1024; }},
      {"/?readTimeout=1m30s&writeTimeout=300ms&timeout=0&timeTruncate=1s", [](Config& c) {
         // timeout=0 needs no unit and equals the default, so it is not listed here.
         c.readTimeout = 90s, c.writeTimeout = 300ms, c.timeTruncate = 1s;
       }},
      {"/?timeout=2.5s", [](Config& c) { c.timeout = 2500ms; }},
      // TLS: booleans, the two named modes in any case; the verified name is the host.
      {"tcp(db.example:3307)/?tls=true", [](Config& c) {
         // The address keeps its port, but the name to verify is the host alone.
         c.addr = "db.example:3307", c.tls = TLSMode::kVerify, c.tlsServerName = "db.example";
       }},
      {"tcp(::1)/?tls=1", [](Config& c) { c.addr = "[::1]:3306", c.tls = TLSMode::kVerify, c.tlsServerName = "::1"; }},
      {"unix(/s)/?tls=TRUE", [](Config& c) { c.net = "unix", c.addr = "/s", c.tls = TLSMode::kVerify; }},
      {"/?tls=True&tls=false", [](Config&) {}},
      {"/?tls=0", [](Config&) {}},
      {"/?tls=skip-verify", [](Config& c) { c.tls = TLSMode::kSkipVerify; }},
      {"/?tls=Skip-Verify", [](Config& c) { c.tls = TLSMode::kSkipVerify; }},
      {"/?tls=PREFERRED", [](Config& c) { c.tls = TLSMode::kPreferred, c.allowFallbackToPlaintext = true; }},
      {"/?tls=custom&tls=preferred", [](Config& c) {
         // The first option leaves a configuration name that would be refused at the end; the
         // second must clear it.
         c.tls = TLSMode::kPreferred, c.allowFallbackToPlaintext = true;
       }},
      // A collation that is safe with interpolateParams.
      {"/?interpolateParams=true&collation=utf8mb4_bin", [](Config& c) {
         // The pair is refused only for listed collations, and utf8mb4_bin is not among them.
         c.interpolateParams = true, c.collation = "utf8mb4_bin";
       }},
      {"/?serverPubKey=", [](Config&) {}},
  };
  testsupport::ExpectAccepted(ok, Defaults(), ParseDSN, Describe);
}

// Each text is compared in full, so rewording a message in the parser means changing it here too.
// Where a string has several faults, the expected text shows which check runs first; moving a
// check in ParseDSN or Normalize can break these entries although each check still works alone.
TEST(MySQLParseDSNTest, RefusesMalformedStringsWithTheirExactText) {
  // The first entries fail while the string is being split, the middle ones in single options, and
  // the last ones in Normalize. For example, "u@tcp(h)/db?x=a/b" is cut at the slash inside the
  // value, so the network reads "tcp(h)/db?x=a", which has a ")" but does not end in one.
  // 9223372036854775808 is one more than the largest signed 64-bit integer, so it is out of range
  // and not a syntax error.
  const std::vector<testsupport::Refused> cases = {
      {"user:pw@tcp(h:3306)", "invalid DSN: missing the slash separating the database name"},
      {"?", "invalid DSN: missing the slash separating the database name"},
      {"tcp(127.0.0.1:3306/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(h)x/db", "invalid DSN: did you forget to escape a param value?"},
      // An unescaped "/" in a value moves the split into the options.
      {"u@tcp(h)/db?x=a/b", "invalid DSN: did you forget to escape a param value?"},
      {"/a%zzb", R"(invalid dbname "a%zzb": invalid URL escape "%zz")"},
      {"/a%2", R"(invalid dbname "a%2": invalid URL escape "%2")"},
      {"/a%", R"(invalid dbname "a%": invalid URL escape "%")"},
      // Options are read before the name is decoded; the first bad value wins.
      {"/a%zz?parseTime=x", "invalid bool value: x"},
      {"/?parseTime=x&compress=1", "invalid bool value: x"},
      {"/?allowAllFiles=yes", "invalid bool value: yes"},
      {"/?allowCleartextPasswords=", "invalid bool value: "},
      {"/?allowFallbackToPlaintext=on", "invalid bool value: on"},
      {"/?allowNativePasswords=tRUE", "invalid bool value: tRUE"},
      {"/?allowOldPasswords=2", "invalid bool value: 2"},
      {"/?maxAllowedPacket=1k", R"(invalid integer "1k")"},
      {"/?maxAllowedPacket=", R"(invalid integer "")"},
      {"/?maxAllowedPacket=9223372036854775808", R"(integer "9223372036854775808" out of range)"},
      {"/?checkConnLiveness=no", "invalid bool value: no"},
      {"/?clientFoundRows=t", "invalid bool value: t"},
      {"/?columnsWithAlias=%31", "invalid bool value: %31"},  // booleans are raw
      {"/?interpolateParams=y", "invalid bool value: y"},
      {"/?multiStatements=01", "invalid bool value: 01"},
      {"/?parseTime=True ", "invalid bool value: True "},
      {"/?rejectReadOnly=F", "invalid bool value: F"},
      {"/?compress=false", "compression not implemented yet"},
      {"/?compress=", "compression not implemented yet"},
      {"/?strict=true", "strict mode has been removed; the strict option is not supported"},
      {"/?strict=false", "strict mode has been removed; the strict option is not supported"},
      {"/?connectionAttributes=a:%zz", R"(invalid connectionAttributes value: invalid URL escape "%zz")"},
      {"/?loc=Nowhere%2FLand", "unknown time zone Nowhere/Land"},
      {"/?loc=Europe", "unknown time zone Europe"},
      {"/?loc=tzdata.zi", "unknown time zone tzdata.zi"},  // a regular file that holds no zone
      {"/?loc=..%2Fetc%2Fpasswd", "invalid location name"},
      {"/?loc=%2Fetc%2Flocaltime", "invalid location name"},
      {"/?loc=%zz", R"(invalid URL escape "%zz")"},
      {"/?maxAllowedPacket=abc", R"(invalid integer "abc")"},
      {"/?maxAllowedPacket=", R"(invalid integer "")"},
      {"/?maxAllowedPacket=1e6", R"(invalid integer "1e6")"},
      {"/?maxAllowedPacket=9223372036854775808", R"(integer "9223372036854775808" out of range)"},
      {"/?readTimeout=5", R"(missing unit in duration "5")"},
      {"/?timeout=1x", R"(unknown unit "x" in duration "1x")"},
      {"/?writeTimeout=", R"(invalid duration "")"},
      {"/?timeTruncate=1y", R"(invalid timeTruncate value: 1y, error: unknown unit "y" in duration "1y")"},
      {"/?serverPubKey=%zz", R"(invalid value for server pub key name: invalid URL escape "%zz")"},
      {"/?serverPubKey=key%201", "invalid value / unknown server pub key name: key 1"},
      {"/?tls=custom", "invalid value / unknown config name: custom"},
      {"/?tls=my+cfg%21", "invalid value / unknown config name: my cfg!"},
      {"/?tls=verify-full", "invalid value / unknown config name: verify-full"},
      {"/?tls=true&tls=custom", "invalid value / unknown config name: custom"},
      {"/?tls=%zz", R"(invalid value for TLS config name: invalid URL escape "%zz")"},
      {"/?foo=%zz", R"(invalid URL escape "%zz")"},
      {"/?charset=%4", R"(invalid URL escape "%4")"},
      {"/?interpolateParams=true&collation=gbk_chinese_ci",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/?collation=gb18030_unicode_520_ci&interpolateParams=1",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"foo/", "default addr for network 'foo' unknown"},
      {"u:p@foo()/", "default addr for network 'foo' unknown"},
      {"tcp6/", "default addr for network 'tcp6' unknown"},
      // The checks after the options run in a fixed order.
      {"foo()/?interpolateParams=true&collation=big5_bin&tls=custom",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"foo()/?tls=custom&serverPubKey=k", "default addr for network 'foo' unknown"},
      {"/?serverPubKey=k&tls=custom", "invalid value / unknown config name: custom"},
  };
  // The zone names with ".." or a leading slash are refused before a file is opened, so their
  // results do not depend on the machine.
  testsupport::ExpectRefused(cases, ParseDSN, Describe);
}

}  // namespace
}  // namespace zelvora::collectors::mysql
