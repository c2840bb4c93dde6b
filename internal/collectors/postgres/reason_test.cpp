/*
 * Checks the exact reason text and error kind for libpq messages fed in as literals, so no server
 * is needed. One table drives ConnectFailureReason through server errors, refused dials,
 * certificate failures and an empty message; a second covers the small text builders. Expected
 * strings are compared whole, so a change of wording or punctuation in the reasons has to be
 * matched here. The refused-dial text comes from strerror at run time, as it does in the code
 * under test, which keeps those rows independent of the platform's wording.
 */
#include "internal/collectors/postgres/reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zelvora::collectors::postgres {
namespace {

// The C library's words for a refused dial, as libpq writes them.
const std::string kRefused = std::strerror(ECONNREFUSED);

// Holds for a reason of whatever kind: no line break, tab or carriage return, and no blank at the
// end. An empty string passes, so a reason that is missing has to be caught by the exact
// comparison beside the call.
void ExpectOneLine(const std::string& s) {
  EXPECT_EQ(s.find('\n'), std::string::npos) << s;
  EXPECT_EQ(s.find('\t'), std::string::npos) << s;
  EXPECT_EQ(s.find('\r'), std::string::npos) << s;
  EXPECT_FALSE(!s.empty() && s.back() == ' ') << s;
}

// Messages as libpq 15 writes them under PQERRORS_VERBOSE, taken from real
// attempts against PostgreSQL 15.
TEST(ConnectFailureReasonTest, KindComesFromSQLStateOrConnectFacts) {
  // The rows fill these members by position, so inserting one in the middle shifts the values
  // after it; a new member at the end with a default leaves the rows as they are.
  struct Case {
    std::string name;
    std::string message;
    Stage stage = Stage::kAuthentication;
    // With kTLS, either this or `handshakeDone` is enough for the certificate wording. The row
    // with neither, a missing root file, gets "TLS handshake with" and kUnavailable instead.
    std::string verifyError;
    bool handshakeDone = false;
    std::string want;
    // kRefused goes with server errors that carry an SQLSTATE and with certificate failures; a
    // closed port is kUnavailable although its reason begins "connection refused".
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed for "
       "user \"scram_user\"\nLOCATION:  auth_failed, auth.c:334\n",
       Stage::kAuthentication, "", false,
       "authentication refused: password authentication failed for user \"scram_user\" (connection to server at "
       "\"127.0.0.1\", port 5432)",
       ErrorKind::kRefused},
      {"no rule for the user",
       "connection to server at \"db\" (127.0.0.1), port 5432 failed: FATAL:  28000: no pg_hba.conf entry for host "
       "\"127.0.0.1\", user \"u\", database \"postgres\", no encryption\nLOCATION:  ClientAuthentication, auth.c:544\n",
       Stage::kAuthentication, "", false,
       "authentication refused: no pg_hba.conf entry for host \"127.0.0.1\", user \"u\", database \"postgres\", no "
       "encryption (connection to server at \"db\" (127.0.0.1), port 5432)",
       ErrorKind::kRefused},
      {"unknown run-time parameter",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  42704: unrecognized configuration parameter "
       "\"nosuch\"\nLOCATION:  find_option, guc.c:5734\n",
       Stage::kAuthentication, "", false,
       "server refused a setting: unrecognized configuration parameter \"nosuch\" (connection to server at "
       "\"127.0.0.1\", port 5432)",
       ErrorKind::kRefused},
      {"refused value of a parameter",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  22023: parameter \"geqo\" requires a Boolean "
       "value\nLOCATION:  parse_and_validate_value, guc.c:7402\n",
       Stage::kStartup, "", false,
       "server refused a setting: parameter \"geqo\" requires a Boolean value (connection to server at \"127.0.0.1\", "
       "port 5432)",
       ErrorKind::kRefused},
      {"other server error keeps its fields",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  3D000: database \"x\" does not exist\n"
       "DETAIL:  It was dropped.\nHINT:  Make it again.\nLOCATION:  InitPostgres, postinit.c:948\n",
       Stage::kStartup, "", false,
       "server refused the connection: database \"x\" does not exist; DETAIL: It was dropped.; HINT: Make it again. "
       "(connection to server at \"127.0.0.1\", port 5432)",
       ErrorKind::kRefused},
      {"server error after a refused address",
       "connection to server at \"db\" (::1), port 5432 failed: " + kRefused +
           "\n\tIs the server running on that host and accepting TCP/IP connections?\n"
           "connection to server at \"db\" (127.0.0.1), port 5432 failed: FATAL:  28P01: password authentication "
           "failed for user \"u\"\nLOCATION:  auth_failed, auth.c:334\n",
       Stage::kAuthentication, "", false,
       "authentication refused: password authentication failed for user \"u\" (connection to server at \"db\" "
       "(127.0.0.1), port 5432); connection to server at \"db\" (::1), port 5432 failed: " + kRefused +
           "; Is the server running on that host and accepting TCP/IP connections?",
       ErrorKind::kRefused},
      {"closed port",
       "connection to server at \"127.0.0.1\", port 5 failed: " + kRefused +
           "\n\tIs the server running on that host and accepting TCP/IP connections?\n",
       Stage::kConnecting, "", false,
       "connection refused: connection to server at \"127.0.0.1\", port 5 failed: " + kRefused +
           "; Is the server running on that host and accepting TCP/IP connections?",
       ErrorKind::kUnavailable},
      {"missing socket is not a refusal",
       "connection to server on socket \"/tmp/x/.s.PGSQL.5\" failed: No such file or directory\n\tIs the server "
       "running locally and accepting connections on that socket?\n",
       Stage::kConnecting, "", false,
       "connection to server on socket \"/tmp/x/.s.PGSQL.5\" failed: No such file or directory; Is the server running "
       "locally and accepting connections on that socket?",
       ErrorKind::kUnavailable},
      {"server's words that merely read like a refusal",
       "connection to server at \"127.0.0.1\", port 5432 failed: server closed the connection unexpectedly\n"
       "\tThis probably means the server terminated abnormally\n",
       Stage::kAuthentication, "", false,
       "connection to server at \"127.0.0.1\", port 5432 failed: server closed the connection unexpectedly; This "
       "probably means the server terminated abnormally",
       ErrorKind::kUnavailable},
      {"chain not verified",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: SSL error: certificate verify failed\n",
       Stage::kTLS, "unable to get local issuer certificate", false,
       "certificate verification of \"localhost\" against /tmp/ca.crt failed: unable to get local issuer "
       "certificate; connection to server at \"localhost\" (127.0.0.1), port 5432 failed: SSL error: certificate "
       "verify failed",
       ErrorKind::kRefused},
      {"libpq's name check after the handshake",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: server certificate for \"db\" does not "
       "match host name \"localhost\"\n",
       Stage::kTLS, "", true,
       "certificate verification of \"localhost\" against /tmp/ca.crt failed: connection to server at \"localhost\" "
       "(127.0.0.1), port 5432 failed: server certificate for \"db\" does not match host name \"localhost\"",
       ErrorKind::kRefused},
      {"TLS failure before any certificate",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: root certificate file \"/x.crt\" does not "
       "exist\nEither provide the file or change sslmode to disable server certificate verification.\n",
       Stage::kTLS, "", false,
       "TLS handshake with localhost:5432 (127.0.0.1): connection to server at \"localhost\" (127.0.0.1), port 5432 "
       "failed: root certificate file \"/x.crt\" does not exist; Either provide the file or change sslmode to disable "
       "server certificate verification.",
       ErrorKind::kUnavailable},
      {"libpq's own refusal of the settings",
       "could not match 1 host names to 2 hostaddr values\n", Stage::kConnecting, "", false,
       "could not match 1 host names to 2 hostaddr values", ErrorKind::kUnavailable},
      {"nothing said", "", Stage::kStartup, "", false, "session start-up on localhost:5432 (127.0.0.1): failed",
       ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectFailure f;
    // A view into the row's own string, which lives in `cases` and so outlasts the call.
    f.message = c.message;
    f.stage = c.stage;
    f.certName = "localhost";
    f.authority = "/tmp/ca.crt";
    f.verifyError = c.verifyError;
    f.handshakeDone = c.handshakeDone;
    // The second argument shows up in the row that fails during TLS without certificate facts and
    // in the one where libpq said nothing; the other rows expect no trace of it.
    Error e = ConnectFailureReason(f, "localhost:5432 (127.0.0.1)");
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.kind, c.kind);
    // Checks the expected strings as well: a tab typed into both the row's message and its `want`
    // could pass the equality above but fails here.
    ExpectOneLine(e.message);
  }
}

