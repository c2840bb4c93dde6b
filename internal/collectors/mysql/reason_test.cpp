/*
 * Checks the one-line reasons for failed connections and statements by passing hand-built library
 * errors to the formatting functions and comparing the whole result, so a change of wording or
 * punctuation there fails here. No server or resolver is contacted. Three small helpers build the
 * destinations, and two tables hold the error cases. Several expected texts come from numbers
 * inside the messages, which the code hands to the system's resolver and errno descriptions, so
 * those rows hold only where the platform uses the Linux numbering and wording.
 */
#include "internal/collectors/mysql/reason.h"

#include <errmsg.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvora::collectors::mysql {
namespace {

// Leaves socketPath and verifiedName empty. The non-empty host makes reasons print host and port,
// and the empty verifiedName selects the TLS text without the certificate clause.
Destination Tcp(std::string host, unsigned int port) {
  Destination d;
  d.host = std::move(host);
  d.port = port;
  return d;
}

Destination Verified(std::string host, unsigned int port) {
  // The host is copied here, not moved, because the next line reads it again.
  Destination d = Tcp(host, port);
  d.verifiedName = host;
  // The field is a string_view that owns nothing. A literal lives as long as the program, so
  // copies of the Destination kept in the table stay valid; a temporary string would leave them
  // dangling.
  d.authorities = "the system's certificate authorities";
  return d;
}

// The empty host is what marks a Unix socket: the address printed is then the bare path, and the
// port, left at 0, never appears.
Destination Socket(std::string path) {
  Destination d;
  d.socketPath = std::move(path);
  return d;
}

// The library's texts below are the ones it gives for these failures.
TEST(MySQLReasonTest, OpeningFailuresNameTheirKindAndKeepTheLibrarysText) {
  // Rows fill these fields by position, so reordering them means reordering each row.
  struct Case {
    std::string name;
    LibraryError error;
    // Used in the result only when the error code does not settle the step. Error 1130 arrives
    // with kGreeting here and still reads "authentication refused", while a malformed packet or a
    // lost connection takes its prefix from this value.
    OpenStep step;  // the step last seen in progress
    Destination to;
    std::string want;
  };
  // A number in closing parentheses replaces the library's text when it says something: "(111)"
  // becomes "connection refused", and "(-2)" goes to the resolver's descriptions. "(115)" is
  // EINPROGRESS, so the full message stays. Error 1049 has no branch of its own and gets its code
  // and SQL state in front, whereas CR_SERVER_LOST lies in the client range 2000 to 2999 and keeps
  // its text alone.
  const std::vector<Case> cases = {
      {"name the resolver does not know",
       {CR_UNKNOWN_HOST, "HY000", "Unknown server host 'db.example.invalid' (-2)"}, OpenStep::kLookup,
       Tcp("db.example.invalid", 3306), "lookup db.example.invalid: Name or service not known"},
      {"resolver that could not answer",
       {CR_UNKNOWN_HOST, "HY000", "Unknown server host 'db.example' (-3)"}, OpenStep::kLookup,
       Tcp("db.example", 3306), "lookup db.example: Temporary failure in name resolution"},
      {"lookup failure without a code keeps the library's text",
       {CR_UNKNOWN_HOST, "HY000", "Unknown server host 'db.example'"}, OpenStep::kLookup, Tcp("db.example", 3306),
       "lookup db.example: Unknown server host 'db.example'"},
      {"closed port", {CR_CONN_HOST_ERROR, "HY000", "Can't connect to server on '127.0.0.1' (111)"},
       OpenStep::kConnect, Tcp("127.0.0.1", 3306), "connecting to 127.0.0.1:3306: connection refused"},
      {"closed port over IPv6", {CR_CONN_HOST_ERROR, "HY000", "Can't connect to server on '::1' (111)"},
       OpenStep::kConnect, Tcp("::1", 3307), "connecting to [::1]:3307: connection refused"},
      {"no route", {CR_CONN_HOST_ERROR, "HY000", "Can't connect to server on '192.0.2.1' (113)"},
       OpenStep::kConnect, Tcp("192.0.2.1", 3306), "connecting to 192.0.2.1:3306: no route to host"},
      {"an errno that only says the connect was under way is not read as the cause",
       {CR_CONN_HOST_ERROR, "HY000", "Can't connect to server on '127.0.0.1' (115)"}, OpenStep::kConnect,
       Tcp("127.0.0.1", 3306), "connecting to 127.0.0.1:3306: Can't connect to server on '127.0.0.1' (115)"},
      {"socket nobody listens on",
       {CR_CONNECTION_ERROR, "HY000", "Can't connect to local server through socket '/run/db.sock' (111)"},
       OpenStep::kConnect, Socket("/run/db.sock"), "connecting to /run/db.sock: connection refused"},
      {"socket that does not exist",
       {CR_CONNECTION_ERROR, "HY000", "Can't connect to local server through socket '/run/db.sock' (2)"},
       OpenStep::kConnect, Socket("/run/db.sock"), "connecting to /run/db.sock: no such file or directory"},
      {"certificate refused while verifying",
       {CR_SSL_CONNECTION_ERROR, "HY000", "TLS/SSL error: self-signed certificate"}, OpenStep::kTLSHandshake,
       Verified("db.example", 3306),
       "TLS handshake with db.example (verifying the certificate for db.example against the system's certificate "
       "authorities): TLS/SSL error: self-signed certificate"},
      {"TLS failure without verification", {CR_SSL_CONNECTION_ERROR, "HY000", "TLS/SSL error: wrong version number"},
       OpenStep::kTLSHandshake, Tcp("db.example", 3306),
       "TLS handshake with db.example: TLS/SSL error: wrong version number"},
      {"password refused",
       {1045, "28000", "Access denied for user 'u'@'127.0.0.1' (using password: YES)"}, OpenStep::kAuthentication,
       Tcp("127.0.0.1", 3306), "authentication refused: Access denied for user 'u'@'127.0.0.1' (using password: YES)"},
      {"database the account may not use",
       {1044, "42000", "Access denied for user 'u'@'%' to database 'app'"}, OpenStep::kAuthentication,
       Tcp("127.0.0.1", 3306), "authentication refused: Access denied for user 'u'@'%' to database 'app'"},
      {"host the server turns away before the login",
       {1130, "HY000", "Host '192.0.2.9' is not allowed to connect to this MariaDB server"}, OpenStep::kGreeting,
       Tcp("db.example", 3306),
       "authentication refused: Host '192.0.2.9' is not allowed to connect to this MariaDB server"},
      {"method the client may not answer, refused as the greeting is read",
       {CR_PLUGIN_NOT_ALLOWED, "HY000",
        "Authentication plugin 'mysql_native_password' couldn't be found in restricted_auth plugin list."},
       OpenStep::kGreeting, Tcp("127.0.0.1", 3306),
       "authentication: Authentication plugin 'mysql_native_password' couldn't be found in restricted_auth plugin "
       "list."},
      {"greeting of an unknown protocol",
       {CR_VERSION_ERROR, "HY000", "Protocol mismatch. Server Version = 9 Client Version = 10"}, OpenStep::kGreeting,
       Tcp("127.0.0.1", 3306),
       "waiting for the server's greeting: unreadable answer: Protocol mismatch. Server Version = 9 Client Version = "
       "10"},
      {"garbled login answer", {CR_MALFORMED_PACKET, "HY000", "Received malformed packet"},
       OpenStep::kAuthentication, Tcp("127.0.0.1", 3306),
       "authentication: unreadable answer: Received malformed packet"},
      {"other server error keeps its code at the step it came",
       {1049, "42000", "Unknown database 'app'"}, OpenStep::kAuthentication, Tcp("127.0.0.1", 3306),
       "authentication: Error 1049 (42000): Unknown database 'app'"},
      {"connection lost at the greeting",
       {CR_SERVER_LOST, "HY000",
        "Lost connection to server at 'handshake: reading initial communication packet', system error: 104"},
       OpenStep::kGreeting, Tcp("127.0.0.1", 3306),
       "waiting for the server's greeting: Lost connection to server at 'handshake: reading initial communication "
       "packet', system error: 104"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenFailure(c.error, c.step, c.to), c.want);
  }
}

// StepFailure takes no step or destination: the label goes in front unchanged.
TEST(MySQLReasonTest, StatementFailuresNameTheStatementOnOneLine) {
  struct Case {
    std::string name;
    std::string label;
    LibraryError error;
    std::string want;
  };
  // The first row builds its label with StatementLabel, so it covers both functions together.
  // CR_MALFORMED_PACKET is also a client code, but it is tested before the general description and
  // so gains "unreadable answer".
  const std::vector<Case> cases = {
      {"server error", StatementLabel("SHOW GLOBAL STATUS WHERE Variable_name IN ('a')"),
       {1227, "42000", "Access denied; you need (at least one of) the PROCESS privilege(s)"},
       "SHOW GLOBAL STATUS: Error 1227 (42000): Access denied; you need (at least one of) the PROCESS privilege(s)"},
      {"refused system variable", "system variable no_such_variable",
       {1193, "HY000", "Unknown system variable 'no_such_variable'"},
       "system variable no_such_variable: Error 1193 (HY000): Unknown system variable 'no_such_variable'"},
      {"garbled rows", "SELECT 1", {CR_MALFORMED_PACKET, "HY000", "Malformed packet"},
       "SELECT 1: unreadable answer: Malformed packet"},
      {"client error keeps the library's text alone", "SELECT 1",
       {CR_SERVER_LOST, "HY000", "Lost connection to server during query"},
       "SELECT 1: Lost connection to server during query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StepFailure(c.label, c.error), c.want);
  }
}

TEST(MySQLReasonTest, StatementLabelsStopAtTheirConditionStayOnOneLineAndAreBounded) {
  // The cut needs " WHERE " in capitals with a space on each side, and the leading space goes with
  // it. Values in the condition thus stay out of the reason.
  EXPECT_EQ(StatementLabel("SHOW GLOBAL STATUS WHERE Variable_name IN ('Threads_connected')"), "SHOW GLOBAL STATUS");
  EXPECT_EQ(StatementLabel("SELECT @@max_connections"), "SELECT @@max_connections");
  // Each line break or tab becomes one space and runs are not collapsed, hence the two spaces
  // before FROM.
  EXPECT_EQ(StatementLabel("SELECT 1\n\tFROM t"), "SELECT 1  FROM t");
  std::string longest = StatementLabel("SELECT '" + std::string(4000, 'x') + "'");
  // The input has 8 + 4000 + 1 = 4009 characters. Copying stops once the label holds 100 and
  // another character is waiting, then three dots are added, giving 103. A statement of exactly
  // 100 characters would get no dots.
  EXPECT_EQ(longest.size(), 103u);
  EXPECT_EQ(longest.substr(100), "...");
}

}  // namespace
}  // namespace zelvora::collectors::mysql
