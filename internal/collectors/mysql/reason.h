// The one-line reasons a failed MySQL connection or statement gives. Each
// says at which step it failed and, where the client library's error code
// (with the resolver code or errno it carries) tells it, what kind of failure
// it was; the library's or the server's own text follows, so nothing is lost.
// The reasons name the destination and settings, never a user's password.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::collectors::mysql {

// The steps of opening a connection, in order.
enum class OpenStep { kLookup, kConnect, kGreeting, kTLSHandshake, kAuthentication };

// Where connections go, as far as reasons name it.
struct Destination {
  std::string host;  // empty for a Unix socket
  unsigned int port = 0;
  std::string socketPath;       // for a Unix socket
  std::string verifiedName;     // the name a verified certificate is checked for; empty when not verifying
  std::string_view authorities;  // what a verified certificate is checked against
};

// What the client library reported (mysql_errno, mysql_sqlstate, mysql_error).
struct LibraryError {
  unsigned int code = 0;
  std::string sqlstate;
  std::string message;
};

// "lookup db.example", "connecting to 127.0.0.1:3306", "waiting for the
// server's greeting", "TLS handshake with db.example", "authentication".
[[nodiscard]] std::string OpenStepName(OpenStep step, const Destination& to);

// The library's text; a server's error gets its code and SQL state in front.
[[nodiscard]] std::string Describe(const LibraryError& e);

// Why opening failed. `step` is the step last seen in progress; it names the
// step where the error's code does not.
[[nodiscard]] std::string OpenFailure(const LibraryError& e, OpenStep step, const Destination& to);

// Why a statement, or a step of the session set-up, named `label` failed.
[[nodiscard]] std::string StepFailure(std::string_view label, const LibraryError& e);

// How reasons name a statement: its text before any WHERE clause, on one
// line, shortened when long.
[[nodiscard]] std::string StatementLabel(std::string_view statement);

}  // namespace zelvora::collectors::mysql
