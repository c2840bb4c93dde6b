// The words of a failed pass, from what libmongoc reports. The library gives
// an error domain and code, and its own text; these functions pick the kind
// of failure from the domain and code (and from the verify result the TLS
// layer writes into its text), name the step it happened in, and keep the
// library's text after that, on one line.
//
// libmongoc 1.23 does not tell a refused connection from any other failed
// connect ("Failed to connect to target host: h:p" for a closed port, an
// unreachable network and a connect time-out alike, and the system's error
// number is gone by the time it returns), so a failed connect is worded as
// such, with the address, unless a probe of the server (probe.h) saw more:
// a refusal, or the other side of a TLS mismatch.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

// One server as the library names it.
struct Peer {
  std::string host;          // the name or address the certificate is checked against
  std::string hostAndPort;   // "db.example:27017", "[::1]:27017", or a socket path
  bool tls = false;          // the connection string asks for TLS
  std::string caFile;        // the string's tlsCAFile; empty: the system's authorities
};

// Opening a connection to `peer` failed with `error` (the collector's own
// lookup included, whose text already starts "lookup <host>: ").
[[nodiscard]] Error OpenFailure(const Peer& peer, const bson_error_t& error);

// Every address of `peer` refused the connection.
[[nodiscard]] Error Refused(const Peer& peer);

// The TLS handshake with `peer` failed, and the server answers in the clear.
[[nodiscard]] Error NotTLS(const Peer& peer);

// A hello sent in the clear to `hostAndPort` failed, and the server answers
// a TLS hello.
[[nodiscard]] Error ExpectsTLS(std::string_view hostAndPort);

// Every server the library watches refused its latest connection; `reasons`
// are Refused's words for each, in a stable order.
[[nodiscard]] Error RefusedByAll(const std::vector<std::string>& reasons);

// The monitor's hello check of `hostAndPort` failed on a connection that did
// open.
[[nodiscard]] Error CheckFailure(std::string_view hostAndPort, const bson_error_t& error);

// Running `command` failed with `error` once the library had picked a server
// (or had given up picking one before the pass's deadline).
[[nodiscard]] Error CommandFailure(std::string_view command, const bson_error_t& error);

// The library gave up selecting a server with `error`; `lastFailure`, when
// not empty, is why the servers could not be used, in OpenFailure's or
// CheckFailure's words, and replaces the library's own list of them.
[[nodiscard]] Error SelectionFailure(const bson_error_t& error, std::string_view lastFailure);

// The library left `hostAndPort` out of the deployment after its check
// answered as a server of `type` ("Standalone", "RSPrimary", ...) in replica
// set `setName` (empty: none); `wantedSet` is the connection string's
// replicaSet, if it names one.
[[nodiscard]] Error LeftOut(std::string_view hostAndPort, std::string_view type, std::string_view setName,
                            std::string_view wantedSet);

// The collector's framing guard refused what the server sent during `step`
// (`why`, framing_stream.h), and the library then failed with `error`.
[[nodiscard]] Error UnreadableAnswer(std::string_view step, std::string_view why, const bson_error_t& error);

// The reply to `command` arrived but is not a well-formed document.
[[nodiscard]] Error MalformedReply(std::string_view command);

// The pass ended (`why`: its token's reason, "context deadline exceeded" or
// "context canceled") during `step`; `lastFailure`, when not empty, is why no
// server could be used until then.
[[nodiscard]] Error EndedDuring(std::string_view step, std::string_view why, std::string_view lastFailure);

// `text` on one line: control characters (a server's own text may carry
// any) become blanks, and trailing blanks go.
[[nodiscard]] std::string OneLine(std::string_view text);

}  // namespace zelvora::collectors::mongodb
