// The one-line reasons a failed PostgreSQL pass returns, made from what libpq
// reports. libpq writes multi-line messages (its own hints after a tab, the
// server's DETAIL and HINT lines); an operator reads the reason on one line,
// and a test or a caller must be able to tell the kind of failure from its
// opening words. Pure text work: the facts are gathered by the connection
// code (conn.cpp) and handed in, so every shape can be tested without a
// server.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::postgres {

// `text` as one line: lines joined with "; ", each line's leading blanks and
// tabs dropped, empty lines skipped, no tab, carriage return or trailing
// blank left.
[[nodiscard]] std::string OneLine(std::string_view text);

// What a connection attempt was doing, from libpq's connection status.
enum class Stage {
  kConnecting,      // dialling the address (or the socket)
  kTLS,             // asking for TLS and the handshake, libpq's certificate checks included
  kAuthentication,  // start-up message sent; the server's login exchange
  kStartup,         // logged in; waiting for the session to be ready
};

// Where an attempt goes, as a reason names it: "127.0.0.1:5432",
// "db.example:5432 (192.0.2.7)" for a name dialled at a looked-up address,
// "[::1]:5432", or "socket /run/postgresql/.s.PGSQL.5432". `host` and
// `address` are libpq's current host and the address it dials (empty when
// none yet).
[[nodiscard]] std::string Where(std::string_view host, std::string_view address, std::string_view port);

// "connecting to <where>", "TLS handshake with <where>",
// "authentication with <where>", "session start-up on <where>".
[[nodiscard]] std::string StageStep(Stage stage, std::string_view where);

// How a TLS root file is named in a reason: its path, "the system's
// certificate authorities" for the system bundle, "the sslrootcert given
// inline" for text handed over in a memory file, "no certificate authority"
// when there is none.
[[nodiscard]] std::string AuthorityName(std::string_view rootFile, bool inlineText);

// The facts of one failed connection attempt.
struct ConnectFailure {
  // PQerrorMessage, written while the attempt ran with PQERRORS_VERBOSE:
  // that verbosity is how libpq 15 hands over the SQLSTATE of an error the
  // server sent while the connection was set up (there is no result to read
  // the field from), as "<SEVERITY>:  <SQLSTATE>: <text>" and a LOCATION line.
  std::string_view message;
  Stage stage = Stage::kConnecting;  // what the attempt was doing when libpq gave up
  std::string certName;   // the name the server's certificate is checked against (libpq's host)
  std::string authority;  // AuthorityName of the root file in force
  // OpenSSL's verify result text when the chain did not verify, else empty.
  std::string verifyError;
  bool handshakeDone = false;  // the TLS handshake had completed
};

// The reason for a failed connection attempt, by kind:
//   the server's error with SQLSTATE class 28:
//     "authentication refused: <server text>[; DETAIL: …][; HINT: …] (connection to server at …)"
//   42704 or 22023 (a run-time parameter the server does not know or takes no such value for):
//     "server refused a setting: <server text, which names it> (…)"
//   any other server error: "server refused the connection: <server text> (…)"
//   the chain did not verify, or libpq's own certificate checks failed after
//   the handshake: "certificate verification of \"<name>\" against <authority>
//     failed: <OpenSSL's reason>; <libpq's text>"
//   a dial refused by the peer (the C library's text for ECONNREFUSED, which
//   is how libpq passes the errno on): "connection refused: <libpq's text>"
//   anything else during TLS: "TLS handshake with <where>: <libpq's text>"
//   anything else: libpq's text on one line.
// The SQLSTATE and LOCATION that verbose mode added are left out.
[[nodiscard]] Error ConnectFailureReason(const ConnectFailure& f, std::string_view where);

// A statement as a reason's step: its text with every run of white space made
// one blank.
[[nodiscard]] std::string StatementStep(std::string_view statement);

// The server's error for a statement, from its fields:
// "<primary>[; DETAIL: <detail>][; HINT: <hint>]".
[[nodiscard]] std::string ServerErrorText(std::string_view primary, std::string_view detail, std::string_view hint);

}  // namespace zelvora::collectors::postgres
