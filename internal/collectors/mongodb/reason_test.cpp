/*
 * Pins the exact text and kind that the reason functions give for errors shaped like the
 * library's. All rows sit in one table: each calls a function on a made-up bson_error_t or on
 * plain strings, and a single loop runs the calls and compares. No server or connection is
 * involved, and the rows share just three constant peers, so their order does not matter.
 */
#include "internal/collectors/mongodb/reason.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/collectors/mongodb/library_error_test.h"

namespace zelvora::collectors::mongodb {
namespace {

// The first two peers differ only in the TLS flag, so a change in wording between them comes from
// that flag alone. The third has a CA file and an address for a host, which shows where the text
// names the file, the host and the host with its port.
const Peer kPlain{"db.example", "db.example:27017", false, ""};
const Peer kSystemTLS{"db.example", "db.example:27017", true, ""};
const Peer kFileTLS{"10.0.0.5", "10.0.0.5:27017", true, "/etc/zelvora/ca.pem"};

TEST(MongoReasonTest, LibraryErrorsBecomeOneLineReasonsOfTheirKind) {
  struct Case {
    std::string name;
    // A call to make later, not a finished Error, so that it runs inside the loop under the trace
    // that names its row.
    std::function<Error()> word;
    std::string want;
    ErrorKind wantKind;
  };
  // Several rows come in pairs that differ in one input, such as the verify result, the CA file or
  // `lastFailure`, so that each branch is seen from both sides. When a branch is added to a reason
  // function, its row belongs here along with the nearest one that must not take it.
  const std::vector<Case> cases = {
      {"the collector's own lookup keeps its words",
       [] {
         // The text already opens with "lookup ", so it must come back unchanged and not as
         // "lookup db.example: lookup db.example: ...".
         return OpenFailure(kPlain, LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                                                 "lookup db.example: Name or service not known"));
       },
       "lookup db.example: Name or service not known", ErrorKind::kUnavailable},
      {"the library's lookup gets the name in front",
       [] {
         return OpenFailure(kPlain, LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                                                 "Failed to resolve db.example"));
       },
       "lookup db.example: Failed to resolve db.example", ErrorKind::kUnavailable},
      {"a failed connect names the address",
       [] {
         // The address shows up twice in the result: once from the peer and once from the
         // library's own text, which is kept whole.
         return OpenFailure(kPlain, LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                                                 "Failed to connect to target host: db.example:27017"));
       },
       "connecting to db.example:27017: Failed to connect to target host: db.example:27017", ErrorKind::kUnavailable},
      {"a failed connect stays one even with TLS asked for",
       [] {
         // The code decides here, not the TLS flag: only the socket code is read as a handshake
         // failure.
         return OpenFailure(kSystemTLS, LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                                                     "Failed to connect to target host: db.example:27017"));
       },
       "connecting to db.example:27017: Failed to connect to target host: db.example:27017", ErrorKind::kUnavailable},
      {"a certificate refused against the system's authorities",
       [] {
         // 18 is not 0, so this takes the certificate branch, and the empty CA file selects the
         // words for the system's authorities. The library's "TLS handshake failed: " must be gone
         // from the result.
         return OpenFailure(kSystemTLS,
                            LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                                         "TLS handshake failed: certificate verify failed (18): self-signed certificate"));
       },
       "TLS handshake with db.example:27017: certificate for db.example checked against the system's certificate "
       "authorities: certificate verify failed (18): self-signed certificate",
       ErrorKind::kUnavailable},
      {"a certificate refused against the string's file",
       [] {
         // The port belongs to the handshake part only; the certificate is named by the bare host.
         return OpenFailure(kFileTLS,
                            LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                                         "TLS handshake failed: certificate verify failed (64): IP address mismatch"));
       },
       "TLS handshake with 10.0.0.5:27017: certificate for 10.0.0.5 checked against /etc/zelvora/ca.pem: certificate "
       "verify failed (64): IP address mismatch",
       ErrorKind::kUnavailable},
      {"a verify result of 0 is no refused certificate",
       [] {
         // The marker is there and the number parses, so only the comparison with 0 keeps this out
         // of the certificate branch.
         return OpenFailure(kSystemTLS, LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                                                     "TLS handshake failed: certificate verify failed (0): ok"));
       },
       "TLS handshake with db.example:27017: certificate verify failed (0): ok", ErrorKind::kUnavailable},
      {"a handshake that fails otherwise",
       [] {
         return OpenFailure(kSystemTLS, LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                                                     "TLS handshake failed: Connection reset by peer"));
       },
       "TLS handshake with db.example:27017: Connection reset by peer", ErrorKind::kUnavailable},
      {"a check answered with what the library cannot read",
       [] {
         // The protocol domain is what adds "unreadable answer" to the text.
         return CheckFailure("db.example:27017", LibraryError(MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_INVALID_REPLY,
                                                              "Invalid reply from server"));
       },
       "hello to db.example:27017: unreadable answer: Invalid reply from server", ErrorKind::kUnavailable},
      {"a check that times out",
       [] {
         // Same function and same kind as the row before, but a stream error: no answer came, so
         // the text must not call one unreadable.
         return CheckFailure("db.example:27017", LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                                                              "Failed to read 4 bytes: socket error or timeout"));
       },
       "hello to db.example:27017: Failed to read 4 bytes: socket error or timeout", ErrorKind::kUnavailable},
      {"a server left out for not being of the string's replica set",
       [] { return LeftOut("db.example:27017", "RSSecondary", "other", "rs0"); },
       "hello to db.example:27017: the server answered as RSSecondary of replica set \"other\", not as a member of "
       "replica set \"rs0\" (replicaSet)",
       ErrorKind::kRefused},
      {"a server left out, no replica set asked for",
       [] { return LeftOut("db.example:27017", "RSGhost", "", ""); },
       "hello to db.example:27017: the server answered as RSGhost and was left out", ErrorKind::kRefused},
      {"a refused log-in keeps the server's words, on one line",
       [] {
         // The "\r\n\t" in the middle becomes three blanks, which are kept; the blank and the "\n"
         // at the end both go.
         return CommandFailure("serverStatus", LibraryError(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE,
                                                            "Authentication failed.\r\n\tfor monitor@admin \n"));
       },
       "authentication refused: Authentication failed.   for monitor@admin", ErrorKind::kRefused},
      {"an error reply to the command",
       [] {
         // The server domain alone makes this kRefused; the 13 is not looked at.
         return CommandFailure("serverStatus",
                               LibraryError(MONGOC_ERROR_SERVER, 13, "not authorized on admin to execute command"));
       },
       "serverStatus: not authorized on admin to execute command", ErrorKind::kRefused},
      {"a reply the library cannot read",
       [] {
         // The BSON domain is handled like the protocol one, but here the command takes the place
         // of the hello and its address.
         return CommandFailure("listDatabases",
                               LibraryError(MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, "Corrupt BSON"));
       },
       "listDatabases: unreadable answer: Corrupt BSON", ErrorKind::kUnavailable},
      {"a reply that is not a document", [] { return MalformedReply("serverStatus"); },
       "serverStatus: unreadable answer: the reply is not a well-formed document", ErrorKind::kUnavailable},
      {"selection given up, nothing better known",
       [] {
         // With no last failure the bracketed list is all there is to explain the time-out, so it
         // has to survive.
         return SelectionFailure(
             LibraryError(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                          "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to connect to "
                          "target host: db.example:27017]"),
             "");
       },
       "selecting a server: No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to connect to "
       "target host: db.example:27017]",
       ErrorKind::kUnavailable},
      {"selection given up, the last failure in its own words",
       [] {
         // The text is cut at ": [", so "Failed to resolve x" must not appear next to the lookup
         // failure that replaces it.
         return SelectionFailure(
             LibraryError(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                          "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to resolve x]"),
             "lookup x: Name or service not known");
       },
       "selecting a server: No suitable servers found: `serverSelectionTimeoutMS` expired; last error: lookup x: Name "
       "or service not known",
       ErrorKind::kUnavailable},
      {"the deadline during a command", [] { return EndedDuring("serverStatus", "context deadline exceeded", ""); },
       "serverStatus: context deadline exceeded", ErrorKind::kCancelled},
      {"the deadline while no server would do",
       [] {
         // The kind stays kCancelled although the last failure by itself would be kUnavailable.
         return EndedDuring("selecting a server", "context deadline exceeded",
                            "connecting to db.example:27017: Failed to connect to target host: db.example:27017");
       },
       "selecting a server: context deadline exceeded; last error: connecting to db.example:27017: Failed to connect "
       "to target host: db.example:27017",
       ErrorKind::kCancelled},
      {"a connect every address refused names the address and the refusal", [] { return Refused(kPlain); },
       "connecting to db.example:27017: connection refused", ErrorKind::kUnavailable},
      {"a handshake with a server that answers in the clear", [] { return NotTLS(kSystemTLS); },
       "TLS handshake with db.example:27017: the server does not speak TLS", ErrorKind::kUnavailable},
      {"a hello in the clear to a server that answers TLS says what to set",
       [] { return ExpectsTLS("db.example:27017"); },
       "hello to db.example:27017: the server expects TLS: use tls=true", ErrorKind::kUnavailable},
      {"every server refused: each one named, in order",
       [] { return RefusedByAll({Refused(kPlain).message, Refused(kFileTLS).message}); },
       "connecting to db.example:27017: connection refused; connecting to 10.0.0.5:27017: connection refused",
       ErrorKind::kUnavailable},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Error got = tc.word();
    // Compared whole, so a change to any wording in the reason functions has to be made here too.
    EXPECT_EQ(got.message, tc.want);
    EXPECT_EQ(got.kind, tc.wantKind);
  }
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