// The word after "FATAL:  " is not a five-character code, so the attempt gets no SQLSTATE, and its
// text is not the errno text either. With the stage left at kConnecting the message falls through
// to the last return and comes back as libpq wrote it, less the final newline.
TEST(ConnectFailureReasonTest, WithoutVerboseMessagesNoServerErrorIsClaimed) {
  // Under the default verbosity the SQLSTATE is missing, and the words alone
  // are not taken for a kind.
  ConnectFailure f;
  f.message = "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
              "\"u\"\n";
  Error e = ConnectFailureReason(f, "127.0.0.1:5432");
  // The two blanks after "FATAL:" stay, because FieldLine, which would make them one, runs on the
  // later lines of a recognised server error and not on this text.
  EXPECT_EQ(e.message, "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication "
                       "failed for user \"u\"");
}

TEST(ReasonPartsTest, WhereStepsAndAuthorities) {
  struct Case {
    // `got` is computed while the table is being built, so the loop merely compares; a mismatch
    // prints both strings but not the row's position.
    std::string got, want;
  };
  // "::1" gets brackets and is not repeated as its own address, a path as host turns port 5433
  // into the socket file's suffix, and /proc/self/fd/7 stays hidden because `inlineText` wins over
  // the path. The row for the system's authorities relies on kSystemCABundle being that very path;
  // with another value AuthorityName would return the path itself.
  const std::vector<Case> cases = {
      {Where("127.0.0.1", "127.0.0.1", "5432"), "127.0.0.1:5432"},
      {Where("db.example", "192.0.2.7", "5432"), "db.example:5432 (192.0.2.7)"},
      {Where("::1", "::1", "5432"), "[::1]:5432"},
      {Where("/run/postgresql", "", "5433"), "socket /run/postgresql/.s.PGSQL.5433"},
      {Where("db.example", "", "5432"), "db.example:5432"},
      {StageStep(Stage::kConnecting, "h:1"), "connecting to h:1"},
      {StageStep(Stage::kTLS, "h:1"), "TLS handshake with h:1"},
      {StageStep(Stage::kAuthentication, "h:1"), "authentication with h:1"},
      {StageStep(Stage::kStartup, "h:1"), "session start-up on h:1"},
      {AuthorityName("/etc/ssl/certs/ca-certificates.crt", false), "the system's certificate authorities"},
      {AuthorityName("/srv/ca.pem", false), "/srv/ca.pem"},
      {AuthorityName("/proc/self/fd/7", true), "the sslrootcert given inline"},
      {AuthorityName("", false), "no certificate authority"},
      {StatementStep("SELECT a,\n\t\t b FROM t  WHERE x\n"), "SELECT a, b FROM t WHERE x"},
      {ServerErrorText("relation \"t\" does not exist", "", ""), "relation \"t\" does not exist"},
      {ServerErrorText("permission denied", "two\nlines", "ask"), "permission denied; DETAIL: two; lines; HINT: ask"},
      {OneLine("first\n\tsecond\n\n  third  \n"), "first; second; third"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zelvora::collectors::postgres
