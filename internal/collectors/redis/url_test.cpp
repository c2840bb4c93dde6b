/*
 * Feeds URL strings to ParseURL and checks either the options that come back or the exact error
 * text. Accepted URLs are paired with a small function that changes a default Options value, so a
 * row names just the fields its URL affects; Describe turns options into text for the comparison.
 * Refused URLs are paired with the full message, and several carry two or more mistakes to pin
 * down which one is reported first. A last test repeats failures with a password in the URL and
 * searches the messages for pieces of it.
 */
#include "internal/collectors/redis/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/parse_table.h"

namespace zelvora::collectors::redis {
namespace {

using namespace std::chrono_literals;

// Every field of the options in one line, so a table can compare whole
// results and a stray change to an unrelated field shows.
std::string Describe(const resp::Options& o) {
  // Counts microseconds, despite its name, to match the "us" labels below. Milliseconds would be
  // too coarse: the row expecting backoffs of 5us and 7us would print 0 for both. The cast
  // truncates toward zero, so a difference smaller than a microsecond does not show.
  auto ms = [](resp::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // Arguments fill the placeholders by position, so swapping two of the same type still compiles
  // and puts values under the wrong labels. A field missing from this line cannot show a
  // difference, so a new option has to be added here to be compared.
  return fmt::format(
      "unix={} host={} port={} path={} tls={} sni={} user={} pass={} db={} proto={} name={} retries={} "
      "backoff={}..{}us limits={}/{}/{}us maxidle={} idletime={}us life={}us",
      o.unixSocket, o.host, o.port, o.path, o.tls, o.serverName, o.username, o.password, o.db, o.protocol,
      o.clientName, o.maxRetries, ms(o.minRetryBackoff), ms(o.maxRetryBackoff), ms(o.dialTimeout),
      ms(o.readTimeout), ms(o.writeTimeout), o.maxIdleConns, ms(o.connMaxIdleTime), ms(o.connMaxLifetime));
}

// What "redis://" alone gives: everything at its default.
resp::Options Defaults() {
  // Fields not set below keep the initial values Options gives itself. A changed default there
  // moves the expected value along with it, so these tables do not pin the default numbers.
  resp::Options o;
  // Host and port are spelled out, which pins them. They also remain in the expected result of the
  // unix: rows, whose functions set the path and leave these two alone.
  o.host = "localhost";
  o.port = "6379";
  return o;
}

// The scheme matches in any letter case. The last @ ends the user information and its first colon
// splits it: "u:p@q@h" gives password "p@q", "a:b:c@h" gives "b:c". Empty path pieces are dropped,
// so "//3//" is database 3, and a db option beats the path unless it is empty: "/2?db=5" gives 5,
// "/2?db=" gives 2. A unix: path is kept whole, so "/tmp/1/2/3" is not split into pieces.
TEST(ParseURL, AcceptedFormsAndTheirSettings) {
  // Durations without a unit are whole seconds: "2" is 2s and "90" is 90s. For max_retry_backoff a
  // bare "0" means zero, while "0s" leaves the default in place; negative values such as "-1" or
  // "-2ms" become zero. For max_retries, -1 means no retries but 0 keeps the default. A protocol
  // of 1 or -5 also falls back to the default. In the "foo%zz" row, the pair with a broken escape
  // and the pair containing a semicolon are skipped, so neither name counts as an unexpected
  // option.
  const std::vector<testsupport::Accepted<resp::Options>> cases = {
      {"redis://", [](auto&) {}},
      {"redis://h", [](auto& o) { o.host = "h"; }},
      {"REDIS://h", [](auto& o) { o.host = "h"; }},
      {"Redis://h:6380", [](auto& o) { o.host = "h"; o.port = "6380"; }},
      {"redis://:6380", [](auto& o) { o.port = "6380"; }},
      {"redis://h:", [](auto& o) { o.host = "h"; }},
      {"rediss://h:6380", [](auto& o) { o.host = "h"; o.port = "6380"; o.tls = true; o.serverName = "h"; }},
      {"REDISS://", [](auto& o) { o.tls = true; o.serverName = "localhost"; }},
      {"rediss://[::1]", [](auto& o) { o.host = "::1"; o.tls = true; o.serverName = "::1"; }},
      {"redis://[::1]", [](auto& o) { o.host = "::1"; }},
      {"redis://[fe80::1%25eth0]:7000", [](auto& o) { o.host = "fe80::1%eth0"; o.port = "7000"; }},
      {"redis://u:p@h:1/3", [](auto& o) { o.host = "h"; o.port = "1"; o.username = "u"; o.password = "p"; o.db = 3; }},
      {"redis://u@h", [](auto& o) { o.host = "h"; o.username = "u"; }},
      {"redis://:p@h", [](auto& o) { o.host = "h"; o.password = "p"; }},
      {"redis://u:@h", [](auto& o) { o.host = "h"; o.username = "u"; }},
      {"redis://a:b:c@h", [](auto& o) { o.host = "h"; o.username = "a"; o.password = "b:c"; }},
      {"redis://a%40b:p%2Fw%3F%23@h", [](auto& o) { o.host = "h"; o.username = "a@b"; o.password = "p/w?#"; }},
      {"redis://u:p@q@h", [](auto& o) { o.host = "h"; o.username = "u"; o.password = "p@q"; }},
      {"redis://h/", [](auto& o) { o.host = "h"; }},
      {"redis://h/0", [](auto& o) { o.host = "h"; }},
      {"redis://h/-1", [](auto& o) { o.host = "h"; o.db = -1; }},
      {"redis://h/+4", [](auto& o) { o.host = "h"; o.db = 4; }},
      {"redis://h//3//", [](auto& o) { o.host = "h"; o.db = 3; }},
      {"redis://h/%32", [](auto& o) { o.host = "h"; o.db = 2; }},
      {"redis://h/2?db=5", [](auto& o) { o.host = "h"; o.db = 5; }},
      {"redis://h/2?db=", [](auto& o) { o.host = "h"; o.db = 2; }},
      {"redis://h/1#fragment is ignored", [](auto& o) { o.host = "h"; o.db = 1; }},
      {"redis://h?", [](auto& o) { o.host = "h"; }},
      {"redis://h?protocol=2", [](auto& o) { o.host = "h"; o.protocol = 2; }},
      {"redis://h?protocol=1", [](auto& o) { o.host = "h"; }},
      {"redis://h?protocol=-5", [](auto& o) { o.host = "h"; }},
      {"redis://h?client_name=a+b%21", [](auto& o) { o.host = "h"; o.clientName = "a b!"; }},
      {"redis://h?max_retries=-1", [](auto& o) { o.host = "h"; o.maxRetries = 0; }},
      {"redis://h?max_retries=0", [](auto& o) { o.host = "h"; }},
      {"redis://h?max_retries=5", [](auto& o) { o.host = "h"; o.maxRetries = 5; }},
      {"redis://h?min_retry_backoff=2&max_retry_backoff=0",
       [](auto& o) { o.host = "h"; o.minRetryBackoff = 2s; o.maxRetryBackoff = 0s; }},
      {"redis://h?min_retry_backoff=-1&max_retry_backoff=0s", [](auto& o) { o.host = "h"; o.minRetryBackoff = 0s; }},
      {"redis://h?min_retry_backoff=250ms&max_retry_backoff=1m30s",
       [](auto& o) { o.host = "h"; o.minRetryBackoff = 250ms; o.maxRetryBackoff = 90s; }},
      {"redis://h?min_retry_backoff=5%C2%B5s&max_retry_backoff=7%CE%BCs",
       [](auto& o) { o.host = "h"; o.minRetryBackoff = 5us; o.maxRetryBackoff = 7us; }},
      {"redis://h?min_retry_backoff=-2ms", [](auto& o) { o.host = "h"; o.minRetryBackoff = 0s; }},
      {"redis://h?dial_timeout=10s&read_timeout=0&write_timeout=1.5s",
       [](auto& o) { o.host = "h"; o.dialTimeout = 10s; o.readTimeout = 0s; o.writeTimeout = 1500ms; }},
      {"redis://h?pool_fifo=", [](auto& o) { o.host = "h"; }},
      // Accepted and checked, with nothing behind them for one connection.
      {"redis://h?pool_fifo=true", [](auto& o) { o.host = "h"; }},
      {"redis://h?pool_fifo=1", [](auto& o) { o.host = "h"; }},
      {"redis://h?pool_fifo=0", [](auto& o) { o.host = "h"; }},
      {"redis://h?pool_size=7&pool_timeout=0", [](auto& o) { o.host = "h"; }},
      {"redis://h?pool_size=1&pool_size=2", [](auto& o) { o.host = "h"; }},
      {"redis://h?pool_timeout=100ms", [](auto& o) { o.host = "h"; }},
      {"redis://h?min_idle_conns=2&max_idle_conns=3&max_active_conns=4",
       [](auto& o) { o.host = "h"; o.maxIdleConns = 3; }},
      {"redis://h?max_idle_conns=-1", [](auto& o) { o.host = "h"; o.maxIdleConns = -1; }},
      {"redis://h?idle_timeout=1m", [](auto& o) { o.host = "h"; o.connMaxIdleTime = 1min; }},
      {"redis://h?conn_max_idle_time=2m", [](auto& o) { o.host = "h"; o.connMaxIdleTime = 2min; }},
      {"redis://h?conn_max_idle_time=-1", [](auto& o) { o.host = "h"; o.connMaxIdleTime = 0s; }},
      {"redis://h?conn_max_idle_time=", [](auto& o) { o.host = "h"; }},
      {"redis://h?max_conn_age=1h", [](auto& o) { o.host = "h"; o.connMaxLifetime = 1h; }},
      {"redis://h?conn_max_lifetime=90", [](auto& o) { o.host = "h"; o.connMaxLifetime = 90s; }},
      {"redis://h?foo%zz=1&bar=1;baz=2&&", [](auto& o) { o.host = "h"; }},
      {"unix:/tmp/r.sock?db=2", [](auto& o) { o.unixSocket = true; o.path = "/tmp/r.sock"; o.db = 2; }},
      {"UNIX:///tmp/r.sock",
       [](auto& o) { o.unixSocket = true; o.path = "/tmp/r.sock"; }},
      {"unix://u:p@ignored/tmp/a%20b.sock",
       [](auto& o) { o.unixSocket = true; o.path = "/tmp/a b.sock"; o.username = "u"; o.password = "p"; }},
      {"unix:///tmp/1/2/3", [](auto& o) { o.unixSocket = true; o.path = "/tmp/1/2/3"; }},
  };
  testsupport::ExpectAccepted(cases, Defaults(), ParseURL, Describe);
}

using Bad = testsupport::Refused;

// The order is URL syntax, scheme, path, db option, remaining known options, unknown names. So
// "h/1%2F2?db=x" complains about the path, which is split after decoding, and
// "db=x&pool_size=y&foo=1" about db. Among the remaining options the parser's own order decides,
// not the query's: "pool_size=x&min_retry_backoff=bad" reports min_retry_backoff.
TEST(ParseURL, ErrorTextsInTheOrderTheyAreChecked) {
  const std::vector<Bad> cases = {
      // URL syntax
      {"://localhost", R"(parse "://localhost": missing protocol scheme)"},
      {"redis://h:abc", R"(parse "redis://h:abc": invalid port ":abc" after host)"},
      {"redis://[::1]x", R"(parse "redis://[::1]x": invalid port "x" after host)"},
      {"redis://[::1", R"(parse "redis://[::1": missing ']' in host)"},
      {"redis://ho st", R"(parse "redis://ho st": invalid character " " in host name)"},
      {"redis://h%2Dx", R"(parse "redis://h%2Dx": invalid URL escape "%2D")"},
      {"redis://h/%zz", R"(parse "redis://h/%zz": invalid URL escape "%zz")"},
      {"redis://h/%4", R"(parse "redis://h/%4": invalid URL escape "%4")"},
      {"redis://h#%zz", R"(parse "redis://h#%zz": invalid URL escape "%zz")"},
      {"redis://h/\x01", R"(parse "redis://h/\x01": invalid control character in URL)"},
      {"redis://us er@h", R"(parse "redis://us er@h": invalid character in the user information)"},
      {"127.0.0.1:6379", R"(parse "127.0.0.1:6379": first path segment in URL cannot contain colon)"},
      {"1u:p@h", R"(parse "1u:xxxxx@h": first path segment in URL cannot contain colon)"},
      // scheme
      {"", "redis: invalid URL scheme: "},
      {"tcp://h", "redis: invalid URL scheme: tcp"},
      {"HTTP://h/1/2", "redis: invalid URL scheme: http"},
      {"localhost:6379", "redis: invalid URL scheme: localhost"},
      {"My.Host:6379", "redis: invalid URL scheme: my.host"},
      {"//h:1", "redis: invalid URL scheme: "},
      // unix path
      {"unix://", "redis: empty unix socket path"},
      {"unix:", "redis: empty unix socket path"},
      {"unix:relative/path", "redis: empty unix socket path"},
      {"unix:%20%09%E3%80%80?db=x", "redis: empty unix socket path"},
      // path pieces, then the number
      {"redis://h/1/2", "redis: invalid URL path: /1/2"},
      {"redis://h/1%2F2?db=x", "redis: invalid URL path: /1/2"},
      {"redis://h/x?pool_size=y", R"(redis: invalid database number: "x")"},
      {"redis://h/99999999999999999999", R"(redis: invalid database number: "99999999999999999999")"},
      {"redis://h/1.5", R"(redis: invalid database number: "1.5")"},
      // the db option, at once
      {"redis://h?db=x&pool_size=y&foo=1", R"(redis: invalid database number: parsing "x": not a whole number)"},
      {"unix:/s?db=99999999999999999999", R"(redis: invalid database number: parsing "99999999999999999999": out of range)"},
      // other options: the first malformed one in table order, after all are read
      {"redis://h?pool_size=x&foo=1", R"(redis: invalid pool_size number: parsing "x": not a whole number)"},
      {"redis://h?pool_size=x&min_retry_backoff=bad",
       R"(redis: invalid min_retry_backoff duration: invalid duration "bad")"},
      {"redis://h?pool_size=-1", R"(redis: invalid pool_size number: parsing "-1": out of range)"},
      {"redis://h?pool_size=1000000", R"(redis: invalid pool_size number: parsing "1000000": out of range)"},
      {"redis://h?max_retries=-2", R"(redis: invalid max_retries number: parsing "-2": out of range)"},
      {"redis://h?protocol=three", R"(redis: invalid protocol number: parsing "three": not a whole number)"},
      {"redis://h?min_idle_conns=1e3", R"(redis: invalid min_idle_conns number: parsing "1e3": not a whole number)"},
      {"redis://h?read_timeout=soon", R"(redis: invalid read_timeout duration: invalid duration "soon")"},
      {"redis://h?dial_timeout=5x", R"(redis: invalid dial_timeout duration: unknown unit "x" in duration "5x")"},
      {"redis://h?write_timeout=1.5", R"(redis: invalid write_timeout duration: missing unit in duration "1.5")"},
      {"redis://h?pool_timeout=5%C2%B5x",
       "redis: invalid pool_timeout duration: unknown unit \"\u00b5x\" in duration \"5\u00b5x\""},
      {"redis://h?conn_max_idle_time=..s", R"(redis: invalid conn_max_idle_time duration: invalid duration "..s")"},
      {"redis://h?pool_fifo=yes",
       R"(redis: invalid pool_fifo boolean: expected true/false/1/0 or an empty string, got "yes")"},
      // unknown names, last and sorted
      {"redis://h?foo=1&bar=2", "redis: unexpected option: bar, foo"},
      {"redis://h?idle_timeout=1m&conn_max_idle_time=2m", "redis: unexpected option: idle_timeout"},
      {"redis://h?max_conn_age=1m&conn_max_lifetime=2m", "redis: unexpected option: max_conn_age"},
      {"redis://h?DB=1", "redis: unexpected option: DB"},
      {"redis://h?=5", "redis: unexpected option: "},
      {"unix:/s?zeta=1&alpha=2&db=3", "redis: unexpected option: alpha, zeta"},
  };
  testsupport::ExpectRefused(cases, ParseURL, Describe);
}

// Covers failures on both sides of the syntax check. Syntax errors quote the URL, so the password
// has to be replaced by xxxxx; the later errors quote just the scheme, path or option name.
TEST(ParseURL, PasswordNeverShowsInAnError) {
  // The escape gives the password two spellings, encoded and decoded, and a message could leak
  // either one.
  const std::string pw = "S3cr%2Ft";  // decodes to S3cr/t
  // Two rows spell out their own password because it must be malformed: "S3cr%zzt" has a broken
  // escape and "S3cr t" a space. Their messages say only that the user information is wrong, while
  // a bad escape elsewhere is quoted, as "%z" is here; quoting it would reveal part of the
  // password.
  const std::vector<Bad> cases = {
      {"redis://u:" + pw + "@h:abc", R"(parse "redis://u:xxxxx@h:abc": invalid port ":abc" after host)"},
      {"redis://u:" + pw + "@ho st", R"(parse "redis://u:xxxxx@ho st": invalid character " " in host name)"},
      {"redis://u:S3cr%zzt@h", R"(parse "redis://u:xxxxx@h": invalid URL escape in the user information)"},
      {"redis://u:" + pw + "@h/\x7f", R"(parse "redis://u:xxxxx@h/\x7f": invalid control character in URL)"},
      {"redis://u:" + pw + "@h#%z", R"(parse "redis://u:xxxxx@h#%z": invalid URL escape "%z")"},
      {"redis://u:S3cr t@h", R"(parse "redis://u:xxxxx@h": invalid character in the user information)"},
      {"://u:" + pw + "@h", R"(parse "://u:xxxxx@h": missing protocol scheme)"},
      {"tcp://u:" + pw + "@h", "redis: invalid URL scheme: tcp"},
      {"redis://u:" + pw + "@h/1/2", "redis: invalid URL path: /1/2"},
      {"redis://u:" + pw + "@h?foo=1", "redis: unexpected option: foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseURL(c.in);
    // Stops before error() is read from a result that has none. This leaves the whole test, so
    // rows after a wrongly accepted URL do not run; the EXPECT checks below let the loop go on.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    // The bare prefix also catches a password cut off at its escape, and the malformed ones, which
    // contain neither longer spelling.
    for (std::string secret : {"S3cr", "S3cr/t", "S3cr%2Ft"}) {
      EXPECT_EQ(got.error().message.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace zelvora::collectors::redis
